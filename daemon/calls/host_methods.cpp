// Calls addressed to the host once the catalogue has let them through:
// what the host is, which methods a caller may use, a client's own label,
// and a person's answer to a question the host asked.

#include <algorithm>
#include <array>
#include <cmath>

#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "rpc/reply_builders.h"
#include "rpc/result_members.h"
#include "rpc/tree_operation_params.h"

namespace talvenrik {

namespace {

constexpr std::string_view kAppVersion = "0.2.0";

// Question kinds and decisions by their number.
constexpr std::array<std::string_view, 4> kQuestionKindWords = {"attach", "terminate", "capability", "structure"};
// The position of a word is the number passed on to the answering functions, so reordering either
// array changes what an answer means. Deny must stay at 0, which answerConsentRequest tests for.
constexpr std::array<std::string_view, 4> kDecisionWords = {"deny", "once", "session", "always"};
// This number and the next are positions in kQuestionKindWords and must move with it.
constexpr uint8_t kQuestionCapability = 2;
constexpr uint8_t kQuestionStructure = 3;
// The highest decision a structure question accepts, so only deny (0) and once (1) pass.
constexpr uint8_t kDecisionOnce = 1;

constexpr std::string_view kConsentParamsMessage = "consent.respond requires one exact question kind and decision";

// The position of `word` in `words`, or the size when it is none of them.
template <std::size_t N>
std::size_t wordIndex(const std::array<std::string_view, N>& words, const JsonValue* value) {
  // A missing member or one that is not a string gives N, the same as an unknown word, so callers
  // have one failure value to test. The match is exact, including case.
  if (value == nullptr || value->kind != JsonKind::String) return N;
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == value->string) return i;
  }
  return N;
}

// An authority record that waits for its client to come back, or that
// another connection took over, no longer speaks for this connection.
bool authorityWithdrawn(const Attachment& attachment) {
  // The record must be live and must name this very connection. If the attachment has serial 5 and
  // the record's live serial is 6, the authority has moved on and this returns true.
  const AttachmentRecord* record = attachment.attachmentRecord;
  return record == nullptr || record->linkState != AttachmentRecord::LinkState::Live ||
         record->liveSerial != attachment.connectionSerial;
}

// Passing this proves the member exists and is a whole number in uint32 range, which
// consent.respond relies on when it dereferences and casts it.
bool isQuestionNumber(const JsonValue* value) {
  if (value == nullptr || value->kind != JsonKind::Number || !std::isfinite(value->number)) return false;
  return value->number >= 1 && value->number <= 4294967295.0 && std::floor(value->number) == value->number;
}

}  // namespace

// Expects a call that handleConnectionMethod has already authorized. It dispatches on the
// catalogue's name for the operation, and each branch fills the reply and returns the same
// reference.
JsonValue& Daemon::handleHostMethod(JsonValue& reply, Client& client, const Operation& operation,
                                    const JsonRpcRequest& request) {
  const std::string_view name = operation.name;
  const JsonValue* id = request.hasId ? &request.id : nullptr;

  if (name == "consent.revoke") return revokeConsent(reply, client, request);
  if (name == "host.methods") {
    const RpcCaller caller = rpcCallerOf(client);
    JsonValue methods{.kind = JsonKind::Array};
    for (const Operation& row : operationCatalogue()) {
      // The list depends on who asks: rows without a host method name are left out, and so are
      // rows whose standing check refuses this caller. No parameters are judged, so a listed
      // method can still refuse a particular call.
      if (row.hostMethod.empty() || checkCallerStanding(row, caller).engaged) continue;
      JsonValue entry{.kind = JsonKind::Object};
      entry.addString("name", row.hostMethod);
      entry.addString("description", row.description);
      entry.addString("target", operationTargetWord(row.target()));
      entry.addString("scope", scopeNames(row.scopesRequired()));
      methods.elements.push_back(std::move(entry));
    }
    JsonValue result{.kind = JsonKind::Object};
    addMember(result, "methods", std::move(methods));
    reply = rpcResultReply(id, std::move(result));
    return reply;
  }

  if (name == "client.label") {
    if (const RpcError refusal = authorizeCall(&operation, request.params, rpcCallerOf(client)); refusal.engaged) {
      makeErrorReply(reply, request, refusal.code, refusal.message);
      return reply;
    }
    // The label is filed under the client's number, so a client numbered 0 is refused along with
    // one whose authority or token has lapsed.
    if (!clientAuthorizationLive(client) || client.clientId == 0 || tokenExpiredNow(client)) {
      makeErrorReply(reply, request, kRpcForbidden, "client.label requires the original live attachment");
      return reply;
    }
    const Workspace* workspace = nullptr;
    for (const auto& held : workspaceTable.workspaces) {
      // A workspace that has begun closing is not accepted. The pointer then stays null, and the
      // call ends in the refusal for a client with no attached workspace.
      if (held->id == client.boundWorkspace && held->closing == 0) {
        workspace = held.get();
        break;
      }
    }
    bool shown = false;
    for (const uint32_t sessionId : client.sessionBindings) {
      // Skipping on a null workspace means shown can only become true when there is one. The later
      // dereference in workspaceChangeRefusal's argument depends on that.
      if (workspace == nullptr || sessionId == 0 || findSession(sessionId) == nullptr) continue;
      for (const WorkspacePane& pane : workspace->panes) {
        shown = shown || (pane.sessionID == sessionId && pane.paneID != 0);
      }
      if (shown) break;
    }
    if (!shown) {
      makeErrorReply(reply, request, kRpcForbidden, "client.label requires an attached workspace");
      return reply;
    }
    if (const std::optional<std::string> refusal = workspaceChangeRefusal(client, *workspace)) {
      makeErrorReply(reply, request, kRpcForbidden, *refusal);
      return reply;
    }
    // A missing label reads as empty text, and setLabel decides whether that is allowed; a nonzero
    // code is its refusal.
    const std::string label = request.params.getString("label", "");
    if (const uint8_t code = setLabel(ObjectKind::Client, client.clientId, label); code != 0) {
      makeErrorReply(reply, request, kRpcBadRequest, labelRefusalText(code));
      return reply;
    }
    JsonValue result{.kind = JsonKind::Object};
    result.addString("client", formatObjectIdentity(static_cast<uint8_t>(ObjectKind::Client), client.clientId));
    result.addString("label", label);
    reply = rpcResultReply(id, std::move(result));
    return reply;
  }

  if (name == "consent.respond") {
    const JsonValue& params = request.params;
    // Both lookups may run before the parameters are checked, since a bad or missing word only
    // yields the array's size, which the condition below refuses.
    const std::size_t kind = wordIndex(kQuestionKindWords, params.find("kind"));
    const std::size_t decision = wordIndex(kDecisionWords, params.find("decision"));
    // Exactly these three members are accepted. With kind "structure", the decision "session" is
    // number 2, above kDecisionOnce, and is refused; with "capability" the same decision goes on
    // to its own answering function.
    if (!hasExactKeys(params, {"request", "kind", "decision"}) || !isQuestionNumber(params.find("request")) ||
        kind == kQuestionKindWords.size() || decision == kDecisionWords.size() ||
        (kind == kQuestionStructure && decision > kDecisionOnce)) {
      makeErrorReply(reply, request, kRpcBadRequest, kConsentParamsMessage);
      return reply;
    }
    const auto number = static_cast<uint32_t>(params.find("request")->number);
    // The question's number is not passed on here as it is to the other two; this function gets
    // only the request that contains it.
    if (kind == kQuestionStructure) {
      answerTreeChangeApproval(reply, client, request, static_cast<uint8_t>(decision));
    } else if (kind == kQuestionCapability) {
      answerCapabilityQuestion(reply, client, request, number, static_cast<uint8_t>(decision));
    } else {
      answerConsentRequest(reply, client, request, number, static_cast<uint8_t>(kind), static_cast<uint8_t>(decision));
    }
    return reply;
  }

  if (name == "host.refresh") return refreshHost(reply, client, request);
  if (name == "host.sessions.subscribe" || name == "host.sessions.unsubscribe") {
    JsonValue result;
    (void)subscribeSessions(result, static_cast<std::size_t>(&client - clientTable.clients.data()),
                            name == "host.sessions.unsubscribe");
    reply = rpcResultReply(id, std::move(result));
    return reply;
  }
  // An agent's tree operations do not come this way as calls, because handleAdministrationRequest
  // keeps them for approval; those arriving here are applied at once.
  if (isTreeOperation(request.method)) {
    // The index comes from pointer subtraction, so client must be a reference into
    // clientTable.clients. With a copy the result would be meaningless.
    const auto index = static_cast<std::size_t>(&client - clientTable.clients.data());
    return applyTreeOperation(reply, index, request.method, request, std::nullopt);
  }

  if (name == "host.describe") {
    JsonValue result{.kind = JsonKind::Object};
    result.addNumber("wireVersion", hostFacts.protocolNumber);
    result.addString("appVersion", kAppVersion);
    reply = rpcResultReply(id, std::move(result));
    return reply;
  }
  makeErrorReply(reply, request, kRpcMethodNotFound, "the host serves no such method");
  return reply;
}

// Settles a person's answer to an attach or terminate question. The caller must name the pending
// question and its kind, be attached to its session, have been notified of it, and answer before
// the deadline. A termination or a denial takes effect here, while a permission to attach is
// stored on the asking client.
JsonValue& Daemon::answerConsentRequest(JsonValue& reply, Client& caller, const JsonRpcRequest& request,
                                        uint32_t number, uint8_t kind, uint8_t decision) {
  // The question lives on the client that asked. Testing consentPending as well as the number
  // keeps a settled question's old number from matching.
  const auto asker = std::find_if(clientTable.clients.begin(), clientTable.clients.end(),
                                  [&](const Client& c) { return c.consentPending && c.consentRequestId == number; });
  const auto refuse = [&](int32_t code, std::string_view message) -> JsonValue& {
    makeErrorReply(reply, request, code, message);
    return reply;
  };
  const JsonValue* id = request.hasId ? &request.id : nullptr;
  if (asker == clientTable.clients.end()) return refuse(kRpcNotFound, "that exact question is no longer pending");
  if (asker->consentKind != kind) {
    return refuse(kRpcBadRequest, "the question's operation kind cannot be changed");
  }
  const uint32_t session = asker->consentSessionId;
  if (!personAttachedToSession(caller, session)) {
    return refuse(kRpcForbidden, "only a live human subscribed to the question's session may decide it");
  }
  // Packs session and client into one value: session 3 and client 7 give 12884901895. The session
  // must be widened first, since shifting a 32-bit value by 32 is undefined. Because the mark
  // covers both, a notice about another session does not entitle the caller to answer this one.
  const uint64_t mark = (uint64_t{session} << 32) | caller.clientId;
  if (std::find(asker->consentNotified.begin(), asker->consentNotified.end(), mark) == asker->consentNotified.end()) {
    return refuse(kRpcForbidden, "this attachment was not a recipient of the exact requested question");
  }
  // The deadline itself already counts as expired. This only refuses the answer and leaves the
  // question's own state as it was.
  if (monotonicMilliseconds() >= asker->consentDeadline) {
    return refuse(kRpcNotFound, "that exact question expired");
  }
  const auto index = static_cast<std::size_t>(asker - clientTable.clients.begin());
  // Here any decision but deny means terminate, so once, session and always have the same effect.
  if (kind == kConsentTerminate) {
    deliverAdministrationOutcome(index, decision == 0 ? "denied" : "terminated");
    reply = rpcResultReply(id, JsonValue{.kind = JsonKind::Object});
    return reply;
  }
  constexpr std::string_view kUndecidable = "the exact attachment question cannot be decided now";
  // Either record may be null at this point; the condition below refuses both cases before their
  // identities are copied into the answer.
  const AttachmentRecord* askerRecord = asker->attachment ? asker->attachment->attachmentRecord : nullptr;
  const AttachmentRecord* callerRecord = caller.attachment ? caller.attachment->attachmentRecord : nullptr;
  // Everything the answer stands on is taken again just before it is
  // written: an asker whose authority went elsewhere meanwhile is not let in
  // on a person's word about the connection it was.
  if (kind != kConsentAttach || !asker->consentPending || asker->consentAnswered || asker->consentAnswer ||
      askerRecord == nullptr || authorityWithdrawn(*asker->attachment) || callerRecord == nullptr ||
      !personAttachedToSession(caller, session) ||
      std::find(asker->consentNotified.begin(), asker->consentNotified.end(), mark) == asker->consentNotified.end() ||
      monotonicMilliseconds() >= asker->consentDeadline) {
    return refuse(kRpcBusy, kUndecidable);
  }
  // A denial ends the question directly and stores no ConsentAnswer.
  if (decision == 0) {
    expireConsentRequests(index, kConsentDenied);
    reply = rpcResultReply(id, JsonValue{.kind = JsonKind::Object});
    return reply;
  }
  const std::string askerPrincipal = principalOf(*asker);
  const std::string callerPrincipal = principalOf(caller);
  // The answer is held by the asker until its own step takes it: it counts
  // against what the asker may hold inbound.
  if (!inboundFits(index, uint64_t{askerPrincipal.size()} + callerPrincipal.size())) {
    return refuse(kRpcBusy, kUndecidable);
  }
  // Holds numbers, identities and strings instead of pointers to the clients or their records,
  // because it stays with the asker after this call returns.
  ConsentAnswer answer;
  answer.requestId = number;
  answer.sessionId = session;
  answer.decision = decision;
  answer.principal = askerPrincipal;
  answer.requesterIdentity = askerRecord->identity;
  answer.approver = caller.clientId;
  answer.approverIdentity = callerRecord->identity;
  answer.approverPrincipal = callerPrincipal;
  // Once set, this makes a second person's permission or denial get the busy refusal above, so the
  // first stored answer is not overwritten.
  asker->consentAnswer = std::move(answer);
  // The empty result tells the approver that the answer was stored; the asker has not been let in
  // yet.
  reply = rpcResultReply(id, JsonValue{.kind = JsonKind::Object});
  return reply;
}

}  // namespace talvenrik
