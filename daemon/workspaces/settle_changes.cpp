// The work a pass queues and the next pass carries out, in this order: pane
// reclaims are answered, terminations an administration outcome decided
// end their sessions, and workspaces that lost panes end the sessions of
// those panes. Each queue is taken whole first, so what a phase queues
// waits for the next pass.

#include <algorithm>
#include <utility>

#include "daemon/daemon.h"
#include "rpc/reply_builders.h"
#include "rpc/rpc_call.h"

namespace talvenrik {

namespace {

constexpr uint64_t kLargestCallAnswer = 65534;

// The answer a reclaim gets: its result when it still holds, else the
// refusal.
std::string reclaimAnswer(const PendingReclaim& record, bool holds) {
  JsonRpcRequest call;
  call.id = record.requestId;
  call.hasId = true;
  if (!holds) {
    JsonValue reply;
    makeErrorReply(reply, call, kRpcForbidden, "the reclaim's original local owner or adopted target is no longer current");
    return reply.toJson();
  }
  const auto wide = [](U128 value) { return (static_cast<unsigned __int128>(value.high) << 64) | value.low; };
  const PaneReclaimRecord result{.pane = record.paneHandle,
                                 .session = record.session,
                                 .daemonInstance = record.daemonInstance,
                                 .host = wide(record.daemonIdentity),
                                 .attachment = wide(record.attachmentAuthority),
                                 .paneIdentity = wide(record.paneIdentity)};
  return paneReclaimResult(call, result).toJson();
}

}  // namespace

bool callAnswerFits(const Attachment& attachment, std::size_t answerSize) {
  const uint64_t allowance = kAttachmentAllowance;
  return answerSize <= std::min(allowance, kLargestCallAnswer) && allowance - answerSize >= attachment.queuedBytes();
}

bool Daemon::reclaimEligible(const Client& client) const {
  // A reclaim holds only for a pane this client adopted, and no pane records
  // its adopter yet.
  (void)client;
  return false;
}

void Daemon::answerPendingReclaims() {
  std::vector<uint32_t> pending;
  for (const Client& client : clientTable.clients) {
    if (client.reclaim.pending) pending.push_back(client.clientId);
  }
  for (const uint32_t id : pending) {
    const auto found = std::find_if(clientTable.clients.begin(), clientTable.clients.end(),
                                    [&](const Client& client) { return client.clientId == id; });
    if (found == clientTable.clients.end() || found->closing || !found->reclaim.pending) continue;
    Client& client = *found;
    const bool holds = reclaimEligible(client);
    const PendingReclaim record = client.reclaim;
    client.reclaim.pending = false;
    if (!client.attachment || client.closing) continue;
    Attachment& attachment = *client.attachment;
    const std::string answer = reclaimAnswer(record, holds);
    if (!callAnswerFits(attachment, answer.size())) {
      attachment.sendCallReplyText(record.callId, busyCallLimitError(&record.requestId), 1);
      continue;
    }
    // Nothing is released while no reclaim can hold; the answer is all.
    (void)attachment.sendCallReply(record.callId, answer);
  }
}

void Daemon::settlePendingChanges() {
  answerPendingReclaims();

  const std::vector<QueuedTermination> terminations = std::exchange(questionTables.queuedTerminations, {});
  for (const QueuedTermination& entry : terminations) {
    const Session* session = findSession(entry.session);
    // A number reused by a new session carries another identity.
    if (session == nullptr || !session->paneState || session->paneState->paneIdentity.high != entry.identityHigh ||
        session->paneState->paneIdentity.low != entry.identityLow) {
      continue;
    }
    onSessionTerminated(entry.session);
  }

  const std::vector<uint32_t> settling = std::exchange(workspaceTable.workspacesToSettle, {});
  for (const uint32_t id : settling) {
    const auto found = std::find_if(workspaceTable.workspaces.begin(), workspaceTable.workspaces.end(),
                                    [&](const std::unique_ptr<Workspace>& workspace) { return workspace->id == id; });
    if (found == workspaceTable.workspaces.end()) continue;
    Workspace& workspace = **found;
    std::vector<WorkspacePane> ended;
    if (workspace.closing != 0) {
      ended = std::move(workspace.panes);
      workspaceTable.workspaces.erase(found);
      workspaceTable.structureChanged = 1;
    } else {
      const auto gone = std::stable_partition(workspace.panes.begin(), workspace.panes.end(),
                                              [&](const WorkspacePane& entry) {
                                                return workspace.arrangement.windowOfPane(entry.paneID) != 0;
                                              });
      ended.assign(gone, workspace.panes.end());
      workspace.panes.erase(gone, workspace.panes.end());
    }
    for (const WorkspacePane& entry : ended) onSessionTerminated(entry.sessionID);
  }
}

}  // namespace talvenrik
