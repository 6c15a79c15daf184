#pragma once

// The grapheme-break class of every code point as a two-level table: one page
// number per 256 code points, over a small store of distinct pages. The many
// pages that hold nothing but class 0 share page 0.

#include <cstdint>

namespace talvenrik {

inline constexpr int32_t kCodePointPageCount = 0x110000 / 256;  // 4352
inline constexpr int32_t kGraphemeRangeCapacity = 1024;
inline constexpr int32_t kGraphemePageCapacity = 160;

// Bit 7 of a grapheme byte: the code point is extended-pictographic.
inline constexpr uint8_t kPictographicBit = 0x80;

struct GraphemeRangeEntry {
  uint32_t first;
  uint32_t last;  // inclusive
  uint8_t graphemeClass;
};

// The class ranges the page builder consumes: sorted by first code point and
// not overlapping.
struct GraphemeRangeTable {
  GraphemeRangeEntry entries[kGraphemeRangeCapacity];
  int32_t count = 0;
};

// Grapheme byte of a code point: class in bits 0-3, kPictographicBit. Only
// read once `ready` is set.
struct GraphemePageTable {
  uint16_t pageIndex[kCodePointPageCount];
  uint8_t pages[kGraphemePageCapacity][256];
  int32_t pageCount = 0;
  bool ready = false;

  [[nodiscard]] uint8_t byteOf(uint32_t codePoint) const noexcept {
    return pages[pageIndex[codePoint >> 8]][codePoint & 0xFF];
  }
};

// Fills `table` from `ranges`, starting at `cursor` and advancing it, with the
// pictographic flag taken from the Unicode data. Returns 1 when every page was
// built, 0 when more than kGraphemePageCapacity distinct pages would be needed
// (the table is then only partly built). Does not touch `table.ready`.
[[nodiscard]] int32_t buildGraphemePageTable(const GraphemeRangeTable& ranges, int32_t& cursor,
                                             GraphemePageTable& table) noexcept;

}  // namespace talvenrik
