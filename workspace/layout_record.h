#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talvenrik {

// Deepest level a recorded or planned layout node may sit at (the root is
// level 0), and the most leaves such a layout holds.
inline constexpr int32_t kLayoutSpecDepthLimit = 64;
inline constexpr int32_t kLayoutSpecLeafLimit = 64;

// One node of a recorded or planned tab layout: a leaf carries what a new
// pane there starts with; a split carries an axis, a ratio and two children.
struct LayoutSpec {
  uint8_t isLeaf = 1;
  uint8_t hasSshDestination = 0;
  std::string sshDestination;
  std::string title;
  std::string workingDirectory;
  uint8_t axis = 0;  // 0 side by side, 1 stacked
  double ratio = 0.5;
  std::vector<LayoutSpec> children;

  // The leaves of a sound tree (a leaf has no children; a split has exactly
  // two, a finite ratio within 0..1 and no node at level 64 or deeper; 1 to
  // 64 leaves), 0 for any other tree.
  [[nodiscard]] int32_t countLeaves(int32_t depth) const;
};

// A kept record of a workspace that can be restored. Only its name is read
// so far (by the workspace name rule).
struct WorkspaceRecord {
  std::string name;
};

}  // namespace talvenrik
