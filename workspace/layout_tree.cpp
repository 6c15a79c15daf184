/*
 * Keeps a binary tree of panes in fixed arrays: leaves hold a pane number, splits hold two
 * children, an axis and the first child's share. Nodes refer to one another by slot index, with -1
 * for none, and `used` tells which slots count. The edits take or free slots, relink parent and
 * child, and keep both counts and the focus in step. In doing so leafOf turns pane numbers into
 * slots and replaceChild joins a changed part to the rest. validate tests a whole candidate
 * against these rules before taking it over.
 */
#include "workspace/layout_tree.h"

#include <cmath>

namespace talvenrik {

namespace {

bool pushesFromFirst(LayoutDirection direction) {
  return direction == LayoutDirection::Right || direction == LayoutDirection::Down;
}

}  // namespace

float clampSplitRatio(float ratio) {
  // NaN is caught first, since it fails both comparisons below and would be returned as it came.
  if (std::isnan(ratio)) return kNewSplitRatio;
  if (ratio < kMinSplitRatio) return kMinSplitRatio;
  if (ratio > kMaxSplitRatio) return kMaxSplitRatio;
  return ratio;
}

LayoutTree::LayoutTree() noexcept {}

LayoutTree::LayoutTree(const LayoutTree& other) noexcept { *this = other; }

LayoutTree& LayoutTree::operator=(const LayoutTree& other) noexcept {
  if (this == &other) return *this;
  used = other.used;
  for (int32_t i = 0; i < kLayoutSlots; ++i) {
    // Free slots keep their old contents, so a node means something only where `used` is set.
    if (used[i] != 0) nodes[i] = other.nodes[i];
  }
  root = other.root;
  focus = other.focus;
  leafCount = other.leafCount;
  nodeCount = other.nodeCount;
  return *this;
}

void LayoutTree::reset(int32_t pane) {
  used.fill(0);
  nodes[0] = LayoutNode{-1, -1, -1, pane, kAxisSideBySide, kNewSplitRatio};
  used[0] = 1;
  root = focus = 0;
  leafCount = nodeCount = 1;
}

bool LayoutTree::validate(const LayoutTree& candidate) {
  const auto inRange = [](int32_t index) { return index >= 0 && index < kLayoutSlots; };
  if (!inRange(candidate.root) || !inRange(candidate.focus)) return false;
  if (candidate.used[candidate.root] != 1 || candidate.used[candidate.focus] != 1) return false;
  if (candidate.leafCount < 1 || candidate.leafCount > kMaxLayoutLeaves) return false;
  // Every split has exactly two children, so 3 leaves need 2 splits, 5 nodes in all.
  if (candidate.nodeCount != 2 * candidate.leafCount - 1) return false;
  if (candidate.nodes[candidate.root].parent != -1) return false;

  std::array<uint8_t, kLayoutSlots> visited{};
  std::array<int32_t, kLayoutSlots> panesSeen;
  // Every node is visited once and pushes at most two children.
  std::array<int32_t, 2 * kLayoutSlots + 1> stack;
  int32_t depth = 0;
  int32_t leaves = 0;
  int32_t visits = 0;
  stack[depth++] = candidate.root;
  while (depth > 0) {
    const int32_t index = stack[--depth];
    // A second visit means a loop or a shared child; refusing it also ends the walk and keeps the
    // arrays above within bounds.
    if (candidate.used[index] != 1 || visited[index] != 0) return false;
    visited[index] = 1;
    ++visits;
    const LayoutNode& node = candidate.nodes[index];
    if (node.axis > kAxisStacked || !std::isfinite(node.ratio)) return false;
    if (node.first == -1) {
      if (node.second != -1 || node.paneID == -1) return false;
      for (int32_t i = 0; i < leaves; ++i) {
        if (panesSeen[i] == node.paneID) return false;
      }
      panesSeen[leaves++] = node.paneID;
      continue;
    }
    if (!inRange(node.first) || !inRange(node.second)) return false;
    if (candidate.used[node.first] != 1 || candidate.used[node.second] != 1) return false;
    if (node.first == node.second || node.paneID != -1) return false;
    if (node.ratio < kMinSplitRatio || node.ratio > kMaxSplitRatio) return false;
    if (candidate.nodes[node.first].parent != index || candidate.nodes[node.second].parent != index) return false;
    stack[depth++] = node.second;
    stack[depth++] = node.first;
  }
  if (leaves != candidate.leafCount || visits != candidate.nodeCount) return false;
  if (visited[candidate.focus] == 0 || candidate.nodes[candidate.focus].first != -1) return false;
  // Catches slots marked used that the walk never reached; leafOf would still find panes in them.
  if (visited != candidate.used) return false;
  *this = candidate;
  return true;
}

// Marks the slot but leaves its old node and both counts alone; the caller fills and counts it.
int32_t LayoutTree::takeSlot() {
  for (int32_t i = 0; i < kLayoutSlots; ++i) {
    if (used[i] == 0) {
      used[i] = 1;
      return i;
    }
  }
  return -1;
}

void LayoutTree::replaceChild(int32_t old, int32_t replacement) {
  // Read from the replacement, so callers set its parent before the call. Only the downward link,
  // or the root, changes here.
  const int32_t parent = nodes[replacement].parent;
  if (parent == -1) {
    root = replacement;
  } else if (nodes[parent].first == old) {
    nodes[parent].first = replacement;
  } else {
    nodes[parent].second = replacement;
  }
}

int32_t LayoutTree::leafOf(int32_t pane) const {
  for (int32_t i = 0; i < kLayoutSlots; ++i) {
    if (used[i] != 0 && nodes[i].first == -1 && nodes[i].paneID == pane) return i;
  }
  return -1;
}

int32_t LayoutTree::focusedPane() const { return isUsed(focus) ? nodes[focus].paneID : -1; }

// Puts a new split in the place of the target leaf, or of the root if `whole`, with the old part
// and the new leaf as its children. After reset, a call with `after` takes slots 1 and 2: slot 1
// becomes the root with first 0 and second 2. A return of -1 leaves the tree as it was.
int32_t LayoutTree::splitLeaf(int32_t newPane, int32_t targetPane, uint8_t axis, bool after, bool whole,
                              float ratio) {
  if (leafCount >= kMaxLayoutLeaves || newPane == -1 || targetPane == -1) return -1;
  if (leafOf(newPane) != -1) return -1;
  const int32_t target = leafOf(targetPane);
  if (target == -1) return -1;
  const int32_t x = whole ? root : target;
  const int32_t split = takeSlot();
  if (split == -1) return -1;
  const int32_t leaf = takeSlot();
  if (leaf == -1) {
    used[split] = 0;
    return -1;
  }
  // Has to come before the parent of `x` is overwritten, because the split inherits that link and
  // replaceChild then reads it.
  nodes[split] = LayoutNode{nodes[x].parent, after ? x : leaf, after ? leaf : x, -1, axis,
                            clampSplitRatio(ratio)};
  nodes[leaf] = LayoutNode{split, -1, -1, newPane, kAxisSideBySide, kNewSplitRatio};
  nodes[x].parent = split;
  replaceChild(x, split);
  focus = leaf;
  leafCount += 1;
  nodeCount += 2;
  return leaf;
}

bool LayoutTree::removeLeaf(int32_t pane) {
  if (pane == -1 || leafCount < 2) return false;
  const int32_t leaf = leafOf(pane);
  if (leaf == -1) return false;
  const int32_t parent = nodes[leaf].parent;
  const int32_t sibling = nodes[parent].first == leaf ? nodes[parent].second : nodes[parent].first;
  // The sibling moves up into the parent's place, so the leaf and the parent both go: two nodes,
  // one leaf.
  nodes[sibling].parent = nodes[parent].parent;
  replaceChild(parent, sibling);
  used[leaf] = 0;
  used[parent] = 0;
  nodeCount -= 2;
  leafCount -= 1;
  if (focus == leaf) {
    int32_t leftmost = sibling;
    while (nodes[leftmost].first != -1) leftmost = nodes[leftmost].first;
    focus = leftmost;
  }
  return true;
}

void LayoutTree::balance(int32_t node) {
  if (!isUsed(node) || isLeaf(node)) return;
  const auto firstLeaves = static_cast<float>(countLeaves(nodes[node].first));
  const auto secondLeaves = static_cast<float>(countLeaves(nodes[node].second));
  // Each side gets room by its leaves: 1 and 3 give 0.25, before clamping. Integers would divide
  // to 0.
  nodes[node].ratio = clampSplitRatio(firstLeaves / (firstLeaves + secondLeaves));
  balance(nodes[node].first);
  balance(nodes[node].second);
}

bool LayoutTree::adjustRatio(int32_t pane, LayoutDirection direction, float step) {
  // Written this way so that a NaN step is refused too.
  if (!(step > 0) || pane == -1) return false;
  const int32_t leaf = leafOf(pane);
  if (leaf == -1 || leaf == root) return false;
  const uint8_t axis = axisOf(direction);
  int32_t chosen = -1;
  // Climbs to the nearest split on this axis where the pane sits on the side that grows; for Right
  // that is under the first child. With none, the nearest split on the axis is moved instead, and
  // the pane's side shrinks.
  for (int32_t child = leaf, ancestor = nodes[leaf].parent; ancestor != -1;
       child = ancestor, ancestor = nodes[ancestor].parent) {
    if (nodes[ancestor].axis != axis) continue;
    if (chosen == -1) chosen = ancestor;  // the fallback
    const bool fromFirst = nodes[ancestor].first == child;
    if (fromFirst == pushesFromFirst(direction)) {
      chosen = ancestor;
      break;
    }
  }
  if (chosen == -1) return false;
  const float old = nodes[chosen].ratio;
  const float updated = clampSplitRatio(pushesFromFirst(direction) ? old + step : old - step);
  if (updated == old) return false;
  nodes[chosen].ratio = updated;
  return true;
}

int32_t LayoutTree::countLeaves(int32_t node) const {
  if (!isUsed(node)) return 0;
  if (isLeaf(node)) return 1;
  return countLeaves(nodes[node].first) + countLeaves(nodes[node].second);
}

bool LayoutTree::containsPane(int32_t node, int32_t pane) const {
  if (!isUsed(node)) return false;
  if (isLeaf(node)) return nodes[node].paneID == pane;
  return containsPane(nodes[node].first, pane) || containsPane(nodes[node].second, pane);
}

int32_t LayoutTree::copySubtree(const LayoutTree& source, int32_t sourceNode, int32_t parent) {
  const int32_t index = takeSlot();
  nodes[index] = source.nodes[sourceNode];
  nodes[index].parent = parent;
  nodeCount += 1;
  if (source.isLeaf(sourceNode)) return index;
  // The copied links still name slots of the source, so they are replaced once both children have
  // their slots here.
  const int32_t first = copySubtree(source, source.nodes[sourceNode].first, index);
  const int32_t second = copySubtree(source, source.nodes[sourceNode].second, index);
  nodes[index].first = first;
  nodes[index].second = second;
  return index;
}

// Needs a free slot for each source node and one for the split, and source panes that this tree
// does not hold yet.
void LayoutTree::graft(const LayoutTree& source, int32_t targetPane, uint8_t axis, bool after, bool whole) {
  const int32_t x = whole ? root : leafOf(targetPane);
  const int32_t split = takeSlot();
  nodeCount += 1;
  const int32_t copy = copySubtree(source, source.root, split);
  nodes[split] = LayoutNode{nodes[x].parent, after ? x : copy, after ? copy : x, -1, axis, kNewSplitRatio};
  nodes[x].parent = split;
  replaceChild(x, split);
  leafCount += source.leafCount;
  // Looked up by pane, since the source's slot numbers mean nothing here.
  focus = leafOf(source.focusedPane());
}

void LayoutTree::collectPanes(int32_t node, std::vector<uint32_t>& out) const {
  std::array<int32_t, 2 * kLayoutSlots + 1> stack;
  int32_t depth = 0;
  int32_t visits = 0;
  stack[depth++] = node;
  // The visit limit ends the walk even if links form a loop. Each visit pushes at most two
  // entries, so the stack suffices.
  while (depth > 0 && visits < kLayoutSlots) {
    const int32_t index = stack[--depth];
    if (!isUsed(index)) continue;
    ++visits;
    if (isLeaf(index)) {
      out.push_back(static_cast<uint32_t>(nodes[index].paneID));
      continue;
    }
    // The first child is pushed last and so popped first, which puts its panes ahead of the second
    // child's.
    stack[depth++] = nodes[index].second;
    stack[depth++] = nodes[index].first;
  }
}

}  // namespace talvenrik
