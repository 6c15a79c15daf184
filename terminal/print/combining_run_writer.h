#pragma once

// The grid-level half of the combining run writers: printable ASCII
// characters each followed by combining marks U+0300..U+036F (decomposed
// accented text), one cell per character with its marks.

#include <cstdint>

#include "terminal/screen/cell.h"
#include "terminal/side_tables/cluster_table.h"

namespace talvenrik {

struct CombiningRun {
  int32_t cells = 0;  // cells built; 0 when the writer declines
  int32_t bytes = 0;  // bytes they consumed, dropped marks included
  // The code points of the last cell (character first), for the records.
  uint32_t lastCodePoints[kClusterMaxCodePoints] = {};
  int32_t lastCount = 0;
};

// Builds the cells of the run at `position`, at most maxCells of them. A
// cell keeps its character and up to 15 marks: the first mark inline
// (hasCombining), all of them interned as a cluster when there are more;
// further marks of the same character are consumed and dropped. The run
// ends at a character without a mark, at the cell limit, or with fewer than
// three bytes left. The checked form drops the last cell unless the byte
// after it shows that output continues. Fewer than two cells: declined.
[[nodiscard]] CombiningRun buildCombiningCells(const uint8_t* bytes, int32_t position, int32_t end,
                                               int32_t maxCells, bool checked, const Cell& style,
                                               ClusterTable& clusters, Cell* cellsOut);

}  // namespace talvenrik
