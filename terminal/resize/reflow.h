#pragma once

// What a full rewrap of the primary screen carries from before the rebuild
// to after it: the anchors of images and placed blocks, the tracked history
// lines by logical line, and the prompt mark.

#include <cstdint>
#include <vector>

#include "terminal/history/line_rewrapper.h"

namespace talvenrik {

// An image placement or placed block, named by the logical line it sits in.
struct RewrapAnchor {
  int32_t identity = 0;  // 0..127 a placement, 128 + k the k-th placed block
  int64_t viewLine = 0;
  int64_t logicalLine = -1;
};

// One tracked line of the primary list by its logical line.
struct TrackedLineItem {
  uint32_t entry = 0;     // index in the list
  uint64_t absolute = 0;  // of the logical line's first line
  uint64_t offset = 0;    // non-blank cells before the entry in that line
};

struct TrackedLineCapture {
  std::vector<TrackedLineItem> items;
  uint64_t nextAbsolute = 0;
  uint64_t physicalEnd = 0;
  bool newestOpen = false;
  bool archive = false;
};

// The prompt mark tied to its logical line for the length of a resize.
struct PromptMarkTie {
  bool tied = false;
  uint64_t stable = 0;
  uint32_t count = 0;  // non-blank cells of the logical line above the mark's line
  // The tracked line was added only to carry the mark and goes afterwards.
  bool added = false;
};

struct RewrapOutcome {
  LineRewrapper builder;
  std::vector<RewrapAnchor> anchors;
  TrackedLineCapture capture;
  int32_t cursorRow = 0;
  int32_t cursorColumn = 0;
  bool cursorReported = false;
  // The cursor follows the last cell of a full row.
  bool cursorPastEnd = false;
};

}  // namespace talvenrik
