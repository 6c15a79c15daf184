// Pane placement, focus and zoom: the arrangement operations built from the
// tree edits, which never leave a window, tab or tree empty.

#include <algorithm>

#include "workspace/arrangement.h"

namespace talvenrik {

namespace {


// Right and Down head for a split's second child, Left and Up for its first.
bool movesTowardSecond(LayoutDirection direction) {
  return direction == LayoutDirection::Right || direction == LayoutDirection::Down;
}

// The leaf the focus reaches from `from` in the direction, or -1: the
// neighbour across the focused pane's centre line in the nearest split that
// has panes on that side.
int32_t neighbourLeaf(const LayoutTree& tree, int32_t from, LayoutDirection direction) {
  const uint8_t axis = axisOf(direction);
  const bool towardSecond = movesTowardSecond(direction);
  int32_t child = from;
  int32_t split = tree.nodes[from].parent;
  // Climbs past splits of the other axis and past those where the pane already lies on the side it
  // is heading for. In A | (B | C), moving left from C stops at the inner split, while moving left
  // from B climbs on to the outer one.
  while (split != -1) {
    const LayoutNode& node = tree.nodes[split];
    if (node.axis == axis && (towardSecond ? node.first : node.second) == child) break;
    child = split;
    split = node.parent;
  }
  if (split == -1) return -1;

  // The focused pane's extent across the movement, as a share of the split's.
  float start = 0.0f;
  float end = 1.0f;
  child = from;
  // Climbs again from the leaf to the split found above, which is one of its ancestors, so the
  // loop ends there. Going innermost first, each step turns a share of the child into a share of
  // its parent.
  for (int32_t index = tree.nodes[from].parent;; child = index, index = tree.nodes[index].parent) {
    const LayoutNode& node = tree.nodes[index];
    // Only splits across the movement change the extent. As the second child of one with ratio
    // 0.6, a pane covering 0 to 1 becomes 0.6 to 1, with its centre at 0.8.
    if (node.axis != axis) {
      const float r = node.ratio;
      if (node.first == child) {
        start *= r;
        end *= r;
      } else {
        start = start * (1.0f - r) + r;
        end = end * (1.0f - r) + r;
      }
    }
    if (index == split) break;
  }
  float centre = (start + end) / 2.0f;

  int32_t index = towardSecond ? tree.nodes[split].second : tree.nodes[split].first;
  // Descends on the far side of the split to the leaf that touches the divider and lies across
  // from the centre.
  while (!tree.isLeaf(index)) {
    const LayoutNode& node = tree.nodes[index];
    // Along the movement the nearer child is taken: moving right enters at the first, moving left
    // at the second.
    if (node.axis == axis) {
      index = towardSecond ? node.first : node.second;
      continue;
    }
    const float r = node.ratio;
    // Across the movement the half holding the centre is taken and the centre is rescaled to it. A
    // centre of 0.8 at ratio 0.5 goes to the second child as (0.8 - 0.5) / 0.5 = 0.6. A centre
    // exactly on the divider goes to the first, and the tests on r keep a ratio of 0 or 1 from
    // dividing by zero.
    if (centre <= r) {
      centre = r <= 0.0f ? 0.0f : centre / r;
      index = node.first;
    } else {
      centre = r >= 1.0f ? 0.0f : (centre - r) / (1.0f - r);
      index = node.second;
    }
  }
  return index;
}

}  // namespace

// Searches only the window's shown tab, so a pane in a hidden tab is refused. The tree stores its
// focus as a node index, not as a pane number.
bool Arrangement::focusPane(uint32_t window, uint32_t pane) {
  ArrangementWindow* target = findWindow(window);
  if (target == nullptr || asTreePane(pane) == -1) return false;
  LayoutTree& tree = target->shownTab().tree;
  const int32_t leaf = tree.leafOf(asTreePane(pane));
  if (leaf < 0) return false;
  tree.focus = leaf;
  return true;
}

bool Arrangement::moveFocus(uint32_t window, LayoutDirection direction) {
  ArrangementWindow* target = findWindow(window);
  if (target == nullptr) return false;
  LayoutTree& tree = target->shownTab().tree;
  if (tree.focus == tree.root) return false;
  const int32_t leaf = neighbourLeaf(tree, tree.focus, direction);
  if (leaf < 0) return false;
  tree.focus = leaf;
  return true;
}

// Only the pane numbers trade places; nodes and ratios stay as they are. Since the focus is a node
// index, it has to move to the other node to stay with the same pane.
bool Arrangement::swapPanes(uint32_t window, uint32_t pane, uint32_t otherPane) {
  ArrangementWindow* target = findWindow(window);
  if (target == nullptr || pane == otherPane) return false;
  LayoutTree& tree = target->shownTab().tree;
  const int32_t a = tree.leafOf(asTreePane(pane));
  const int32_t b = tree.leafOf(asTreePane(otherPane));
  if (a < 0 || b < 0) return false;
  std::swap(tree.nodes[a].paneID, tree.nodes[b].paneID);
  if (tree.focus == a) {
    tree.focus = b;
  } else if (tree.focus == b) {
    tree.focus = a;
  }
  return true;
}

// The node index comes from the caller, so it must name a used split; a leaf has no divider.
// Unlike focus and zoom, this works on the given tab, shown or not.
bool Arrangement::setDividerRatio(uint32_t window, uint32_t tab, int32_t node, float ratio) {
  LayoutTree* tree = findTabLayout(window, tab);
  if (tree == nullptr || !tree->isUsed(node) || tree->isLeaf(node)) return false;
  tree->nodes[node].ratio = clampSplitRatio(ratio);
  return true;
}

bool Arrangement::toggleZoom(uint32_t window, uint32_t pane) {
  ArrangementWindow* target = findWindow(window);
  if (pane == 0 || target == nullptr) return false;
  const LayoutTree& tree = target->shownTab().tree;
  // A tab with a single pane has nothing to zoom over.
  if (tree.leafCount < 2 || tree.leafOf(asTreePane(pane)) < 0) return false;
  // Naming the zoomed pane again ends the zoom; naming another pane moves the zoom straight to it.
  target->zoomedPane = target->zoomedPane == pane ? 0 : pane;
  return true;
}

// Both panes must be different leaves of the shown tab, so the tree still holds the target after
// the removal, and the removed leaf leaves room for the split. These checks come before the first
// edit, as the results of the edits are not looked at.
bool Arrangement::movePane(uint32_t window, uint32_t pane, uint32_t targetPane, uint8_t axis, bool after) {
  ArrangementWindow* target = findWindow(window);
  if (target == nullptr || pane == targetPane || asTreePane(pane) == -1) return false;
  LayoutTree& tree = target->shownTab().tree;
  if (tree.leafCount < 2 || tree.leafOf(asTreePane(pane)) < 0 || tree.leafOf(asTreePane(targetPane)) < 0) {
    return false;
  }
  // Remembered as a pane number because removing and splitting can change node indices. If the
  // moved pane itself had the focus, the focus stays where the tree edits put it.
  const int32_t focused = tree.focusedPane();
  (void)tree.removeLeaf(asTreePane(pane));
  (void)tree.splitLeaf(asTreePane(pane), asTreePane(targetPane), axis, after, false, kNewSplitRatio);
  if (focused != asTreePane(pane)) tree.focus = tree.leafOf(focused);
  target->dropStaleZoom();
  return true;
}

// The caller must pass a valid tab index. A tab's last pane is not removed from its tree, which
// would leave it empty; the tab goes instead, by way of removeTabOrWindow.
bool Arrangement::takePaneOutOfTab(uint32_t window, int32_t tabIndex, uint32_t pane) {
  ArrangementWindow* source = findWindow(window);
  if (source == nullptr) return false;
  ArrangementTab& tab = source->tabs[static_cast<std::size_t>(tabIndex)];
  if (tab.tree.leafCount == 1) return removeTabOrWindow(window, tab.tabID);
  (void)tab.tree.removeLeaf(asTreePane(pane));
  source->dropStaleZoom();
  return true;
}

bool Arrangement::movePaneToTab(uint32_t sourceWindow, uint32_t pane, uint32_t tab, uint32_t targetPane,
                                uint8_t axis, bool after, bool whole) {
  ArrangementWindow* source = findWindow(sourceWindow);
  const uint32_t targetWindowNumber = windowOfPane(targetPane);
  ArrangementWindow* targetWindow = findWindow(targetWindowNumber);
  if (source == nullptr || targetWindow == nullptr || pane == 0 || pane == targetPane) return false;
  const int32_t namedIndex = targetWindow->tabIndexOfPane(targetPane);
  // The caller's tab must be the one that holds the target pane; otherwise nothing is moved.
  if (targetWindow->tabs[static_cast<std::size_t>(namedIndex)].tabID != tab) return false;
  const int32_t paneTabIndex = source->tabIndexOfPane(pane);
  if (paneTabIndex < 0) return false;
  LayoutTree& named = targetWindow->tabs[static_cast<std::size_t>(namedIndex)].tree;
  const bool namedIsShown = targetWindow->activeTab == namedIndex;

  // Within one tab the pane is removed before it is inserted, or the tree would hold it twice.
  if (source == targetWindow && paneTabIndex == namedIndex) {
    if (named.leafCount < 2) return false;
    const int32_t focused = named.focusedPane();
    (void)named.removeLeaf(asTreePane(pane));
    (void)named.splitLeaf(asTreePane(pane), asTreePane(targetPane), axis, after, whole, kNewSplitRatio);
    if (focused != asTreePane(pane)) named.focus = named.leafOf(focused);
    // The zoom belongs to the shown tab, so an edit to a hidden one leaves it alone.
    if (namedIsShown) targetWindow->zoomedPane = 0;
    return true;
  }

  // Between two tabs the pane is inserted first, so a refused split leaves the source untouched.
  // For a moment both tabs hold the pane, which is why takePaneOutOfTab is given the source tab's
  // index, found earlier, instead of searching by pane.
  if (named.splitLeaf(asTreePane(pane), asTreePane(targetPane), axis, after, whole, kNewSplitRatio) < 0) {
    return false;
  }
  if (namedIsShown) targetWindow->zoomedPane = 0;
  return takePaneOutOfTab(sourceWindow, paneTabIndex, pane);
}

bool Arrangement::mergeTabIntoPane(uint32_t sourceWindow, uint32_t tab, uint32_t targetPane, uint8_t axis,
                                   bool after, bool whole) {
  ArrangementWindow* source = findWindow(sourceWindow);
  const uint32_t targetWindowNumber = windowOfPane(targetPane);
  ArrangementWindow* targetWindow = findWindow(targetWindowNumber);
  if (source == nullptr || targetWindow == nullptr) return false;
  const int32_t movedIndex = source->tabIndex(tab);
  if (movedIndex < 0) return false;
  const LayoutTree& moved = source->tabs[static_cast<std::size_t>(movedIndex)].tree;
  // A tab cannot be merged into one of its own panes.
  if (moved.containsPane(moved.root, asTreePane(targetPane))) return false;
  const int32_t targetIndex = targetWindow->tabIndexOfPane(targetPane);
  LayoutTree& destination = targetWindow->tabs[static_cast<std::size_t>(targetIndex)].tree;
  // All refusals come before the graft: the joined tree must fit the leaf limit, and no pane may
  // end up in it twice.
  if (moved.leafCount + destination.leafCount > kMaxLayoutLeaves) return false;
  std::vector<uint32_t> movedPanes;
  moved.collectPanes(moved.root, movedPanes);
  for (uint32_t pane : movedPanes) {
    if (destination.leafOf(asTreePane(pane)) >= 0) return false;
  }

  // The graft reads the source tab's tree, so that tab is removed last. The target index is also
  // used before then, since removing a tab of the same window can shift it.
  destination.graft(moved, asTreePane(targetPane), axis, after, whole);
  targetWindow->activeTab = targetIndex;
  targetWindow->zoomedPane = 0;
  activeWindow = targetWindowNumber;
  return removeTabOrWindow(sourceWindow, tab);
}

bool Arrangement::movePaneToNewTab(uint32_t sourceWindow, uint32_t pane, uint32_t destinationWindow) {
  ArrangementWindow* source = findWindow(sourceWindow);
  ArrangementWindow* destination = findWindow(destinationWindow);
  if (source == nullptr || destination == nullptr || destination->tabs.full()) return false;
  const int32_t paneTabIndex = source->tabIndexOfPane(pane);
  if (paneTabIndex < 0) return false;
  ArrangementTab& paneTab = source->tabs[static_cast<std::size_t>(paneTabIndex)];
  // A pane alone in its tab takes the whole tab along, or just activates it in the same window, so
  // no tab number is spent and no empty tree is left behind.
  if (paneTab.tree.leafCount == 1) {
    return source == destination ? activateTab(sourceWindow, paneTab.tabID)
                                 : moveTabToWindow(sourceWindow, paneTab.tabID, destinationWindow);
  }
  const uint64_t tabNumber = allocator().take(ObjectKind::Tab);
  if (tabNumber == 0) return false;
  // paneTab is used again after this append, also when both windows are the same, so growing the
  // tab list must not move its existing elements.
  ArrangementTab& added = destination->tabs.emplaceBack();
  added.tabID = static_cast<uint32_t>(tabNumber);
  added.tree.reset(asTreePane(pane));
  destination->activeTab = destination->tabCount() - 1;
  destination->zoomedPane = 0;
  (void)paneTab.tree.removeLeaf(asTreePane(pane));
  source->dropStaleZoom();
  activeWindow = destinationWindow;
  return true;
}

// Like movePaneToNewTab within one window, but it refuses a pane that is alone in its tab, leaves
// the active window unchanged and returns the new tab's number, or 0 when nothing was done.
uint32_t Arrangement::extractPaneToTab(uint32_t window, uint32_t pane) {
  ArrangementWindow* target = findWindow(window);
  if (target == nullptr || pane == 0 || target->tabs.full()) return 0;
  const int32_t paneTabIndex = target->tabIndexOfPane(pane);
  if (paneTabIndex < 0 || target->tabs[static_cast<std::size_t>(paneTabIndex)].tree.leafCount == 1) return 0;
  const uint64_t tabNumber = allocator().take(ObjectKind::Tab);
  if (tabNumber == 0) return 0;
  ArrangementTab& added = target->tabs.emplaceBack();
  added.tabID = static_cast<uint32_t>(tabNumber);
  added.tree.reset(asTreePane(pane));
  target->activeTab = target->tabCount() - 1;
  (void)target->tabs[static_cast<std::size_t>(paneTabIndex)].tree.removeLeaf(asTreePane(pane));
  target->dropStaleZoom();
  return added.tabID;
}

uint32_t Arrangement::extractPaneToWindow(uint32_t window, uint32_t pane) {
  const ArrangementWindow* source = findWindow(window);
  if (source == nullptr || pane == 0 || windows.full()) return 0;
  const int32_t paneTabIndex = source->tabIndexOfPane(pane);
  if (paneTabIndex < 0) return 0;
  // The only pane of a window stays put, as extracting it would merely trade one window for
  // another. It also means the source keeps at least one pane when this one is taken out below.
  if (source->tabCount() == 1 && source->tabs[0].tree.leafCount == 1) return 0;
  if (!makeWindow()) return 0;
  // The new window is expected at the end of the list.
  ArrangementWindow& made = windows[windows.size() - 1];
  // The pane number just taken for the new window's tab is never used.
  made.tabs[0].tree.reset(asTreePane(pane));
  activeWindow = made.windowID;
  const uint32_t madeNumber = made.windowID;
  (void)takePaneOutOfTab(window, paneTabIndex, pane);
  return madeNumber;
}

// Searches every window and tab, shown or not.
bool Arrangement::removePane(uint32_t pane) {
  for (ArrangementWindow& window : windows) {
    const int32_t index = window.tabIndexOfPane(pane);
    if (index < 0) continue;
    ArrangementTab& tab = window.tabs[static_cast<std::size_t>(index)];
    // Returns at once, because removing a tab or window may change the list this loop is walking.
    if (tab.tree.leafCount == 1) return removeTabOrWindow(window.windowID, tab.tabID);
    (void)tab.tree.removeLeaf(asTreePane(pane));
    if (window.zoomedPane != 0) window.dropStaleZoom();
    return true;
  }
  return false;
}

}  // namespace talvenrik
