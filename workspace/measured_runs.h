#pragma once

// The run and span tables of a measured rich text: how a client laid out the
// styled text a program placed over the grid, in Unicode scalar values.

#include <cstdint>
#include <vector>

#include "core/byte_codec.h"

namespace talvenrik {

struct MeasuredRun {
  uint32_t start = 0;  // offsets in Unicode scalar values
  uint32_t end = 0;
  uint64_t widthBefore = 0;  // the running sum of the earlier runs' widths
  uint32_t width = 0;        // 1 .. 2^30 - 1
};

struct MeasuredSpan {
  uint32_t run = 0;  // the index of the run it lies in
  uint32_t start = 0;
  uint32_t end = 0;
};

struct MeasuredRuns {
  std::vector<MeasuredRun> runs;
  std::vector<MeasuredSpan> spans;
};

inline constexpr uint32_t kMaxMeasuredRuns = 4096;
inline constexpr uint32_t kMaxMeasuredOffset = 4096;
inline constexpr uint32_t kMaxMeasuredWidth = (1u << 30) - 1;

// Reads a run count (at most 4096) and the runs, each a varint start, end,
// width before it and width: the first starts at 0, each starts where the
// previous ended and ends after its start and at most at 4096, the width
// before equals the sum of the earlier widths, and the width is positive and
// below 2^30. Then a span count (at most 4096) and the spans, each a varint
// run index, start and end lying within that run. Any broken rule clears the
// reader's ok flag.
[[nodiscard]] MeasuredRuns readMeasuredRuns(ByteReader& reader);

}  // namespace talvenrik
