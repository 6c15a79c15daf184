// One client's step of a service pass: the calls its attachment holds are
// answered here, and only here, one reply per call.

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "rpc/rpc_call.h"

namespace talvenrik {

namespace {

// The client at `index` when it is still the one with `clientId`, not
// closing and attached to an attachment; null otherwise.
Client* sameLiveClient(std::vector<Client>& clients, std::size_t index, uint32_t clientId) {
  if (index >= clients.size()) return nullptr;
  Client& client = clients[index];
  if (client.clientId != clientId || client.closing || !client.attachment) return nullptr;
  return &client;
}

}  // namespace

bool tokenExpiredNow(const Client& client) {
  return client.hasToken && client.tokenExpiry != 0 && static_cast<int64_t>(::time(nullptr)) >= client.tokenExpiry;
}

RpcCaller Daemon::rpcCallerOf(const Client& client) const {
  RpcCaller caller;
  caller.role = client.attachment ? client.attachment->role : kRoleViewer;
  const bool trusted =
      client.peerBinaryKnown && std::find(clientTable.trustedAppBinaries.begin(), clientTable.trustedAppBinaries.end(),
                                          client.peerBinary) != clientTable.trustedAppBinaries.end();
  caller.remote = callerPlace({
      .remoteOrUnknownPeer = clientPersonKind(client) == kCallerRemote,
      .hasToken = client.hasToken,
      .hasGreetingText = !client.agentText.empty(),
      .localAppFlag = client.peerBinaryKnown,
      .trustedExecutable = trusted,
  });
  for (ScopeMask bit = kScopeObserve; bit <= kScopeManage; bit = static_cast<ScopeMask>(bit << 1)) {
    if (clientHoldsScopes(client, bit)) caller.scopes |= bit;
  }
  return caller;
}

bool Daemon::clientAuthorizationLive(const Client& client) const {
  if (!client.greeted || client.closing || client.drainDeadline != 0 || !client.attachment) return false;
  const Attachment& attachment = *client.attachment;
  const AttachmentRecord* record = attachment.attachmentRecord;
  return attachment.state == AttachmentState::Attached && record != nullptr &&
         record->linkState == AttachmentRecord::LinkState::Live && record->liveSerial == attachment.connectionSerial;
}

void Daemon::serviceClient(std::size_t index, uint64_t nowMicros) {
  if (index >= clientTable.clients.size() || !clientTable.clients[index].attachment ||
      clientTable.clients[index].closing)
    return;
  const uint32_t clientId = clientTable.clients[index].clientId;
  std::vector<uint32_t> touched = applyEffectAnswers(clientId);
  // What the client measured for its panes' blocks reaches them next.
  const std::optional<std::size_t> at = indexOfClient(*this, clientId);
  if (at && !clientTable.clients[*at].closing) applyBlockMeasurements(*at, touched);
  for (const uint32_t id : touched) {
    if (Session* session = findSession(id)) tickSession(*session);
  }
  // A client the answers moved in the table (an earlier one was removed)
  // waits for the next pass: this step serves the place the pass is at.
  if (sameLiveClient(clientTable.clients, index, clientId) == nullptr) return;
  DeferredClientActions deferred;
  serviceAttachment(index, nowMicros, deferred);
  if (!deferred.holdsActions()) return;

  // This client's answers leave before any other client is touched.
  const auto found = std::find_if(clientTable.clients.begin(), clientTable.clients.end(),
                                  [&](const Client& client) { return client.clientId == clientId; });
  if (found != clientTable.clients.end() && !found->closing && found->attachment) {
    const auto at = static_cast<std::size_t>(found - clientTable.clients.begin());
    drainAttachmentFrames(at);
    flushClientOutput(at);
  }
  // Only the management view cuts clients this way: the Farewell says so,
  // for an app to tell its person that this was no ordinary goodbye.
  for (const uint32_t id : deferred.restartClientIds) {
    if (const std::optional<std::size_t> at = indexOfClient(*this, id)) {
      restartClientStream(*at, "This connection was disconnected from the host's management view.");
    }
  }
  if (deferred.reloadCredentials) reloadCredentialsAndConsent();
}

void Daemon::serviceAttachment(std::size_t index, uint64_t nowMicros, DeferredClientActions& deferred) {
  if (index >= clientTable.clients.size() || !clientTable.clients[index].attachment ||
      clientTable.clients[index].closing)
    return;
  const uint32_t clientId = clientTable.clients[index].clientId;
  if (clientTable.clients[index].attachment->state != AttachmentState::Attached) {
    // Waiting for consent: no call is served, but the connection is kept
    // alive (a Probe is echoed) and what is queued leaves. A consent given
    // in this step lets the calls be served at once.
    serveConsentRequest(index);
    if (index >= clientTable.clients.size() || clientTable.clients[index].clientId != clientId ||
        clientTable.clients[index].closing)
      return;
    Attachment& waiting = *clientTable.clients[index].attachment;
    if (waiting.state != AttachmentState::Attached) {
      waiting.sendPaneUpdates(nowMicros);
      pumpClientOutput(index, nowMicros);
      return;
    }
  }
  watchTokenAttachment(clientTable.clients[index]);
  handOutBlockMeasurements(index, nowMicros);
  // A question taken down goes before the answers of this step, so that an
  // app never sees a call's answer ahead of the notice that preceded it.
  if (Client* live = sameLiveClient(clientTable.clients, index, clientId)) offerHeldQuestionNotices(*live);

  std::vector<PendingCall> calls = std::move(clientTable.clients[index].attachment->pendingCalls);
  clientTable.clients[index].attachment->pendingCalls.clear();
  for (const PendingCall& call : calls) {
    Client* client = sameLiveClient(clientTable.clients, index, clientId);
    if (client == nullptr) return;
    const ParsedCall parsed = parseRpcCall(call.request);
    if (parsed.outcome == kCallRefused) {
      client->attachment->sendCallReplyText(call.number, parsed.reply.toJson(), 0);
      continue;
    }
    const JsonValue* id = parsed.request.hasId ? &parsed.request.id : nullptr;
    // Room is checked before the call runs: a call that ran is always
    // answered with its own reply, so a busy answer means it did nothing.
    if (call.overLimit || !client->attachment->hasCallRoom()) {
      client->attachment->sendCallReplyText(call.number, busyCallLimitError(id), 1);
      continue;
    }
    const std::optional<JsonValue> reply = handleAdministrationRequest(index, deferred, call.number, parsed.request);
    if (!reply) continue;
    client = sameLiveClient(clientTable.clients, index, clientId);
    if (client == nullptr) return;
    (void)client->attachment->sendCallReply(call.number, reply->toJson());
  }

  Client* client = sameLiveClient(clientTable.clients, index, clientId);
  if (client == nullptr) return;
  client->attachment->replayHeldInput();
  // A call changed other clients: this client's answers are flushed by the
  // client step before anything else happens.
  if (deferred.holdsActions()) return;
  landPaste(index, nowMicros);
  // What the host sends of its own accord waits while about one frame is
  // still pending for the client.
  if (clientOutboundBytes(index) <= kPumpRefillLimit) {
    client = sameLiveClient(clientTable.clients, index, clientId);
    if (client == nullptr) return;
    Attachment& attachment = *client->attachment;
    const uint64_t withheld = attachment.checkpointsWithheld;
    sendPresenceNotice(attachment);
    attachment.sendPaneUpdates(nowMicros);
    // A workspace record that just went out lets the panes it lists be
    // bound behind it, in this pass.
    if (awaitsDeliveredRecord(index)) syncPaneBindings(index);
    client = sameLiveClient(clientTable.clients, index, clientId);
    if (client == nullptr) return;
    if (client->attachment->state == AttachmentState::Attached) applyRebinds(index);
    if (client->attachment->checkpointsWithheld > withheld) {
      std::fprintf(stderr,
                   "daemon: client %zu refused a checkpoint; the same state is withheld until its pane changes (%llu "
                   "withheld)\n",
                   index, static_cast<unsigned long long>(client->attachment->checkpointsWithheld));
    }
  }
  pumpClientOutput(index, nowMicros);
}

void Daemon::sendPresenceNotice(Attachment& attachment) {
  const PresenceNotice notice = attachment.buildPresenceNotice();
  if (!notice.ready) return;
  std::vector<uint8_t> payload;
  // A notice the queue cannot take now stays pending and is built afresh.
  if (encodeRosterNotice(payload, notice) && attachment.sendNotice(payload)) attachment.notePresenceSent(notice);
}

void Daemon::applyRebinds(std::size_t index) {
  if (index >= clientTable.clients.size() || !clientTable.clients[index].attachment) return;
  Client& client = clientTable.clients[index];
  Attachment& attachment = *client.attachment;
  std::vector<Rebind> rebinds = std::move(attachment.rebinds);
  attachment.rebinds.clear();
  // The client's entries name sessions, not binding numbers: a pane bound
  // again serves the same session, unless the client left it meanwhile.
  for (const Rebind& rebind : rebinds) {
    const PaneBinding* bound = attachment.binding(rebind.newNumber);
    if (bound == nullptr || bound->pane == nullptr) continue;
    const bool kept = std::any_of(
        sessionTable.sessions.begin(), sessionTable.sessions.end(),
        [&](const std::unique_ptr<Session>& s) { return s->paneState.get() == bound->pane && client.boundTo(s->id); });
    if (!kept) attachment.releaseBinding(rebind.newNumber, false);
  }
}

}  // namespace talvenrik
