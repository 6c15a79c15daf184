/*
 * Fills the two-level table by composing each page of 256 code points in a work buffer from two
 * sorted range lists, then storing it only if no equal page exists.
 */
#include "core/grapheme_page_table.h"

#include <cstring>

#include "core/unicode_data.h"

namespace talvenrik {

// Entries before the incoming cursor are ignored, so a full build starts it at 0.
int32_t buildGraphemePageTable(const GraphemeRangeTable& ranges, int32_t& cursor,
                               GraphemePageTable& table) noexcept {
  // Page 0 is all zero from the start, so an untouched page can take index 0 without a search.
  table.pageCount = 1;
  std::memset(table.pages[0], 0, sizeof table.pages[0]);
  uint8_t work[256];
  // The pictographic ranges are sorted too, so one cursor walks them once.
  size_t pictographic = 0;
  for (int32_t page = 0; page < kCodePointPageCount; ++page) {
    const uint32_t start = static_cast<uint32_t>(page) << 8;
    const uint32_t end = start + 255;
    std::memset(work, 0, sizeof work);
    bool touched = false;

    while (cursor < ranges.count && ranges.entries[cursor].last < start) ++cursor;
    // A separate index, because a range may reach into later pages: 0x1F0 to 0x20F fills 16 bytes
    // at the end of page 1 and 16 at the start of page 2.
    for (int32_t i = cursor; i < ranges.count && ranges.entries[i].first <= end; ++i) {
      const GraphemeRangeEntry& r = ranges.entries[i];
      if (r.last < start) continue;
      const uint32_t from = r.first < start ? start : r.first;
      const uint32_t to = r.last > end ? end : r.last;
      std::memset(work + (from - start), r.graphemeClass, to - from + 1);
      touched = true;
    }

    while (pictographic < kPictographicRangeCount &&
           kPictographicRanges[pictographic].last < start) {
      ++pictographic;
    }
    for (size_t i = pictographic;
         i < kPictographicRangeCount && kPictographicRanges[i].first <= end; ++i) {
      const CodePointRange& r = kPictographicRanges[i];
      const uint32_t from = r.first < start ? start : r.first;
      const uint32_t to = r.last > end ? end : r.last;
      // Must follow the class pass, whose memset would wipe bit 7.
      for (uint32_t c = from; c <= to; ++c) work[c - start] |= kPictographicBit;
      touched = true;
    }

    uint16_t index = 0;
    if (touched) {
      int32_t found = 0;
      for (; found < table.pageCount; ++found) {
        if (std::memcmp(table.pages[found], work, sizeof work) == 0) break;
      }
      if (found == table.pageCount) {
        // This page and all later ones then have no index set.
        if (table.pageCount == kGraphemePageCapacity) return 0;
        std::memcpy(table.pages[table.pageCount++], work, sizeof work);
      }
      index = static_cast<uint16_t>(found);
    }
    table.pageIndex[page] = index;
  }
  return 1;
}

}  // namespace talvenrik
