/*
 * Runs fixed edits on an arrangement of windows, tabs and panes and compares the outcome with
 * exact numbers. Most tests start from Fixture, where the only window, tab and pane are all
 * numbered 1, and read the result back by number. Later numbers come from an allocator shared by
 * test and arrangement, so an expected number depends on how many calls before it took one. The
 * last groups hand over whole descriptions: build() turns a plan into new panes and reports them
 * through a callback, while applyLayoutRecord() adopts tables whose windows, tabs and panes are
 * already numbered.
 */
#include "workspace/arrangement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace talvenrik {
namespace {

// An arrangement of one window (1), one tab (1) and one pane (1) on a
// shared allocator whose next numbers are 2.
struct Fixture {
  std::shared_ptr<IdAllocator> numbers = std::make_shared<IdAllocator>();
  std::unique_ptr<Arrangement> arrangement = std::make_unique<Arrangement>();
  // Bound to the object above, so it must be declared after it.
  Arrangement& a = *arrangement;

  Fixture() { a.construct(numbers, 1, 1, 1); }

  // The window must exist, as the result of findWindow() is used without a test.
  std::vector<uint32_t> tabsOf(uint32_t window) const {
    std::vector<uint32_t> tabs;
    for (const ArrangementTab& tab : a.findWindow(window)->tabs) tabs.push_back(tab.tabID);
    return tabs;
  }

  // Splits the window's focused pane for a fresh pane number.
  uint32_t split(uint32_t window, uint8_t axis, bool after = true, float ratio = 0.5f) {
    // The tree does not hand out numbers, so the test takes one from the shared allocator; a
    // made-up number could clash with a later one. The new pane gets the focus, so repeated calls
    // split the pane made last.
    const auto pane = static_cast<uint32_t>(numbers->take(ObjectKind::Pane));
    LayoutTree* tree = a.findTabLayout(window, a.activeTabID(window));
    EXPECT_GE(tree->splitLeaf(static_cast<int32_t>(pane), tree->focusedPane(), axis, after, false, ratio), 0);
    return pane;
  }
};

TEST(Arrangement, ConstructMovesTheCountersPastTheGivenNumbers) {
  auto numbers = std::make_shared<IdAllocator>();
  auto holder = std::make_unique<Arrangement>();
  Arrangement& a = *holder;
  a.construct(numbers, 5, 9, 12);
  EXPECT_EQ(a.windowCount(), 1);
  EXPECT_EQ(a.activeWindow, 5u);
  EXPECT_EQ(a.activeTabID(5), 9u);
  EXPECT_EQ(a.focusedPane(5), 12u);
  // 5, 9 and 12 are in use, so each counter continues one higher.
  EXPECT_EQ(numbers->take(ObjectKind::Window), 6u);
  EXPECT_EQ(numbers->take(ObjectKind::Tab), 10u);
  EXPECT_EQ(numbers->take(ObjectKind::Pane), 13u);

  auto ahead = std::make_shared<IdAllocator>();
  // A counter already ahead must not be set back: 20 stays, although window 5 would only need 6.
  ahead->next[static_cast<size_t>(ObjectKind::Window)] = 20;
  a.construct(ahead, 5, 9, 12);
  EXPECT_EQ(ahead->take(ObjectKind::Window), 20u);
}

TEST(Arrangement, AllocatorStopsAtItsLimitAndNeverReuses) {
  IdAllocator numbers;
  // The limit itself is still handed out, once. After that the allocator keeps returning 0 and
  // does not start over.
  numbers.next[static_cast<size_t>(ObjectKind::Tab)] = kIdentityLimit;
  EXPECT_EQ(numbers.take(ObjectKind::Tab), kIdentityLimit);
  EXPECT_EQ(numbers.take(ObjectKind::Tab), 0u);
  EXPECT_EQ(numbers.take(ObjectKind::Tab), 0u);
  numbers.next[static_cast<size_t>(ObjectKind::Pane)] = 0;  // spent
  // Raising a spent counter past 7 must not revive it, or numbers from 8 on could be handed out a
  // second time.
  numbers.raisePast(ObjectKind::Pane, 7);
  EXPECT_EQ(numbers.take(ObjectKind::Pane), 0u);
}

TEST(Arrangement, WindowAndTabLimits) {
  Fixture f;
  // Starts at 1 because the fixture already has one window; the tab loop below does the same.
  for (int i = 1; i < kMaxWindows; ++i) EXPECT_NE(f.a.addWindow(), 0u);
  EXPECT_EQ(f.a.addWindow(), 0u);
  EXPECT_EQ(f.a.windowCount(), 16);
  for (int i = 1; i < kMaxTabsPerWindow; ++i) EXPECT_NE(f.a.addTab(1), 0u);
  EXPECT_EQ(f.a.addTab(1), 0u);
  const uint32_t other = f.a.windows[1].windowID;
  // Window 1 is full, so a tab from another window is refused by both ways of moving it.
  EXPECT_FALSE(f.a.moveTab(f.a.activeTabID(other), 1, 0));
  EXPECT_FALSE(f.a.moveTabToWindow(other, f.a.activeTabID(other), 1));
  EXPECT_EQ(f.a.extractTabToWindow(1, f.a.activeTabID(1)), 0u);  // 16 windows
}

TEST(Arrangement, TheLastWindowTabAndPaneStay) {
  Fixture f;
  // An arrangement keeps at least one window, a window one tab and a tab one pane, so none of the
  // three can go.
  EXPECT_FALSE(f.a.removeWindow(1));
  EXPECT_FALSE(f.a.removeTab(1, 1));
  EXPECT_FALSE(f.a.removePane(1));
  EXPECT_EQ(f.a.windowOfPane(1), 1u);
  // 0 stands for no window: it cannot be removed and has no tabs.
  EXPECT_FALSE(f.a.removeWindow(0));
  EXPECT_EQ(f.a.tabCount(0), 0);
}

TEST(Arrangement, RemovingTheActiveWindowActivatesItsSuccessor) {
  Fixture f;
  const uint32_t second = f.a.addWindow();
  const uint32_t third = f.a.addWindow();
  // A new window becomes the active one. The last window has no successor, so the one before it
  // takes over.
  ASSERT_TRUE(f.a.removeWindow(third));  // active and last
  EXPECT_EQ(f.a.activeWindow, second);
  const uint32_t fourth = f.a.addWindow();
  ASSERT_TRUE(f.a.activateWindow(second));
  // Here the order is 1, second, fourth, so the window after the removed one becomes active.
  ASSERT_TRUE(f.a.removeWindow(second));  // active, in the middle
  EXPECT_EQ(f.a.activeWindow, fourth);
}

TEST(Arrangement, RemovingTabsKeepsASensibleTabShown) {
  struct Case {
    int shownBefore;
    int removed;
    int shownAfter;  // index into the original tab list
  };
  // In turn: the shown tab goes and the next is shown; the last tab goes and the previous is
  // shown; a tab before the shown one goes, so the index must drop from 2 to 1 to keep the same
  // tab; a tab after it goes and nothing shifts.
  const Case cases[] = {{2, 2, 3}, {3, 3, 2}, {2, 0, 2}, {1, 3, 1}};
  for (const Case& c : cases) {
    Fixture f;
    for (int i = 0; i < 3; ++i) ASSERT_NE(f.a.addTab(1), 0u);
    const std::vector<uint32_t> tabs = f.tabsOf(1);
    ASSERT_TRUE(f.a.activateTab(1, tabs[c.shownBefore]));
    ASSERT_TRUE(f.a.removeTab(1, tabs[c.removed]));
    EXPECT_EQ(f.a.activeTabID(1), tabs[c.shownAfter]) << c.shownBefore << " " << c.removed;
  }
}

TEST(Arrangement, MoveTabRotatesWithinAWindow) {
  Fixture f;
  for (int i = 0; i < 3; ++i) ASSERT_NE(f.a.addTab(1), 0u);
  const std::vector<uint32_t> t = f.tabsOf(1);  // A B C D
  ASSERT_TRUE(f.a.activateTab(1, t[1]));
  // The index is the position in the finished list: A moved to 2 turns A B C D into B C A D. B
  // stays shown though its own index drops from 1 to 0.
  ASSERT_TRUE(f.a.moveTab(t[0], 1, 2));
  EXPECT_EQ(f.tabsOf(1), (std::vector<uint32_t>{t[1], t[2], t[0], t[3]}));
  EXPECT_EQ(f.a.activeTabID(1), t[1]);
  ASSERT_TRUE(f.a.moveTab(t[3], 1, 0));
  EXPECT_EQ(f.tabsOf(1), (std::vector<uint32_t>{t[3], t[1], t[2], t[0]}));
  EXPECT_EQ(f.a.activeTabID(1), t[1]);
  // With four tabs the valid positions are 0 to 3. Neither 4 nor -1 is taken to mean the end.
  EXPECT_FALSE(f.a.moveTab(t[0], 1, 4));
  EXPECT_FALSE(f.a.moveTab(t[0], 1, -1));
  EXPECT_FALSE(f.a.moveTab(99, 1, 0));
}

TEST(Arrangement, MovingAWindowsOnlyTabAwayRemovesTheWindow) {
  Fixture f;
  const uint32_t second = f.a.addWindow();
  const uint32_t moved = f.a.activeTabID(second);
  // A window cannot be left without tabs, so it goes with its last one. The second window was
  // active, and window 1 takes over.
  ASSERT_TRUE(f.a.moveTab(moved, 1, 0));
  EXPECT_EQ(f.a.windowCount(), 1);
  EXPECT_EQ(f.tabsOf(1), (std::vector<uint32_t>{moved, 1}));
  EXPECT_EQ(f.a.activeTabID(1), moved);
  EXPECT_EQ(f.a.activeWindow, 1u);

  const uint32_t third = f.a.addWindow();
  // Unlike moveTab(), this takes no index: the tab goes to the end, and the destination becomes
  // the active window.
  ASSERT_TRUE(f.a.moveTabToWindow(1, moved, third));
  EXPECT_EQ(f.tabsOf(third).back(), moved);
  EXPECT_EQ(f.a.activeWindow, third);
  // Moving a tab to the window it is already in is refused, as is window 0.
  EXPECT_FALSE(f.a.moveTabToWindow(third, moved, third));
  EXPECT_FALSE(f.a.moveTabToWindow(third, moved, 0));
}

TEST(Arrangement, ExtractTabSpendsTheNumbersItTook) {
  Fixture f;
  const uint32_t tab = f.a.addTab(1);  // tab 2, pane 2
  const uint32_t window = f.a.extractTabToWindow(1, tab);
  ASSERT_EQ(window, 2u);
  EXPECT_EQ(f.tabsOf(2), (std::vector<uint32_t>{tab}));
  EXPECT_EQ(f.a.focusedPane(2), 2u);
  EXPECT_EQ(f.tabsOf(1), (std::vector<uint32_t>{1}));
  EXPECT_EQ(f.a.activeWindow, 2u);
  EXPECT_EQ(f.numbers->take(ObjectKind::Tab), 4u);  // 3 was taken and dropped
  // The added tab has pane 2 and the extraction used up pane 3, so the next is 4.
  EXPECT_EQ(f.numbers->take(ObjectKind::Pane), 4u);
  // Extracting the only tab would merely trade one window for another, so it is refused.
  EXPECT_EQ(f.a.extractTabToWindow(2, tab), 0u);  // the window's only tab
}

TEST(Arrangement, ZoomFollowsTheShownTab) {
  Fixture f;
  const uint32_t pane = f.split(1, kAxisSideBySide);
  ASSERT_TRUE(f.a.toggleZoom(1, pane));
  // Adding a tab also shows it. A zoom must name a pane of the shown tab, so the old one ends.
  const uint32_t tab = f.a.addTab(1);
  EXPECT_EQ(f.a.zoomedPane(1), 0u);  // the new tab holds one pane
  ASSERT_TRUE(f.a.activateTab(1, 1));
  // Going back to tab 1 does not bring the zoom back. If it did, this toggle would switch it off
  // and the check after the removal would fail.
  ASSERT_TRUE(f.a.toggleZoom(1, pane));
  ASSERT_TRUE(f.a.removeTab(1, tab));
  EXPECT_EQ(f.a.zoomedPane(1), pane);  // still shown, still two panes
  // Leaves a single pane, and one pane alone cannot be zoomed.
  ASSERT_TRUE(f.a.removePane(pane));
  EXPECT_EQ(f.a.zoomedPane(1), 0u);
}

TEST(Arrangement, TabNamesAreCleaned) {
  Fixture f;
  struct Case {
    std::string text;
    std::string name;
  };
  // Tab, line feed and carriage return become spaces, and outer spaces are trimmed. Other control
  // characters are dropped, including DEL and the two-byte c2 85. Valid UTF-8 is kept, while a
  // stray byte becomes U+FFFD, written ef bf bd.
  const Case cases[] = {
      {"a\tb\nc\rd", "a b c d"},
      {"  padded  ", "padded"},
      {"   ", ""},
      {"x\x01y\x7fz", "xyz"},
      {"c1\xc2\x85here", "c1here"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(f.a.renameTab(1, 1, c.text));
    EXPECT_EQ(f.a.windows[0].tabs[0].name, c.name) << c.text;
  }
  // 4096 bytes with control characters are stored shorter; a long name is
  // cut between characters.
  ASSERT_TRUE(f.a.renameTab(1, 1, std::string(4094, 'a') + "\x01\x02"));
  // 4094 letters and 2 control bytes make 4096 bytes; only the letters remain.
  EXPECT_EQ(f.a.windows[0].tabs[0].name.size(), 4094u);
  std::string wide;
  while (wide.size() < 4200) wide += "\xe2\x82\xac";
  ASSERT_TRUE(f.a.renameTab(1, 1, wide));
  // Each character takes 3 bytes. 1365 of them fill 4095, and one more would end at 4098, so the
  // cut falls before it.
  EXPECT_EQ(f.a.windows[0].tabs[0].name.size(), 4095u);
  EXPECT_FALSE(f.a.renameTab(1, 7, "x"));
  EXPECT_FALSE(f.a.renameTab(7, 1, "x"));
}

// Pane L beside a stack of T over B.
struct BesideStack : Fixture {
  uint32_t left = 1;
  uint32_t top = 0;
  uint32_t bottom = 0;
  // The first split leaves the new pane focused, so the second one divides the right side and not
  // the left. stackRatio is the share of the top pane.
  explicit BesideStack(float stackRatio) {
    top = split(1, kAxisSideBySide);
    bottom = split(1, kAxisStacked, true, stackRatio);
  }
};

TEST(Arrangement, FocusMovesAcrossTheCentreLine) {
  {
    BesideStack f(0.3f);
    ASSERT_TRUE(f.a.focusPane(1, f.left));
    ASSERT_TRUE(f.a.moveFocus(1, LayoutDirection::Right));
    EXPECT_EQ(f.a.focusedPane(1), f.bottom);  // the centre 0.5 lies past 0.3
    ASSERT_TRUE(f.a.moveFocus(1, LayoutDirection::Left));
    EXPECT_EQ(f.a.focusedPane(1), f.left);
  }
  {
    BesideStack f(0.6f);
    ASSERT_TRUE(f.a.focusPane(1, f.left));
    ASSERT_TRUE(f.a.moveFocus(1, LayoutDirection::Right));
    // The top pane now reaches down to 0.6, so the centre of the left pane at 0.5 falls within it.
    EXPECT_EQ(f.a.focusedPane(1), f.top);
    ASSERT_TRUE(f.a.moveFocus(1, LayoutDirection::Down));
    EXPECT_EQ(f.a.focusedPane(1), f.bottom);
    // The bottom pane touches the right and lower edges. Focus does not wrap around to the other
    // side.
    EXPECT_FALSE(f.a.moveFocus(1, LayoutDirection::Right));
    EXPECT_FALSE(f.a.moveFocus(1, LayoutDirection::Down));
  }
  {
    BesideStack f(0.5f);  // the centre lies exactly on the divider
    ASSERT_TRUE(f.a.focusPane(1, f.left));
    ASSERT_TRUE(f.a.moveFocus(1, LayoutDirection::Right));
    // On a tie the first pane of the stack wins.
    EXPECT_EQ(f.a.focusedPane(1), f.top);
  }
  Fixture two;
  const uint32_t right = two.split(1, kAxisSideBySide);
  ASSERT_TRUE(two.a.focusPane(1, 1));
  // With two panes side by side, the left one has a neighbour only to its right.
  for (LayoutDirection d : {LayoutDirection::Left, LayoutDirection::Up, LayoutDirection::Down}) {
    EXPECT_FALSE(two.a.moveFocus(1, d));
  }
  ASSERT_TRUE(two.a.moveFocus(1, LayoutDirection::Right));
  EXPECT_EQ(two.a.focusedPane(1), right);
  Fixture single;
  EXPECT_FALSE(single.a.moveFocus(1, LayoutDirection::Right));
}

TEST(Arrangement, SwapAndMoveKeepTheFocusedPane) {
  Fixture f;
  const uint32_t second = f.split(1, kAxisSideBySide);
  const uint32_t third = f.split(1, kAxisSideBySide);
  ASSERT_TRUE(f.a.focusPane(1, 1));
  ASSERT_TRUE(f.a.swapPanes(1, 1, third));
  // Focus belongs to the pane and not to its place, so it travels with pane 1 to the other end.
  EXPECT_EQ(f.a.focusedPane(1), 1u);
  EXPECT_FALSE(f.a.swapPanes(1, 1, 1));
  EXPECT_FALSE(f.a.swapPanes(1, 1, 99));

  // Neither of these panes has the focus, and the move must not give it to them. The next call
  // moves the focused pane itself.
  ASSERT_TRUE(f.a.movePane(1, second, third, kAxisStacked, true));
  EXPECT_EQ(f.a.focusedPane(1), 1u);
  ASSERT_TRUE(f.a.movePane(1, 1, second, kAxisStacked, false));
  EXPECT_EQ(f.a.focusedPane(1), 1u);
  // validate() is called on a spare tree and is given the one to test.
  LayoutTree check;
  EXPECT_TRUE(check.validate(*f.a.findTabLayout(1, 1)));
  EXPECT_FALSE(f.a.movePane(1, 1, 1, kAxisStacked, false));
}

TEST(Arrangement, ZoomToggles) {
  Fixture f;
  EXPECT_FALSE(f.a.toggleZoom(1, 1));  // one pane
  const uint32_t second = f.split(1, kAxisSideBySide);
  ASSERT_TRUE(f.a.toggleZoom(1, second));
  // Toggling another pane while one is zoomed switches over to it; only toggling the zoomed pane
  // again ends the zoom.
  ASSERT_TRUE(f.a.toggleZoom(1, 1));  // moves the zoom
  EXPECT_EQ(f.a.zoomedPane(1), 1u);
  ASSERT_TRUE(f.a.toggleZoom(1, 1));
  EXPECT_EQ(f.a.zoomedPane(1), 0u);
  const uint32_t tab = f.a.addTab(1);
  (void)f.split(1, kAxisSideBySide);
  // The other tab was split first, so it has two panes and the refusal below can only come from
  // its not being shown.
  ASSERT_TRUE(f.a.activateTab(1, 1));
  EXPECT_FALSE(f.a.toggleZoom(1, f.a.findTabLayout(1, tab)->focusedPane()));  // not shown
  EXPECT_FALSE(f.a.toggleZoom(1, 0));
}

TEST(Arrangement, MovePaneToTabRemovesWhatItEmpties) {
  Fixture f;
  const uint32_t window = f.a.addWindow();  // tab 2, pane 2
  // Pane 2 is alone in the only tab of its window, so moving it away removes both the tab and the
  // window.
  ASSERT_TRUE(f.a.movePaneToTab(window, 2, 1, 1, kAxisSideBySide, true, false));
  EXPECT_EQ(f.a.windowCount(), 1);
  EXPECT_EQ(f.a.findTabLayout(1, 1)->leafCount, 2);
  // The pane that was moved has the focus in its new tab.
  EXPECT_EQ(f.a.focusedPane(1), 2u);

  const uint32_t tab = f.a.addTab(1);  // pane 3
  // Pane 3 leaves its tab empty, so the tab goes, but window 1 still has tab 1 and stays.
  ASSERT_TRUE(f.a.movePaneToTab(1, 3, 1, 2, kAxisStacked, false, true));
  EXPECT_EQ(f.tabsOf(1), (std::vector<uint32_t>{1}));
  EXPECT_EQ(f.a.findTabLayout(1, 1)->leafCount, 3);
  EXPECT_FALSE(f.a.movePaneToTab(1, 3, tab, 2, kAxisStacked, false, true));  // tab is gone
  // A pane cannot be placed beside itself.
  EXPECT_FALSE(f.a.movePaneToTab(1, 3, 1, 3, kAxisStacked, false, true));
}

TEST(Arrangement, MergeTabIntoPane) {
  Fixture f;
  const uint32_t tab = f.a.addTab(1);  // pane 2
  (void)f.split(1, kAxisStacked);      // pane 3 in tab 2, focused
  // Pane 2 is part of the tab being merged, so the tree would have to hang inside itself.
  EXPECT_FALSE(f.a.mergeTabIntoPane(1, tab, 2, kAxisSideBySide, true, false));  // its own tab
  ASSERT_TRUE(f.a.mergeTabIntoPane(1, tab, 1, kAxisSideBySide, true, false));
  EXPECT_EQ(f.tabsOf(1), (std::vector<uint32_t>{1}));
  const LayoutTree& tree = *f.a.findTabLayout(1, 1);
  EXPECT_EQ(tree.leafCount, 3);
  // The focus of the merged tab comes along: pane 3 had it there and has it in the joint tree.
  EXPECT_EQ(tree.focusedPane(), 3);
  LayoutTree check;
  EXPECT_TRUE(check.validate(tree));

  Fixture full;
  const uint32_t big = full.a.addTab(1);
  while (full.a.findTabLayout(1, big)->leafCount < 40) (void)full.split(1, kAxisSideBySide);
  ASSERT_TRUE(full.a.activateTab(1, 1));
  while (full.a.findTabLayout(1, 1)->leafCount < 30) (void)full.split(1, kAxisSideBySide);
  // 40 and 30 panes would make 70, more than one tree may hold.
  EXPECT_FALSE(full.a.mergeTabIntoPane(1, big, 1, kAxisSideBySide, true, true));
}

TEST(Arrangement, MovePaneToNewTab) {
  Fixture f;
  const uint32_t tab = f.a.addTab(1);  // pane 2 alone
  ASSERT_TRUE(f.a.activateTab(1, 1));
  ASSERT_TRUE(f.a.movePaneToNewTab(1, 2, 1));  // just shows its tab
  EXPECT_EQ(f.a.activeTabID(1), tab);
  EXPECT_EQ(f.tabsOf(1).size(), 2u);
  const uint32_t split = f.split(1, kAxisSideBySide);
  // This pane shares its tab with pane 2, so it does need a tab of its own, and the count goes
  // from 2 to 3.
  ASSERT_TRUE(f.a.movePaneToNewTab(1, split, 1));
  EXPECT_EQ(f.tabsOf(1).size(), 3u);
  EXPECT_EQ(f.a.focusedPane(1), split);
  while (f.a.tabCount(1) < kMaxTabsPerWindow) ASSERT_NE(f.a.addTab(1), 0u);
  EXPECT_FALSE(f.a.movePaneToNewTab(1, 2, 1));  // a full window refuses even a reuse
}

TEST(Arrangement, ExtractPanes) {
  Fixture f;
  // The only pane of the only tab cannot be taken out, as its window would be left empty.
  EXPECT_EQ(f.a.extractPaneToWindow(1, 1), 0u);
  EXPECT_EQ(f.a.extractPaneToTab(1, 1), 0u);
  const uint32_t second = f.split(1, kAxisSideBySide);
  const uint32_t tab = f.a.extractPaneToTab(1, second);
  ASSERT_NE(tab, 0u);
  EXPECT_EQ(f.a.activeTabID(1), tab);
  EXPECT_EQ(f.a.findTabLayout(1, 1)->leafCount, 1);
  // Also alone in its tab, but window 1 has another tab to fall back on, so this goes through.
  const uint32_t window = f.a.extractPaneToWindow(1, second);  // alone in its tab: the tab goes
  ASSERT_NE(window, 0u);
  EXPECT_EQ(f.a.windowOfPane(second), window);
  EXPECT_EQ(f.tabsOf(1), (std::vector<uint32_t>{1}));
  EXPECT_EQ(f.a.activeWindow, window);
}

TEST(Arrangement, RemovePaneTakesEmptiedTabs) {
  Fixture f;
  const uint32_t tab = f.a.addTab(1);
  // The added tab came with pane 2 and goes with it.
  ASSERT_TRUE(f.a.removePane(2));
  EXPECT_EQ(f.tabsOf(1), (std::vector<uint32_t>{1}));
  EXPECT_EQ(f.a.findTabLayout(1, tab), nullptr);
  EXPECT_FALSE(f.a.removePane(2));
  const uint32_t split = f.split(1, kAxisSideBySide);
  ASSERT_TRUE(f.a.removePane(split));
  EXPECT_EQ(f.a.focusedPane(1), 1u);
}

// Plans

LayoutSpec leaf(std::string title = {}) {
  LayoutSpec spec;
  spec.title = std::move(title);
  return spec;
}

// Takes the children by value and moves them in, first child first. That order decides the order
// in which build() reports the panes.
LayoutSpec splitOf(LayoutSpec first, LayoutSpec second, uint8_t axis = 0, double ratio = 0.5) {
  LayoutSpec spec;
  spec.isLeaf = 0;
  spec.axis = axis;
  spec.ratio = ratio;
  spec.children.push_back(std::move(first));
  spec.children.push_back(std::move(second));
  return spec;
}

// A right-leaning chain of `leaves` leaves.
LayoutSpec chainSpec(int leaves) {
  LayoutSpec spec = leaf();
  // Grows from the inside out: each round puts a new leaf in front of the whole chain so far.
  // Three leaves give a leaf beside a split of two.
  for (int i = 1; i < leaves; ++i) spec = splitOf(leaf(), std::move(spec));
  return spec;
}

PlanWindow windowOf(int tabs, LayoutSpec layout = leaf()) {
  PlanWindow window;
  // Each tab gets its own copy of the layout, with the focus on its first leaf.
  for (int i = 0; i < tabs; ++i) window.tabs.push_back(PlanTab{"", layout, 0});
  return window;
}

// Collects what the build() callback reports, in the order of the calls. Entries at the same index
// belong to the same pane.
struct Created {
  std::vector<uint32_t> panes;
  std::vector<std::string> titles;
};

// The context must point to a Created, as the cast is unchecked.
void remember(void* context, uint32_t pane, const PaneLeafData& data) {
  auto* created = static_cast<Created*>(context);
  created->panes.push_back(pane);
  created->titles.push_back(data.title);
}

TEST(Arrangement, PlansAreCheckedBeforeAnyChange) {
  // NaN compares false with everything, so a test for below 0 or above 1 would let it through. It
  // needs a case of its own.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  LayoutSpec oneChild = splitOf(leaf(), leaf());
  oneChild.children.pop_back();
  struct Case {
    const char* name;
    ArrangementPlan plan;
  };
  // The counts go just over the limits: chains of 32 and 33 make 65 leaves, and 14 windows on top
  // of the 3 below make 17.
  const Case cases[] = {
      {"no tabs", {{windowOf(0)}, 0}},
      {"33 tabs", {{windowOf(33)}, 0}},
      {"one child", {{windowOf(1, oneChild)}, 0}},
      {"ratio 1.5", {{windowOf(1, splitOf(leaf(), leaf(), 0, 1.5))}, 0}},
      {"NaN ratio", {{windowOf(1, splitOf(leaf(), leaf(), 0, nan))}, 0}},
      {"65 leaves", {{windowOf(1, splitOf(chainSpec(32), chainSpec(33)))}, 0}},
      {"14 windows on 3", {std::vector<PlanWindow>(14, windowOf(1)), 0}},
  };
  for (const Case& c : cases) {
    Fixture f;
    (void)f.a.addWindow();
    (void)f.a.addWindow();
    Created created;
    EXPECT_FALSE(f.a.build(c.plan, remember, &created, kBuildAppend)) << c.name;
    // A refused plan leaves no trace: no window added, no pane reported and no number spent, so
    // after windows 1 to 3 the next is still 4.
    EXPECT_EQ(f.a.windowCount(), 3) << c.name;
    EXPECT_TRUE(created.panes.empty()) << c.name;
    EXPECT_EQ(f.numbers->take(ObjectKind::Window), 4u) << c.name;
  }
  Fixture f;
  (void)f.a.addWindow();
  (void)f.a.addWindow();
  Created created;
  // 13 and 3 make exactly 16, which is still allowed. One more window is then refused.
  ASSERT_TRUE(f.a.build({std::vector<PlanWindow>(13, windowOf(1)), 0}, remember, &created, kBuildAppend));
  EXPECT_EQ(f.a.windowCount(), 16);
  EXPECT_EQ(created.panes.size(), 13u);
  EXPECT_FALSE(f.a.build({std::vector<PlanWindow>(1, windowOf(1)), 0}, nullptr, nullptr, kBuildAppend));
}

TEST(Arrangement, BuildFillsAFreshArrangement) {
  Fixture f;
  Created created;
  // 16 windows fit although one exists, because a fresh build uses that one for the first in the
  // plan. Appending them would make 17. The 3 is an index into the planned windows.
  ASSERT_TRUE(f.a.build({std::vector<PlanWindow>(16, windowOf(1)), 3}, remember, &created, kBuildFresh));
  EXPECT_EQ(f.a.windowCount(), 16);
  EXPECT_EQ(created.panes.front(), 1u);  // the existing pane, no number taken
  EXPECT_EQ(f.a.activeWindow, f.a.windows[3].windowID);
}

TEST(Arrangement, BuildSplitsFromTheExistingPane) {
  Fixture f;
  Created created;
  PlanWindow window;
  window.tabs.push_back(PlanTab{"first", splitOf(leaf("a"), leaf("b"), 0, 0.25), -3});
  window.tabs.push_back(PlanTab{"second", splitOf(leaf("c"), splitOf(leaf("d"), leaf("e"), 1, 0.0), 0), 99});
  window.activeTab = 1;
  // Counted within the active tab, whose leaves are c, d and e. Index 1 is d, which becomes pane
  // 4.
  window.zoomedLeaf = 1;
  ASSERT_TRUE(f.a.build({{window}, 0}, remember, &created, kBuildFresh));
  // Tabs are built in order, and within a tab the first side comes before the second. The numbers
  // follow the same order, with a reusing pane 1.
  EXPECT_EQ(created.titles, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(created.panes, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  const LayoutTree& first = *f.a.findTabLayout(1, 1);
  EXPECT_FLOAT_EQ(first.nodes[first.root].ratio, 0.25f);
  EXPECT_EQ(first.nodes[first.nodes[first.root].first].paneID, 1);
  EXPECT_EQ(first.focusedPane(), 1);  // focusedLeaf -3 clamps to the first
  const uint32_t second = f.a.activeTabID(1);
  EXPECT_EQ(f.a.windows[0].tabs[1].name, "second");
  const LayoutTree& tree = *f.a.findTabLayout(1, second);
  EXPECT_EQ(tree.focusedPane(), 5);  // 99 clamps to the last
  EXPECT_EQ(f.a.zoomedPane(1), 4u);
  const int32_t stack = tree.nodes[tree.root].second;
  // 0 is valid in a plan but too small to store, so it is raised to the minimum and not refused.
  EXPECT_EQ(tree.nodes[stack].ratio, kMinSplitRatio);  // 0 is stored as 0.05
  EXPECT_EQ(tree.nodes[stack].axis, kAxisStacked);

  // A zoomedLeaf out of range means no zoom. It is not clamped to the nearest leaf as focusedLeaf
  // is.
  for (int zoomedLeaf : {-1, 99}) {
    Fixture g;
    PlanWindow plain = windowOf(1, splitOf(leaf(), leaf()));
    plain.zoomedLeaf = zoomedLeaf;
    ASSERT_TRUE(g.a.build({{plain}, 0}, remember, &created, kBuildFresh));
    EXPECT_EQ(g.a.zoomedPane(1), 0u);
  }
  Fixture single;
  PlanWindow one = windowOf(1);
  // Leaf 0 exists here, but a tab with one pane cannot be zoomed.
  one.zoomedLeaf = 0;
  ASSERT_TRUE(single.a.build({{one}, 0}, remember, &created, kBuildFresh));
  EXPECT_EQ(single.a.zoomedPane(1), 0u);
}

// Window tables

LayoutTree treeOf(std::vector<int32_t> panes) {
  LayoutTree tree;
  tree.reset(panes[0]);
  for (size_t i = 1; i < panes.size(); ++i) {
    EXPECT_GE(tree.splitLeaf(panes[i], panes[i - 1], kAxisSideBySide, true, false, 0.5f), 0);
  }
  return tree;
}

TEST(Arrangement, AdoptWindowTablesRefusesUnsoundSets) {
  const LayoutTree a = treeOf({10, 11});
  const LayoutTree b = treeOf({12});
  // Sound by itself, but it shares pane 11 with the first tree, so the two cannot be adopted
  // together.
  const LayoutTree clash = treeOf({11, 13});
  LayoutTree looping = treeOf({14, 15});
  looping.nodes[looping.root].second = looping.root;  // would recurse without end
  const auto window = [](uint32_t id, std::vector<TabTable> tabs) {
    // Braces evaluate from left to right, so the first tab's number is read before `tabs` is moved
    // away.
    return WindowTable{id, tabs.empty() ? 0 : tabs[0].tabID, 0, std::move(tabs)};
  };
  struct Case {
    const char* name;
    std::vector<WindowTable> tables;
    uint32_t active;
  };
  // The tables hold pointers to the trees above, which must outlive every call that uses them.
  const std::vector<Case> cases = {
      {"no windows", {}, 5},
      {"17 windows", std::vector<WindowTable>(17, window(5, {{1, &b, ""}})), 5},
      {"window 0", {window(0, {{1, &a, ""}})}, 0},
      {"same window twice", {window(5, {{1, &a, ""}}), window(5, {{2, &b, ""}})}, 5},
      {"same tab twice", {window(5, {{1, &a, ""}}), window(9, {{1, &b, ""}})}, 5},
      {"tab 0", {window(5, {{0, &a, ""}})}, 5},
      {"no tree", {window(5, {{1, nullptr, ""}})}, 5},
      {"pane in two trees", {window(5, {{1, &a, ""}}), window(9, {{2, &clash, ""}})}, 5},
      {"unknown active window", {window(5, {{1, &a, ""}})}, 6},
      {"active tab elsewhere", {WindowTable{5, 2, 0, {{1, &a, ""}}}}, 5},
      {"malformed tree", {window(5, {{1, &looping, ""}})}, 5},
  };
  for (const Case& c : cases) {
    Fixture f;
    EXPECT_FALSE(f.a.applyLayoutRecord(c.tables, c.active)) << c.name;
    // A refused set leaves the arrangement and the counters alone: the next window number is still
    // 2 and has not been raised past 5 or 9.
    EXPECT_EQ(f.a.windowCount(), 1) << c.name;
    EXPECT_EQ(f.a.activeWindow, 1u) << c.name;
    EXPECT_EQ(f.numbers->next[static_cast<size_t>(ObjectKind::Window)], 2u) << c.name;
  }
}

TEST(Arrangement, AdoptWindowTablesKeepsNumbersAndMovesCountersPast) {
  const LayoutTree a = treeOf({10, 11});
  const LayoutTree b = treeOf({12});
  const LayoutTree c = treeOf({30, 31});
  Fixture f;
  // Still behind the highest adopted window, so adoption has to raise it.
  f.numbers->next[static_cast<size_t>(ObjectKind::Window)] = 3;
  const std::vector<WindowTable> tables = {
      WindowTable{5, 7, 12, {{6, &a, "six"}, {7, &b, "seven"}}},  // zoom on a one-pane tab
      WindowTable{9, 8, 31, {{8, &c, ""}}},
  };
  // Zooming pane 12, alone in its tab, is no reason to refuse the set; that zoom is simply
  // dropped.
  ASSERT_TRUE(f.a.applyLayoutRecord(tables, 9));
  EXPECT_EQ(f.a.windowCount(), 2);
  EXPECT_EQ(f.a.activeWindow, 9u);
  EXPECT_EQ(f.a.activeTabID(5), 7u);
  EXPECT_EQ(f.a.zoomedPane(5), 0u);
  EXPECT_EQ(f.a.zoomedPane(9), 31u);
  EXPECT_EQ(f.a.windows[0].tabs[0].name, "six");
  EXPECT_EQ(f.a.windowOfPane(31), 9u);
  // The highest adopted numbers are window 9, tab 8 and pane 31, so the counters go on at 10, 9
  // and 32.
  EXPECT_EQ(f.numbers->take(ObjectKind::Window), 10u);
  EXPECT_EQ(f.numbers->take(ObjectKind::Tab), 9u);
  EXPECT_EQ(f.numbers->take(ObjectKind::Pane), 32u);
}

}  // namespace
}  // namespace talvenrik
