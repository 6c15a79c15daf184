// Building windows, tabs and panes from a plan, and adopting windows that
// already exist elsewhere from window tables.

#include <algorithm>

#include "workspace/arrangement.h"

namespace talvenrik {

namespace {

// Needs count of at least 1: with 0 the upper bound would be -1, below the lower one, which
// std::clamp does not allow. With 3 entries, 7 becomes 2 and -1 becomes 0.
int32_t clampIndex(int32_t index, std::size_t count) {
  return std::clamp(index, 0, static_cast<int32_t>(count) - 1);
}

// Runs before build touches any window, so a plan with an empty or overfull window, or a tab
// without leaves, changes nothing. The two children a split needs are checked later, in
// buildTabLayout.
bool planIsSound(const ArrangementPlan& plan) {
  for (const PlanWindow& window : plan.windows) {
    if (window.tabs.empty() || window.tabs.size() > static_cast<std::size_t>(kMaxTabsPerWindow)) return false;
    for (const PlanTab& tab : window.tabs) {
      if (tab.layout.countLeaves(0) == 0) return false;
    }
  }
  return true;
}

}  // namespace

// Fills the shown tab recursively, using the focus as its cursor: the layout takes over the
// focused pane, which is split off for the second child before the first is built. Panes are
// appended in layout order, first child before second, and focusedLeaf and zoomedLeaf index that
// order. If pane 1 is to become (A, B) beside C, and the allocator gives 2 and then 3, C gets 2, B
// gets 3, and the list is 1, 3, 2.
bool Arrangement::buildTabLayout(uint32_t window, const LayoutSpec& layout, PaneCreatedCallback callback,
                                 void* context, std::vector<uint32_t>& panes) {
  const uint32_t current = focusedPane(window);
  if (layout.isLeaf != 0) {
    panes.push_back(current);
    callback(context, current,
             PaneLeafData{layout.hasSshDestination, layout.sshDestination, layout.title, layout.workingDirectory});
    return true;
  }
  if (layout.children.size() != 2) return false;
  ArrangementWindow* target = findWindow(window);
  if (target == nullptr) return false;
  LayoutTree& tree = target->shownTab().tree;
  // Tested before a number is taken, so a full tree does not use one up.
  if (tree.leafCount >= kMaxLayoutLeaves) return false;
  const uint64_t added = allocator().take(ObjectKind::Pane);
  if (added == 0) return false;
  const auto newPane = static_cast<uint32_t>(added);
  if (tree.splitLeaf(static_cast<int32_t>(newPane), static_cast<int32_t>(current), layout.axis != 0 ? 1 : 0, true,
                     false, static_cast<float>(layout.ratio)) < 0) {
    return false;
  }
  // Each half reads its starting pane from the focus. Building the first half can leave the focus
  // on a leaf deep inside it, so the new pane must be focused explicitly before the second half.
  if (!focusPane(window, current) || !buildTabLayout(window, layout.children[0], callback, context, panes)) {
    return false;
  }
  return focusPane(window, newPane) && buildTabLayout(window, layout.children[1], callback, context, panes);
}

// Appending counts the windows already held against kMaxWindows and starts in a new window. Other
// modes build the first planned window into the active one and add windows only for the rest.
bool Arrangement::build(const ArrangementPlan& plan, PaneCreatedCallback callback, void* context, int mode) {
  if (callback == nullptr) return false;
  const int32_t held = mode == kBuildAppend ? windowCount() : 0;
  if (plan.windows.size() > static_cast<std::size_t>(kMaxWindows - held)) return false;
  if (plan.windows.empty()) return true;
  if (!planIsSound(plan)) return false;

  uint32_t window = mode == kBuildAppend ? addWindow() : activeWindow;
  if (window == 0) return false;
  std::vector<uint32_t> built;
  for (std::size_t w = 0; w < plan.windows.size(); ++w) {
    const PlanWindow& planned = plan.windows[w];
    built.push_back(window);
    const uint32_t shown = activeTabID(window);
    if (shown == 0 || !activateTab(window, shown)) return false;
    const int32_t shownIndex = clampIndex(planned.activeTab, planned.tabs.size());
    std::vector<uint32_t> tabs;
    uint32_t paneToZoom = 0;
    uint32_t tab = shown;
    for (std::size_t t = 0; t < planned.tabs.size(); ++t) {
      const PlanTab& plannedTab = planned.tabs[t];
      tabs.push_back(tab);
      (void)renameTab(window, tab, plannedTab.name);
      std::vector<uint32_t> panes;
      if (!buildTabLayout(window, plannedTab.layout, callback, context, panes)) return false;
      (void)focusPane(window, panes[static_cast<std::size_t>(clampIndex(plannedTab.focusedLeaf, panes.size()))]);
      // The zoom is only remembered here, because toggleZoom works on the shown tab and later tabs
      // are still to be activated. With 3 panes, a zoomedLeaf of 4 is ignored, whereas a
      // focusedLeaf of 4 is clamped to 2.
      if (static_cast<int32_t>(t) == shownIndex && planned.zoomedLeaf >= 0 &&
          static_cast<std::size_t>(planned.zoomedLeaf) < panes.size()) {
        paneToZoom = panes[static_cast<std::size_t>(planned.zoomedLeaf)];
      }
      if (t + 1 < planned.tabs.size()) {
        tab = addTab(window);
        if (tab == 0 || !activateTab(window, tab)) return false;
      }
    }
    (void)activateTab(window, tabs[static_cast<std::size_t>(shownIndex)]);
    if (paneToZoom != 0) (void)toggleZoom(window, paneToZoom);
    if (w + 1 < plan.windows.size()) {
      window = addWindow();
      if (window == 0) return false;
    }
  }
  // The plan's index counts the windows built here, not those held before an append.
  return activateWindow(built[static_cast<std::size_t>(clampIndex(plan.activeWindow, built.size()))]);
}

// Works in two passes: every table is checked first and the arrangement is replaced only
// afterwards, so a refused record leaves the current windows as they were.
bool Arrangement::applyLayoutRecord(std::span<const WindowTable> tables, uint32_t activeWindowID) {
  if (tables.empty() || tables.size() > static_cast<std::size_t>(kMaxWindows)) return false;
  std::vector<uint32_t> windowNumbers;
  std::vector<uint32_t> tabNumbers;
  std::vector<uint32_t> panes;
  // A handed-over table comes from another process: every tree is checked
  // whole before its links are followed.
  LayoutTree checked;
  for (const WindowTable& table : tables) {
    if (table.windowID == 0 || table.tabs.empty() || table.tabs.size() > static_cast<std::size_t>(kMaxTabsPerWindow)) {
      return false;
    }
    if (std::find(windowNumbers.begin(), windowNumbers.end(), table.windowID) != windowNumbers.end()) return false;
    windowNumbers.push_back(table.windowID);
    bool activeFound = false;
    for (const TabTable& tab : table.tabs) {
      if (tab.tabID == 0 || tab.tree == nullptr || !checked.validate(*tab.tree)) return false;
      // Tab numbers must be unique across all windows, not just within their own.
      if (std::find(tabNumbers.begin(), tabNumbers.end(), tab.tabID) != tabNumbers.end()) return false;
      tabNumbers.push_back(tab.tabID);
      activeFound = activeFound || tab.tabID == table.activeTabID;
      tab.tree->collectPanes(tab.tree->root, panes);
    }
    if (!activeFound) return false;
  }
  if (std::find(windowNumbers.begin(), windowNumbers.end(), activeWindowID) == windowNumbers.end()) return false;
  // Sorting brings a zero to the front, puts duplicates side by side and leaves the largest number
  // at the back for the allocator. Panes 7, 3, 7 become 3, 7, 7 and are refused.
  std::sort(panes.begin(), panes.end());
  if (panes.empty() || panes.front() == 0 || std::adjacent_find(panes.begin(), panes.end()) != panes.end()) {
    return false;
  }

  windows.clear();
  for (const WindowTable& table : tables) {
    ArrangementWindow& window = windows.emplaceBack();
    window.windowID = table.windowID;
    window.zoomedPane = table.zoomedPaneID;
    for (const TabTable& tab : table.tabs) {
      ArrangementTab& adopted = window.tabs.emplaceBack();
      adopted.tabID = tab.tabID;
      adopted.tree = *tab.tree;
      adopted.name = tab.name;
      if (tab.tabID == table.activeTabID) window.activeTab = window.tabCount() - 1;
    }
    // The first pass does not check the zoomed pane, so it is tested here, once the window's tabs
    // and active tab are in place.
    if (window.zoomedPane != 0) window.dropStaleZoom();
  }
  activeWindow = activeWindowID;
  IdAllocator& numbers = allocator();
  // Numbers taken later must not collide with adopted ones, so each kind is raised past its
  // largest.
  numbers.raisePast(ObjectKind::Window, *std::max_element(windowNumbers.begin(), windowNumbers.end()));
  numbers.raisePast(ObjectKind::Tab, *std::max_element(tabNumbers.begin(), tabNumbers.end()));
  numbers.raisePast(ObjectKind::Pane, panes.back());
  return true;
}

}  // namespace talvenrik
