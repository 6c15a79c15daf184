// Whether an approving person may still change a workspace, from the
// daemon's rules for principals, scopes and agents.

#include "daemon/access/caller_standing.h"

#include <algorithm>

#include "daemon/daemon.h"
#include "pty/pane_process.h"

namespace talvenrik {

namespace {

// Notes what an approving client stood for when it was asked, and later tells whether that same
// standing still holds. recordApproverStanding copies the pane, session, host and credential facts
// into client.approver; approverStanding sets that copy against the live state and fails at the
// first difference. Both resolve the pane through boundPaneSession, so recording and checking
// follow one rule. approverStillMayChange does not read the record: it weighs the client's present
// attachment, scopes, role and session bindings against one workspace.
bool attached(const Client& client) {
  return client.greeted && !client.closing && client.drainDeadline == 0 && client.attachment &&
         client.attachment->state == AttachmentState::Attached;
}

// The session whose pane the attachment binds under `number`, when the
// client holds a binding to that session too.
const Session* boundPaneSession(const Daemon& daemon, const Client& client, uint32_t number, U128 paneIdentity) {
  // The number alone does not name a pane: a binding whose pane is gone, or whose identity differs
  // from the expected one, yields nullptr even though the number still resolves.
  PaneBinding* binding = client.attachment ? client.attachment->binding(number) : nullptr;
  if (binding == nullptr || binding->pane == nullptr || binding->paneIdentity != paneIdentity) return nullptr;
  const auto session =
      std::find_if(daemon.sessionTable.sessions.begin(), daemon.sessionTable.sessions.end(),
                   [&](const auto& held) { return held->paneState && held->paneState->paneIdentity == paneIdentity; });
  if (session == daemon.sessionTable.sessions.end() || !holdsSessionBinding(client, (*session)->id)) return nullptr;
  return session->get();
}

}  // namespace

// Returns false before client.approver is assigned, so a failed call leaves an earlier record as
// it was.
bool Daemon::recordApproverStanding(Client& client, uint32_t question, uint32_t binding, std::string_view change) {
  PaneBinding* bound = client.attachment ? client.attachment->binding(binding) : nullptr;
  const AttachmentRecord* record = client.attachment ? client.attachment->attachmentRecord : nullptr;
  if (bound == nullptr || record == nullptr) return false;
  const Session* session = boundPaneSession(*this, client, binding, bound->paneIdentity);
  if (session == nullptr) return false;
  client.approver = ApproverRecord{.set = true,
                                   .question = question,
                                   .binding = binding,
                                   .session = session->id,
                                   .hostInstance = hostFacts.instanceId,
                                   .hostIdentity = attachmentBook.attachmentTable.hostIdentity,
                                   .attachmentIdentity = record->identity,
                                   .paneIdentity = bound->paneIdentity,
                                   .role = client.attachment->role,
                                   .scopes = client.tokenScopes,
                                   .principal = principalOf(client),
                                   .change = std::string(change)};
  return true;
}

bool Daemon::approverStanding(const Client& client) const {
  const ApproverRecord& recorded = client.approver;
  if (!recorded.set || !client.attachment) return false;
  // The person's own app on a local socket, greeted, holding no adopted
  // terminal.
  const bool trusted =
      client.peerBinaryKnown && std::find(clientTable.trustedAppBinaries.begin(), clientTable.trustedAppBinaries.end(),
                                          client.peerBinary) != clientTable.trustedAppBinaries.end();
  if (client.isLocal == 0 || !client.connection.valid() || !trusted || !client.greeted ||
      client.passedDescriptor.valid()) {
    return false;
  }
  // The pane it was asked about still stands, on this very host.
  if (recorded.hostInstance != hostFacts.instanceId ||
      recorded.hostIdentity != attachmentBook.attachmentTable.hostIdentity)
    return false;
  const Session* session = findSession(recorded.session);
  if (session == nullptr || !session->paneProcess || session->paneProcess->masterFd() < 0) return false;
  // Compares session objects, not just ids: the recorded binding number must still lead to the
  // very session found by its recorded id.
  if (boundPaneSession(*this, client, recorded.binding, recorded.paneIdentity) != session) return false;
  // The same credential.
  const Attachment& attachment = *client.attachment;
  const AttachmentRecord* record = attachment.attachmentRecord;
  // Role and scopes are compared for equality, so a client that has gained a scope since the
  // question fails here just like one that has lost a scope.
  if (record == nullptr || record->identity != recorded.attachmentIdentity || attachment.role != recorded.role ||
      principalOf(client) != recorded.principal || client.tokenScopes != recorded.scopes ||
      !clientHoldsScopes(client, kScopeObserve)) {
    return false;
  }
  if (tokenExpiredNow(client)) return false;
  // A person's plain record, still attached on this connection.
  if (record->principalBytes[1] != 0 || clientIsAgent(client)) return false;
  return clientAuthorizationLive(client);
}

// The call to attached() has to stay ahead of the role check, because it is what proves
// client.attachment is set before it is dereferenced.
bool approverStillMayChange(const Daemon& daemon, const Client& client, const Workspace& workspace) {
  if (workspace.closing != 0 || !attached(client)) return false;
  if (daemon.clientIsAgent(client) || !daemon.clientHoldsScopes(client, kScopeDrive)) return false;
  const uint8_t role = client.attachment->role;
  if (role != kRoleOwner && role != kRoleDriver) return false;
  return std::any_of(client.sessionBindings.begin(), client.sessionBindings.end(), [&](uint32_t session) {
    // One bound session with a placed pane is enough. With bindings 4 and 9 and a workspace
    // listing session 9 under pane 3, the answer is yes; if that entry's paneID were 0, session 9
    // would not count.
    const auto entry = std::find_if(workspace.panes.begin(), workspace.panes.end(),
                                    [&](const WorkspacePane& listed) { return listed.sessionID == session; });
    return entry != workspace.panes.end() && entry->paneID != 0;
  });
}

}  // namespace talvenrik
