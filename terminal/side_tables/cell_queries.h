#pragma once

// Questions about one cell that the print road, the run writers and pane
// search ask: its whole text and whether it already carries a rendition.

#include <cstdint>

#include "terminal/screen/cell.h"
#include "terminal/side_tables/cluster_table.h"
#include "terminal/side_tables/codepoint_string_table.h"
#include "terminal/side_tables/text_size.h"

namespace talvenrik {

// Writes the code points of a cell's cluster or sized-text entry to `out`
// (room for kClusterMaxCodePoints) and returns their number, or -1 when the
// cell has no such entry: the caller then takes the cell's own code point
// and, with hasCombining, its second one. `slots` may be none.
int32_t cellCodePoints(const ClusterTable& clusters, const TextSizeSlots* slots,
                       const CodepointStringTable& strings, const Cell& cell, uint32_t* out);

// Whether the cell already carries the style's colours and attributes. The
// flag word is not compared (a wide lead and a narrow cell of the same
// colours match), nor are the direct-colour bytes of a role that does not use
// a direct colour.
bool sameCellStyle(const Cell& cell, const Cell& style);

}  // namespace talvenrik
