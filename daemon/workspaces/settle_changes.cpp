// The work a pass queues and the next pass carries out, in this order: pane
// reclaims are answered, terminations an administration outcome decided
// end their sessions, and workspaces that lost panes end the sessions of
// those panes. Each queue is taken whole first, so what a phase queues
// waits for the next pass.

#include <algorithm>
#include <utility>

#include "daemon/clients/client_connections.h"
#include "daemon/daemon.h"
#include "handover/conversation/peer_identity.h"
#include "rpc/reply_builders.h"
#include "rpc/rpc_call.h"

namespace talvenrik {

namespace {

constexpr uint64_t kLargestCallAnswer = 65534;
constexpr uint8_t kEventSessionEnded = 2;

// Whether no window of the arrangement holds the entry's pane any more
// (also when it has no window at all).
bool paneOutsideArrangement(const Arrangement& arrangement, const WorkspacePane& entry) {
  return arrangement.windowOfPane(entry.paneID) == 0;
}

}  // namespace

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

bool callAnswerFits(const Attachment& attachment, std::size_t answerSize) {
  const uint64_t allowance = kAttachmentAllowance;
  return answerSize <= std::min(allowance, kLargestCallAnswer) && allowance - answerSize >= attachment.queuedBytes();
}

bool Daemon::reclaimEligible(const Client& client) const {
  const PendingReclaim& record = client.reclaim;
  if (!record.pending || !client.attachment || client.attachment->attachmentRecord == nullptr) return false;
  // The host it was asked of, not one that restarted or took over since.
  if (record.daemonInstance != hostFacts.instanceId ||
      record.daemonIdentity != attachmentBook.attachmentTable.hostIdentity) {
    return false;
  }
  // The person's own app, on its own same-user local socket, attached live
  // under the very authority, role, principal and credential it asked with.
  const LocalStanding standing = isLocalConnection(*this, client);
  if (!standing.localOpen || !standing.trustedApp || !standing.greeted || standing.holdsPassedDescriptor ||
      rpcCallerOf(client).remote != kCallerOnHostAsUser || clientIsAgent(client) || !clientAuthorizationLive(client) ||
      client.stallDeadline != 0 || tokenExpiredNow(client) || !isSameUserUnixSocket(client.connection.get())) {
    return false;
  }
  const Attachment& attachment = *client.attachment;
  if (attachment.attachmentRecord->identity != record.attachmentAuthority || attachment.role != record.role ||
      client.tokenScopes != record.scopes || principalOf(client) != record.principal ||
      !clientHoldsScopes(client, kScopeObserve)) {
    return false;
  }
  // The exact pane, still bound here under the same handle, an adopted
  // terminal the host still holds open.
  const Session* session = record.session == 0 ? nullptr : findSession(record.session);
  if (session == nullptr || !session->paneState || session->paneState->paneIdentity != record.paneIdentity ||
      sessionOfPaneHandle(client, record.paneHandle) != session || !holdsSessionBinding(client, session->id) ||
      session->adopted == 0 || !session->adopter || !session->paneProcess || session->paneProcess->masterFd() < 0) {
    return false;
  }
  // Adopted by this very process: only the app that handed the terminal
  // over holds its other end. Its process is the same one (id and start
  // time, read again now so that a reused id fails) and its executable
  // still reads as the one verified at the adoption.
  const PaneAdopter& adopter = *session->adopter;
  if (client.peerReplaced || !client.peerStartTimeKnown || client.peerPid <= 0 || client.peerPid != adopter.pid ||
      client.peerStartTime != adopter.startTime) {
    return false;
  }
  const std::optional<uint64_t> started = processStartTime(static_cast<uint32_t>(adopter.pid));
  if (!started || *started != adopter.startTime || !clientTable.identityReference) return false;
  const std::optional<PeerExecutable> executable = clientTable.readPeerIdentity(client.connection.get());
  return executable && *executable == adopter.executable;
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
    // Only an answer that reached the queue lets the pane go.
    if (attachment.sendCallReply(record.callId, answer) != CallReplyResult::Sent || !holds) continue;
    releaseReclaimedSession(id, record.session);
  }
}

void Daemon::releaseReclaimedSession(uint32_t reclaimerId, uint32_t sessionId) {
  const Session* held = sessionId == 0 ? nullptr : findSession(sessionId);
  if (held == nullptr || !held->paneProcess || held->paneProcess->masterFd() < 0) return;
  const PaneState* pane = held->paneState.get();
  const uint32_t paneNumber = paneOfSession(*held);

  // A termination waiting on the session ends with it, and its question
  // is closed where it was put.
  refusePendingTerminations(sessionId);

  for (std::size_t i = clientTable.clients.size(); i-- > 0;) {
    Client& client = clientTable.clients[i];
    if (!holdsSessionBinding(client, sessionId)) continue;
    const bool reclaimer = client.clientId == reclaimerId;
    if (client.attachment && pane != nullptr) {
      while (PaneBinding* binding = bindingOfPane(*client.attachment, pane)) {
        client.attachment->releaseBinding(binding->number, false);
      }
    }
    client.rememberSession(sessionId);
    std::erase(client.sessionBindings, sessionId);
    if (client.sessionBindings.empty()) {
      client.boundSession = 0;
      // The reclaim's answer is taken out of the attachment before the
      // Farewell, which empties its queue, and goes out first.
      if (reclaimer) drainAttachmentFrames(i);
      loseLastBinding(i);
      if (reclaimer) drainAttachmentFrames(i);
    }
    if (reclaimer) continue;
    const uint32_t clientId = clientTable.clients[i].clientId;
    drainAttachmentFrames(i);
    if (i < clientTable.clients.size() && clientTable.clients[i].clientId == clientId) flushClientOutput(i);
  }

  recordEvent(kEventSessionEnded, sessionId, paneNumber, kEventCodeNone, "reclaimed by the app");
  workspaceTable.structureChanged = 1;
  releaseAgentAttachmentsOnSession(sessionId);
  if (std::unique_ptr<Session> released = takeSessionOut(sessionId)) {
    // The app keeps its own end of the terminal and the program on it: the
    // host closes its copy and signals nothing.
    if (released->paneProcess) released->paneProcess->setCloseMode(CloseMode::keepRunning);
    released.reset();
    ++sessionTable.releasedSessions;
  }
  dropSessionCapabilityState(sessionId);
  onLastPaneLost(sessionId, false);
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
                                                return !paneOutsideArrangement(workspace.arrangement, entry);
                                              });
      ended.assign(gone, workspace.panes.end());
      workspace.panes.erase(gone, workspace.panes.end());
    }
    for (const WorkspacePane& entry : ended) onSessionTerminated(entry.sessionID);
  }
}

}  // namespace talvenrik
