// Ending a session on a client's request. A person's request, and an
// agent's for a session it uses or may change, is carried out at once; any
// other agent waits while the persons attached to the session are asked.
// The one answer comes when the outcome is known, and only after the
// requester's standing is checked again: a request made under an authority
// that is gone ends nothing.

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "rpc/reply_builders.h"
#include "rpc/rpc_call.h"

namespace talvenrik {

namespace {

constexpr std::string_view kTerminated = "terminated";

// The session a termination names: a whole number from 1 to 4294967295,
// else 0.
uint32_t terminationTarget(const JsonValue& params) {
  // A result of 0 means that no usable session is named. NaN and infinities are turned away first,
  // and the fraction is dropped before the range check: 7.9 names session 7, 0.5 names none. The
  // range check must stay ahead of the cast, since converting a double that does not fit uint32_t
  // is undefined.
  const JsonValue* named = params.find("session");
  if (named == nullptr || named->kind != JsonKind::Number || !std::isfinite(named->number)) return 0;
  const double whole = std::trunc(named->number);
  if (whole < 1 || whole > 4294967295.0) return 0;
  return static_cast<uint32_t>(whole);
}

JsonValue terminationResult(uint32_t session, std::string_view outcome) {
  JsonValue result{.kind = JsonKind::Object};
  result.addNumber("session", session);
  (void)result.addString("outcome", outcome);
  return result;
}

}  // namespace

// Returns a reply when the call is settled here: a refusal, or a remembered workspace forgotten.
// An empty return means that the answer goes through deliverAdministrationOutcome, either called
// below or left until the question is settled.
std::optional<JsonValue> Daemon::requestSessionTermination(std::size_t index, uint32_t callId,
                                                           const JsonRpcRequest& request) {
  JsonValue reply;
  const auto refuse = [&](int32_t code, std::string_view text) {
    makeErrorReply(reply, request, code, text);
    return reply;
  };
  Client& client = clientTable.clients[index];
  const bool hostMethod = request.method == "host.session.terminate";
  if (const RpcError refusal = authorizeCall(findOperation(request.method), request.params, rpcCallerOf(client));
      refusal.engaged) {
    return refuse(refusal.code, refusal.message);
  }
  const bool agent = clientIsAgent(client);
  if (hostMethod && agent) return refuse(kRpcForbidden, "host administration requires a verified person");
  // A client has one slot for a pending termination and one for a question. A second request would
  // overwrite the record that the first answer needs, so it is turned away while either is taken.
  if (!clientAuthorizationLive(client) || client.pendingAdministration || client.consentPending) {
    return refuse(kRpcBusy, "this attachment is not available for another termination");
  }
  if (tokenExpiredNow(client)) return refuse(kRpcForbidden, "the original authorization has expired");

  const uint32_t id = terminationTarget(request.params);
  const Session* session = id == 0 ? nullptr : findSession(id);
  // A session without pane state counts as gone. The code below relies on this when it reads the
  // pane identity without another check.
  if (session == nullptr || !session->paneState) {
    const auto remembered = [&](const KeptWorkspaceRecord& kept) { return kept.workspaceID == id; };
    if (hostMethod || id == 0 ||
        std::none_of(workspaceTable.keptRecords.begin(), workspaceTable.keptRecords.end(), remembered)) {
      return refuse(kRpcNotFound, "the named session is no longer held");
    }
    if (agent) return refuse(kRpcForbidden, "only a person may forget a remembered workspace");
    std::erase_if(workspaceTable.keptRecords, remembered);
    armHostStateWriteIfKept();
    reply = rpcResultReply(request.hasId ? &request.id : nullptr, terminationResult(id, "forgotten"));
    return reply;
  }

  // An agent ends a session it shows, made or was allowed to change; any
  // other needs a person who watches it.
  const bool askPerson = !hostMethod && agent && !holdsSessionBinding(client, id) &&
                         !agentMayChangeSession(client, *session);
  // The question is put only if a person watches this session and the counter still has an id to
  // give; 0 means it has none.
  if (askPerson && (!sessionWatchedByPerson(id) || questionTables.nextRequestId == 0)) {
    return refuse(kRpcForbidden, "no attached person can approve this exact termination");
  }

  // A snapshot of who asked, under which authority and for which pane. administrationStandingHolds
  // compares it later with the client and session as they are then.
  PendingAdministration record;
  record.callId = callId;
  record.session = id;
  record.sessionIdentity = session->paneState->paneIdentity;
  record.authorityIdentity = client.attachment->attachmentRecord->identity;
  record.role = client.attachment->role;
  record.scope = hostMethod ? kScopeManage : kScopeControl;
  record.principal = principalOf(client);
  record.requestId = request.id;
  record.hasRequestId = request.hasId;
  client.pendingAdministration = std::move(record);
  // The record has to be in its slot by now, since the delivery returns without an answer when it
  // finds none. consentPending is still false on this path, so the delivery applies no deadline
  // and logs no event.
  if (!askPerson) {
    deliverAdministrationOutcome(index, kTerminated);
    return std::nullopt;
  }
  client.consentPending = true;
  client.consentKind = kConsentTerminate;
  client.consentRequestId = questionTables.nextRequestId++;
  client.consentSessionId = id;
  // The delivery reads the same monotonic clock. With a clock at 5000 and a wait of 30000 ms, an
  // answer counts up to 34999.
  client.consentDeadline = monotonicMilliseconds() + consentState.consentWaitMs;
  client.consentPaneIdentity = session->paneState->paneIdentity;
  client.consentNotified.clear();
  client.consentAnswer.reset();
  client.consentAnswered = false;
  client.consentOutcome = 0;
  client.ownQuestion = OwnQuestion{true, client.consentRequestId, {}};
  noteAttachOrTerminate(index, clientTable.clients.size(), false);
  return std::nullopt;
}

// Every check must hold at delivery time, however sound the request was when it came in. The pane
// identity is compared as well as the number, so a session 7 with another pane is not ended in
// place of the one meant.
bool Daemon::administrationStandingHolds(const Client& client, const PendingAdministration& record) const {
  if (!clientAuthorizationLive(client)) return false;
  const Attachment& attachment = *client.attachment;
  if (attachment.attachmentRecord->identity != record.authorityIdentity || attachment.role != record.role) return false;
  if (principalOf(client) != record.principal || !clientHoldsScopes(client, record.scope)) return false;
  if (record.scope == kScopeManage && clientIsAgent(client)) return false;
  if (tokenExpiredNow(client)) return false;
  const Session* session = findSession(record.session);
  return session != nullptr && session->paneState && session->paneState->paneIdentity == record.sessionIdentity;
}

void Daemon::deliverAdministrationOutcome(std::size_t index, std::string_view outcome) {
  if (index >= clientTable.clients.size() || !clientTable.clients[index].pendingAdministration) return;
  Client& client = clientTable.clients[index];
  // The record is taken out before anything else is done, so a second call for the same request
  // stops at the check above and no request is answered twice.
  const PendingAdministration record = std::move(*client.pendingAdministration);
  client.pendingAdministration.reset();
  closeClientQuestion(client);

  // Read before the question is cleared, because the deadline check and the event log below still
  // need to know whether persons were asked.
  const bool asked = client.consentPending && client.consentKind == kConsentTerminate;
  if (asked) {
    client.consentPending = false;
    client.consentAnswer.reset();
    client.consentAnswered = false;
    client.consentNotified.clear();
  }
  std::string_view word = outcome;
  // Lost standing outranks lateness, and either one replaces the word passed in. With a deadline
  // of 35000, a call at exactly 35000 is too late.
  if (!administrationStandingHolds(client, record)) {
    word = "refused";
  } else if (asked && monotonicMilliseconds() >= client.consentDeadline) {
    // An approval that came too late ends nothing.
    word = "timed-out";
  }
  if (!client.attachment || client.attachment->state != AttachmentState::Attached) return;

  Attachment& attachment = *client.attachment;
  const JsonValue* id = record.hasRequestId ? &record.requestId : nullptr;
  const std::string answer = rpcResultReply(id, terminationResult(record.session, word)).toJson();
  if (!callAnswerFits(attachment, answer.size())) {
    attachment.sendCallReplyText(record.callId, busyCallLimitError(id), 1);
    return;
  }
  // The reply goes out before the session is queued to end, so a requester who could not be told
  // ends nothing.
  if (attachment.sendCallReply(record.callId, answer) != CallReplyResult::Sent) return;
  // Two clients may both be told that session 7 is terminated, yet it is queued once, with the
  // identity of the pane that was meant.
  if (word == kTerminated &&
      std::none_of(questionTables.queuedTerminations.begin(), questionTables.queuedTerminations.end(),
                   [&](const QueuedTermination& queued) { return queued.session == record.session; })) {
    questionTables.queuedTerminations.push_back(
        {record.session, record.sessionIdentity.high, record.sessionIdentity.low});
  }
  if (asked) {
    EventLogEntry entry;
    entry.kind = eventKindByte(word == kTerminated ? EventKind::Granted : EventKind::NotGranted);
    entry.session = record.session;
    entry.text = std::string(word);
    entry.detail = client.agentText;
    recordEvent(std::move(entry));
  }
}

void Daemon::expireTerminationQuestions(uint64_t nowMs) {
  // nowMs must come from the monotonic clock, as the deadlines do. The size is read anew on each
  // pass.
  for (std::size_t i = 0; i < clientTable.clients.size(); ++i) {
    const Client& client = clientTable.clients[i];
    if (client.consentPending && client.consentKind == kConsentTerminate && nowMs >= client.consentDeadline) {
      expireConsentRequests(i, kConsentTimedOut);
    }
  }
}

}  // namespace talvenrik
