/*
 * Gives every code point a display-width class and a grapheme class, packed into one byte of
 * gCodePointProperties. The sorted range tables are first turned into two-level page tables, and
 * fillPropertyTable then combines those into the flat array, once per process, from a static
 * initialiser. Where a page table could not be completed, the fill and charWidthClass fall back on
 * binary search over the ranges. charWidthClass and searchGraphemeProperty do not read the flat
 * array, so they do not depend on it being filled.
 */
#include "core/char_width.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/unicode_data.h"

namespace talvenrik {

// Static storage starts as zeros, so a static initialiser that reads this before the fill sees
// kWidthZero and kGraphemeOther. Calling initCharWidthTable first avoids that.
CodePointPropertyTable gCodePointProperties;

namespace {

// The Hangul jamo classes are short enough to state here; the generator
// checks them against the Unicode data.
constexpr CodePointRange kHangulL[] = {{0x1100, 0x115F}, {0xA960, 0xA97C}};
constexpr CodePointRange kHangulV[] = {
    {0x1160, 0x11A7}, {0xD7B0, 0xD7C6}, {0x16D63, 0x16D63}, {0x16D67, 0x16D6A}};
constexpr CodePointRange kHangulT[] = {{0x11A8, 0x11FF}, {0xD7CB, 0xD7FB}};
constexpr CodePointRange kZwj[] = {{0x200D, 0x200D}};
constexpr CodePointRange kRegionalIndicators[] = {{0x1F1E6, 0x1F1FF}};
constexpr CodePointRange kHangulSyllables[] = {{0xAC00, 0xD7A3}};

// Must not exceed the start of the first kEmojiPresentationRanges entry: searchWidthClass skips
// the emoji table below it, while the page builder reads that table in full.
constexpr uint32_t kFirstEmoji = 0x231A;

// Finds the first range whose last is not below the code point, then checks that it starts early
// enough. The ranges must be sorted and must not overlap. In kHangulV, 0xD7B5 narrows to index 1,
// which starts at 0xD7B0, so it is inside; 0x11A8 also lands on index 1 but lies before its start,
// so it is in a gap.
bool inRanges(const CodePointRange* ranges, size_t count, uint32_t codePoint) noexcept {
  if (count == 0 || codePoint < ranges[0].first || codePoint > ranges[count - 1].last) {
    return false;
  }
  size_t low = 0;
  size_t high = count;
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (ranges[mid].last < codePoint) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low < count && ranges[low].first <= codePoint;
}

template <size_t N>
bool inRanges(const CodePointRange (&ranges)[N], uint32_t codePoint) noexcept {
  return inRanges(ranges, N, codePoint);
}

uint8_t searchWidthClass(uint32_t codePoint) noexcept {
  uint8_t result = kWidthNarrow;
  if (inRanges(kZeroWidthRanges, codePoint)) {
    result = kWidthZero;
  } else if (inRanges(kWideRanges, codePoint)) {
    result = kWidthWide;
  } else if (inRanges(kAmbiguousRanges, codePoint)) {
    result = kWidthAmbiguous;
  }
  // Emoji presentation replaces whatever class the tests above chose.
  if (codePoint >= kFirstEmoji && inRanges(kEmojiPresentationRanges, codePoint)) {
    result = kWidthEmoji;
  }
  return result;
}

// The emoji step of the page builder only adds a bit, so the low bits under it may be any width. A
// narrow emoji is stored as 1 | 4 = 5 and has to come out as kWidthEmoji, 6.
uint8_t widthFromPageByte(uint8_t b) noexcept {
  return (b & kWidthEmojiBit) ? kWidthEmoji : static_cast<uint8_t>(b & 3);
}

// Applies `apply` to the positions of one page that a sorted range table
// covers, advancing that table's cursor. Returns whether any position was hit.
template <typename Apply>
bool applyRanges(const CodePointRange* ranges, size_t count, size_t& cursor, uint32_t start,
                 uint8_t* page, Apply apply) noexcept {
  // The cursor only moves forward, so one table's pages must be visited in ascending order with
  // the same cursor.
  const uint32_t end = start + 255;
  while (cursor < count && ranges[cursor].last < start) ++cursor;
  bool touched = false;
  // Walks with its own index and leaves the cursor alone, because a range may run on into the next
  // page. A range 0x1F0 to 0x210 sets the last 16 bytes of the page at 0x100 and the first 17 of
  // the page at 0x200.
  for (size_t i = cursor; i < count && ranges[i].first <= end; ++i) {
    const uint32_t from = std::max(ranges[i].first, start);
    const uint32_t to = std::min(ranges[i].last, end);
    for (uint32_t c = from; c <= to; ++c) apply(page[c - start]);
    touched = true;
  }
  return touched;
}

// Builds each 256-entry page in a work buffer and stores it only if no equal page is stored yet,
// so that long uniform stretches share one page.
struct BuiltWidthPages : WidthPageTable {
  BuiltWidthPages() noexcept {
    std::memset(pages[0], kWidthNarrow, sizeof pages[0]);
    pageCount = 1;
    size_t ambiguous = 0, zero = 0, wide = 0, emoji = 0;
    uint8_t work[256];
    for (int32_t page = 0; page < kCodePointPageCount; ++page) {
      const uint32_t start = static_cast<uint32_t>(page) << 8;
      std::memset(work, kWidthNarrow, sizeof work);
      bool touched = false;
      touched |= applyRanges(kAmbiguousRanges, kAmbiguousRangeCount, ambiguous, start, work,
                             [](uint8_t& b) { b |= 3; });
      // Comes after the ambiguous step so that a code point in both tables loses its ambiguous 3.
      touched |= applyRanges(kZeroWidthRanges, kZeroWidthRangeCount, zero, start, work,
                             [](uint8_t& b) { b &= static_cast<uint8_t>(~3u); });
      touched |= applyRanges(kWideRanges, kWideRangeCount, wide, start, work,
                             [](uint8_t& b) { b = static_cast<uint8_t>((b & ~3u) | 2); });
      touched |= applyRanges(kEmojiPresentationRanges, kEmojiPresentationRangeCount, emoji, start,
                             work, [](uint8_t& b) { b |= kWidthEmojiBit; });
      // A page that no range touches keeps index 0, the all-narrow page stored above, without any
      // comparison.
      uint16_t index = 0;
      if (touched) {
        int32_t found = 0;
        while (found < pageCount && std::memcmp(pages[found], work, sizeof work) != 0) ++found;
        if (found == pageCount) {
          // Too many distinct pages: stay not ready, lookups search instead.
          if (pageCount == kWidthPageCapacity) return;
          std::memcpy(pages[pageCount++], work, sizeof work);
        }
        index = static_cast<uint16_t>(found);
      }
      pageIndex[page] = index;
    }
    // Set last, so the early return above leaves it false and readers ignore the partly filled
    // index.
    ready = true;
  }
};

// Ranges beyond kGraphemeRangeCapacity are dropped without a signal, so the capacity has to cover
// the sum of all the tables appended below.
void appendRanges(GraphemeRangeTable& table, const CodePointRange* ranges, size_t count,
                  uint8_t graphemeClass) noexcept {
  for (size_t i = 0; i < count && table.count < kGraphemeRangeCapacity; ++i) {
    table.entries[table.count++] = {ranges[i].first, ranges[i].last, graphemeClass};
  }
}

template <size_t N>
void appendRanges(GraphemeRangeTable& table, const CodePointRange (&ranges)[N],
                  uint8_t graphemeClass) noexcept {
  appendRanges(table, ranges, N, graphemeClass);
}

// Merges the per-class tables into one list ordered by first code point, which the binary search
// in searchGraphemeProperty requires. The tables may be appended in any order as long as their
// ranges do not overlap.
struct BuiltGraphemeRanges : GraphemeRangeTable {
  BuiltGraphemeRanges() noexcept {
    appendRanges(*this, kExtendRanges, kGraphemeExtend);
    appendRanges(*this, kSpacingMarkRanges, kGraphemeSpacingMark);
    appendRanges(*this, kPrependRanges, kGraphemePrepend);
    appendRanges(*this, kHangulL, kGraphemeL);
    appendRanges(*this, kHangulV, kGraphemeV);
    appendRanges(*this, kHangulT, kGraphemeT);
    appendRanges(*this, kZwj, kGraphemeZwj);
    appendRanges(*this, kRegionalIndicators, kGraphemeRegionalIndicator);
    appendRanges(*this, kHangulSyllables, kGraphemeSyllable);
    appendRanges(*this, kConjunctConsonantRanges, kGraphemeConjunctConsonant);
    // Insertion sort: the classes arrive as a few long sorted runs.
    for (int32_t i = 1; i < count; ++i) {
      const GraphemeRangeEntry entry = entries[i];
      int32_t j = i;
      for (; j > 0 && entries[j - 1].first > entry.first; --j) entries[j] = entries[j - 1];
      entries[j] = entry;
    }
  }
};

// Asking for graphemeRangeTable here builds the range list first if nobody has used it yet.
struct BuiltGraphemePages : GraphemePageTable {
  BuiltGraphemePages() noexcept {
    int32_t cursor = 0;
    ready = buildGraphemePageTable(graphemeRangeTable(), cursor, *this) == 1;
  }
};

// Has no range check of its own: the code point must be below kCodePointLimit, which the page loop
// of fillPropertyTable ensures.
uint8_t widthClassForFill(const WidthPageTable& widths, uint32_t codePoint) noexcept {
  if (widths.ready) {
    return widthFromPageByte(widths.pages[widths.pageIndex[codePoint >> 8]][codePoint & 0xFF]);
  }
  return searchWidthClass(codePoint);
}

uint8_t graphemeByteForFill(const GraphemePageTable& graphemes, uint32_t codePoint) noexcept {
  return graphemes.ready ? graphemes.byteOf(codePoint) : searchGraphemeProperty(codePoint);
}

// Declared early because initCharWidthTable, which stands before the definition, passes it to
// call_once.
void fillPropertyTable() noexcept;

// Fills the property table before main(): every reader then takes one byte.
struct PropertyTableInitialiser {
  PropertyTableInitialiser() noexcept { initCharWidthTable(); }
} gPropertyTableInitialiser;

}  // namespace

// Function-local statics are the once-guards: built on first use, safe from
// any thread, and read afterwards without a lock.
const WidthPageTable& widthPageTable() noexcept {
  static const BuiltWidthPages table;
  return table;
}

const GraphemeRangeTable& graphemeRangeTable() noexcept {
  static const BuiltGraphemeRanges table;
  return table;
}

const GraphemePageTable& graphemePageTable() noexcept {
  static const BuiltGraphemePages table;
  return table;
}

uint8_t charWidthClass(uint32_t codePoint) noexcept {
  // The upper bound also keeps the page index below in range, since codePoint >> 8 is used
  // unchecked.
  if (codePoint < kFirstNonNarrow || codePoint >= kCodePointLimit) return kWidthNarrow;
  const WidthPageTable& widths = widthPageTable();
  if (widths.ready) {
    return widthFromPageByte(widths.pages[widths.pageIndex[codePoint >> 8]][codePoint & 0xFF]);
  }
  return searchWidthClass(codePoint);
}

uint8_t searchGraphemeProperty(uint32_t codePoint) noexcept {
  const GraphemeRangeTable& table = graphemeRangeTable();
  uint8_t result = 0;
  const GraphemeRangeEntry* end = table.entries + table.count;
  // Yields the first entry that starts after the code point, so the one before it is the only
  // candidate. If next is the first entry there is no candidate, and the class stays 0.
  const GraphemeRangeEntry* next = std::upper_bound(
      table.entries, end, codePoint,
      [](uint32_t value, const GraphemeRangeEntry& e) { return value < e.first; });
  if (next != table.entries && codePoint <= next[-1].last) result = next[-1].graphemeClass;
  if (codePoint > 0xA8 && inRanges(kPictographicRanges, codePoint)) result |= kPictographicBit;
  return result;
}

// The static initialiser and any earlier or concurrent caller meet here; call_once makes later
// callers wait until the running fill is complete.
void initCharWidthTable() noexcept {
  static std::once_flag once;
  std::call_once(once, fillPropertyTable);
}

namespace {

void fillPropertyTable() noexcept {
  const WidthPageTable& widths = widthPageTable();
  const GraphemePageTable& graphemes = graphemePageTable();
  // Page numbers identify contents only if both tables are complete; otherwise each byte is worked
  // out singly.
  const bool keyed = widths.ready && graphemes.ready;
  // For each (grapheme page, width page) pair, the first code-point page that
  // had it; later pages with the same pair are copies of it.
  std::vector<int32_t> firstPageOfKey;
  if (keyed) {
    firstPageOfKey.assign(static_cast<size_t>(kGraphemePageCapacity) * kWidthPageCapacity, -1);
  }
  uint8_t* bytes = gCodePointProperties.bytes;
  for (int32_t page = 0; page < kCodePointPageCount; ++page) {
    uint8_t* out = bytes + (static_cast<size_t>(page) << 8);
    if (keyed) {
      // Width page numbers stay below kWidthPageCapacity, so each pair has its own key: grapheme
      // page 2 with width page 5 gives 2 * 192 + 5 = 389.
      const size_t key = static_cast<size_t>(graphemes.pageIndex[page]) * kWidthPageCapacity +
                         widths.pageIndex[page];
      // Pages are filled in ascending order, so the page copied from is already complete.
      if (firstPageOfKey[key] >= 0) {
        std::memcpy(out, bytes + (static_cast<size_t>(firstPageOfKey[key]) << 8), 256);
        continue;
      }
      firstPageOfKey[key] = page;
    }
    const uint32_t start = static_cast<uint32_t>(page) << 8;
    for (uint32_t i = 0; i < 256; ++i) {
      const uint8_t g = graphemeByteForFill(graphemes, start + i);
      const uint8_t w = widthClassForFill(widths, start + i);
      // The pictographic flag is not shifted, so kPictographicBit has to be the same bit as
      // kPropertyPictographic. Class 9 with width 2 gives 9 << 3 | 2 = 74.
      out[i] = static_cast<uint8_t>((g & kPictographicBit) |
                                    ((g & 0x0F) << kPropertyClassShift) | w);
    }
  }
}

}  // namespace

}  // namespace talvenrik
