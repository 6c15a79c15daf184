#pragma once

#include <cstdint>

namespace talvenrik {

// A soft character set loaded by DECDLD. Glyph index i stands for the byte
// 0x20 + i; the print path shows a defined glyph as the code point
// kSoftGlyphBase + byte, which the owner draws from these rows.
struct SoftCharset {
  static constexpr int32_t kGlyphs = 96;
  static constexpr int32_t kRows = 24;

  uint8_t loaded = 0;
  uint8_t set96 = 0;
  uint8_t intermediate = 0;  // of the designation, 0 when none
  uint8_t final = 0;
  uint8_t cellWidth = 8;    // pixels, 1..16
  uint8_t cellHeight = 12;  // pixels, 1..24
  uint32_t generation = 0;  // process-wide, never 0, never reused
  uint16_t glyphs[kGlyphs][kRows] = {};  // bit c: the pixel in column c
  uint8_t defined[kGlyphs] = {};

  // Whether the byte (0x20..0x7F) shows a loaded glyph.
  [[nodiscard]] bool definesByte(uint32_t byte) const {
    return loaded && byte >= 0x20 && byte <= 0x7F && defined[byte - 0x20];
  }
};

inline constexpr uint32_t kSoftGlyphBase = 0xF4FE0;

}  // namespace talvenrik
