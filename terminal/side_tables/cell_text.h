#pragma once

#include <cstdint>

#include "terminal/screen/cell.h"
#include "terminal/side_tables/cluster_table.h"
#include "terminal/side_tables/codepoint_string_table.h"
#include "terminal/side_tables/text_size.h"

namespace talvenrik {

// The code points of the character a cell shows, at most 16: the sized
// string or cluster its extraId resolves to (the whole character, base
// first), else its code point followed by the inline mark. 0 for an empty
// cell.
int cellText(const TextSizeSlots* slots, const CodepointStringTable& strings, const ClusterTable& clusters,
             const Cell& cell, uint32_t out[kClusterMaxCodePoints]);

}  // namespace talvenrik
