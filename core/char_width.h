#pragma once

// How many cells a code point occupies and how it joins its neighbours into a
// grapheme cluster, from the Unicode 17.0 data.

#include <cstdint>

#include "core/grapheme_page_table.h"

namespace talvenrik {

// Width classes. The low two bits are the width; bit 2 marks emoji presentation.
// Callers replace kWidthAmbiguous by their ambiguous-width setting (1 or 2).
inline constexpr uint8_t kWidthZero = 0;
inline constexpr uint8_t kWidthNarrow = 1;
inline constexpr uint8_t kWidthWide = 2;
inline constexpr uint8_t kWidthAmbiguous = 3;
inline constexpr uint8_t kWidthEmoji = 6;
inline constexpr uint8_t kWidthEmojiBit = 4;

// Code points below this are narrow without a lookup.
inline constexpr uint32_t kFirstNonNarrow = 0xA1;
inline constexpr uint32_t kCodePointLimit = 0x110000;

// Grapheme-break classes (bits 3-6 of the property byte).
enum GraphemeClass : uint8_t {
  kGraphemeOther = 0,
  kGraphemeExtend = 1,
  kGraphemeZwj = 2,
  kGraphemeSpacingMark = 3,
  kGraphemePrepend = 4,
  kGraphemeRegionalIndicator = 5,
  kGraphemeL = 6,
  kGraphemeV = 7,
  kGraphemeT = 8,
  kGraphemeSyllable = 9,  // LV and LVT together
  kGraphemeConjunctConsonant = 10,
};

// The property byte: width class in bits 0-2, grapheme class in bits 3-6,
// extended-pictographic flag in bit 7.
inline constexpr uint8_t kPropertyWidthMask = 0x07;
inline constexpr int kPropertyClassShift = 3;
inline constexpr uint8_t kPropertyPictographic = 0x80;

// One property byte for every code point, filled before main() and read-only
// afterwards, so the print path needs a single indexed read.
struct CodePointPropertyTable {
  uint8_t bytes[kCodePointLimit];
};
extern CodePointPropertyTable gCodePointProperties;

// The property byte of a code point; 0 above U+10FFFF.
[[nodiscard]] inline uint8_t codePointProperty(uint32_t codePoint) noexcept {
  return codePoint < kCodePointLimit ? gCodePointProperties.bytes[codePoint] : 0;
}
[[nodiscard]] inline uint8_t propertyGraphemeClass(uint8_t property) noexcept {
  return (property >> kPropertyClassShift) & 0x0F;
}

// The width class of a code point (0, 1, 2, 3 or 6); narrow from U+110000.
[[nodiscard]] uint8_t charWidthClass(uint32_t codePoint) noexcept;

// The grapheme byte by binary search: class in bits 0-3 (0 when absent), and
// kPictographicBit for pictographic code points above U+00A8.
[[nodiscard]] uint8_t searchGraphemeProperty(uint32_t codePoint) noexcept;

// The two-level copy of the width classes: a page number for each 256 code
// points over at most kWidthPageCapacity distinct pages; page 0 is all narrow.
inline constexpr int32_t kWidthPageCapacity = 192;
struct WidthPageTable {
  uint16_t pageIndex[kCodePointPageCount];
  uint8_t pages[kWidthPageCapacity][256];
  int32_t pageCount = 0;
  bool ready = false;
};

// The lazily built tables, each built on first use under its own once-guard.
// A table whose `ready` is false was not built completely and is never read.
[[nodiscard]] const WidthPageTable& widthPageTable() noexcept;
[[nodiscard]] const GraphemeRangeTable& graphemeRangeTable() noexcept;
[[nodiscard]] const GraphemePageTable& graphemePageTable() noexcept;

// Fills gCodePointProperties. Runs from a static initialiser; calling it
// again does nothing.
void initCharWidthTable() noexcept;

}  // namespace talvenrik
