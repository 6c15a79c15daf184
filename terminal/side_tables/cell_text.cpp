/*
 * Collects the code points a cell stands for, at most kClusterMaxCodePoints of them. An entry
 * named by the extra id comes first; without a usable one the cell's own fields are used.
 */
#include "terminal/side_tables/cell_text.h"

#include <algorithm>
#include <cstring>

namespace talvenrik {

int cellText(const TextSizeSlots* slots, const CodepointStringTable& strings, const ClusterTable& clusters,
             const Cell& cell, uint32_t out[kClusterMaxCodePoints]) {
  const uint16_t id = cell.extraId();
  if (id != 0) {
    // The slot decides which table the id names.
    if (cellTextSizeState(slots, cell)) {
      const CodepointString* entry = strings.find(id);
      if (entry && entry->count > 0) {
        const size_t n = std::min<uint64_t>(entry->count, kClusterMaxCodePoints);
        std::memcpy(out, entry->codePoints, sizeof(uint32_t) * n);
        return static_cast<int>(n);
      }
    } else if (const ClusterEntry* entry = clusters.find(id); entry && entry->length > 0) {
      const size_t n = std::min<size_t>(entry->length, kClusterMaxCodePoints);
      std::memcpy(out, entry->codePoints, sizeof(uint32_t) * n);
      return static_cast<int>(n);
    }
  }
  // Also reached when the id finds no entry or an empty one. A cell with neither a code point nor
  // a combining mark gives 0.
  int n = 0;
  if (cell.codePoint != 0) out[n++] = cell.codePoint;
  if (cell.hasCombining()) out[n++] = cell.combining;
  return n;
}

}  // namespace talvenrik
