// Tree changes an agent asks for are held until a person attached to the
// workspace with Drive permission approves that exact change; denial,
// silence for thirty seconds and lost standing refuse the agent's call.

#include <algorithm>
#include <string>
#include <vector>

#include "core/host_helpers.h"
#include "daemon/access/caller_standing.h"
#include "daemon/daemon.h"
#include "rpc/reply_builders.h"
#include "rpc/rpc_call.h"
#include "rpc/tree_change_question.h"
#include "rpc/tree_operation_params.h"

namespace talvenrik {

namespace {

// Each requester may have one question pending, so this is also the number of different clients
// that can wait at once.
constexpr std::size_t kApprovalLimit = 16;

constexpr std::string_view kApprovalWithdrawn = "authority for this exact tree change was withdrawn before approval";
constexpr std::string_view kApprovalExpired = "approval of this exact tree change expired without permission";
constexpr std::string_view kChanged = "the requesting attachment or its authority changed while approval was pending";
constexpr std::string_view kMoved =
    "the target's structure changed while approval was pending; ask again for the current target";

// The pointer is borrowed from the table and is valid only while that workspace stays in it. An
// unknown number gives null, which callers must check.
Workspace* workspaceNumbered(std::vector<std::unique_ptr<Workspace>>& workspaces, uint32_t number) {
  for (const std::unique_ptr<Workspace>& workspace : workspaces) {
    if (workspace->id == number) return workspace.get();
  }
  return nullptr;
}

// The session through which the client is asked: its first binding that a
// pane of the workspace shows; 0 when none does.
uint32_t sessionShownIn(const Client& client, const Workspace& workspace) {
  for (const uint32_t session : client.sessionBindings) {
    const auto entry = std::find_if(workspace.panes.begin(), workspace.panes.end(),
                                    [&](const WorkspacePane& listed) { return listed.sessionID == session; });
    if (entry != workspace.panes.end() && entry->paneID != 0) return session;
  }
  return 0;
}

// Whether some workspace shows the session in a pane: the first entry of the
// session in each workspace decides, and pane 0 sends the search on.
bool sessionShownAnywhere(const std::vector<std::unique_ptr<Workspace>>& workspaces, uint64_t session) {
  for (const std::unique_ptr<Workspace>& workspace : workspaces) {
    const auto entry = std::find_if(workspace->panes.begin(), workspace->panes.end(),
                                    [&](const WorkspacePane& listed) { return listed.sessionID == session; });
    if (entry != workspace->panes.end() && entry->paneID != 0) return true;
  }
  return false;
}

JsonValue errorReply(const JsonRpcRequest& request, int32_t code, std::string_view text) {
  JsonValue reply;
  makeErrorReply(reply, request, code, text);
  return reply;
}

}  // namespace

// One qualifying client is enough, whether or not it was sent a particular question.
bool Daemon::anyApproverFor(const Workspace& workspace) const {
  return std::any_of(clientTable.clients.begin(), clientTable.clients.end(),
                     [&](const Client& client) { return approverStillMayChange(*this, client, workspace); });
}

// An empty result means that the question is held and the requester's call stays open until
// replyToRequester answers it. An error means that nothing was filed and the caller has to refuse
// the call now.
std::optional<RpcError> Daemon::openTreeChangeApproval(std::size_t index, uint32_t callId, const JsonRpcRequest& request,
                                                       Workspace& workspace) {
  const auto refusal = [](int32_t code, std::string_view text) {
    return RpcError{.code = code, .message = std::string(text), .engaged = true};
  };
  if (!anyApproverFor(workspace)) {
    return refusal(kRpcForbidden,
                   "an attached person with Drive permission must approve this exact change; no such person is attached");
  }
  const uint32_t requester = clientTable.clients[index].clientId;
  // A counter at 0 stops new questions, so none is ever filed under 0. answerTreeChangeApproval
  // relies on that, as it turns a malformed number into 0.
  if (questionTables.approvals.size() >= kApprovalLimit || questionTables.nextApprovalNumber == 0 ||
      std::any_of(questionTables.approvals.begin(), questionTables.approvals.end(),
                  [&](const auto& held) { return held.second.requester == requester; })) {
    return refusal(kRpcForbidden, "an approval question is already pending or the host's approval queue is full");
  }
  const uint32_t workspaceId = workspace.id;
  // The flag is set before the refresh and the record is looked up after it, so the revision
  // stored below belongs to the structure as it is now. answerTreeChangeApproval repeats the same
  // steps before it compares.
  workspaceTable.structureChanged = 1;
  refreshAttachedClients();
  const auto record = workspaceTable.structureRecords.find(workspaceId);
  if (record == workspaceTable.structureRecords.end() || record->second.body.empty() || record->second.revision == 0) {
    return refusal(kRpcNotFound, "the target has no current structure");
  }
  const uint64_t revision = record->second.revision;
  // A structural operation must name the revision it was based on. If the request expects 11 and
  // the record is at 12, it is refused before anyone is asked.
  if (isStructuralTreeOperation(request.method) && expectedRevision(request) != revision) {
    return refusal(kRpcForbidden, "the target's structure changed; refresh and confirm the current target before changing it");
  }

  AdministrationQuestion approval;
  // The number is used up even if nobody can be asked and the function returns an error further
  // down, so gaps are normal.
  approval.number = questionTables.nextApprovalNumber++;
  approval.requester = requester;
  approval.callId = callId;
  approval.workspace = workspaceId;
  approval.revision = revision;
  approval.request = request;
  {
    // Identity, role and principal are copied as they are now, because an approval only counts if
    // the requester still has the same ones when the answer comes. A requester without a record
    // gets an empty identity here, and requesterStandingHolds later insists on a record.
    const Client& asking = clientTable.clients[index];
    const AttachmentRecord* held = asking.attachment->attachmentRecord;
    approval.requesterIdentity = held != nullptr ? held->identity : U128{};
    approval.requesterRole = asking.attachment->role;
    approval.requesterPrincipal = principalOf(asking);
  }
  // Everything but the recipient is the same for each person, so the question is built once and
  // only that field changes in the loop.
  TreeChangeQuestion question;
  question.request = approval.number;
  question.workspace = workspaceId;
  question.revision = revision;
  question.workspaceName = workspace.name;
  question.method = request.method;
  question.params = request.params.toJson();
  question.requesterName = clientTable.clients[index].agentText;
  // The process ID is signed; without this check a -1 would be shown to the approver as process
  // 4294967295.
  if (clientTable.clients[index].peerPid > 0) {
    question.requesterProcess = static_cast<uint32_t>(clientTable.clients[index].peerPid);
    question.requesterPath = clientTable.clients[index].peerExecutablePath;
  }
  for (Client& person : clientTable.clients) {
    // Someone who still has notices waiting is passed over, and since only recorded recipients may
    // answer, that person has no say in this question.
    if (!approverStillMayChange(*this, person, workspace) || !person.heldQuestionNotices.empty()) continue;
    question.recipient = sessionShownIn(person, workspace);
    const std::optional<std::vector<uint8_t>> payload = encodeTreeChangeQuestion(question);
    if (!payload || !person.attachment->sendNotice(*payload)) continue;
    // Recorded only once the notice has been sent, so the list names exactly the people who may
    // answer and who must be told when the question closes.
    approval.recipients.push_back({person.clientId, question.recipient});
    // The standing the person is asked in is what must still hold when the
    // answer comes; without a pane to anchor it, no answer of theirs holds.
    const Session* shown = findSession(question.recipient);
    const PaneBinding* bound =
        shown != nullptr && shown->paneState ? bindingOfPane(*person.attachment, shown->paneState.get()) : nullptr;
    if (bound == nullptr || !recordApproverStanding(person, approval.number, bound->number, request.method)) {
      // The person remains in the recipient list and so still gets the closing notice.
      person.approver = ApproverRecord{};
    }
  }
  // Up to here the approval exists only as a local object, so returning leaves no entry behind in
  // the table.
  if (approval.recipients.empty()) return refusal(kRpcForbidden, "no attached person could receive this approval question");
  // The wait starts after the notices have gone out. Opened at 5000 ms with a wait of 30000, the
  // question ends at 35000. The clock is monotonic, so changing the system time does not shorten
  // or extend it.
  approval.deadline = monotonicMilliseconds() + questionTables.approvalWaitMs;
  questionTables.approvals.emplace(approval.number, std::move(approval));
  return std::nullopt;
}

// The requester is looked up by its client ID, since its place in the table may have changed while
// the question was pending. If it has left, there is nobody to answer and the reply is dropped.
void Daemon::replyToRequester(const AdministrationQuestion& approval, const JsonValue& reply) {
  const std::optional<std::size_t> index = indexOfClient(*this, approval.requester);
  if (!index || !clientTable.clients[*index].attachment) return;
  Attachment& attachment = *clientTable.clients[*index].attachment;
  // When the real reply cannot be sent, a short error goes out under the same call ID so that the
  // call does not stay open. It carries the request's own ID if there was one.
  if (attachment.sendCallReply(approval.callId, reply.toJson()) != CallReplyResult::Sent) {
    const JsonValue* id = approval.request.hasId ? &approval.request.id : nullptr;
    attachment.sendCallReplyText(approval.callId, busyCallLimitError(id), 1);
  }
}

// Runs the authorisation again with the current state, because permissions can be taken away
// during the wait. It also needs someone who could still approve, so a question ends early when
// the last such person leaves. Identity and role are left to requesterStandingHolds, and
// expireTreeChangeApprovals needs both.
bool Daemon::approvalStillAuthorised(const AdministrationQuestion& approval, const Client& requester) {
  if (principalOf(requester) != approval.requesterPrincipal) return false;
  if (authorizeCall(findOperation(approval.request.method), approval.request.params, rpcCallerOf(requester)).engaged) {
    return false;
  }
  if (createsWorkspaceObject(approval.request.method) && !clientHoldsScopes(requester, kScopeNew)) return false;
  const Workspace* workspace = workspaceNumbered(workspaceTable.workspaces, approval.workspace);
  return workspace != nullptr && anyApproverFor(*workspace);
}

bool Daemon::requesterStandingHolds(const AdministrationQuestion& approval, const Client& requester) const {
  // A requester that is detached or has no record fails, whatever was stored when the question was
  // opened.
  const AttachmentRecord* record = requester.attachment ? requester.attachment->attachmentRecord : nullptr;
  return record != nullptr && record->identity == approval.requesterIdentity &&
         requester.attachment->role == approval.requesterRole;
}

void Daemon::expireTreeChangeApprovals(uint64_t nowMs) {
  // Ended numbers are collected first and erased after the loop, because erasing an entry during
  // the walk would invalidate the iterator in use.
  std::vector<uint32_t> ended;
  for (auto& [number, approval] : questionTables.approvals) {
    const std::optional<std::size_t> index = indexOfClient(*this, approval.requester);
    // A requester that is gone or no longer authorised gets no reply; the question is only closed
    // for the people who were asked.
    if (!index || !clientAuthorizationLive(clientTable.clients[*index])) {
      closeQuestion(QuestionKind::Structure, number, approval.recipients);
      ended.push_back(number);
      continue;
    }
    const Client& requester = clientTable.clients[*index];
    const bool authorised =
        requesterStandingHolds(approval, requester) && approvalStillAuthorised(approval, requester);
    // The deadline itself is already too late: with a deadline of 35000, a call at 34999 keeps the
    // question and one at 35000 ends it. Lost authority takes precedence in the wording, so a
    // question that is both late and no longer authorised is reported as withdrawn.
    if (nowMs < approval.deadline && authorised) continue;
    const std::string_view text = nowMs >= approval.deadline && authorised ? kApprovalExpired : kApprovalWithdrawn;
    replyToRequester(approval, errorReply(approval.request, kRpcForbidden, text));
    closeQuestion(QuestionKind::Structure, number, approval.recipients);
    ended.push_back(number);
  }
  for (const uint32_t number : ended) questionTables.approvals.erase(number);
}

// Drops the requester's questions without a reply, but still closes them for their recipients so
// that nobody is left with a dead prompt.
void Daemon::dropApprovalsOf(uint32_t requester) {
  std::erase_if(questionTables.approvals, [&](auto& held) {
    if (held.second.requester != requester) return false;
    closeQuestion(QuestionKind::Structure, held.first, held.second.recipients);
    return true;
  });
}

// Empty when nothing is pending; otherwise the smallest deadline, such as 32000 when 35000 and
// 32000 are held.
std::optional<uint64_t> Daemon::nextApprovalDeadline() const {
  std::optional<uint64_t> earliest;
  for (const auto& [number, approval] : questionTables.approvals) {
    if (!earliest || approval.deadline < *earliest) earliest = approval.deadline;
  }
  return earliest;
}

JsonValue& Daemon::answerTreeChangeApproval(JsonValue& reply, Client& answerer, const JsonRpcRequest& request,
                                            uint8_t decision) {
  const auto answer = [&](int32_t code, std::string_view text) -> JsonValue& {
    makeErrorReply(reply, request, code, text);
    return reply;
  };
  // Only the ID is kept. From here on the answerer is looked up afresh by ID, so no later step
  // depends on the reference staying valid.
  const uint32_t answererId = answerer.clientId;
  // Expiry runs first, so an answer that comes after the deadline, or after the requester lost its
  // authority, finds no question and cannot carry out the change.
  expireTreeChangeApprovals(monotonicMilliseconds());
  const JsonValue* given = request.params.find("request");
  // The range is checked before the cast, as converting a double that does not fit a uint32_t is
  // undefined behaviour. A missing value, another kind of value or 4294967296 becomes 0, which
  // matches no question.
  const auto number = given != nullptr && given->kind == JsonKind::Number && given->number >= 0 &&
                              given->number <= 4294967295.0
                          ? static_cast<uint32_t>(given->number)
                          : 0u;
  const auto found = questionTables.approvals.find(number);
  if (found == questionTables.approvals.end())
    return answer(kRpcNotFound, "that exact-operation approval is no longer pending");
  const std::optional<std::size_t> answererIndex = indexOfClient(*this, answererId);
  const auto recipient =
      std::find_if(found->second.recipients.begin(), found->second.recipients.end(),
                   [&](const QuestionRecipient& r) { return r.client == answererId; });
  const Workspace* workspace = workspaceNumbered(workspaceTable.workspaces, found->second.workspace);
  // Being sent the question is not enough: the person must still be allowed to approve, still be
  // attached to the session they were asked through, and still have a recorded standing. A refusal
  // here leaves the question pending for the other recipients.
  if (!answererIndex || recipient == found->second.recipients.end() || workspace == nullptr ||
      !approverStillMayChange(*this, clientTable.clients[*answererIndex], *workspace) ||
      !personAttachedToSession(clientTable.clients[*answererIndex], recipient->session) ||
      !approverStanding(clientTable.clients[*answererIndex])) {
    return answer(kRpcForbidden, "only a verified recipient still attached with Drive permission to this workspace may answer");
  }
  // The approval is taken out of the table before anything is done with it, so the first valid
  // answer decides and a second one finds nothing pending. The requester must therefore get its
  // reply from this function on every path where it is still there.
  const AdministrationQuestion approval = std::move(found->second);
  questionTables.approvals.erase(found);
  closeQuestion(QuestionKind::Structure, approval.number, approval.recipients);

  const std::optional<std::size_t> requesterIndex = indexOfClient(*this, approval.requester);
  if (!requesterIndex || !clientAuthorizationLive(clientTable.clients[*requesterIndex])) {
    return answer(kRpcNotFound, "the requesting connection has left");
  }
  const JsonValue* id = request.hasId ? &request.id : nullptr;
  // Zero denies and any other value goes on to the checks for approval. The requester gets an
  // error, while the person who denied gets a plain success, since their answer was accepted.
  if (decision == 0) {
    replyToRequester(approval, errorReply(approval.request, kRpcForbidden, "an attached person denied this exact tree change"));
    reply = rpcResultReply(id, JsonValue{.kind = JsonKind::Object});
    return reply;
  }
  const Client& requester = clientTable.clients[*requesterIndex];
  // These are the checks of approvalStillAuthorised plus the requester's standing, without the
  // search for an approver, because the person answering has just passed that test. On failure
  // both sides get the same text.
  if (!requesterStandingHolds(approval, requester) || principalOf(requester) != approval.requesterPrincipal ||
      authorizeCall(findOperation(approval.request.method), approval.request.params, rpcCallerOf(requester)).engaged ||
      (createsWorkspaceObject(approval.request.method) && !clientHoldsScopes(requester, kScopeNew))) {
    replyToRequester(approval, errorReply(approval.request, kRpcForbidden, kChanged));
    return answer(kRpcForbidden, kChanged);
  }
  // If the parameters yield no target, current stays false and the change is refused like one
  // whose target has moved.
  const std::optional<ObjectIdentity> target = checkTreeOperationParams(approval.request);
  bool current = false;
  if (target) {
    // Looking a session up through its workspace makes one for a session that
    // no workspace shows; such a session is not a target this approval saw.
    const bool shown =
        target->kind != ObjectKind::Session || sessionShownAnywhere(workspaceTable.workspaces, target->number);
    const ObjectLocation location = shown ? locateObject(target->kind, target->number) : ObjectLocation{};
    workspaceTable.structureChanged = 1;
    refreshAttachedClients();
    const auto record = workspaceTable.structureRecords.find(approval.workspace);
    // The target must still be in the workspace the question was about, and the revision must be
    // the one the approver saw. A question opened at revision 12 fails at 13, even if the change
    // in between touched something else.
    current = location.found && location.workspace != nullptr && location.workspace->id == approval.workspace &&
              record != workspaceTable.structureRecords.end() && !record->second.body.empty() &&
              record->second.revision == approval.revision;
  }
  if (!current) {
    replyToRequester(approval, errorReply(approval.request, kRpcForbidden, kMoved));
    return answer(kRpcForbidden, kMoved);
  }
  JsonValue carried;
  // Both positions are looked up again because the refresh above came after the earlier lookups
  // and an index is only good while the table stays as it was.
  const std::optional<std::size_t> approver = indexOfClient(*this, answererId);
  const std::optional<std::size_t> asking = indexOfClient(*this, approval.requester);
  if (asking) applyTreeOperation(carried, *asking, approval.request.method, approval.request, approver);
  // The outcome of the operation, including any error, goes to the requester alone; the approver's
  // empty result only confirms that the answer was taken.
  replyToRequester(approval, carried);
  reply = rpcResultReply(id, JsonValue{.kind = JsonKind::Object});
  return reply;
}

}  // namespace talvenrik
