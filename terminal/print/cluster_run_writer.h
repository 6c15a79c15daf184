#pragma once

// The grid-level half of the cluster run writers: emoji and other grapheme
// clusters two cells wide, their code points kept in the cell (first and
// second) and in the ClusterTable (all of them, up to 16). Appending to the
// last written cluster and printing single characters stay the terminal's.

#include <cstdint>

#include "terminal/screen/cell.h"
#include "terminal/side_tables/cluster_table.h"

namespace talvenrik {

struct ClusterCodePoints {
  int32_t count = 0;
  int32_t bytes = 0;
  bool stoppedAtC1 = false;  // the run ended at U+0080..U+009F
};

// Decodes the run at `position` of code points whose property byte marks an
// extending or emoji character (8 or more): 16 first, then batches of 96
// while each batch was taken whole, at most kMaxRunCodePoints.
[[nodiscard]] ClusterCodePoints collectClusterCodePoints(const uint8_t* bytes, int32_t position, int32_t end,
                                                         uint32_t* codePoints) noexcept;

struct ClusterCells {
  int32_t clusters = 0;
  int32_t cells = 0;
  int32_t codePoints = 0;  // code points the clusters took
  int32_t bytes = 0;       // their UTF-8 bytes
  // The last cluster, for the last-character and repeat records.
  uint32_t lastCodePoints[kClusterMaxCodePoints] = {};
  int32_t lastCount = 0;
  uint32_t variationSelector = 0;  // U+FE0E or U+FE0F when it is the second code point, else 0
  // Where the last two clusters start among the code points, -1 for none,
  // and the bytes of the last.
  int32_t lastStart = -1;
  int32_t previousStart = -1;
  int32_t lastBytes = 0;
  bool leftOut = false;  // a cluster was already left out
};

// Leaves the last cluster out (the checked form does so when the byte after
// the run does not continue the output); the records then describe the one
// before. Only one cluster can be left out this way.
void leaveOutLastCluster(ClusterCells& built, const uint32_t* codePoints) noexcept;

// Turns code points into two-cell clusters from `column` while two more
// cells fit up to `rightEdge`. A cluster starts with a pictographic
// character followed by U+FE0F, or with a wide one, and takes every code
// point that joins it; anything else ends the clusters. With stoppedAtC1
// the last cluster is left out. `cellsOut` holds 2 * count cells.
[[nodiscard]] ClusterCells buildClusterCells(const uint32_t* codePoints, int32_t count, bool stoppedAtC1,
                                             int32_t column, int32_t rightEdge, const Cell& style,
                                             int ambiguousWidth, ClusterTable& clusters, Cell* cellsOut);

}  // namespace talvenrik
