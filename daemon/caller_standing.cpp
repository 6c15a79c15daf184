// A client's standing for the tree operations, from the daemon's rules for
// principals, scopes and agents.

#include "daemon/caller_standing.h"

#include <algorithm>

#include "daemon/daemon.h"

namespace talvenrik {

namespace {

constexpr uint8_t kPersonsOwnApp = 0;
constexpr uint8_t kRemoteOrUnknown = 2;

bool attached(const Client& client) {
  return client.greeted && !client.closing && client.drainDeadline == 0 && client.attachment &&
         client.attachment->state == AttachmentState::Attached;
}

}  // namespace

RpcCaller callerStanding(const Daemon& daemon, const Client& client) {
  RpcCaller caller;
  caller.role = client.attachment ? client.attachment->role : kRoleViewer;
  const uint8_t kind = daemon.clientPersonKind(client);
  // A token can be carried anywhere: its holder never counts as on the host.
  caller.remote = kind == kRemoteOrUnknown || client.hasToken ? kCallerRemote
                  : kind == kPersonsOwnApp                    ? kCallerOnHostAsUser
                                                              : kCallerLocalOther;
  for (ScopeMask bit = kScopeObserve; bit <= kScopeManage; bit = static_cast<ScopeMask>(bit << 1)) {
    if (daemon.clientHoldsScopes(client, bit)) caller.scopes |= bit;
  }
  return caller;
}

bool approverStillMayChange(const Daemon& daemon, const Client& client, const Workspace& workspace) {
  if (workspace.closing != 0 || !attached(client)) return false;
  if (daemon.clientIsAgent(client) || !daemon.clientHoldsScopes(client, kScopeDrive)) return false;
  const uint8_t role = client.attachment->role;
  if (role != kRoleOwner && role != kRoleDriver) return false;
  return std::any_of(client.sessionBindings.begin(), client.sessionBindings.end(), [&](uint32_t session) {
    const auto entry = std::find_if(workspace.panes.begin(), workspace.panes.end(),
                                    [&](const WorkspacePane& listed) { return listed.sessionID == session; });
    return entry != workspace.panes.end() && entry->paneID != 0;
  });
}

}  // namespace talvenrik
