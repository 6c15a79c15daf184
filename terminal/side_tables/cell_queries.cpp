/*
 * Answers two questions about a cell: which code points its side-table entry holds, and whether it
 * already has a given style. The cell's text-size state decides which table its extra id refers
 * to, since the same id can exist in both.
 */
#include "terminal/side_tables/cell_queries.h"

#include <algorithm>
#include <cstring>

namespace talvenrik {

namespace {

// The attribute bits kept in the high byte of the underline word that count
// as style: the prompt zone and the two colour-assigned bits.
constexpr uint16_t kStyledUnderlineWordBits = 0x1e00;

// Cuts longer entries to the room the caller must provide, so the result can be smaller than the
// entry's own count.
int32_t copyOut(const uint32_t* codePoints, uint64_t count, uint32_t* out) {
  const auto n = static_cast<int32_t>(std::min<uint64_t>(count, kClusterMaxCodePoints));
  std::memcpy(out, codePoints, sizeof(uint32_t) * static_cast<size_t>(n));
  return n;
}

bool sameRgb(const uint8_t* a, const uint8_t* b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

}  // namespace

int32_t cellCodePoints(const ClusterTable& clusters, const TextSizeSlots* slots,
                       const CodepointStringTable& strings, const Cell& cell, uint32_t* out) {
  if (!out) return -1;
  if (!cellTextSizeState(slots, cell)) {
    // A reference word no greater than the combining flag is taken to name no cluster, so the
    // table is not searched.
    if (cell.extraRef <= CellBits::HasCombining) return -1;
    const ClusterEntry* entry = clusters.find(cell.extraId());
    if (!entry || entry->length == 0) return -1;
    return copyOut(entry->codePoints, entry->length, out);
  }
  const CodepointString* entry = strings.find(cell.extraId());
  if (!entry || !entry->codePoints || entry->count == 0) return -1;
  return copyOut(entry->codePoints, entry->count, out);
}

bool sameCellStyle(const Cell& cell, const Cell& style) {
  if (cell.foreground != style.foreground || cell.background != style.background) return false;
  // The exclusive or leaves only differing bits, and the mask drops those that do not count as
  // style.
  if (((cell.underlineColor ^ style.underlineColor) & (CellBits::UnderlineColorMask | kStyledUnderlineWordBits)) != 0) {
    return false;
  }
  if (cell.styleBits != style.styleBits || cell.sizeBits != style.sizeBits || cell.fontBits != style.fontBits) {
    return false;
  }
  // The colour fields were found equal above, so testing the cell's own is enough to know that
  // both use a direct colour.
  if (cell.foreground == ColorDirect && !sameRgb(cell.foregroundRgb, style.foregroundRgb)) return false;
  if (cell.background == ColorDirect && !sameRgb(cell.backgroundRgb, style.backgroundRgb)) return false;
  if ((cell.underlineColor & CellBits::UnderlineColorMask) == ColorDirect &&
      !sameRgb(cell.underlineRgb, style.underlineRgb)) {
    return false;
  }
  return true;
}

}  // namespace talvenrik
