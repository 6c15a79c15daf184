#pragma once

// The 20-byte style of a cell: the Cell fields `flags` through `fontBits`,
// byte for byte as they lie in memory. Styles leave the terminal in tables
// of these entries (scrollback blocks, state records, checkpoints), and the
// bytes on the wire are the bytes in memory, so a style is copied, compared
// and hashed whole.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "terminal/screen/cell.h"

namespace talvenrik {

struct ByteReader;
struct ByteWriter;

inline constexpr size_t kCellStyleOffset = offsetof(Cell, flags);
inline constexpr size_t kCellStyleSize = 20;
static_assert(offsetof(Cell, fontBits) + 1 - kCellStyleOffset == kCellStyleSize);

// Bits of the attribute word (bytes 6-7) that have a meaning; 13-15 are
// always 0 on the wire.
inline constexpr uint16_t kStyleAttributeMask = 0x1fff;

struct CellStyle {
  uint8_t bytes[kCellStyleSize];

  static CellStyle of(const Cell& cell) {
    CellStyle style;
    std::memcpy(style.bytes, reinterpret_cast<const uint8_t*>(&cell) + kCellStyleOffset, kCellStyleSize);
    return style;
  }
  void applyTo(Cell& cell) const {
    std::memcpy(reinterpret_cast<uint8_t*>(&cell) + kCellStyleOffset, bytes, kCellStyleSize);
  }
  [[nodiscard]] uint16_t flags() const { return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); }
  [[nodiscard]] bool sameAs(const Cell& cell) const {
    return std::memcmp(bytes, reinterpret_cast<const uint8_t*>(&cell) + kCellStyleOffset, kCellStyleSize) == 0;
  }

  // Appends the 20 bytes, the attribute word's bits 13-15 written as 0.
  static void encode(ByteWriter& writer, const CellStyle& style);
  // Reads 20 bytes, checking the attribute word (underline colour at most
  // 257, prompt zone never 3, bits 13-15 clear). A fault clears the reader's
  // ok flag; the fields not read by then are 0.
  static void decode(CellStyle& style, ByteReader& reader);

  friend bool operator==(const CellStyle& a, const CellStyle& b) {
    return std::memcmp(a.bytes, b.bytes, kCellStyleSize) == 0;
  }
};
static_assert(sizeof(CellStyle) == kCellStyleSize);

}  // namespace talvenrik
