/*
 * Classifies host methods by name, reads the revision and target object out of a call, and tests
 * whether the things a call names still stand in an arrangement. The name groups and the target
 * table are fixed arrays searched in order. Numeric parameters go through numberParam, which turns
 * missing or unusable values into 0, and the standing checks treat 0 as naming nothing. The three
 * standing checks read the arrangement without changing it, and each expects to be called only for
 * its own methods.
 */
#include "rpc/tree_operation_params.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace talvenrik {

namespace {

// The size must match the number of names. A larger one would leave empty entries at the end, and
// isOneOf would then accept an empty method name. The smaller groups below draw their names from
// this list.
constexpr std::array<std::string_view, 27> kTreeOperations = {
    "label.set",          "tags.set",          "workspace.rename",  "tab.rename",          "tab.move",
    "pane.moveToTab",     "tab.moveToPane",    "pane.moveToNewTab", "pane.extractTab",     "pane.extractWindow",
    "tab.extractWindow",  "pane.move",         "pane.swap",         "window.activate",     "tab.activate",
    "pane.focus",         "window.moveFocus",  "pane.zoom",         "window.close",        "tab.balance",
    "pane.adjustRatio",   "divider.setRatio",  "workspace.addWindow", "workspace.addTab", "workspace.split",
    "workspace.closeTab", "workspace.closePane",
};

constexpr std::array<std::string_view, 15> kStructuralTreeOperations = {
    "pane.moveToTab",   "tab.moveToPane", "pane.moveToNewTab", "pane.extractTab",  "pane.extractWindow",
    "tab.extractWindow", "pane.move",     "pane.swap",         "window.moveFocus", "pane.zoom",
    "window.close",     "tab.balance",    "pane.adjustRatio",  "divider.setRatio", "workspace.addWindow",
};

constexpr std::array<std::string_view, 3> kCreatingOperations = {"workspace.addTab", "workspace.addWindow",
                                                                 "workspace.split"};
constexpr std::array<std::string_view, 3> kRatioOperations = {"tab.balance", "pane.adjustRatio", "divider.setRatio"};

// Which parameter numbers the target of each tree operation.
struct TargetParam {
  std::string_view method;
  ObjectKind kind;
  std::string_view member;
};

// Covers the tree operations except label.set and tags.set, which name their object as text. An
// entry gives the object aimed at, not every object involved: pane.adjustRatio counts as aimed at
// its tab, and tab.moveToPane at the tab being moved. A new tree operation needs a row here, or
// checkTreeOperationParams returns none for it.
constexpr std::array<TargetParam, 25> kTargetParams = {{
    {"workspace.rename", ObjectKind::Workspace, "workspace"},
    {"window.close", ObjectKind::Window, "window"},
    {"workspace.addTab", ObjectKind::Window, "window"},
    {"window.activate", ObjectKind::Window, "window"},
    {"tab.balance", ObjectKind::Tab, "tab"},
    {"pane.adjustRatio", ObjectKind::Tab, "tab"},
    {"divider.setRatio", ObjectKind::Tab, "tab"},
    {"tab.rename", ObjectKind::Tab, "tab"},
    {"tab.move", ObjectKind::Tab, "tab"},
    {"workspace.closeTab", ObjectKind::Tab, "tab"},
    {"tab.activate", ObjectKind::Tab, "tab"},
    {"tab.extractWindow", ObjectKind::Tab, "tab"},
    {"tab.moveToPane", ObjectKind::Tab, "tab"},
    {"workspace.addWindow", ObjectKind::Pane, "pane"},
    {"workspace.split", ObjectKind::Pane, "pane"},
    {"workspace.closePane", ObjectKind::Pane, "pane"},
    {"pane.focus", ObjectKind::Pane, "pane"},
    {"pane.zoom", ObjectKind::Pane, "pane"},
    {"window.moveFocus", ObjectKind::Pane, "pane"},
    {"pane.move", ObjectKind::Pane, "pane"},
    {"pane.swap", ObjectKind::Pane, "pane"},
    {"pane.extractTab", ObjectKind::Pane, "pane"},
    {"pane.extractWindow", ObjectKind::Pane, "pane"},
    {"pane.moveToTab", ObjectKind::Pane, "pane"},
    {"pane.moveToNewTab", ObjectKind::Pane, "pane"},
}};

template <std::size_t N>
[[nodiscard]] bool isOneOf(const std::array<std::string_view, N>& names, std::string_view method) {
  return std::find(names.begin(), names.end(), method) != names.end();
}

// The first member named `name` when it is a number, truncated toward zero;
// 0 when absent, no number, or outside the u32 range.
[[nodiscard]] uint32_t numberParam(const JsonValue& params, std::string_view name) {
  const JsonValue* member = params.find(name);
  // Together with the range check below, this keeps the cast defined, since converting a
  // non-finite or out-of-range double to uint32_t is undefined behaviour.
  if (member == nullptr || member->kind != JsonKind::Number || !std::isfinite(member->number)) return 0;
  // Truncating comes before the range check, so 4.9 gives 4 and -0.5 gives 0 rather than being
  // refused as negative.
  const double whole = std::trunc(member->number);
  if (whole < 0 || whole > 4294967295.0) return 0;
  return static_cast<uint32_t>(whole);
}

[[nodiscard]] bool holdsWindow(const Arrangement& arrangement, uint32_t window) {
  // 0 is what numberParam returns for a missing window, so it is refused without a lookup.
  return window != 0 && arrangement.findWindow(window) != nullptr;
}

[[nodiscard]] bool adjustRatioStands(const JsonRpcRequest& request, const LayoutTree& tree) {
  const uint32_t pane = numberParam(request.params, "pane");
  // A leaf stores its pane as i32, where this value reads as "no pane".
  if (pane == 4294967295U || pane == 0) return false;
  if (tree.leafOf(static_cast<int32_t>(pane)) < 0) return false;
  const JsonValue* step = request.params.find("step");
  // The step must be a positive number: 0.1 stands, while 0, a negative value or a missing step
  // does not.
  return step != nullptr && step->kind == JsonKind::Number && step->number > 0;
}

}  // namespace

bool isTreeOperation(std::string_view method) noexcept { return isOneOf(kTreeOperations, method); }
bool isStructuralTreeOperation(std::string_view method) noexcept {
  return isOneOf(kStructuralTreeOperations, method);
}
bool createsWorkspaceObject(std::string_view method) noexcept { return isOneOf(kCreatingOperations, method); }
bool isRatioOperation(std::string_view method) noexcept { return isOneOf(kRatioOperations, method); }

std::optional<uint64_t> expectedRevision(const JsonRpcRequest& request) {
  if (request.params.kind != JsonKind::Object) return std::nullopt;
  const JsonValue* member = request.params.find("expectedRevision");
  if (member == nullptr || member->kind != JsonKind::String) return std::nullopt;
  const std::string& text = member->string;
  // UINT64_MAX has 20 digits, so longer text cannot fit. Requiring 1 to 9 in first place rules out
  // "0", "01", a sign and a leading space at once.
  if (text.empty() || text.size() > 20 || text[0] < '1' || text[0] > '9') return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. After 1844674407370955161, a final 5 passes because
    // (UINT64_MAX - 5) / 10 is that same value; a final 6 lowers the bound to 1844674407370955160
    // and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<ObjectIdentity> checkTreeOperationParams(const JsonRpcRequest& request) {
  if (request.method == "label.set" || request.method == "tags.set") {
    // These two methods carry kind and number in one text, such as "tab:7", so the table below
    // does not apply to them.
    const std::optional<ObjectIdentity> object = parseObjectIdentity(request.params.getString("object", ""));
    if (!object || object->kind == ObjectKind::Client) return std::nullopt;
    return object;
  }
  for (const TargetParam& target : kTargetParams) {
    if (target.method == request.method) {
      // A missing or unusable number still yields the kind, with number 0, so callers must not
      // take a result as proof that the object exists.
      return ObjectIdentity{.kind = target.kind, .number = numberParam(request.params, target.member)};
    }
  }
  return std::nullopt;
}

bool paneStepPath(const JsonRpcRequest& request, const Arrangement& arrangement) {
  // The lookup needs window and tab to belong together, so a tab that exists in a different window
  // fails here.
  const LayoutTree* tree =
      arrangement.findTabLayout(numberParam(request.params, "window"), numberParam(request.params, "tab"));
  if (tree == nullptr) return false;
  if (request.method == "divider.setRatio") {
    const JsonValue* path = request.params.find("path");
    return path != nullptr && splitAtPath(*tree, *path).isSplit;
  }
  if (request.method == "pane.adjustRatio") return adjustRatioStands(request, *tree);
  // tab.balance names the whole tab, which stands once its layout is found.
  return true;
}

bool windowParam(const JsonRpcRequest& request, const Arrangement& arrangement) {
  const uint32_t window = numberParam(request.params, "window");
  const uint32_t pane = numberParam(request.params, "pane");
  const uint32_t target = numberParam(request.params, "target");
  // Comparing the two numbers also refuses a call that lacks both, since each then reads as 0.
  if (!holdsWindow(arrangement, window) || pane == target) return false;
  if (arrangement.windowOfPane(pane) != window || arrangement.windowOfPane(target) != window) return false;
  const uint32_t tab = arrangement.tabOfPane(window, pane);
  // Tab 0 is ruled out first so that a failed lookup cannot match another 0. For tab 1 shown with
  // panes 1 and 10, swapping those two stands, while panes 2 and 11 of hidden tab 2 fail on the
  // active tab.
  return tab != 0 && tab == arrangement.activeTabID(window) && arrangement.tabOfPane(window, target) == tab;
}

bool targetParams(const JsonRpcRequest& request, const Arrangement& arrangement) {
  const uint32_t window = numberParam(request.params, "window");
  const uint32_t pane = numberParam(request.params, "pane");
  const uint32_t tab = numberParam(request.params, "tab");
  const bool mergesTab = request.method == "tab.moveToPane";
  if (!holdsWindow(arrangement, window)) return false;
  // The source is a tab for tab.moveToPane and a pane otherwise. In both cases it must lie in the
  // window the call names.
  if (mergesTab) {
    if (arrangement.findTabLayout(window, tab) == nullptr) return false;
  } else if (arrangement.windowOfPane(pane) != window) {
    return false;
  }
  // This method names a destination window and no target pane, so it must be settled before
  // "target" is read.
  if (request.method == "pane.moveToNewTab") {
    return holdsWindow(arrangement, numberParam(request.params, "targetWindow"));
  }
  const uint32_t target = numberParam(request.params, "target");
  // The target's window is looked up rather than compared with "window", which lets a tab or pane
  // move across windows.
  const uint32_t targetWindow = arrangement.windowOfPane(target);
  if (targetWindow == 0) return false;
  const bool targetInTab = tab != 0 && arrangement.tabOfPane(targetWindow, target) == tab;
  // A tab is not merged into itself; a pane moves only beside another pane.
  if (mergesTab) return !targetInTab;
  // For pane.moveToTab, "tab" is the destination: moving pane 2 to tab 1 beside pane 1 stands, but
  // beside pane 11 it fails because that pane is in tab 2.
  return targetInTab && target != pane;
}

SplitAtPath splitAtPath(const LayoutTree& tree, const JsonValue& path) {
  constexpr std::size_t kLongestPath = 63;
  if (path.kind != JsonKind::Array || path.elements.size() > kLongestPath) return {};
  // The node is checked for use before it is asked whether it is a leaf. The loop relies on this
  // test before it indexes the nodes.
  const auto isSplit = [&](int32_t node) { return tree.isUsed(node) && !tree.isLeaf(node); };
  int32_t node = tree.root;
  for (const JsonValue& step : path.elements) {
    // Only the exact values 0 and 1 pick a child; 0.5 is refused, not rounded.
    if (step.kind != JsonKind::Number || (step.number != 0 && step.number != 1)) return {};
    if (!isSplit(node)) return {};
    const LayoutNode& split = tree.nodes[static_cast<std::size_t>(node)];
    node = step.number == 0 ? split.first : split.second;
  }
  // A path that ends on a leaf returns that leaf's node with isSplit false, whereas a refused path
  // returns node -1. Callers looking for a split must therefore test isSplit, not the node.
  return SplitAtPath{.node = node, .isSplit = isSplit(node)};
}

bool hasExactKeys(const JsonValue& value, std::initializer_list<std::string_view> keys) {
  // With equal sizes and each key found exactly once, no room is left for an extra member. This
  // holds only if `keys` itself has no repeats.
  if (value.kind != JsonKind::Object || value.members.size() != keys.size()) return false;
  for (const std::string_view key : keys) {
    const auto count = std::count_if(value.members.begin(), value.members.end(),
                                     [&](const JsonMember& member) { return member.key == key; });
    if (count != 1) return false;
  }
  return true;
}

}  // namespace talvenrik
