// Whether an approving person may still change a workspace, from the
// daemon's rules for principals, scopes and agents.

#include "daemon/caller_standing.h"

#include <algorithm>

#include "daemon/daemon.h"

namespace talvenrik {

namespace {

// An attachment object alone is not enough: the greeting must be done, no close or drain may have
// begun, and the state must be Attached. The function below reads client.attachment without a null
// check because this has passed.
bool attached(const Client& client) {
  return client.greeted && !client.closing && client.drainDeadline == 0 && client.attachment &&
         client.attachment->state == AttachmentState::Attached;
}

}  // namespace

bool approverStillMayChange(const Daemon& daemon, const Client& client, const Workspace& workspace) {
  if (workspace.closing != 0 || !attached(client)) return false;
  if (daemon.clientIsAgent(client) || !daemon.clientHoldsScopes(client, kScopeDrive)) return false;
  const uint8_t role = client.attachment->role;
  if (role != kRoleOwner && role != kRoleDriver) return false;
  // One shown session suffices. The first pane entry listed for it must have a nonzero paneID, and
  // a client with no bindings gets false.
  return std::any_of(client.sessionBindings.begin(), client.sessionBindings.end(), [&](uint32_t session) {
    const auto entry = std::find_if(workspace.panes.begin(), workspace.panes.end(),
                                    [&](const WorkspacePane& listed) { return listed.sessionID == session; });
    return entry != workspace.panes.end() && entry->paneID != 0;
  });
}

}  // namespace talvenrik
