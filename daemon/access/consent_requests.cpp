// Consent requests: an agent that asks for a session a person watches waits
// while every person watching it is asked; the answer is checked, applied
// (once, for the session, or always) and journalled, and a request nobody
// answers ends after thirty seconds.

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>

#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "daemon/access/store_files.h"
#include "protocol/notices/prompt_notice.h"
#include "protocol/greeting/welcome.h"

namespace talvenrik {

namespace {

// Carries an agent's request to attach to a session from opening to outcome. openConsentRequest
// fills the consent fields on the requesting client and notifies the watchers; serveConsentRequest
// then moves the request on at each call, applying the deadline, notifying later arrivals and
// applying a stored answer once consentAnswerHolds accepts it. consentAnswered marks a request
// that ended without a grant, which finishConsentRequest reports to the requester; a granted one
// goes on to attachClientToSession. Terminate requests share the notices and the expiry entry
// point.
constexpr std::size_t kOpenRequestLimit = 32;
constexpr std::size_t kOpenRequestsPerSession = 8;

// Session 3 and client 7 give 12884901895, which is 3 times 2^32 plus 7. The session is widened
// before the shift because shifting a 32-bit value by 32 is undefined. Casting a mark back to 32
// bits yields the client id.
uint64_t notifiedMark(uint32_t session, uint32_t client) { return (uint64_t{session} << 32) | client; }

std::string_view requestWord(uint8_t kind) { return kind == kConsentTerminate ? "terminate" : "attach"; }

}  // namespace

// Returns the refusal text, or nothing when the request was opened.
std::optional<std::string_view> Daemon::openConsentRequest(std::size_t index, Session& session) {
  Client& client = clientTable.clients[index];
  const std::string principal = clientPrincipalText(client);
  std::size_t open = 0;
  std::size_t here = 0;
  bool samePrincipal = false;
  for (const Client& other : clientTable.clients) {
    if (!other.consentPending) continue;
    ++open;
    if (other.consentSessionId != session.id) continue;
    ++here;
    samePrincipal = samePrincipal || clientPrincipalText(other) == principal;
  }
  // Checked before a field is written, so a refusal leaves the client unchanged. A principal can
  // have one open request per session; the 33rd request overall and the 9th on one session are
  // refused.
  if (open >= kOpenRequestLimit || here >= kOpenRequestsPerSession || samePrincipal) {
    return "Another access request must be resolved before this connection can continue.";
  }
  // The counter is shared with the capability questions, where 0 means unnumbered, so 0 is
  // skipped.
  if (questionTables.nextRequestId == 0) questionTables.nextRequestId = 1;
  client.consentKind = kConsentAttach;
  client.consentPending = true;
  client.consentSessionId = session.id;
  client.consentRequestId = questionTables.nextRequestId++;
  client.consentDeadline = monotonicMilliseconds() + consentState.consentWaitMs;
  // Kept so that consentAnswerHolds can tell when the session has a different pane by the time the
  // answer is applied.
  client.consentPaneIdentity = session.paneState ? session.paneState->paneIdentity : U128{};
  // Marks left by an earlier request would keep the same persons from being told about this one.
  client.consentNotified.clear();
  client.consentAnswer.reset();
  client.consentAnswered = false;
  client.consentOutcome = 0;
  client.ownQuestion = OwnQuestion{false, client.consentRequestId, {}};
  // With the last argument false the person index is ignored, so every person attached to the
  // session is tried.
  noteAttachOrTerminate(index, clientTable.clients.size(), false);
  return std::nullopt;
}

void Daemon::noteAttachOrTerminate(std::size_t index, std::size_t person, bool onlyThatPerson) {
  if (index >= clientTable.clients.size()) return;
  Client& client = clientTable.clients[index];
  const uint32_t session = client.consentSessionId;
  // Dropping the marks of clients that cannot act for the requester frees room under the limit and
  // lets them be notified again later.
  std::erase_if(client.consentNotified,
                [&](uint64_t mark) { return clientCannotActFor(client, static_cast<uint32_t>(mark)); });

  PromptNotice notice;
  notice.kind = client.consentKind == kConsentTerminate ? PromptKind::Terminate : PromptKind::Attach;
  notice.number = client.consentRequestId;
  notice.session = session;
  notice.requesterPid = client.peerPid > 0 ? static_cast<uint32_t>(client.peerPid) : 0;
  if (notice.requesterPid != 0) notice.requesterPath = client.peerExecutablePath;
  notice.label = client.agentText;
  const std::optional<std::vector<uint8_t>> payload = encodePromptNotice(notice);
  if (!payload) return;

  // Logged only on the full pass, so a person who attaches later does not add a second entry for
  // the same request.
  if (!onlyThatPerson) {
    EventLogEntry entry;
    entry.kind = eventKindByte(EventKind::Request);
    entry.session = session;
    entry.text = std::string(requestWord(client.consentKind));
    entry.detail = client.agentText;
    recordEvent(std::move(entry));
  }
  for (std::size_t i = 0; i < clientTable.clients.size(); ++i) {
    if (onlyThatPerson && i != person) continue;
    if (i == index || !personAttachedToSession(clientTable.clients[i], session)) continue;
    Client& watcher = clientTable.clients[i];
    std::vector<uint64_t>& notified = clientTable.clients[index].consentNotified;
    const uint64_t mark = notifiedMark(session, watcher.clientId);
    // Once the list is full, further watchers are not notified.
    if (notified.size() >= kConsentNotifiedLimit || std::find(notified.begin(), notified.end(), mark) != notified.end()) {
      continue;
    }
    if (!watcher.attachment->sendNotice(*payload)) continue;
    // Marked only after a successful send, so serveConsentRequest tries a failed one again on its
    // next pass.
    notified.push_back(mark);
    std::vector<QuestionRecipient>& recipients = clientTable.clients[index].ownQuestion.recipients;
    // A client can already be listed if its mark was dropped and it has now been notified again.
    if (std::none_of(recipients.begin(), recipients.end(),
                     [&](const QuestionRecipient& r) { return r.client == watcher.clientId; })) {
      recipients.push_back({watcher.clientId, session});
    }
  }
}

// The client must have an attachment, which serveConsentRequest makes sure of. The requester, the
// pane and the approver must each still match what the answer recorded, because things may have
// changed since it was given.
bool Daemon::consentAnswerHolds(const Client& client, const ConsentAnswer& answer) const {
  const Attachment& attachment = *client.attachment;
  const AttachmentRecord* record = attachment.attachmentRecord;
  if (answer.requestId != client.consentRequestId || answer.sessionId != client.consentSessionId ||
      !client.greeted || client.closing || client.drainDeadline != 0 || record == nullptr ||
      record->identity != answer.requesterIdentity || answer.principal != principalOf(client)) {
    return false;
  }
  const Session* session = findSession(client.consentSessionId);
  if (session == nullptr || !session->paneState || session->paneState->paneIdentity != client.consentPaneIdentity) {
    return false;
  }
  const auto approver = std::find_if(clientTable.clients.begin(), clientTable.clients.end(),
                                     [&](const Client& c) { return c.clientId == answer.approver; });
  if (approver == clientTable.clients.end() || !personAttachedToSession(*approver, client.consentSessionId))
    return false;
  const AttachmentRecord* approverRecord = approver->attachment->attachmentRecord;
  return approverRecord != nullptr && approverRecord->identity == answer.approverIdentity &&
         principalOf(*approver) == answer.approverPrincipal;
}

void Daemon::serveConsentRequest(std::size_t index) {
  if (index >= clientTable.clients.size()) return;
  {
    const Client& client = clientTable.clients[index];
    if (!client.consentPending || client.consentKind != kConsentAttach || !client.attachment) return;
    const AttachmentState state = client.attachment->state;
    if (state != AttachmentState::AwaitingConsent && state != AttachmentState::ConsentAsked) return;
  }
  // Kept because the index may no longer point at this client after it has been attached.
  const uint32_t clientId = clientTable.clients[index].clientId;
  Client* client = &clientTable.clients[index];
  Attachment& attachment = *client->attachment;
  // The state moves on only if the notice was sent; otherwise the next pass tries again.
  if (attachment.state == AttachmentState::AwaitingConsent &&
      attachment.sendConsentNotice(client->consentRequestId, client->consentSessionId, 0)) {
    attachment.state = AttachmentState::ConsentAsked;
  }
  // Comes before the stored answer is looked at, so an answer not yet applied when the deadline
  // arrives is discarded and the request times out.
  if (!client->consentAnswered && monotonicMilliseconds() >= client->consentDeadline) {
    client->consentAnswer.reset();
    client->consentOutcome = kConsentTimedOut;
    client->consentAnswered = true;
  }
  if (client->consentAnswered) {
    finishConsentRequest(index);
    return;
  }
  if (!client->consentAnswer) {
    // Reaches persons who attached after the request was opened, as well as those whose earlier
    // notice could not be sent.
    for (std::size_t i = 0; i < clientTable.clients.size(); ++i) {
      if (i == index || !personAttachedToSession(clientTable.clients[i], clientTable.clients[index].consentSessionId))
        continue;
      const uint64_t mark = notifiedMark(clientTable.clients[index].consentSessionId, clientTable.clients[i].clientId);
      const std::vector<uint64_t>& notified = clientTable.clients[index].consentNotified;
      if (std::find(notified.begin(), notified.end(), mark) == notified.end()) noteAttachOrTerminate(index, i, true);
    }
    return;
  }

  // Moved out and cleared first, so a later pass cannot apply the same answer twice.
  const ConsentAnswer answer = std::move(*client->consentAnswer);
  client->consentAnswer.reset();
  // An answer that no longer holds counts as a denial, and the next pass reports it through
  // finishConsentRequest.
  if (!consentAnswerHolds(*client, answer)) {
    client->consentOutcome = kConsentDenied;
    client->consentAnswered = true;
    return;
  }
  // The attachment is let in under the standing it was admitted with.
  if (client->attachment->attachmentRecord != nullptr) client->attachment->attachmentRecord->admitted = true;
  client->attachment->pendingConsent = false;
  client->attachment->state = AttachmentState::Attached;

  Session* session = findSession(client->consentSessionId);
  if (session == nullptr) {
    disconnectClient(index, codeOf(FarewellCode::TargetGone));
    return;
  }
  const auto approver = std::find_if(clientTable.clients.begin(), clientTable.clients.end(),
                                     [&](const Client& c) { return c.clientId == answer.approver; });
  const std::string principal = clientPrincipalText(*client);
  uint8_t decision = answer.decision;
  if (decision == kConsentAlways) {
    // Only a client with a token has a key to store, so "always" for a client without one becomes
    // consent for the session.
    const std::string key = client->hasToken && !client->tokenFingerprint.empty() ? tokenKey(client->tokenFingerprint)
                                                                                : std::string();
    if (key.empty()) {
      decision = kConsentForSession;
    } else if (std::find(consentState.consentEntries.begin(), consentState.consentEntries.end(), key) ==
               consentState.consentEntries.end()) {
      // The copy restores the list in one step if the store cannot be written, undoing both the
      // removal of the front entry and the new one.
      const std::vector<std::string> before = consentState.consentEntries;
      if (consentState.consentEntries.size() >= kConsentEntryLimit)
        consentState.consentEntries.erase(consentState.consentEntries.begin());
      consentState.consentEntries.push_back(key);
      // A standing consent that cannot be kept is never lost: it holds for
      // the session instead.
      if (!consentState.consentStore.write(consentState.consentEntries)) {
        consentState.consentEntries = before;
        decision = kConsentForSession;
      }
    }
    if (decision == kConsentAlways && approver != clientTable.clients.end())
      recordGrantActivity("grant:attach:" + key, *approver);
  }
  // Reached by a direct answer for the session and by an "always" reduced above; in both cases the
  // session takes the requester as its creator principal.
  if (decision == kConsentForSession) {
    session->creatorPrincipal = principal;
    session->grantHeld = true;
    if (approver != clientTable.clients.end()) {
      recordGrantActivity("grant:session:" + std::to_string(session->id) + ":" + principal, *approver);
    }
  }
  client = &clientTable.clients[index];
  client->consentPending = false;
  client->boundSession = session->id;
  EventLogEntry entry;
  entry.kind = eventKindByte(EventKind::Granted);
  entry.session = session->id;
  entry.text = "attach";
  entry.detail = client->agentText;
  recordEvent(std::move(entry));
  closeClientQuestion(*client);
  attachClientToSession(index, *session);
  // Looked up by client id instead of reusing the index; if the client is no longer in the table,
  // there are no bindings to sync.
  if (const std::optional<std::size_t> again = indexOfClient(*this, clientId)) syncPaneBindings(*again);
}

void Daemon::finishConsentRequest(std::size_t index) {
  Client& client = clientTable.clients[index];
  const uint8_t outcome = client.consentOutcome == kConsentTimedOut ? kConsentTimedOut : kConsentDenied;
  // On a failed send the pending and answered flags both stay set, so the next serveConsentRequest
  // pass comes back here and tries again.
  if (!client.attachment->sendConsentNotice(client.consentRequestId, client.consentSessionId, outcome)) return;
  client.consentPending = false;
  client.consentAnswer.reset();
  client.consentAnswered = false;
  EventLogEntry entry;
  entry.kind = eventKindByte(EventKind::NotGranted);
  entry.session = client.consentSessionId;
  entry.text = outcome == kConsentTimedOut ? "timed out" : "denied";
  entry.detail = client.agentText;
  recordEvent(std::move(entry));
  closeClientQuestion(client);
}

void Daemon::expireConsentRequests(std::size_t index, uint8_t outcome) {
  if (index >= clientTable.clients.size() || !clientTable.clients[index].consentPending) return;
  Client& client = clientTable.clients[index];
  if (client.consentKind == kConsentTerminate) {
    deliverAdministrationOutcome(index, outcome == kConsentTimedOut ? "timed-out" : "denied");
    return;
  }
  // Ending the request takes precedence over an answer that has arrived but has not been applied.
  client.consentAnswer.reset();
  client.consentOutcome = outcome == kConsentTimedOut ? kConsentTimedOut : kConsentDenied;
  client.consentAnswered = true;
  if (client.attachment && client.attachment->state != AttachmentState::New) {
    serveConsentRequest(index);
  } else {
    // A client without an attachment, or with one still in the New state, has no consent exchange
    // to finish, so it is removed. The index and the reference must not be used after this.
    removeClient(index);
  }
}

// The lock lasts until the function returns, so reading the history and writing it back form one
// step against other holders of the lock. A failure sets managementMetadataFailed and does not
// undo the grant.
void Daemon::recordGrantActivity(std::string_view key, const Client& granter) {
  UniqueFd lock = lockStoreFile(tokenState.tokenStorePath);
  if (!lock.valid()) {
    tokenState.managementMetadataFailed = true;
    return;
  }
  ManagementMetadata history;
  readManagementMetadata(history, tokenState.tokenStorePath);
  // A granter that clientPersonKind reports as 0 is recorded as the local owner, under the
  // daemon's effective user id.
  const std::string actor =
      clientPersonKind(granter) != 0 ? clientPrincipalText(granter) : localOwnerActor(::geteuid());
  if (!recordManagementActivity(history, key, static_cast<uint64_t>(::time(nullptr)), actor)) {
    tokenState.managementMetadataFailed = true;
  }
}

}  // namespace talvenrik
