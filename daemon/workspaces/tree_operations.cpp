// The tree operations: the checks every one passes in order, how the object
// it names is found, the structure revision guard, the methods that name,
// label, tag and navigate, and what follows every success.

#include <algorithm>
#include <array>
#include <cmath>

#include "daemon/access/caller_standing.h"
#include "daemon/daemon.h"
#include "daemon/workspaces/tree_operation_call.h"
#include "rpc/call_authorization.h"
#include "rpc/operation_catalogue.h"
#include "rpc/reply_builders.h"
#include "rpc/result_members.h"
#include "rpc/tree_operation_params.h"

namespace talvenrik {

namespace {

// The order is the contract: directionParam casts a word's index straight to LayoutDirection, so
// "up" at index 2 becomes the enum value 2. Reordering the words without the enum would send focus
// the wrong way.
constexpr std::array<std::string_view, 4> kDirectionWords = {"left", "right", "up", "down"};

// Held as unsigned so that moveTab compares it with its unsigned tab count without mixing signs.
constexpr uint32_t kTabsPerWindow = static_cast<uint32_t>(kMaxTabsPerWindow);
// A client that greeted for a whole workspace follows its panes.
constexpr uint8_t kFollowsWorkspace = 0x01;
// "This access token doesn't allow this request."
constexpr uint8_t kAgentRefusedReason = 15;


TreeOutcome renameWorkspace(TreeCall& call) {
  const std::string name = call.request.params.getString("name", "");
  if (std::optional<std::string> refusal = workspaceNameRefusal(call.daemon, call.workspace, name)) {
    return treeRefusal(kRpcBadRequest, std::move(*refusal));
  }
  TreeOutcome outcome;
  addText(outcome.result, "workspace", call.identity);
  addText(outcome.result, "name", name);
  return outcome;
}

// Two checks can refuse a new name, the one on the texts the daemon carries and the one on the tab
// itself, and both answer as a bad request. A missing name reads as the empty string and takes the
// same way.
TreeOutcome renameTab(TreeCall& call) {
  const std::string name = call.request.params.getString("name", "");
  const std::string before = tabNameOf(call.workspace, call.window, static_cast<uint32_t>(call.object.number));
  // A name over kTabNameLimit skips this check on purpose of order: checkTabName below then gives
  // the answer for it, not the text about carried texts.
  if (name.size() <= kTabNameLimit && !call.daemon.carriedTextsTake(before.size(), name.size())) {
    return treeRefusal(kRpcBadRequest, carriedTextsRefusal(call.daemon, before, name));
  }
  if (std::optional<std::string> refusal = checkTabName(call.workspace, call.window, call.object.number, name)) {
    return treeRefusal(kRpcBadRequest, std::move(*refusal));
  }
  TreeOutcome outcome;
  addText(outcome.result, "tab", call.identity);
  addText(outcome.result, "name", name);
  return outcome;
}

TreeOutcome setLabel(TreeCall& call) {
  const std::string label = call.request.params.getString("label", "");
  // Code 0 means the label was taken; any other code is turned into its wording by
  // labelRefusalText.
  const uint8_t code = call.daemon.setLabel(call.object.kind, static_cast<uint32_t>(call.object.number), label);
  if (code != 0) return treeRefusal(kRpcBadRequest, std::string(labelRefusalText(code)));
  TreeOutcome outcome;
  addText(outcome.result, "object", call.identity);
  addText(outcome.result, "label", label);
  return outcome;
}

TreeOutcome setTags(TreeCall& call) {
  // A "tags" member that is missing or no array leaves the list empty, and elements that are not
  // strings are passed over: ["a", 3, "b"] hands on "a" and "b".
  std::vector<std::string> tags;
  if (const JsonValue* given = call.request.params.find("tags"); given != nullptr && given->kind == JsonKind::Array) {
    for (const JsonValue& element : given->elements) {
      if (element.kind == JsonKind::String) tags.push_back(element.string);
    }
  }
  const uint8_t code = call.daemon.setTags(call.object.kind, static_cast<uint32_t>(call.object.number), tags);
  if (code != 0) return treeRefusal(kRpcBadRequest, std::string(tagRefusalText(code)));
  TreeOutcome outcome;
  addText(outcome.result, "object", call.identity);
  JsonValue held{.kind = JsonKind::Array};
  // The reply is read back from the registry after setTags, so it shows the tags the host holds
  // now and not the ones the request listed.
  for (const std::string& tag : call.daemon.workspaceTable.tagRegistry.find(call.object.kind, call.object.number)) {
    held.elements.push_back(jsonText(tag));
  }
  addMember(outcome.result, "tags", std::move(held));
  return outcome;
}

TreeOutcome activateWindow(TreeCall& call) {
  if (!call.workspace.arrangement.activateWindow(static_cast<uint32_t>(call.object.number))) {
    return treeRefusal(kRpcNotFound, "the window is no longer present");
  }
  TreeOutcome outcome;
  addText(outcome.result, "window", call.identity);
  return outcome;
}

TreeOutcome activateTab(TreeCall& call) {
  if (!call.workspace.arrangement.activateTab(call.window, static_cast<uint32_t>(call.object.number))) {
    return treeRefusal(kRpcNotFound, "the tab is no longer present");
  }
  TreeOutcome outcome;
  addText(outcome.result, "tab", call.identity);
  addText(outcome.result, "window", identityText(ObjectKind::Window, call.window));
  return outcome;
}

TreeOutcome focusPane(TreeCall& call) {
  if (!call.workspace.arrangement.focusPane(call.window, static_cast<uint32_t>(call.object.number))) {
    return treeRefusal(kRpcBadRequest, "the pane is not in its window's active tab");
  }
  TreeOutcome outcome;
  addText(outcome.result, "pane", call.identity);
  addText(outcome.result, "window", identityText(ObjectKind::Window, call.window));
  return outcome;
}

TreeOutcome moveFocus(TreeCall& call) {
  Arrangement& arrangement = call.workspace.arrangement;
  const auto pane = static_cast<uint32_t>(call.object.number);
  // The caller must name both the pane it saw focused and that pane's window. If it saw pane 7 and
  // the focus has since gone to pane 9, the call is refused, because the step would otherwise
  // start from a pane the caller never saw.
  if (treeNumberParam(call.request, "window") != call.window || arrangement.focusedPane(call.window) != pane) {
    return treeRefusal(kRpcForbidden, "the observed pane is no longer focused in the named window; refresh before moving focus");
  }
  if (!arrangement.moveFocus(call.window, directionParam(call.request))) {
    return treeRefusal(kRpcBadRequest, "there is no pane in that direction");
  }
  TreeOutcome outcome;
  addText(outcome.result, "window", identityText(ObjectKind::Window, call.window));
  addText(outcome.result, "fromPane", call.identity);
  // Read again after the move, so "pane" is where the focus arrived while "fromPane" is the pane
  // the request named.
  addText(outcome.result, "pane", identityText(ObjectKind::Pane, arrangement.focusedPane(call.window)));
  copyRequestMember(outcome.result, call.request, "direction");
  return outcome;
}

TreeOutcome zoomPane(TreeCall& call) {
  Arrangement& arrangement = call.workspace.arrangement;
  const auto pane = static_cast<uint32_t>(call.object.number);
  // The zoom calls below go by window and not by tab, so a pane in a tab that is not active has to
  // be turned away first.
  if (arrangement.activeTabID(call.window) != call.tab) {
    return treeRefusal(kRpcBadRequest, "the pane is not in its window's active tab");
  }
  const std::string state = call.request.params.getString("state", "");
  // Compared with this very pane: when a neighbour is zoomed, this one counts as not zoomed, and
  // "unzoomed" for it changes nothing.
  const bool zoomed = arrangement.zoomedPane(call.window) == pane;
  // The arrangement offers only a toggle, while the request names a final state. Toggling just
  // when the two differ makes a repeated request harmless: "zoomed" on a pane already zoomed
  // succeeds and leaves it zoomed.
  const bool toggles = (state == "zoomed" && !zoomed) || (state == "unzoomed" && zoomed);
  if (toggles && !arrangement.toggleZoom(call.window, pane)) {
    return treeRefusal(kRpcBadRequest, "the pane cannot be zoomed in this tab");
  }
  TreeOutcome outcome;
  addText(outcome.result, "pane", call.identity);
  copyRequestMember(outcome.result, call.request, "state");
  return outcome;
}

// Checks the destination, its room and the index in that order before touching the arrangement, so
// each refusal can name the exact limit that was hit.
TreeOutcome moveTab(TreeCall& call) {
  Daemon& daemon = call.daemon;
  // A missing or unusable "window" becomes 0, which locateObject never finds, so it ends in the
  // not-found refusal below.
  const uint32_t destination = treeNumberParam(call.request, "window");
  const std::string destinationText = identityText(ObjectKind::Window, destination);
  const ObjectLocation found = daemon.locateObject(ObjectKind::Window, destination);
  if (!found.found) return treeRefusal(kRpcNotFound, "this host holds no " + destinationText);
  if (found.workspace != &call.workspace) {
    return treeRefusal(kRpcBadRequest, "a tab moves among the windows of its own workspace: " + call.identity +
                                           " is in workspace:" + std::to_string(call.workspace.id) + " and " +
                                           destinationText + " in workspace:" + std::to_string(found.workspace->id));
  }
  Arrangement& arrangement = call.workspace.arrangement;
  const auto count = static_cast<uint32_t>(arrangement.tabCount(destination));
  const bool fromElsewhere = destination != call.window;
  // Only a tab from another window adds to the count; a full window can still have its own tabs
  // reordered.
  if (fromElsewhere && count >= kTabsPerWindow) {
    return treeRefusal(kRpcBadRequest, destinationText + " holds as many tabs as a window may, " +
                                           std::to_string(kTabsPerWindow));
  }
  // With 3 tabs in the destination, a newcomer may take places 0 to 3, the last being the end,
  // while a tab already there may take 0 to 2. The subtraction cannot wrap, since in that case the
  // window holds at least the moving tab.
  const uint32_t furthest = fromElsewhere ? count : count - 1;
  const uint32_t index = treeNumberParam(call.request, "index");
  if (index > furthest) {
    return treeRefusal(kRpcBadRequest, destinationText + " holds " + std::to_string(count) +
                                           (count == 1 ? " tab" : " tabs") + ", so the furthest place " +
                                           call.identity + " can take there is " + std::to_string(furthest));
  }
  // The foreseeable refusals are behind us, so a failure here is reported as an internal error and
  // not as a bad request.
  if (!arrangement.moveTab(static_cast<uint32_t>(call.object.number), destination, static_cast<int32_t>(index))) {
    return treeRefusal(kRpcInternalError, call.identity + " could not be moved");
  }
  TreeOutcome outcome;
  addText(outcome.result, "tab", call.identity);
  addText(outcome.result, "window", destinationText);
  copyRequestMember(outcome.result, call.request, "index");
  return outcome;
}

// The methods served in this file; treeWork asks arrangementWork for the others. The row count is
// written by hand, so a further row does not compile until the count is raised.
constexpr std::array<TreeMethodEntry, 10> kNavigationWork = {{
    {"workspace.rename", renameWorkspace},
    {"tab.rename", renameTab},
    {"label.set", setLabel},
    {"tags.set", setTags},
    {"window.activate", activateWindow},
    {"tab.activate", activateTab},
    {"pane.focus", focusPane},
    {"window.moveFocus", moveFocus},
    {"pane.zoom", zoomPane},
    {"tab.move", moveTab},
}};

// This table is asked first, so a method listed in both places runs the work given here. A null
// from both makes applyTreeOperation answer that the method is not found.
TreeMethodWork treeWork(std::string_view method) {
  const TreeMethodWork work = findTreeWork(kNavigationWork, method);
  return work != nullptr ? work : arrangementWork(method);
}

// The first workspace, not closing, that `holds` accepts.
template <typename Holds>
Workspace* firstOpenWorkspace(const std::vector<std::unique_ptr<Workspace>>& workspaces, Holds holds) {
  // Skipping closing workspaces here keeps an object of a workspace that is going away from being
  // found. The pointer returned is borrowed; the list keeps ownership.
  for (const std::unique_ptr<Workspace>& workspace : workspaces) {
    if (workspace->closing == 0 && holds(*workspace)) return workspace.get();
  }
  return nullptr;
}

}  // namespace

TreeOutcome treeRefusal(int32_t code, std::string message) {
  TreeOutcome outcome;
  // The engaged flag is what applyTreeOperation tests to tell a refusal from a success, so a
  // refusal built without it would be sent as a result.
  outcome.error = RpcError{.code = code, .message = std::move(message), .engaged = true};
  return outcome;
}

TreeMethodWork findTreeWork(std::span<const TreeMethodEntry> table, std::string_view method) {
  const auto found =
      std::find_if(table.begin(), table.end(), [&](const TreeMethodEntry& entry) { return entry.method == method; });
  return found != table.end() ? found->work : nullptr;
}

// Callers cannot tell a given 0 from an unusable member. For identities both end the same way, as
// locateObject refuses 0; for an index, 0 is the first place.
uint64_t jsonNumberMember(const JsonValue& value, std::string_view name) {
  const JsonValue* member = value.find(name);
  if (member == nullptr || member->kind != JsonKind::Number) return 0;
  // Converting a negative, non-finite or too large double is undefined;
  // 2^64 as a double is the first that does not fit.
  const double number = member->number;
  if (!std::isfinite(number) || number < 0.0 || number >= 18446744073709551616.0) return 0;
  return static_cast<uint64_t>(number);
}

uint32_t treeNumberParam(const JsonRpcRequest& request, std::string_view name) {
  const uint64_t number = jsonNumberMember(request.params, name);
  // Narrowing alone would wrap: 4294967297 would turn into 1 and name some other object, so it
  // becomes 0 instead.
  return number > UINT32_MAX ? 0 : static_cast<uint32_t>(number);
}

LayoutDirection directionParam(const JsonRpcRequest& request) {
  const std::string word = request.params.getString("direction", "");
  const auto found = std::find(kDirectionWords.begin(), kDirectionWords.end(), word);
  // The schema admits only the four words; anything else reads as down.
  return static_cast<LayoutDirection>(found == kDirectionWords.end() ? 3 : found - kDirectionWords.begin());
}

std::string identityText(ObjectKind kind, uint64_t number) {
  return formatObjectIdentity(static_cast<uint8_t>(kind), number);
}

void copyRequestMember(JsonValue& result, const JsonRpcRequest& request, std::string_view name) {
  const JsonValue* member = request.params.find(name);
  addMember(result, name, member != nullptr ? *member : JsonValue{});
}

// How much is filled in depends on the kind. A workspace or a window yields only the workspace, a
// tab adds its window, and a pane or a session adds both window and tab. Methods on a window or
// tab therefore take its own number from the call's object.
ObjectLocation Daemon::locateObject(ObjectKind kind, uint64_t number) {
  ObjectLocation location;
  // Tested on the full 64-bit number, before the cast below could cut a large one down to a small
  // id that exists.
  if (number == 0 || number > kIdentityLimit) return location;
  const auto id = static_cast<uint32_t>(number);
  switch (kind) {
    case ObjectKind::Workspace:
      location.workspace =
          firstOpenWorkspace(workspaceTable.workspaces, [&](const Workspace& w) { return w.id == id; });
      break;
    case ObjectKind::Session: {
      Session* session = findSession(id);
      if (session == nullptr) return location;
      Workspace& workspace = workspaceOfSession(*session);
      if (workspace.closing != 0) return location;
      const auto entry = std::find_if(workspace.panes.begin(), workspace.panes.end(),
                                      [&](const WorkspacePane& listed) { return listed.sessionID == id; });
      // A session that no pane lists is still found with its workspace; the arrangement is then
      // asked about pane 0.
      const uint32_t pane = entry != workspace.panes.end() ? entry->paneID : 0;
      location.workspace = &workspace;
      location.window = workspace.arrangement.windowOfPane(pane);
      location.tab = workspace.arrangement.tabOfPane(location.window, pane);
      break;
    }
    case ObjectKind::Window:
      location.workspace = firstOpenWorkspace(
          workspaceTable.workspaces, [&](const Workspace& w) { return w.arrangement.findWindow(id) != nullptr; });
      break;
    case ObjectKind::Tab:
      // Written out instead of using firstOpenWorkspace because the window is needed as well as
      // the workspace.
      for (const std::unique_ptr<Workspace>& workspace : workspaceTable.workspaces) {
        if (workspace->closing != 0) continue;
        for (const ArrangementWindow& window : workspace->arrangement.windows) {
          if (window.tabIndex(id) < 0) continue;
          location.workspace = workspace.get();
          location.window = window.windowID;
          break;
        }
        // The break above leaves only the loop over windows; this one ends the search through the
        // workspaces.
        if (location.workspace != nullptr) break;
      }
      break;
    case ObjectKind::Pane:
      location.workspace = firstOpenWorkspace(workspaceTable.workspaces,
                                              [&](const Workspace& w) { return w.arrangement.windowOfPane(id) != 0; });
      if (location.workspace != nullptr) {
        location.window = location.workspace->arrangement.windowOfPane(id);
        location.tab = location.workspace->arrangement.tabOfPane(location.window, id);
      }
      break;
    // A client lies in no workspace, so it stays not found and no tree operation can act on one.
    case ObjectKind::Client:
      break;
  }
  location.found = location.workspace != nullptr;
  return location;
}

// Fills the caller's reply and returns that same object on every path. The checks run before the
// work is looked up, and the marking, saving and showing to clients happen only after the work
// succeeded. `approver` is the index of the client whose person approved the operation, if there
// is one.
JsonValue& Daemon::applyTreeOperation(JsonValue& reply, std::size_t clientIndex, std::string_view method,
                                      const JsonRpcRequest& request, std::optional<std::size_t> approver) {
  const auto refuse = [&](int32_t code, std::string_view message) -> JsonValue& {
    makeErrorReply(reply, request, code, message);
    return reply;
  };
  // Both indexes are checked before either is used on the client table, since a client may have
  // left between asking and approval.
  if (clientIndex >= clientTable.clients.size() || (approver && *approver >= clientTable.clients.size())) {
    return refuse(kRpcForbidden, "the requesting client is no longer connected");
  }
  const Client& requester = clientTable.clients[clientIndex];
  const RpcError authorization =
      authorizeCall(findOperation(method), request.params, rpcCallerOf(requester));
  if (authorization.engaged) return refuse(authorization.code, authorization.message);

  const bool structural = isStructuralTreeOperation(method);
  const std::optional<uint64_t> revision = expectedRevision(request);
  // This also guards the later dereference of `revision`, which happens only for structural
  // methods.
  if (structural && !revision) return refuse(kRpcBadRequest, "expectedRevision must be a nonzero decimal uint64 string");
  // Asked of the requester even when someone approved: an approval does not lend the scope for
  // creating sessions.
  if (createsWorkspaceObject(method) && !clientHoldsScopes(requester, kScopeNew)) {
    return refuse(kRpcForbidden, "the requesting token does not permit creating a session");
  }
  if (!approver && clientIsAgent(requester)) {
    return refuse(kRpcForbidden, "an agent's tree change requires an attached person's approval of this exact operation");
  }

  // The parameter readers go by the request's own method name.
  JsonRpcRequest renamed;
  if (request.method != method) {
    renamed = request;
    renamed.method = std::string(method);
  }
  // Refers to either the request or the local copy, without copying again. The copy is declared at
  // function level because TreeCall keeps a reference to it while the work runs.
  const JsonRpcRequest& named = request.method == method ? request : renamed;
  const std::optional<ObjectIdentity> object = checkTreeOperationParams(named);
  if (!object) {
    return refuse(kRpcBadRequest, std::string(method) +
                                      ": object names a workspace, a window, a tab, a pane or a session as "
                                      "kind:number, for example tab:7");
  }
  const std::string identity = identityText(object->kind, object->number);
  const ObjectLocation location = locateObject(object->kind, object->number);
  if (!location.found) return refuse(kRpcNotFound, "this host holds no " + identity);
  Workspace& workspace = *location.workspace;

  // From here the person who approved is judged, not the requester. If client 3 is an agent and
  // client 1 approved, the call authorization and creation scope were checked for 3, and the right
  // to change this workspace is checked for 1.
  const Client& acting = approver ? clientTable.clients[*approver] : requester;
  if (approver && !approverStillMayChange(*this, acting, workspace)) {
    return refuse(kRpcForbidden, "the person is no longer attached with permission to change this workspace");
  }
  if (const std::optional<std::string> refusal = workspaceChangeRefusal(acting, workspace)) {
    return refuse(kRpcForbidden, std::string(method) + ": " + *refusal);
  }
  // The pane was located by its own number, so a window named beside it could disagree; the
  // caller's picture is then out of date or mistaken.
  if (method == "workspace.addWindow" && treeNumberParam(request, "window") != location.window) {
    return refuse(kRpcBadRequest, "the source pane does not belong to the named window");
  }
  if (structural) {
    // Marked and refreshed before the lookup, so that the expected revision is compared with the
    // record as it stands after the refresh and not with an older one.
    workspaceTable.structureChanged = 1;
    refreshAttachedClients();
    const auto slot = workspaceTable.structureRecords.find(workspace.id);
    // A record counts only if it exists, has something published and carries the expected
    // revision: a request expecting 41 is refused once the record stands at 42. The order matters,
    // as each test protects the dereference in the next.
    const bool current = slot != workspaceTable.structureRecords.end() && slot->second.published &&
                         !slot->second.published->empty() && slot->second.revision == *revision;
    if (!current) {
      return refuse(kRpcForbidden,
                    "the target's structure changed; refresh and confirm the current target before changing it");
    }
  }

  const TreeMethodWork work = treeWork(method);
  if (work == nullptr) return refuse(kRpcMethodNotFound, "the host serves no such tree operation");
  // Filled by position, and window and tab have the same type, so swapping them would compile
  // unnoticed. The call borrows its references and lives only as long as this function.
  TreeCall call{*this, clientIndex, method, named, *object, identity, workspace, location.window, location.tab};
  TreeOutcome outcome = work(call);
  // Leaving here skips the saving and the update of clients below, so work has to refuse before it
  // changes anything.
  if (outcome.error.engaged) {
    reply = rpcErrorReply(request.hasId ? &request.id : nullptr, outcome.error.code, outcome.error.message,
                          outcome.errorData);
    return reply;
  }

  // Needed again for structural methods, whose earlier mark came before the change, and for the
  // first time for the others.
  workspaceTable.structureChanged = 1;
  // A new workspace name arms a write even for a transient workspace, provided records are
  // enabled; other changes arm one only when the workspace is not transient.
  if (method == "workspace.rename") {
    if (!stateFile.layoutsPath.empty() && stateFile.recordsEnabled) armHostStateWrite();
  } else if (workspace.transient == 0 && !stateFile.layoutsPath.empty()) {
    armHostStateWriteIfKept();
  }
  // The work may have closed the workspace, and then there are no panes to bring its followers up
  // to date with.
  if (workspace.closing == 0) detachClientsFromWorkspace(workspace);
  reply = rpcResultReply(request.hasId ? &request.id : nullptr, std::move(outcome.result));
  return reply;
}

// Brings the clients that follow the workspace in line with its present panes: agents among them
// are disconnected, the others gain bindings to sessions they lack. Bindings are only added here,
// none is removed.
void Daemon::detachClientsFromWorkspace(Workspace& workspace) {
  workspaceTable.structureChanged = 1;
  // The clients that follow the workspace are shown its panes as they are
  // now.
  for (const WorkspacePane& entry : workspace.panes) {
    if (Session* session = entry.sessionID != 0 ? findSession(entry.sessionID) : nullptr) {
      session->refreshProcessSummary(*this);
    }
  }
  for (std::size_t index = 0; index < clientTable.clients.size(); ++index) {
    Client& client = clientTable.clients[index];
    if ((client.greetingFlags & kFollowsWorkspace) == 0 || client.boundWorkspace != workspace.id || client.closing) {
      continue;
    }
    if (clientIsAgent(client)) {
      disconnectClient(index, kAgentRefusedReason);
      continue;
    }
    // Marks where new bindings begin, counting on attend to append. With 2 bindings before and 4
    // after, only indexes 2 and 3 get their foreground refreshed below.
    const std::size_t before = client.sessionBindings.size();
    // Room for the largest case, in which every pane's session is new to this client.
    client.sessionBindings.reserve(before + workspace.panes.size());
    for (const WorkspacePane& entry : workspace.panes) {
      if (entry.sessionID != 0 && findSession(entry.sessionID) != nullptr) (void)client.attend(entry.sessionID);
    }
    for (std::size_t added = before; added < client.sessionBindings.size(); ++added) {
      if (Session* session = findSession(client.sessionBindings[added])) refreshForeground(*session);
    }
    // Runs once per follower after its bindings are complete, even when none was added.
    syncClientBindings(index);
  }
}

}  // namespace talvenrik
