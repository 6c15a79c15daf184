/*
 * Drives the split tree that arranges panes: growing it, removing from it, resizing its dividers,
 * copying parts of it and checking a whole tree for consistency. Nodes sit in a fixed array of
 * slots and name each other by slot number, while callers name panes by ID, so the tests move
 * between the two through leafOf and focusedPane. A leaf holds a pane and a split holds two
 * children, an axis and a ratio. Tests start from reset or from a chain of side-by-side panes,
 * change it, then compare pane order, slots, focus or counts. Where a resulting tree is passed to
 * validate, a second tree makes the call, because validate judges its argument.
 */
#include "workspace/layout_tree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace talvenrik {
namespace {

// Panes 1..n, each split off the previous one to its right.
LayoutTree chainOf(int32_t panes) {
  LayoutTree tree;
  // Pane 1 has to exist before the loop, since each split names the previous pane as its target.
  // The result leans right: for 3 panes it is root(1, s(2, 3)).
  tree.reset(1);
  for (int32_t pane = 2; pane <= panes; ++pane) {
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns a tree.
    EXPECT_NE(tree.splitLeaf(pane, pane - 1, kAxisSideBySide, true, false, 0.5f), -1);
  }
  return tree;
}

// Lists panes with the first child of a split before its second, so the order shows on which side
// a new pane was placed.
std::vector<uint32_t> panesOf(const LayoutTree& tree) {
  std::vector<uint32_t> panes;
  tree.collectPanes(tree.root, panes);
  return panes;
}

TEST(LayoutTree, SplitsUpToSixtyFourLeaves) {
  LayoutTree tree = chainOf(63);
  EXPECT_EQ(tree.leafCount, 63);
  // Splits pane 1 rather than the end of the chain. A tree of n leaves has n - 1 splits, so 64
  // leaves need 64 + 63 = 127 nodes, the count checked below.
  EXPECT_NE(tree.splitLeaf(64, 1, kAxisStacked, true, false, 0.5f), -1);
  EXPECT_EQ(tree.leafCount, 64);
  EXPECT_EQ(tree.nodeCount, 127);
  EXPECT_EQ(tree.splitLeaf(65, 1, kAxisStacked, true, false, 0.5f), -1);
  LayoutTree check;
  EXPECT_TRUE(check.validate(tree));
}

TEST(LayoutTree, SplitPlacesTheNewPaneAndFocusesIt) {
  LayoutTree tree = chainOf(2);  // 1 | 2
  // The fourth argument puts the new pane after its target when true and before it when false. The
  // ratio 2.0 is out of range, so the new split has to hold the upper bound instead.
  const int32_t leaf = tree.splitLeaf(3, 2, kAxisStacked, false, false, 2.0f);
  ASSERT_NE(leaf, -1);
  EXPECT_EQ(tree.focus, leaf);
  EXPECT_EQ(tree.nodes[tree.nodes[leaf].parent].ratio, kMaxSplitRatio);
  EXPECT_EQ(panesOf(tree), (std::vector<uint32_t>{1, 3, 2}));  // before: above pane 2

  // With the fifth argument true, pane 3 is not the node that gets split: a new root takes the old
  // three-pane tree as first child and pane 4 as second.
  ASSERT_NE(tree.splitLeaf(4, 3, kAxisSideBySide, true, true, 0.5f), -1);  // the whole layout
  EXPECT_EQ(tree.nodes[tree.root].second, tree.focus);
  EXPECT_EQ(tree.countLeaves(tree.nodes[tree.root].first), 3);
  EXPECT_EQ(panesOf(tree), (std::vector<uint32_t>{1, 3, 2, 4}));
}

TEST(LayoutTree, RatiosAreClampedAndNaNNeverStored) {
  struct Case {
    float given;
    float stored;
  };
  // NaN needs its own rule because each ordered comparison with it is false, so a plain minimum
  // and maximum could let it through; it becomes the default ratio. Infinity does compare, so it
  // is clamped like 1.0.
  const Case cases[] = {{0.3f, 0.3f},   {0.0f, kMinSplitRatio}, {-4.0f, kMinSplitRatio},
                        {1.0f, kMaxSplitRatio}, {std::numeric_limits<float>::quiet_NaN(), kNewSplitRatio},
                        {std::numeric_limits<float>::infinity(), kMaxSplitRatio}};
  for (const Case& c : cases) {
    LayoutTree tree = chainOf(1);
    const int32_t leaf = tree.splitLeaf(2, 1, kAxisSideBySide, true, false, c.given);
    ASSERT_NE(leaf, -1);
    EXPECT_EQ(tree.nodes[tree.root].ratio, c.stored) << c.given;
    LayoutTree check;
    EXPECT_TRUE(check.validate(tree)) << c.given;
  }
}

TEST(LayoutTree, RefusedSplitsChangeNothing) {
  LayoutTree tree = chainOf(3);
  // A full copy taken before the refused calls, so that the slots in use, the focus and the node
  // count can be compared afterwards.
  const LayoutTree before = tree;
  EXPECT_EQ(tree.splitLeaf(2, 1, kAxisSideBySide, true, false, 0.5f), -1);  // already present
  EXPECT_EQ(tree.splitLeaf(9, 8, kAxisSideBySide, true, false, 0.5f), -1);  // no such target
  EXPECT_EQ(tree.splitLeaf(-1, 1, kAxisSideBySide, true, false, 0.5f), -1);
  EXPECT_EQ(tree.used, before.used);
  EXPECT_EQ(tree.focus, before.focus);
  EXPECT_EQ(tree.nodeCount, before.nodeCount);
}

TEST(LayoutTree, RemovalHandsFocusToTheSiblingsLeftmostLeaf) {
  LayoutTree single;
  single.reset(1);
  // The last pane cannot be removed: it has no sibling to take over the space.
  EXPECT_FALSE(single.removeLeaf(1));

  // 1 | (2 over 3): removing 1 while focused focuses 2.
  LayoutTree tree = chainOf(2);
  ASSERT_NE(tree.splitLeaf(3, 2, kAxisStacked, true, false, 0.5f), -1);
  // The focus is a slot, not a pane ID, and splitLeaf has just moved it to pane 3, so it is set
  // back to pane 1 by hand.
  tree.focus = tree.leafOf(1);
  ASSERT_TRUE(tree.removeLeaf(1));
  EXPECT_EQ(tree.focusedPane(), 2);
  // The split of 2 and 3 took the place of the old root, so its parent link must be cleared to -1.
  EXPECT_EQ(tree.nodes[tree.root].parent, -1);

  // Removing another leaf keeps the focus on its pane.
  LayoutTree other = chainOf(3);
  other.focus = other.leafOf(1);
  ASSERT_TRUE(other.removeLeaf(2));
  EXPECT_EQ(other.focusedPane(), 1);
  LayoutTree check;
  EXPECT_TRUE(check.validate(other));
}

TEST(LayoutTree, FreedSlotsAreReusedLowestFirst) {
  // Pane 1 takes slot 0, and each later split takes one slot for the split and the next for its
  // leaf: 1 and 2 for pane 2, 3 and 4 for pane 3, 5 and 6 for pane 4.
  LayoutTree tree = chainOf(4);  // slots 0..6
  ASSERT_TRUE(tree.removeLeaf(2));
  const int32_t leaf = tree.splitLeaf(5, 4, kAxisSideBySide, true, false, 0.5f);
  // Pane 2's leaf (slot 2) and its parent split (slot 3) were freed; the new
  // split takes slot 2 and the new leaf slot 3.
  EXPECT_EQ(tree.nodes[leaf].parent, 2);
  EXPECT_EQ(leaf, 3);
}

TEST(LayoutTree, BalanceFollowsLeafCountsWithinTheBounds) {
  LayoutTree tree;
  tree.reset(1);
  ASSERT_NE(tree.splitLeaf(2, 1, kAxisSideBySide, true, false, 0.5f), -1);
  // The lopsided 0.9 ratios do not matter to the result, because balance works out the root's
  // ratio from leaf counts: 1 leaf on the left against 63 on the right.
  for (int32_t pane = 3; pane <= 64; ++pane) ASSERT_NE(tree.splitLeaf(pane, pane - 1, kAxisStacked, true, false, 0.9f), -1);
  tree.balance(tree.root);
  EXPECT_EQ(tree.nodes[tree.root].ratio, kMinSplitRatio);  // 1/64 would be below the bound

  LayoutTree third = chainOf(2);
  ASSERT_NE(third.splitLeaf(3, 2, kAxisSideBySide, true, false, 0.5f), -1);
  third.balance(third.root);
  // One leaf of three lies in the first child, so the ratio is 1/3 rather than an even half.
  EXPECT_FLOAT_EQ(third.nodes[third.root].ratio, 1.0f / 3.0f);
}

TEST(LayoutTree, AdjustRatioMovesTheNearestDividerOnTheAxis) {
  // 1 | 2 | 3 as nested splits: root(1, s(2, 3)).
  LayoutTree tree = chainOf(3);
  const int32_t inner = tree.nodes[tree.leafOf(2)].parent;
  // The direction alone decides which way a divider moves, so an amount of zero or less is refused
  // rather than read as a move the other way.
  EXPECT_FALSE(tree.adjustRatio(2, LayoutDirection::Right, 0.0f));
  EXPECT_FALSE(tree.adjustRatio(2, LayoutDirection::Right, -0.1f));
  EXPECT_FALSE(tree.adjustRatio(2, LayoutDirection::Up, 0.1f));  // no stacked divider
  ASSERT_TRUE(tree.adjustRatio(2, LayoutDirection::Right, 0.1f));  // the divider on its right
  EXPECT_FLOAT_EQ(tree.nodes[inner].ratio, 0.6f);
  ASSERT_TRUE(tree.adjustRatio(3, LayoutDirection::Right, 0.1f));  // none on its right: the fallback
  EXPECT_FLOAT_EQ(tree.nodes[inner].ratio, 0.7f);
  // Moving left lowers the ratio: the root goes from 0.5 to 0.4, and the inner split is left
  // alone.
  ASSERT_TRUE(tree.adjustRatio(2, LayoutDirection::Left, 0.1f));  // the divider on its left: the root
  EXPECT_FLOAT_EQ(tree.nodes[tree.root].ratio, 0.4f);
  tree.nodes[inner].ratio = kMaxSplitRatio;
  EXPECT_FALSE(tree.adjustRatio(2, LayoutDirection::Right, 0.1f));  // nothing would change
  LayoutTree single;
  single.reset(1);
  EXPECT_FALSE(single.adjustRatio(1, LayoutDirection::Right, 0.1f));
}

// Each case spoils one thing in a copy of a valid three-pane tree. A refusal must leave the
// receiving tree as it was, and an accepted tree replaces its contents.
TEST(LayoutTree, ValidateRefusesBrokenTreesAndKeepsItsOwn) {
  const LayoutTree good = chainOf(3);
  struct Case {
    const char* name;
    std::function<void(LayoutTree&)> breakIt;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"unreachable used slot",
       [](LayoutTree& t) {
         // Slot 100 gets a plausible leaf with pane 50, but no split names it as a child, so
         // walking down from the root does not reach it.
         t.used[100] = 1;
         t.nodes[100] = LayoutNode{-1, -1, -1, 50, 0, 0.5f};
       }},
      {"pane twice", [](LayoutTree& t) { t.nodes[t.leafOf(3)].paneID = 1; }},
      {"ratio 0.04", [](LayoutTree& t) { t.nodes[t.root].ratio = 0.04f; }},
      {"NaN in a leaf", [nan](LayoutTree& t) { t.nodes[t.leafOf(1)].ratio = nan; }},
      {"focus on a split", [](LayoutTree& t) { t.focus = t.root; }},
      {"wrong parent", [](LayoutTree& t) { t.nodes[t.leafOf(3)].parent = t.root; }},
      {"used flag 2", [](LayoutTree& t) { t.used[t.leafOf(1)] = 2; }},
      {"counts disagree", [](LayoutTree& t) { t.leafCount = 2; }},
      {"root with a parent", [](LayoutTree& t) { t.nodes[t.root].parent = 4; }},
      {"split with one child twice",
       [](LayoutTree& t) { t.nodes[t.root].second = t.nodes[t.root].first; }},
      {"leaf without a pane", [](LayoutTree& t) { t.nodes[t.leafOf(2)].paneID = -1; }},
      {"axis 2", [](LayoutTree& t) { t.nodes[t.root].axis = 2; }},
      {"root out of range", [](LayoutTree& t) { t.root = 127; }},
  };
  LayoutTree target = chainOf(2);
  const LayoutTree targetBefore = target;
  for (const Case& c : cases) {
    // A new copy for each case keeps one case's damage from causing the next refusal.
    LayoutTree broken = good;
    c.breakIt(broken);
    EXPECT_FALSE(target.validate(broken)) << c.name;
    EXPECT_EQ(target.used, targetBefore.used) << c.name;
    EXPECT_EQ(target.leafCount, 2) << c.name;
  }
  ASSERT_TRUE(target.validate(good));
  EXPECT_EQ(panesOf(target), (std::vector<uint32_t>{1, 2, 3}));
}

TEST(LayoutTree, CopySubtreeTakesSlotsInPreorder) {
  const LayoutTree source = chainOf(3);
  LayoutTree tree;
  tree.reset(10);
  const int32_t copy = tree.copySubtree(source, source.root, -1);
  // Pane 10 holds slot 0, so the copied root split takes slot 1 and its descendants the slots
  // after it. The five copied nodes and the existing leaf make six.
  EXPECT_EQ(copy, 1);
  EXPECT_EQ(tree.nodeCount, 6);
  std::vector<uint32_t> panes;
  tree.collectPanes(copy, panes);
  EXPECT_EQ(panes, (std::vector<uint32_t>{1, 2, 3}));
  // Child and parent links must be renumbered for the new tree. In the source, the root's first
  // child is slot 0, which here holds pane 10.
  EXPECT_EQ(tree.nodes[tree.nodes[copy].first].parent, copy);
}

TEST(LayoutTree, CollectPanesStopsOnMalformedLinks) {
  LayoutTree tree = chainOf(2);
  // A split that names itself as its child would loop for ever if followed.
  tree.nodes[tree.root].second = tree.root;
  std::vector<uint32_t> panes;
  tree.collectPanes(tree.root, panes);
  // The exact number of panes is left open; what matters is that the walk ends and its output
  // stays bounded by the number of slots.
  EXPECT_LE(panes.size(), static_cast<size_t>(kLayoutSlots));
  panes.clear();
  tree.collectPanes(126, panes);  // an unused slot contributes nothing
  // 127 lies one past the last slot, so the index has to be checked before the node is read.
  tree.collectPanes(127, panes);
  EXPECT_TRUE(panes.empty());
}

}  // namespace
}  // namespace talvenrik
