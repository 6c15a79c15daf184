#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace talvenrik {

inline constexpr int32_t kLayoutSlots = 127;
inline constexpr int32_t kMaxLayoutLeaves = 64;
inline constexpr float kMinSplitRatio = 0.05f;
inline constexpr float kMaxSplitRatio = 0.95f;
inline constexpr float kNewSplitRatio = 0.5f;

// Axis 0 puts a split's children side by side (first on the left), axis 1
// stacks them (first on top).
inline constexpr uint8_t kAxisSideBySide = 0;
inline constexpr uint8_t kAxisStacked = 1;

enum class LayoutDirection : uint8_t { Left = 0, Right = 1, Up = 2, Down = 3 };

// The axis a direction moves along.
[[nodiscard]] constexpr uint8_t axisOf(LayoutDirection direction) {
  return direction == LayoutDirection::Left || direction == LayoutDirection::Right ? kAxisSideBySide
                                                                                  : kAxisStacked;
}

// A ratio kept within 0.05..0.95; NaN, which has no nearest bound, becomes
// the ratio of a new split so that no tree ever holds one.
[[nodiscard]] float clampSplitRatio(float ratio);

// One slot of a tab's tree. Deliberately without initialisers: an unused
// slot means nothing and is never written, so a tab that holds one pane
// touches one slot rather than all 127.
struct LayoutNode {
  int32_t parent;  // -1 at the root
  int32_t first;   // -1 in a leaf
  int32_t second;  // -1 in a leaf
  int32_t paneID;  // -1 in a split
  uint8_t axis;    // 0 in a leaf
  float ratio;     // share of `first`; 0.5 in a leaf
};

// A tab's split layout: leaves hold panes, splits divide their rectangle at
// a ratio. Fixed slots, so a tab never allocates for its layout and node
// indices stay put while the tree changes; free slots are taken lowest
// first so a sequence of edits always yields the same indices.
class LayoutTree {
 public:
  // An empty tree (no slot used); reset() makes it a real one.
  LayoutTree() noexcept;
  // Copies the header, the flags and only the used slots.
  LayoutTree(const LayoutTree& other) noexcept;
  LayoutTree& operator=(const LayoutTree& other) noexcept;

  // A single leaf holding `pane`.
  void reset(int32_t pane);
  // Admits a tree built elsewhere (a plan, a record, a handover table):
  // copies it into this tree only when it keeps every invariant.
  [[nodiscard]] bool validate(const LayoutTree& candidate);
  // Splits the target's leaf (or, with `whole`, the root) for a new pane
  // placed after it (right or below) or before it; focuses the new leaf.
  // The new leaf's index, or -1.
  [[nodiscard]] int32_t splitLeaf(int32_t newPane, int32_t targetPane, uint8_t axis, bool after, bool whole,
                                  float ratio);
  // Removes a pane's leaf; its sibling takes its parent's place. The last
  // leaf stays.
  [[nodiscard]] bool removeLeaf(int32_t pane);
  // Ratios below `node` follow the leaf counts of their sides.
  void balance(int32_t node);
  // Moves the nearest divider on the direction's axis by `step`.
  [[nodiscard]] bool adjustRatio(int32_t pane, LayoutDirection direction, float step);
  [[nodiscard]] int32_t countLeaves(int32_t node) const;
  [[nodiscard]] bool containsPane(int32_t node, int32_t pane) const;
  // Copies the source subtree into free slots (in preorder) under `parent`
  // and gives the copy's index. Counts, root and focus are the caller's.
  int32_t copySubtree(const LayoutTree& source, int32_t sourceNode, int32_t parent);
  // Grafts a copy of the whole source tree beside the target's leaf (or,
  // with `whole`, beside the root) under a new split at 0.5, and focuses the
  // copy of the source's focused leaf. The caller has checked that the panes
  // fit and are all new here.
  void graft(const LayoutTree& source, int32_t targetPane, uint8_t axis, bool after, bool whole);
  // Appends the panes of the leaves under `node`, first child first. Visits
  // at most 127 nodes and never follows an unused slot, so a malformed tree
  // cannot make it run away.
  void collectPanes(int32_t node, std::vector<uint32_t>& out) const;

  // The used leaf holding `pane`, or -1.
  [[nodiscard]] int32_t leafOf(int32_t pane) const;
  // The pane of the focused leaf, -1 when none.
  [[nodiscard]] int32_t focusedPane() const;
  [[nodiscard]] bool isLeaf(int32_t index) const { return nodes[index].first == -1; }
  [[nodiscard]] bool isUsed(int32_t index) const {
    return index >= 0 && index < kLayoutSlots && used[index] == 1;
  }

  std::array<LayoutNode, kLayoutSlots> nodes;  // unused slots are indeterminate
  std::array<uint8_t, kLayoutSlots> used{};
  int32_t root = -1;
  int32_t focus = -1;
  int32_t leafCount = 0;
  int32_t nodeCount = 0;

 private:
  [[nodiscard]] int32_t takeSlot();
  // Puts `replacement` where `old` hung (as root or as a child).
  void replaceChild(int32_t old, int32_t replacement);
};

}  // namespace talvenrik
