// Capability questions: when a session's policy answers "ask" for something
// its program wants (a clipboard write, a reply such as a clipboard read),
// the persons attached to the session are asked, the operation is held, and
// the answer (once, for the session, always, or deny) becomes a grant or
// drops the held operation. Questions end when answered, when their time
// runs out, when their session ends, or when the identity is revoked.

#include <algorithm>
#include <string>
#include <utility>

#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "protocol/notices/prompt_notice.h"
#include "rpc/reply_builders.h"
#include "terminal/osc/terminal_capability.h"

namespace talvenrik {

namespace {

// Turns the capability keys a session has collected into numbered questions, and each answer into
// a grant or a dropped operation. promptCapabilityRequests notifies the attached persons and
// stores the question; a held write or reply gets the same number in requestNumber, which ties the
// two together. answerCapabilityQuestion and withdrawCapabilityQuestion both take the question out
// of the table, close it for its recipients and clear its key from the session's open requests.
// Expiry, session end and the loss of the last recipient go through withdrawCapabilityQuestion.
constexpr uint16_t kClipboardWriteCode = capabilityKind(TerminalCapability::WriteClipboard);
constexpr uint16_t kNotificationCode = capabilityKind(TerminalCapability::PostNotification);
constexpr uint8_t kDecisionDeny = 0;
constexpr uint8_t kDecisionSession = 2;
constexpr uint8_t kDecisionAlways = 3;

// Whether an answer other than "once" may be kept: the guarded writes at the
// least trusted level, and the capabilities of the classes above 1.
bool lifetimeRemembered(uint16_t code, uint8_t level) {
  // A clipboard write at level 2 may be kept whatever its class; at another level it may be kept
  // only if capabilityClass puts it above 1.
  if (level == 2 && (code == kClipboardWriteCode || code == kNotificationCode)) return true;
  return capabilityClass(code) > 1;
}

// The principal goes last because it can contain colons itself: code 7, level 2 and principal
// "token:ab" give "grant:capability:7:2:token:ab".
std::string grantIdentifier(const CapabilityKey& key) {
  return "grant:capability:" + std::to_string(key.code) + ":" + std::to_string(key.level) + ":" + key.principal;
}

}  // namespace

// Removes only grants with the session lifetime; once and lasting grants of the same principal
// stay, even when they were given in this session.
void eraseSessionCapabilityGrants(CapabilityGrants& grants, std::string_view principal, uint32_t session) {
  std::erase_if(grants, [&](const auto& grant) {
    return grant.second.lifetime == kGrantSession && grant.second.session == session &&
           grant.first.principal == principal;
  });
}

// The key must leave both containers: the set tracks what is open, and the list is what
// promptCapabilityRequests turns into questions on its next run.
void Daemon::forgetOpenCapabilityQuestion(PendingCapabilityQuestions& open, uint16_t code, uint8_t level,
                                          std::string_view principal) {
  const CapabilityKey key{.code = code, .level = level, .principal = std::string(principal)};
  open.set.erase(key);
  std::erase(open.list, key);
}

// Question numbers are nonzero and a requestNumber of 0 means no question holds the operation yet,
// so an operation still waiting for its number is not dropped here.
void Daemon::dropHeldOperation(Session& session, uint32_t number) {
  SessionPolicyHook& hook = session.policyHook;
  if (hook.held && hook.held->requestNumber == number) hook.held.reset();
  if (hook.heldReply && hook.heldReply->requestNumber == number) hook.heldReply.reset();
}

// The question is moved out and erased before closeQuestion and the session cleanup run, so they
// work from the local copy. An unknown number does nothing, which lets callers work through a list
// of numbers gathered earlier.
void Daemon::withdrawCapabilityQuestion(uint32_t number) {
  const auto found = questionTables.capabilityQuestions.find(number);
  if (found == questionTables.capabilityQuestions.end()) return;
  const CapabilityQuestion question = std::move(found->second);
  questionTables.capabilityQuestions.erase(found);
  closeQuestion(QuestionKind::Capability, number, question.recipients);
  if (Session* session = findSession(question.session)) {
    forgetOpenCapabilityQuestion(session->capabilityRequests, question.code, question.level, question.principal);
    dropHeldOperation(*session, number);
  }
}

// Without a session, the identity's questions in every session are withdrawn.
void Daemon::dropCapabilityQuestions(std::string_view identity, std::optional<uint32_t> session) {
  // Numbers are gathered first because withdrawCapabilityQuestion erases from the table this loop
  // walks. The other bulk withdrawals below do the same.
  std::vector<uint32_t> numbers;
  for (const auto& [number, question] : questionTables.capabilityQuestions) {
    if (question.principal == identity && (!session || question.session == *session)) numbers.push_back(number);
  }
  for (const uint32_t number : numbers) withdrawCapabilityQuestion(number);
}

void Daemon::dropSessionCapabilityState(uint32_t sessionId) {
  std::vector<uint32_t> numbers;
  for (const auto& [number, question] : questionTables.capabilityQuestions) {
    if (question.session == sessionId) numbers.push_back(number);
  }
  for (const uint32_t number : numbers) withdrawCapabilityQuestion(number);
  // What was given for this session alone ends with it.
  std::erase_if(consentState.capabilityGrants, [&](const auto& grant) {
    // Drops both once and session grants. A lasting grant survives although its session field
    // names this session.
    return grant.second.session == sessionId && grant.second.lifetime != kGrantLasting;
  });
}

void Daemon::forgetCapabilityRecipient(uint32_t clientId) {
  std::vector<uint32_t> orphaned;
  for (auto& [number, question] : questionTables.capabilityQuestions) {
    const std::size_t erased =
        std::erase_if(question.recipients, [&](const QuestionRecipient& r) { return r.client == clientId; });
    // Only a question that has just lost its last recipient is withdrawn: one sent to clients 5
    // and 9 stays open when 5 leaves and ends when 9 leaves too.
    if (erased != 0 && question.recipients.empty()) orphaned.push_back(number);
  }
  for (const uint32_t number : orphaned) withdrawCapabilityQuestion(number);
}

void Daemon::expireCapabilityQuestions(uint64_t nowMs) {
  std::vector<uint32_t> numbers;
  for (const auto& [number, question] : questionTables.capabilityQuestions) {
    // A deadline of 0 means the question does not lapse. A deadline equal to nowMs has passed,
    // which agrees with the strict comparison for addressed questions in answerCapabilityQuestion:
    // with a deadline of 5000, an answer at 5000 is already too late.
    if (question.deadline != 0 && question.deadline <= nowMs) numbers.push_back(number);
  }
  for (const uint32_t number : numbers) withdrawCapabilityQuestion(number);
}

std::optional<uint64_t> Daemon::nextCapabilityDeadline() const {
  std::optional<uint64_t> earliest;
  for (const auto& entry : questionTables.capabilityQuestions) {
    const uint64_t deadline = entry.second.deadline;
    // Zero has to be skipped, or a question without a deadline would win as the earliest. The
    // result is empty when no question can lapse.
    if (deadline != 0 && (!earliest || deadline < *earliest)) earliest = deadline;
  }
  return earliest;
}

// The session is part of the grant but not of the key, so a new grant for the same code, level and
// principal replaces the old one. A session grant made in session 3 is overwritten by one made in
// session 8.
void Daemon::addCapabilityGrant(uint16_t code, uint8_t level, std::string_view principal, uint8_t lifetime,
                                uint32_t session) {
  consentState.capabilityGrants[CapabilityKey{.code = code, .level = level, .principal = std::string(principal)}] =
      CapabilityGrant{lifetime, session};
}

// Checks two roles separately: the designated client must exist with an unexpired token, and the
// session's driving client must be live, bound, hold the drive scope and carry the principal that
// wants the write.
bool Daemon::requesterIsSessionDriver(const Session& session, std::size_t designated,
                                      std::string_view principal) const {
  if (!session.terminal || designated >= clientTable.clients.size()) return false;
  const Terminal& terminal = *session.terminal;
  if (!terminal.clipboardSwitches.enabled || terminal.clipboardSwitches.writeMode == 1) return false;
  if (tokenExpiredNow(clientTable.clients[designated])) return false;
  return std::any_of(clientTable.clients.begin(), clientTable.clients.end(), [&](const Client& c) {
    return c.clientId == session.drivingClientId && c.greeted && !c.closing && c.drainDeadline == 0 &&
           c.stallDeadline == 0 && !tokenExpiredNow(c) && holdsSessionBinding(c, session.id) &&
           clientHoldsScopes(c, kScopeDrive) && clientPrincipalText(c) == principal;
  });
}

// The designated client is worked out afresh, since it may have changed between the question and
// the answer.
bool Daemon::confirmClipboardRequester(const Session& session, uint32_t clientId) const {
  const std::size_t designated = designatedClientIndex(session);
  return designated < clientTable.clients.size() && clientTable.clients[designated].clientId == clientId &&
         !tokenExpiredNow(clientTable.clients[designated]);
}

void Daemon::promptCapabilityRequests(Session& session) {
  SessionPolicyHook& hook = session.policyHook;
  const bool refused = hook.refused;
  hook.refused = false;
  // Takes the whole list, so each key is handled once. The set still holds the keys until forget
  // is called, and a key that becomes a question stays there until the question is answered or
  // withdrawn.
  std::vector<CapabilityKey> fresh = std::move(session.capabilityRequests.list);
  session.capabilityRequests.list.clear();
  const auto forget = [&](const CapabilityKey& key) { session.capabilityRequests.set.erase(key); };
  // Only an operation with requestNumber 0 matches, so a key cannot take over an operation that an
  // earlier question already holds.
  const auto heldWriteFor = [&](const CapabilityKey& key) {
    return hook.held && hook.held->requestNumber == 0 && key.code == kClipboardWriteCode &&
           hook.held->level == key.level && hook.held->principal == key.principal;
  };
  const auto heldReplyFor = [&](const CapabilityKey& key) {
    return hook.heldReply && hook.heldReply->requestNumber == 0 && hook.heldReply->code == key.code &&
           hook.heldReply->level == key.level && hook.heldReply->principal == key.principal;
  };

  for (const CapabilityKey& key : fresh) {
    // The refused flag drops clipboard-write keys and a write that is still unnumbered; a write
    // held by an earlier question keeps waiting for its answer.
    if (refused && key.code == kClipboardWriteCode) {
      if (hook.held && hook.held->requestNumber == 0) hook.held.reset();
      forget(key);
      continue;
    }
    // Makes room by withdrawing the first entry in the table's order. Each withdrawal erases one
    // entry, so the loop ends with at least one place free and the table stays within the limit.
    while (questionTables.capabilityQuestions.size() >= kCapabilityQuestionLimit) {
      withdrawCapabilityQuestion(questionTables.capabilityQuestions.begin()->first);
    }
    // Zero marks an unnumbered operation, so it cannot serve as a question number. With the
    // counter at 0 the key gets no question and whatever is held for it is dropped.
    if (questionTables.nextRequestId == 0) {
      if (heldWriteFor(key)) hook.held.reset();
      if (heldReplyFor(key)) hook.heldReply.reset();
      forget(key);
      continue;
    }
    // The number is used up even if nobody can be asked below, so gaps in the sequence are normal.
    const uint32_t number = questionTables.nextRequestId++;

    // A held clipboard write goes to the clipboard of the person who drives
    // the session, and only they are asked.
    const bool clipboardPath = heldWriteFor(key);
    std::size_t addressed = clientTable.clients.size();
    if (clipboardPath) {
      addressed = designatedClientIndex(session);
      if (!requesterIsSessionDriver(session, addressed, key.principal)) {
        hook.held.reset();
        forget(key);
        continue;
      }
    }

    PromptNotice notice;
    notice.kind = PromptKind::Capability;
    notice.number = number;
    notice.session = session.id;
    notice.capability = key.code;
    notice.level = key.level;
    const auto requester = [&](const Client& c) {
      return c.greeted && !c.closing && c.drainDeadline == 0 && c.stallDeadline == 0 && !tokenExpiredNow(c) &&
             holdsSessionBinding(c, session.id) && clientHoldsScopes(c, kScopeDrive) &&
             clientPrincipalText(c) == key.principal;
    };
    // The driving client is preferred as the one named in the notice. For a held clipboard write
    // there is no fallback; for other requests any live client with the same principal will do. If
    // none is found, the requester fields keep their defaults.
    auto found = std::find_if(clientTable.clients.begin(), clientTable.clients.end(),
                              [&](const Client& c) { return c.clientId == session.drivingClientId && requester(c); });
    if (found == clientTable.clients.end() && !clipboardPath)
      found = std::find_if(clientTable.clients.begin(), clientTable.clients.end(), requester);
    if (found != clientTable.clients.end()) {
      notice.requesterPid = found->peerPid > 0 ? static_cast<uint32_t>(found->peerPid) : 0;
      if (notice.requesterPid != 0) notice.requesterPath = found->peerExecutablePath;
      notice.label = found->agentText;
    }

    CapabilityQuestion question;
    question.code = key.code;
    question.level = key.level;
    question.principal = key.principal;
    question.session = session.id;
    for (std::size_t i = 0; i < clientTable.clients.size(); ++i) {
      if (clipboardPath && i != addressed) continue;
      Client& person = clientTable.clients[i];
      // A person who still has held question notices is passed over and does not become a
      // recipient.
      if (!personAttachedToSession(person, session.id) || !person.heldQuestionNotices.empty()) continue;
      // This field differs per person, so the notice is encoded again for each one.
      notice.toRequester = clientPrincipalText(person) == key.principal ? 1 : 0;
      const std::optional<std::vector<uint8_t>> payload = encodePromptNotice(notice);
      if (!payload || !person.attachment->sendNotice(*payload)) continue;
      // Only persons whose notice was sent are listed, and answerCapabilityQuestion accepts an
      // answer only from this list.
      question.recipients.push_back({person.clientId, session.id});
    }
    // A question without recipients could not be answered, so it is not stored, and the operation
    // that waited on it goes with it.
    if (question.recipients.empty()) {
      if (clipboardPath) hook.held.reset();
      if (heldReplyFor(key)) hook.heldReply.reset();
      forget(key);
      continue;
    }
    // A question that holds an operation lapses; one that holds none stays
    // until it is answered or its session ends.
    if (clipboardPath) {
      // A nonzero addressedClient limits the answer to that one person and makes
      // answerCapabilityQuestion check the held write and the deadline again.
      question.addressedClient = clientTable.clients[addressed].clientId;
      hook.held->requestNumber = number;
      question.deadline = monotonicMilliseconds() + questionTables.capabilityWaitMs;
    } else if (heldReplyFor(key)) {
      hook.heldReply->requestNumber = number;
      question.deadline = monotonicMilliseconds() + questionTables.capabilityWaitMs;
    }
    questionTables.capabilityQuestions.emplace(number, std::move(question));
  }
  // Nothing numbered them: nobody is asked about them, so they go.
  if (hook.held && hook.held->requestNumber == 0) hook.held.reset();
  if (hook.heldReply && hook.heldReply->requestNumber == 0) hook.heldReply.reset();
}

// A caller refused by the recipient checks normally leaves the question open for the others. Once
// those checks pass, the question is used up, whatever the later steps decide.
JsonValue& Daemon::answerCapabilityQuestion(JsonValue& reply, Client& caller, const JsonRpcRequest& request,
                                            uint32_t number, uint8_t decision) {
  const auto refuse = [&](int32_t code, std::string_view text) -> JsonValue& {
    makeErrorReply(reply, request, code, text);
    return reply;
  };
  const auto found = questionTables.capabilityQuestions.find(number);
  if (found == questionTables.capabilityQuestions.end())
    return refuse(kRpcNotFound, "that capability question is no longer pending");
  // This refers into the table, so it must not be read after the question is withdrawn or moved
  // out below.
  const CapabilityQuestion& asked = found->second;
  const bool recipient = std::any_of(asked.recipients.begin(), asked.recipients.end(),
                                     [&](const QuestionRecipient& r) { return r.client == caller.clientId; });
  const bool addressedOk = asked.addressedClient == 0 || asked.addressedClient == caller.clientId;
  const bool attached = personAttachedToSession(caller, asked.session);
  if (!recipient || !addressedOk || !attached) {
    // The person the held write was for can no longer take it: the
    // question ends here.
    if (recipient && asked.addressedClient == caller.clientId && !attached) withdrawCapabilityQuestion(number);
    return refuse(kRpcForbidden, "only the exact live human recipient may decide this question");
  }

  // Taken out before anything is applied, so a second answer with the same number finds nothing
  // and cannot apply the operation twice.
  const CapabilityQuestion question = std::move(found->second);
  questionTables.capabilityQuestions.erase(found);
  closeQuestion(QuestionKind::Capability, number, question.recipients);
  Session* session = findSession(question.session);
  if (session != nullptr) {
    forgetOpenCapabilityQuestion(session->capabilityRequests, question.code, question.level, question.principal);
  }

  std::optional<HeldClipboardWrite> write;
  std::optional<HeldReply> heldReply;
  if (session != nullptr) {
    SessionPolicyHook& hook = session->policyHook;
    if (hook.held && hook.held->requestNumber == number) {
      write = std::move(hook.held);
      // A moved-from optional still counts as holding a value, so the reset is what really empties
      // the hook.
      hook.held.reset();
    }
    if (hook.heldReply && hook.heldReply->requestNumber == number) {
      heldReply = std::move(hook.heldReply);
      hook.heldReply.reset();
    }
  }
  if (question.addressedClient != 0) {
    // Even a deny is refused with this error if the write lapsed or its client is no longer the
    // designated one. The write has already left the hook, so it is dropped on return.
    const bool holds = session != nullptr && write && monotonicMilliseconds() < question.deadline &&
                       write->principal == question.principal && write->level == question.level &&
                       confirmClipboardRequester(*session, question.addressedClient);
    if (!holds) return refuse(kRpcNotFound, "the exact clipboard operation or its authority expired");
  }
  if (decision != kDecisionDeny) {
    // An answer that is neither session nor always counts as once here. The steps below can only
    // shorten the lifetime: always becomes session for a principal without the "token:" prefix,
    // and once for a capability that may not be remembered.
    uint8_t lifetime = decision == kDecisionSession ? kGrantSession
                       : decision == kDecisionAlways ? kGrantLasting
                                                     : kGrantOnce;
    if (!lifetimeRemembered(question.code, question.level)) lifetime = kGrantOnce;
    if (lifetime == kGrantLasting && !question.principal.starts_with("token:")) lifetime = kGrantSession;
    // The grant file, and an upgrade, keep so many lasting grants: one past
    // them holds for the session, as a grant to a principal without a token
    // does, rather than vanish from the file unsaid.
    if (lifetime == kGrantLasting) {
      // The key's own entry is left out of the count, so renewing a lasting grant works when the
      // table is full: with the limit reached and this key among the entries, the count is one
      // below the limit.
      const CapabilityKey key{question.code, question.level, question.principal};
      const auto lasting = std::count_if(
          consentState.capabilityGrants.begin(), consentState.capabilityGrants.end(),
          [&](const auto& grant) { return grant.second.lifetime == kGrantLasting && !(grant.first == key); });
      if (static_cast<std::size_t>(lasting) >= kGrantLineLimit) lifetime = kGrantSession;
    }
    // The grant must be in place before the held reply is written below, because that reply passes
    // on the strength of it.
    addCapabilityGrant(question.code, question.level, question.principal, lifetime, question.session);
    recordGrantActivity(grantIdentifier({question.code, question.level, question.principal}), caller);
    if (lifetime == kGrantLasting) (void)consentState.grantStore.write(consentState.capabilityGrants);

    if (session != nullptr && session->terminal) {
      SessionPolicyHook& hook = session->policyHook;
      // The answer alone does not release the write: the policy is asked again with the new grant
      // in place, and must say allow.
      if (write && capabilityAllowed(hook.capability, kClipboardWriteCode, question.level, question.principal) ==
                       kCapabilityAllow) {
        for (const uint8_t selection : write->selections) {
          session->clipboardHook.setClipboardText(selection, write->data.data(), write->data.size());
        }
      }
      if (heldReply) {
        // Written under the principal and level it was held for, so that the
        // grant just given is the one that lets it through.
        Terminal& terminal = *session->terminal;
        std::string principal = std::exchange(hook.principal, heldReply->principal);
        const uint8_t level = std::exchange(terminal.hooks.policyLevel, heldReply->level);
        terminal.writeReply(heldReply->code, heldReply->bytes.data(), heldReply->bytes.size());
        // Puts back the session's own principal and level; without this, later replies would be
        // judged under those of the held one.
        hook.principal = std::move(principal);
        terminal.hooks.policyLevel = level;
        if (!session->exited) (void)session->flushReplies();
      }
    }
  }
  // Runs for a grant and a deny alike, so waiting helpers hear of either; the second argument is
  // true for a deny.
  if (question.code == capabilityKind(TerminalCapability::ReadClipboard)) {
    resumeHelpersAwaitingConsent(question.session, decision == kDecisionDeny);
  }
  reply = rpcResultReply(request.hasId ? &request.id : nullptr, JsonValue{.kind = JsonKind::Object});
  return reply;
}

}  // namespace talvenrik
