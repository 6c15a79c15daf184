// The tree operations that move panes and tabs, extract them, size splits,
// close a window, and create or close tabs, panes and windows with their
// sessions. Each runs once every check of the operation passed.

#include <algorithm>
#include <array>

#include "daemon/daemon.h"
#include "daemon/workspaces/tree_operation_call.h"
#include "rpc/result_members.h"
#include "rpc/tree_operation_params.h"

namespace talvenrik {

namespace {


// The arrangement hands windows, tabs and panes around as plain uint32_t numbers, so each of these
// three helpers names the kind before a number goes into a reply. A number passed to the wrong
// helper still compiles and names another kind of object.
std::string windowText(uint32_t window) { return identityText(ObjectKind::Window, window); }
std::string tabText(uint32_t tab) { return identityText(ObjectKind::Tab, tab); }
std::string paneText(uint32_t pane) { return identityText(ObjectKind::Pane, pane); }

// Orientation, side and insert target of a placement.
struct Placement {
  // Starting values of a placement: side by side, behind the target, and beside the target pane
  // itself. placementParams sets each of the three from the request.
  uint8_t axis = kAxisSideBySide;
  bool after = true;
  bool whole = false;
};

// Only the exact words "horizontal", "before" and "root" change anything; a missing or different
// value falls back to the default. A request with just side "before" gives side by side, in front
// of the target, not at the root.
Placement placementParams(const JsonRpcRequest& request) {
  return Placement{
      .axis = request.params.getString("orientation", "") == "horizontal" ? kAxisStacked : kAxisSideBySide,
      .after = request.params.getString("side", "") != "before",
      .whole = request.params.getString("insertTarget", "") == "root",
  };
}

// Serves pane.move and pane.swap, which share their checks and differ in the arrangement call and
// in what the reply repeats. The insert target of the placement plays no part here, as neither
// call takes it.
TreeOutcome rearrangePanes(TreeCall& call) {
  Arrangement& arrangement = call.workspace.arrangement;
  if (!windowParam(call.request, arrangement)) {
    return treeRefusal(kRpcBadRequest, "both distinct panes must remain in the named window's active tab");
  }
  const auto pane = static_cast<uint32_t>(call.object.number);
  const uint32_t target = treeNumberParam(call.request, "target");
  const bool moves = call.method == "pane.move";
  // Read for a swap too, but only movePane uses it; a swap exchanges two panes and has no side or
  // orientation.
  const Placement placement = placementParams(call.request);
  const bool done = moves ? arrangement.movePane(call.window, pane, target, placement.axis, placement.after)
                          : arrangement.swapPanes(call.window, pane, target);
  if (!done) return treeRefusal(kRpcBadRequest, "the exact pane pair could not be rearranged");
  TreeOutcome outcome;
  addText(outcome.result, "window", windowText(call.window));
  addText(outcome.result, "pane", call.identity);
  addText(outcome.result, "target", paneText(target));
  if (moves) {
    copyRequestMember(outcome.result, call.request, "orientation");
    copyRequestMember(outcome.result, call.request, "side");
  }
  return outcome;
}

constexpr std::string_view kSameWorkspace = "the exact source and destination must remain in the same workspace";

// pane.moveToTab and tab.moveToPane: into the layout of the target pane's tab.
TreeOutcome insertBesideTarget(TreeCall& call) {
  // The object is a pane or a whole tab depending on the method, and the destination is always
  // found from the target pane, never named by the request. targetParams has to pass first,
  // because the lookups of the target's window and tab are used below without a test for 0.
  Arrangement& arrangement = call.workspace.arrangement;
  if (!targetParams(call.request, arrangement)) return treeRefusal(kRpcBadRequest, std::string(kSameWorkspace));
  const uint32_t target = treeNumberParam(call.request, "target");
  // Looked up before the layout changes, since movePaneToTab needs the destination tab as an
  // argument; the reply then uses the same two numbers.
  const uint32_t destinationWindow = arrangement.windowOfPane(target);
  const uint32_t destinationTab = arrangement.tabOfPane(destinationWindow, target);
  const Placement placement = placementParams(call.request);
  const auto object = static_cast<uint32_t>(call.object.number);
  const bool movesPane = call.method == "pane.moveToTab";
  const bool done = movesPane ? arrangement.movePaneToTab(call.window, object, destinationTab, target, placement.axis,
                                                          placement.after, placement.whole)
                              : arrangement.mergeTabIntoPane(call.window, object, target, placement.axis,
                                                             placement.after, placement.whole);
  if (!done) return treeRefusal(kRpcBadRequest, "the exact source cannot be inserted into this destination layout");
  TreeOutcome outcome;
  addText(outcome.result, "target", paneText(target));
  copyRequestMember(outcome.result, call.request, "orientation");
  copyRequestMember(outcome.result, call.request, "side");
  copyRequestMember(outcome.result, call.request, "insertTarget");
  addText(outcome.result, "sourceWindow", windowText(call.window));
  // When a tab is merged, the object itself is the source tab, so its own identity is reported;
  // for a pane it is the tab that held the pane. Only the pane method adds a "pane" member, as a
  // merged tab may bring more than one.
  addText(outcome.result, "sourceTab", movesPane ? tabText(call.tab) : call.identity);
  addText(outcome.result, "window", windowText(destinationWindow));
  addText(outcome.result, "tab", tabText(destinationTab));
  if (movesPane) addText(outcome.result, "pane", call.identity);
  return outcome;
}

TreeOutcome moveToNewTab(TreeCall& call) {
  Arrangement& arrangement = call.workspace.arrangement;
  if (!targetParams(call.request, arrangement)) return treeRefusal(kRpcBadRequest, std::string(kSameWorkspace));
  const auto pane = static_cast<uint32_t>(call.object.number);
  const uint32_t destination = treeNumberParam(call.request, "targetWindow");
  if (!arrangement.movePaneToNewTab(call.window, pane, destination)) {
    return treeRefusal(kRpcBadRequest, "the pane cannot move to a separate tab in this window");
  }
  TreeOutcome outcome;
  addText(outcome.result, "sourceWindow", windowText(call.window));
  addText(outcome.result, "sourceTab", tabText(call.tab));
  addText(outcome.result, "window", windowText(destination));
  // movePaneToNewTab tells only whether it worked, so the new tab's number is found by asking
  // where the pane lies now. This lookup must follow the move, or it would not name the new tab.
  addText(outcome.result, "tab", tabText(arrangement.tabOfPane(destination, pane)));
  addText(outcome.result, "pane", call.identity);
  return outcome;
}

// Handles three methods that differ in what they make: a window for tab.extractWindow and
// pane.extractWindow, a tab for pane.extractTab. The request must name the window the source lies
// in now, so a source that moved since the caller last looked is refused.
TreeOutcome extract(TreeCall& call) {
  if (treeNumberParam(call.request, "window") != call.window) {
    return treeRefusal(kRpcBadRequest, "the source no longer belongs to the named window");
  }
  Arrangement& arrangement = call.workspace.arrangement;
  const auto object = static_cast<uint32_t>(call.object.number);
  TreeOutcome outcome;
  // All three extract calls give 0 when they fail. Each branch fills the reply before that is
  // tested, and the refusal further down simply drops the half-built outcome.
  uint32_t made = 0;
  if (call.method == "tab.extractWindow") {
    made = arrangement.extractTabToWindow(call.window, object);
    addText(outcome.result, "sourceWindow", windowText(call.window));
    addText(outcome.result, "window", windowText(made));
    addText(outcome.result, "tab", call.identity);
  } else if (call.method == "pane.extractTab") {
    made = arrangement.extractPaneToTab(call.window, object);
    addText(outcome.result, "sourceWindow", windowText(call.window));
    // The new tab stays in the source window, so both window members carry the same number and
    // `made` is a tab here, not a window.
    addText(outcome.result, "window", windowText(call.window));
    addText(outcome.result, "tab", tabText(made));
    addText(outcome.result, "pane", call.identity);
    addText(outcome.result, "sourceTab", tabText(call.tab));
  } else {
    made = arrangement.extractPaneToWindow(call.window, object);
    addText(outcome.result, "sourceWindow", windowText(call.window));
    addText(outcome.result, "window", windowText(made));
    // Extracting a pane to a window gives back only the window, so the tab that now holds the pane
    // is looked up in it.
    addText(outcome.result, "tab", tabText(arrangement.tabOfPane(made, object)));
    addText(outcome.result, "pane", call.identity);
    addText(outcome.result, "sourceTab", tabText(call.tab));
  }
  if (made == 0) {
    return treeRefusal(kRpcBadRequest,
                       "the source cannot be extracted or the destination identity or container limit is exhausted");
  }
  return outcome;
}

// Serves tab.balance, pane.adjustRatio and divider.setRatio. Window and tab come from the request,
// not from the call's own location, and the reply repeats only the members that the method takes:
// balancing reports just window and tab.
TreeOutcome resize(TreeCall& call) {
  Arrangement& arrangement = call.workspace.arrangement;
  if (!paneStepPath(call.request, arrangement)) {
    return treeRefusal(kRpcBadRequest, "the exact sizing target is not in the named tab and window");
  }
  const uint32_t window = treeNumberParam(call.request, "window");
  const uint32_t tab = treeNumberParam(call.request, "tab");
  // This dereference and those of step, path and ratio below have no null test of their own, so
  // the paneStepPath check must stay ahead of them. Each branch touches only the values its method
  // needs.
  LayoutTree& tree = *arrangement.findTabLayout(window, tab);
  const JsonValue* path = call.request.params.find("path");
  const JsonValue* ratio = call.request.params.find("ratio");
  const JsonValue* step = call.request.params.find("step");
  bool done = false;
  if (call.method == "tab.balance") {
    // Balancing reports no result of its own, so success is decided beforehand by whether the tree
    // has a root in use.
    done = tree.isUsed(tree.root);
    if (done) tree.balance(tree.root);
  } else if (call.method == "pane.adjustRatio") {
    done = tree.adjustRatio(static_cast<int32_t>(treeNumberParam(call.request, "pane")), directionParam(call.request),
                            static_cast<float>(step->number));
  } else {
    // The path in the request leads through the splits to one divider; splitAtPath turns it into
    // the node number that setDividerRatio takes.
    done = arrangement.setDividerRatio(window, tab, splitAtPath(tree, *path).node, static_cast<float>(ratio->number));
  }
  if (!done) return treeRefusal(kRpcBadRequest, "the requested tab or divider cannot be resized in that direction");
  TreeOutcome outcome;
  if (call.method == "pane.adjustRatio") {
    addText(outcome.result, "pane", paneText(treeNumberParam(call.request, "pane")));
    copyRequestMember(outcome.result, call.request, "direction");
    copyRequestMember(outcome.result, call.request, "step");
  } else if (call.method == "divider.setRatio") {
    copyRequestMember(outcome.result, call.request, "path");
    copyRequestMember(outcome.result, call.request, "ratio");
  }
  addText(outcome.result, "window", windowText(window));
  addText(outcome.result, "tab", tabText(tab));
  return outcome;
}

// The workspace's pane entries whose pane `lies` accepts.
template <typename Lies>
uint32_t countEndingSessions(const Workspace& workspace, Lies lies) {
  // Counts entries of the workspace's pane list, not leaves of the layout. The callers' conditions
  // ask the arrangement where a pane lies, so the count has to be taken before anything is
  // removed.
  return static_cast<uint32_t>(std::count_if(workspace.panes.begin(), workspace.panes.end(),
                                             [&](const WorkspacePane& entry) { return lies(entry.paneID); }));
}

TreeOutcome closeWindow(TreeCall& call) {
  Arrangement& arrangement = call.workspace.arrangement;
  const auto window = static_cast<uint32_t>(call.object.number);
  // Taken before removeWindow, after which these panes would no longer be found in the window and
  // the count would be wrong. A window with three listed panes reports sessionsEnded 3.
  const uint32_t ended =
      countEndingSessions(call.workspace, [&](uint32_t pane) { return arrangement.windowOfPane(pane) == window; });
  // The last window stays until the workspace itself goes.
  if (arrangement.windowCount() < 2) {
    call.workspace.closing = 1;
  } else {
    (void)arrangement.removeWindow(window);
  }
  // Queued on both paths, whether the window was removed or the workspace was marked as closing.
  // No session is ended in this function; the reply gives the number counted above.
  call.daemon.workspaceTable.workspacesToSettle.push_back(call.workspace.id);
  TreeOutcome outcome;
  addText(outcome.result, "window", call.identity);
  addMember(outcome.result, "sessionsEnded", jsonNumber(ended));
  return outcome;
}

// applyTreeStep answers only true or false, so one text covers its different causes, for creating
// and closing alike.
constexpr std::string_view kStepRefused =
    "the host could not apply this tree change; the target is full or its new session could not be created";

struct StepOfMethod {
  std::string_view method;
  TreeStepKind kind;
};

// Must agree with the rows of kArrangementWork that lead to createOrClose: a method listed there
// but not here passes the earlier checks and is then refused as unknown.
constexpr std::array<StepOfMethod, 5> kStepOfMethod = {{
    {"workspace.addWindow", TreeStepKind::addWindow},
    {"workspace.addTab", TreeStepKind::addTab},
    {"workspace.closeTab", TreeStepKind::closeTab},
    {"workspace.split", TreeStepKind::split},
    {"workspace.closePane", TreeStepKind::closePane},
}};

// Works in four stages: refuse when the session table is full, find a source session, translate
// the method into a TreeStep, and let applyTreeStep carry it out. Creating and closing part after
// that, as only a failed creation restores the view and only a close queues the workspace for
// settling.
TreeOutcome createOrClose(TreeCall& call) {
  Daemon& daemon = call.daemon;
  Workspace& workspace = call.workspace;
  Arrangement& arrangement = workspace.arrangement;
  const bool creates = createsWorkspaceObject(call.method);
  // Sessions still starting hold their places as much as those running.
  if (creates && daemon.sessionTable.full()) {
    TreeOutcome full = treeRefusal(kRpcBusy, "the host holds its limit of " + std::to_string(kSessionCapacity) + " sessions");
    addText(full.errorData, "reason", "hostFull");
    addMember(full.errorData, "limit", jsonNumber(kSessionCapacity));
    return full;
  }

  TreeStep step;
  const auto object = static_cast<uint32_t>(call.object.number);
  // An object that is itself a window or tab supplies its own number; otherwise the number comes
  // from where the object lies. For a pane, both come from its location.
  step.window = call.object.kind == ObjectKind::Window ? object : call.window;
  step.tab = call.object.kind == ObjectKind::Tab ? object : call.tab;
  uint32_t templateSession = 0;
  // A caller may name the pane whose session serves as the source for a new tab. It must lie in
  // the window that gets the tab, or a tab could start from a session of some other window.
  if (call.method == "workspace.addTab" && call.request.params.find("pane") != nullptr) {
    const uint32_t pane = treeNumberParam(call.request, "pane");
    if (arrangement.windowOfPane(pane) != step.window) {
      return treeRefusal(kRpcBadRequest, "the source pane does not belong to the named window");
    }
    step.pane = pane;
    templateSession = workspace.sessionOfPane(pane);
  } else if (call.object.kind == ObjectKind::Pane) {
    step.pane = object;
    templateSession = workspace.sessionOfPane(object);
  } else {
    // Only the first entry of the window is tried.
    const auto first = std::find_if(workspace.panes.begin(), workspace.panes.end(), [&](const WorkspacePane& entry) {
      return arrangement.windowOfPane(entry.paneID) == step.window;
    });
    if (first != workspace.panes.end()) templateSession = first->sessionID;
  }
  // Passed on as a last resort: applyTreeStep prefers the live session of step.pane, then that of
  // the window's focused pane, and takes this one only when neither is live.
  Session* source = daemon.findSession(templateSession);
  if (source == nullptr) return treeRefusal(kRpcNotFound, "the target holds no live session");

  // The view as it was before the step, kept because a creation can change it even when it fails:
  // a split moves the focus before it is tried. Reading these values later would record the
  // changed state.
  const uint32_t focused = arrangement.focusedPane(step.window);
  const uint32_t shownTab = arrangement.activeTabID(step.window);
  const uint32_t zoomed = arrangement.zoomedPane(step.window);
  const uint32_t activeWindow = arrangement.activeWindow;

  const auto found = std::find_if(kStepOfMethod.begin(), kStepOfMethod.end(),
                                  [&](const StepOfMethod& entry) { return entry.method == call.method; });
  if (found == kStepOfMethod.end()) return treeRefusal(kRpcMethodNotFound, "the host serves no such tree operation");
  step.kind = found->kind;
  if (step.kind == TreeStepKind::split) {
    // applyTreeStep splits the focused pane of the tab the window shows and uses step.pane only to
    // find the source session. A pane in a hidden tab would therefore leave the split to land in
    // the wrong layout.
    if (shownTab != step.tab) return treeRefusal(kRpcBadRequest, "the pane to split is not in its window's active tab");
    step.horizontal = call.request.params.getString("orientation", "") == "horizontal" ? 1 : 0;
    const JsonValue* ratio = call.request.params.find("ratio");
    // A missing ratio, or one that is not a number, becomes 0 and goes to splitLeaf as such.
    step.ratio = ratio != nullptr && ratio->kind == JsonKind::Number ? static_cast<float>(ratio->number) : 0.0f;
    // The split applies to the focused pane.
    if (!arrangement.focusPane(step.window, object)) return treeRefusal(kRpcNotFound, "the pane to split is no longer held");
  }

  TreeStepResult made;
  if (creates) {
    // applyTreeStep takes back the window, tab or pane it added, but not the view, which is
    // restored here: first the tab, then the focus within it, then zoom, and last the active
    // window.
    if (!daemon.applyTreeStep(call.clientIndex, workspace, source, step, made)) {
      (void)arrangement.activateTab(step.window, shownTab);
      if (focused != 0) (void)arrangement.focusPane(step.window, focused);
      // toggleZoom switches, so calling it while the pane is still zoomed would end the zoom;
      // hence the comparison first.
      if (zoomed != 0 && arrangement.zoomedPane(step.window) != zoomed) (void)arrangement.toggleZoom(step.window, zoomed);
      (void)arrangement.activateWindow(activeWindow);
      return treeRefusal(kRpcBadRequest, std::string(kStepRefused));
    }
    TreeOutcome outcome;
    addText(outcome.result, "pane", paneText(made.pane));
    addText(outcome.result, "session", identityText(ObjectKind::Session, made.session));
    // A split leaves made.tab at 0, since applyTreeStep fills the tab only for addTab and
    // addWindow, and the window only for addWindow. Pane and session are filled for all three.
    if (step.kind != TreeStepKind::split) addText(outcome.result, "tab", tabText(made.tab));
    if (step.kind == TreeStepKind::addWindow) {
      addText(outcome.result, "sourceWindow", windowText(step.window));
      addText(outcome.result, "sourcePane", call.identity);
      addText(outcome.result, "window", windowText(made.window));
    }
    return outcome;
  }

  const bool closesPane = step.kind == TreeStepKind::closePane;
  // Counted before the step for the same reason as in closeWindow. Closing a pane matches that one
  // number; closing a tab matches all listed panes in it, so a tab with two panes gives 2.
  const uint32_t ended = countEndingSessions(workspace, [&](uint32_t pane) {
    return closesPane ? pane == step.pane
                      : arrangement.windowOfPane(pane) == step.window && arrangement.tabOfPane(step.window, pane) == step.tab;
  });
  if (!daemon.applyTreeStep(call.clientIndex, workspace, source, step, made)) {
    return treeRefusal(kRpcBadRequest, std::string(kStepRefused));
  }
  // Closing can reach further than asked: the only pane of a tab takes the tab along, the only tab
  // takes its window, and the last window marks the workspace as closing.
  daemon.workspaceTable.workspacesToSettle.push_back(workspace.id);
  TreeOutcome outcome;
  addText(outcome.result, closesPane ? "pane" : "tab", call.identity);
  addMember(outcome.result, "sessionsEnded", jsonNumber(ended));
  return outcome;
}

// Several methods share a handler, which tells them apart by call.method and treats one of them as
// the plain else case. A new row for such a handler therefore needs a branch there too. The array
// size is written out and has to grow with the rows.
constexpr std::array<TreeMethodEntry, 17> kArrangementWork = {{
    {"pane.move", rearrangePanes},
    {"pane.swap", rearrangePanes},
    {"pane.moveToTab", insertBesideTarget},
    {"tab.moveToPane", insertBesideTarget},
    {"pane.moveToNewTab", moveToNewTab},
    {"pane.extractTab", extract},
    {"pane.extractWindow", extract},
    {"tab.extractWindow", extract},
    {"tab.balance", resize},
    {"pane.adjustRatio", resize},
    {"divider.setRatio", resize},
    {"window.close", closeWindow},
    {"workspace.addWindow", createOrClose},
    {"workspace.addTab", createOrClose},
    {"workspace.split", createOrClose},
    {"workspace.closeTab", createOrClose},
    {"workspace.closePane", createOrClose},
}};

}  // namespace

TreeMethodWork arrangementWork(std::string_view method) { return findTreeWork(kArrangementWork, method); }

}  // namespace talvenrik
