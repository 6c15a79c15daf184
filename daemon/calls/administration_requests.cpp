// The first dispatcher every call of an attached client meets. It keeps for
// itself what needs more than a verdict (a pane reclaim, an agent's change of
// a workspace's structure) and hands everything else to the connection
// methods.

#include <string>
#include <vector>

#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "rpc/reply_builders.h"
#include "rpc/tree_operation_params.h"

namespace talvenrik {

namespace {

// Measured in bytes of the serialized parameters, so exactly 32768 still passes. The refusal text
// spells the number out, so the two must change together.
constexpr std::size_t kApprovalParamsLimit = 32768;
// Counts bytes, not characters, and is likewise repeated in its refusal text.
constexpr std::size_t kTreeNameLimit = 4096;

// Where a tree operation's target lies: the workspace holding it and, for a
// pane, tab or window, the window (and tab) it lies in.
struct TreeTarget {
  // Borrowed from the workspace table, never owned; null means the target was not found. For a
  // workspace target both numbers below stay 0, for a window only the tab does.
  Workspace* workspace = nullptr;
  uint32_t window = 0;
  uint32_t tab = 0;
};

// Scans the workspaces in table order and returns the first match, reading the current arrangement
// each time, so an object that has been closed or moved gives its present place or an empty
// result.
TreeTarget locateTreeTarget(std::vector<std::unique_ptr<Workspace>>& workspaces, ObjectIdentity target) {
  // The identity's number is wider than the 32-bit object numbers. Without the upper bound the
  // cast would wrap, and 4294967297 would be taken for object 1.
  if (target.number == 0 || target.number > UINT32_MAX) return {};
  const auto number = static_cast<uint32_t>(target.number);
  for (const auto& held : workspaces) {
    Workspace& workspace = *held;
    const Arrangement& arrangement = workspace.arrangement;
    switch (target.kind) {
      case ObjectKind::Workspace:
        if (workspace.id == number) return {&workspace, 0, 0};
        break;
      case ObjectKind::Session:
        for (const WorkspacePane& pane : workspace.panes) {
          // An entry with paneID 0 is not shown in a pane, so the search goes on to further
          // entries for the same session.
          if (pane.sessionID != number || pane.paneID == 0) continue;
          const uint32_t window = arrangement.windowOfPane(pane.paneID);
          // An entry that the arrangement places in no window is passed over in the same way, so a
          // session result carries a nonzero window.
          if (window != 0) return {&workspace, window, arrangement.tabOfPane(window, pane.paneID)};
        }
        break;
      case ObjectKind::Window:
        // The lookup gives a position, and 0 is a valid one, hence the comparison with >= 0.
        if (arrangement.windowIndex(number) >= 0) return {&workspace, number, 0};
        break;
      case ObjectKind::Tab:
        for (const ArrangementWindow& window : arrangement.windows) {
          if (window.tabIndex(number) >= 0) return {&workspace, window.windowID, number};
        }
        break;
      case ObjectKind::Pane:
        if (const uint32_t window = arrangement.windowOfPane(number); window != 0) {
          return {&workspace, window, arrangement.tabOfPane(window, number)};
        }
        break;
      // A client has no place in an arrangement, so this kind ends in the empty result.
      case ObjectKind::Client:
        break;
    }
  }
  return {};
}

// Whether some held workspace shows the session in a pane.
bool sessionShown(const std::vector<std::unique_ptr<Workspace>>& workspaces, uint64_t session) {
  for (const auto& held : workspaces) {
    for (const WorkspacePane& pane : held->panes) {
      if (pane.sessionID == session && pane.paneID != 0) return true;
    }
  }
  return false;
}

// The refusal of the shape check for an agent's operation on the current
// arrangement, or none when the operation still fits it.
std::optional<RpcError> shapeRefusal(std::string_view method, const JsonRpcRequest& request,
                                     const TreeTarget& target, uint64_t targetNumber) {
  // The workspace pointer must not be null here; handleAdministrationRequest refuses an unlocated
  // target before it calls this.
  const Arrangement& arrangement = target.workspace->arrangement;
  const auto refuse = [](int32_t code, std::string_view text) {
    return RpcError{.code = code, .message = std::string(text), .engaged = true};
  };
  // Each branch re-reads the parameters against the arrangement as it is now. A method that
  // matches no branch has no shape rule and passes.
  if (isRatioOperation(method)) {
    if (!paneStepPath(request, arrangement)) {
      return refuse(kRpcBadRequest, "the exact sizing target is not in the named tab and window");
    }
  } else if (method == "pane.moveToTab" || method == "tab.moveToPane" || method == "pane.moveToNewTab") {
    if (!targetParams(request, arrangement)) {
      return refuse(kRpcBadRequest, "the exact source and destination must remain in the same workspace");
    }
  } else if (method == "workspace.addWindow" || method == "pane.extractTab" || method == "pane.extractWindow" ||
             method == "tab.extractWindow") {
    // A missing or malformed window member reads as 0, which cannot equal the window found for a
    // pane, so it is refused too.
    if (numberedObjectMember(request.params, "window") != target.window) {
      return refuse(kRpcBadRequest, "the source no longer belongs to the named window");
    }
  } else if (method == "pane.move" || method == "pane.swap") {
    if (!windowParam(request, arrangement)) {
      return refuse(kRpcBadRequest, "both distinct panes must remain in the named window's active tab");
    }
  } else if (method == "window.moveFocus") {
    const uint32_t window = numberedObjectMember(request.params, "window");
    // Both the place and the focus must still be as the caller saw them. If the request observed
    // pane 7 in window 2 and focus has since gone to pane 9, it is refused instead of moving focus
    // from a place the agent did not see.
    if (window != target.window || arrangement.focusedPane(window) != targetNumber) {
      return refuse(kRpcForbidden,
                    "the observed pane is no longer focused in the named window; refresh before moving focus");
    }
  }
  return std::nullopt;
}

}  // namespace

// A returned value is the reply to send now; none means the answer comes later, under callId. The
// order of the tests matters: the branches that may postpone their answer must be tried before the
// fall-through to handleConnectionMethod, which fills a reply at once.
std::optional<JsonValue> Daemon::handleAdministrationRequest(std::size_t index, DeferredClientActions& deferred,
                                                             uint32_t callId, const JsonRpcRequest& request) {
  JsonValue reply;
  // Tested before the method is even read, so while actions wait in this step every call is told
  // to retry, including one that would only read.
  if (deferred.holdsActions()) {
    makeErrorReply(reply, request, kRpcBusy,
                   "the preceding administration outcome is being delivered; retry after it arrives");
    return reply;
  }
  Client& client = clientTable.clients[index];
  const std::string_view method = request.method;
  if (const std::optional<uint8_t> selector = managementSelector(method)) {
    return serveHostManagement(index, deferred, callId, request, *selector);
  }
  if (method == "session.terminate" || method == "host.session.terminate") {
    return requestSessionTermination(index, callId, request);
  }
  if (method == "paste.push") return servePastePush(index, callId, request);

  if (method == "pane.reclaim") return admitPaneReclaim(index, callId, request);

  // Only an agent's tree operation is held for approval. One from another role skips this block
  // and goes to handleConnectionMethod, as do the agent's other calls.
  if (client.attachment && client.attachment->role == kRoleAgent && isTreeOperation(method)) {
    // Every refusal of an agent's change names the method it refuses.
    const auto refuse = [&](int32_t code, std::string_view text) {
      // The refusals of the call's standing and schema already begin with
      // the method ("workspace.split needs…", "workspace.split: ratio…");
      // naming it twice reads as a fault to whoever sees the message.
      std::string message(method);
      message += ": ";
      // For tab.rename, "a name holds at most 4096 bytes" gains the prefix, while a text starting
      // "tab.rename: " is sent unchanged. The size test must come before text[method.size()] is
      // read, and the separator test keeps pane.move from matching a text about pane.moveToTab.
      const bool named = text.starts_with(method) && text.size() > method.size() &&
                         (text[method.size()] == ':' || text[method.size()] == ' ');
      if (named) message.clear();
      message += text;
      makeErrorReply(reply, request, code, message);
      return reply;
    };
    if (!clientAuthorizationLive(client)) return refuse(kRpcForbidden, "the requesting attachment is no longer live");
    const RpcCaller caller = rpcCallerOf(client);
    // The checks run from the caller's rights to the parameters and then to the live tree, and the
    // approval is opened only after all of them, so a person is not asked about a call already
    // known to be refused.
    if (const RpcError refusal = authorizeCall(findOperation(method), request.params, caller); refusal.engaged) {
      return refuse(refusal.code, refusal.message);
    }
    // Tests only that a well-formed revision is present; it is not compared with the workspace's
    // current one here.
    if (isStructuralTreeOperation(method) && !expectedRevision(request)) {
      return refuse(kRpcBadRequest, "expectedRevision must be a nonzero decimal uint64 string");
    }
    // Creating an object needs this scope in addition to what authorizeCall has already asked for.
    if (createsWorkspaceObject(method) && (caller.scopes & kScopeNew) == 0) {
      return refuse(kRpcForbidden, "the requesting token does not permit creating a session");
    }
    if (request.params.toJson().size() > kApprovalParamsLimit) {
      return refuse(kRpcBadRequest, "an approval question holds at most 32768 bytes of parameters");
    }
    // Labels, tags and names are held to their limits now, because a value found bad after a
    // person's answer would have wasted the question.
    if (method == "label.set") {
      if (const uint8_t code = checkLabel(request.params.getString("label", "")); code != 0) {
        return refuse(kRpcBadRequest, labelRefusalText(code));
      }
    } else if (method == "tags.set") {
      std::vector<std::string> tags;
      if (const JsonValue* list = request.params.find("tags"); list != nullptr) {
        // Elements that are not strings are left out of this check, and a missing list is checked
        // as an empty one.
        for (const JsonValue& tag : list->elements) {
          if (tag.kind == JsonKind::String) tags.push_back(tag.string);
        }
      }
      // A throwaway registry runs the tag rules without touching the host's own tags. The
      // workspace number 1 is just a key to file them under.
      TagRegistry scratch;
      if (const uint8_t code = scratch.set(ObjectKind::Workspace, 1, tags); code != 0) {
        return refuse(kRpcBadRequest, tagRefusalText(code));
      }
    } else if (method == "workspace.rename" || method == "tab.rename") {
      if (request.params.getString("name", "").size() > kTreeNameLimit) {
        return refuse(kRpcBadRequest, "a name holds at most 4096 bytes");
      }
    }
    const std::optional<ObjectIdentity> target = checkTreeOperationParams(request);
    // The test for an empty target must stay first, since the session test dereferences it. A
    // session that runs but is shown in no pane is refused here.
    if (!target || (target->kind == ObjectKind::Session && !sessionShown(workspaceTable.workspaces, target->number))) {
      return refuse(kRpcNotFound, "the target has no live workspace");
    }
    const TreeTarget located = locateTreeTarget(workspaceTable.workspaces, *target);
    if (located.workspace == nullptr) return refuse(kRpcNotFound, "the target is no longer held by this host");
    // Comes after the lookup because it compares the request with the workspace and window just
    // located.
    if (const std::optional<RpcError> shape = shapeRefusal(method, request, located, target->number)) {
      return refuse(shape->code, shape->message);
    }
    if (const std::optional<RpcError> refused = openTreeChangeApproval(index, callId, request, *located.workspace)) {
      return refuse(refused->code, refused->message);
    }
    // Answered when a person answers or the approval ends.
    return std::nullopt;
  }

  handleConnectionMethod(reply, client, request);
  return reply;
}

// Judges the call, its exact parameters and the pane it names, then leaves a pending record on the
// client. None means the reclaim was admitted and its answer is still owed; a returned value is a
// refusal.
std::optional<JsonValue> Daemon::admitPaneReclaim(std::size_t index, uint32_t callId, const JsonRpcRequest& request) {
  JsonValue reply;
  Client& client = clientTable.clients[index];
  const RpcCaller caller = rpcCallerOf(client);
  if (const RpcError refusal = authorizeCall(findOperation(request.method), request.params, caller); refusal.engaged) {
    makeErrorReply(reply, request, refusal.code, refusal.message);
    return reply;
  }
  const JsonValue* pin = request.params.find("daemonInstance");
  const uint32_t handle = numberedObjectMember(request.params, "pane");
  std::optional<uint64_t> instance;
  // The largest uint64 has 20 digits, so longer strings are turned away before parsing. Barring a
  // leading zero leaves one spelling for each instance: "42" passes and "042" does not.
  if (pin != nullptr && pin->kind == JsonKind::String && !pin->string.empty() && pin->string.size() <= 20 &&
      pin->string[0] != '0') {
    instance = parseDecimalU64(pin->string);
  }
  // Extra members are refused as well as missing ones. The instance travels as a string because a
  // JSON number, held here as a double, cannot carry every 64-bit value exactly.
  if (!hasExactKeys(request.params, {"pane", "daemonInstance"}) || handle == 0 || !instance || *instance == 0 ||
      !request.hasId || request.id.kind != JsonKind::String) {
    makeErrorReply(reply, request, kRpcBadRequest,
                   "reclaim requires an exact daemon pin, bound handle and string request id");
    return reply;
  }
  // The client has room for one pending reclaim. Storing a second would overwrite the callId and
  // request id that the first one's answer needs.
  if (client.reclaim.pending) {
    makeErrorReply(reply, request, kRpcBusy, "this attachment already has a reclaim awaiting release");
    return reply;
  }
  const Session* session = sessionOfPaneHandle(client, handle);
  // The order guards the dereferences: the session before its members, the attachment before its
  // record. The fields copied into the pending record below rely on these tests.
  if (session == nullptr || !session->terminal || !session->paneState || !holdsSessionBinding(client, session->id) ||
      client.attachment == nullptr || client.attachment->attachmentRecord == nullptr ||
      *instance != hostFacts.instanceId) {
    makeErrorReply(reply, request, kRpcNotFound, "the exact adopted pane is no longer bound here");
    return reply;
  }
  // What the reclaim is pinned to: the next pass releases the pane only
  // while every one of these still holds.
  const Attachment& attachment = *client.attachment;
  client.reclaim = PendingReclaim{.pending = true,
                                  .callId = callId,
                                  .paneHandle = handle,
                                  .session = session->id,
                                  .daemonInstance = *instance,
                                  .daemonIdentity = attachmentBook.attachmentTable.hostIdentity,
                                  .attachmentAuthority = attachment.attachmentRecord->identity,
                                  .paneIdentity = session->paneState->paneIdentity,
                                  .role = attachment.role,
                                  .scopes = client.tokenScopes,
                                  .principal = principalOf(client),
                                  .requestId = request.id};
  // Both refusals from here on must clear the record again. Left pending, it would make every
  // later reclaim from this client answer busy.
  if (!reclaimEligible(client)) {
    client.reclaim = PendingReclaim{};
    makeErrorReply(reply, request, kRpcForbidden,
                   "reclaim requires the current local attached person and an adopted pane");
    return reply;
  }
  // The answer the release will send must be sure to fit when it goes.
  if (!callAnswerFits(attachment, reclaimAnswer(client.reclaim, true).size())) {
    client.reclaim = PendingReclaim{};
    makeErrorReply(reply, request, kRpcBusy, "the exact reclaim result cannot be queued inline");
    return reply;
  }
  return std::nullopt;
}

}  // namespace talvenrik
