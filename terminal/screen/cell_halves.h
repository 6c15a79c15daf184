#pragma once

// A cell as two 16-byte halves held in registers. Writers that stamp many
// cells from one pattern patch the halves and store them whole: setting one
// field of a cell in memory and then copying the cell stalls on every cell.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "terminal/screen/cell.h"

namespace talvenrik {

typedef uint64_t CellHalf __attribute__((vector_size(16)));

static_assert(sizeof(Cell) == 2 * sizeof(CellHalf));
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);  // the code point is the low 32 bits of the first half

struct CellHalves {
  CellHalf first;
  CellHalf second;
};

[[nodiscard]] inline CellHalves loadCellHalves(const Cell& cell) noexcept {
  CellHalves halves;
  std::memcpy(&halves.first, &cell, sizeof halves.first);
  std::memcpy(&halves.second, reinterpret_cast<const char*>(&cell) + sizeof halves.first, sizeof halves.second);
  return halves;
}

inline void storeCellHalves(Cell* cell, const CellHalf& first, const CellHalf& second) noexcept {
  auto* target = reinterpret_cast<char*>(cell);
  std::memcpy(target, &first, sizeof first);
  std::memcpy(target + sizeof first, &second, sizeof second);
}

[[nodiscard]] inline bool cellHasHalves(const Cell& cell, const CellHalf& first, const CellHalf& second) noexcept {
  const CellHalves stored = loadCellHalves(cell);
  const CellHalf differ = (stored.first ^ first) | (stored.second ^ second);
  return (differ[0] | differ[1]) == 0;
}

// The first half with no code point, and a code point as a first half.
inline constexpr CellHalf kCellWithoutCodePoint = {~uint64_t{0xFFFFFFFF}, ~uint64_t{0}};
[[nodiscard]] inline CellHalf codePointHalf(uint32_t codePoint) noexcept { return CellHalf{codePoint, 0}; }

// A copy of `cell` loaded and stored as two whole halves. A cell a caller
// builds field by field (or from constants) and hands on by reference is
// read whole by the callee: stored in pieces, each of those reads stalls.
[[nodiscard]] inline Cell cellCopiedWhole(const Cell& cell) noexcept {
  const CellHalves halves = loadCellHalves(cell);
  Cell out;
  storeCellHalves(&out, halves.first, halves.second);
  return out;
}

// penEraseCell built in registers and stored as two whole halves.
[[nodiscard]] inline Cell penEraseCellWhole(const Cell& pen) noexcept {
  static_assert(offsetof(Cell, flags) == 4 && offsetof(Cell, underlineColor) == 10 && offsetof(Cell, fontBits) == 23);
  static_assert(offsetof(Cell, combining) == 24 && offsetof(Cell, linkId) == 28 && offsetof(Cell, extraRef) == 30);
  // Cleared: the code point and flags (bytes 0..5), the prompt zone of
  // underlineColor, the guard of fontBits, combining, linkId and extraRef
  // (bytes 24..31).
  constexpr CellHalf firstKeep = {~uint64_t{0xFFFFFFFFFFFF}, ~(uint64_t{CellBits::SemanticZoneMask} << 16)};
  constexpr CellHalf secondKeep = {~(uint64_t{CellBits::Guarded} << 56), 0};
  const CellHalves halves = loadCellHalves(pen);
  Cell out;
  storeCellHalves(&out, halves.first & firstKeep, halves.second & secondKeep);
  return out;
}

// The first half of a wide character's lead or tail (`half` is
// CellFlag::WideLead or CellFlag::WideTail) from a pattern's first half
// without its code point: the pattern's flags without emoji presentation,
// with the half's flag. The flags are bits 32..47 of the first half.
[[nodiscard]] inline CellHalf wideHalfFirst(const CellHalf& headWithoutCodePoint, uint16_t half) noexcept {
  static_assert(offsetof(Cell, flags) == 4);
  const CellHalf withoutEmoji = {~(uint64_t{CellFlag::EmojiPresentation} << 32), ~uint64_t{0}};
  return (headWithoutCodePoint & withoutEmoji) | CellHalf{uint64_t{half} << 32, 0};
}

// A flags value as a first half (the flags are bits 32..47 of it).
[[nodiscard]] inline CellHalf flagsHalf(uint16_t flags) noexcept { return CellHalf{uint64_t{flags} << 32, 0}; }

// The halves a written character starts from: the pattern without its wide
// halves' and emoji presentation flags, its inline mark and its extra
// reference (combining is the low word of the second half's upper word,
// extraRef its top 16 bits); the code point is left as the pattern has it.
[[nodiscard]] inline CellHalves characterBaseHalves(const Cell& pattern) noexcept {
  static_assert(offsetof(Cell, combining) == 24 && offsetof(Cell, extraRef) == 30);
  constexpr uint16_t kWidthFlags = CellFlag::WideLead | CellFlag::WideTail | CellFlag::EmojiPresentation;
  const CellHalves halves = loadCellHalves(pattern);
  const CellHalf firstKeep = {~(uint64_t{kWidthFlags} << 32), ~uint64_t{0}};
  const CellHalf secondKeep = {~uint64_t{0}, uint64_t{0xFFFF} << 32};
  return CellHalves{halves.first & firstKeep, halves.second & secondKeep};
}

}  // namespace talvenrik
