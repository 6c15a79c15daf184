#pragma once

// The host's own layout of block text: lines broken inside a box, each code
// point placed along its line, line heights and baselines, paragraph
// indents, spacing and alignment, and the block's overflow mode. Lengths are
// layout units of 1/4096 point.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "terminal/blocks/placed_block_table.h"
#include "terminal/blocks/typography_facts.h"

namespace talvenrik {

inline constexpr uint32_t kContinuationBit = 0x80000000u;
inline constexpr uint32_t kCellUnits = 4096;  // a cell's side without facts

// A code point that ends a line of block text: line feed or line separator.
inline bool isBlockLineEnd(uint32_t c) { return c == 0x0A || c == 0x2028; }

// One laid-out line.
struct BlockLine {
  uint32_t first = 0;
  uint32_t end = 0;  // exclusive
  uint32_t top = 0;
  uint32_t height = 0;
  uint32_t baseline = 0;  // from the top
  uint32_t left = 0;      // indent plus the alignment shift
  uint32_t width = 0;     // trailing spaces excluded
  uint32_t reserved = 0;
  uint32_t hardBreak = 0;  // 1 when the line ends with U+000A or U+2028

  friend bool operator==(const BlockLine&, const BlockLine&) = default;
};

struct BlockLayout {
  // Per code point: the end of its advance within its line; kContinuationBit
  // marks a code point that continues the cluster before it.
  std::vector<uint32_t> positions;
  std::vector<BlockLine> lines;
  uint32_t widest = 0;
  uint32_t totalHeight = 0;
  uint32_t linesFit = 0;  // at least the first line
  uint8_t fits = 1;
  uint8_t exact = 0;
  uint32_t cellAdvance = kCellUnits;
  uint32_t lineHeight = kCellUnits;
  uint32_t boxWidth = 0;
  uint32_t boxHeight = 0;
  uint32_t ellipsisAdvance = 0;
  uint32_t naturalLinesPerBox = 0;
  uint32_t visibleEnd = 0;       // where the text of the last fitting line stops
  uint32_t codePointsFit = 0;    // code points that end within their line's room
};

// The input of one layout.
struct BlockTextLayout {
  const BlockContent* content = nullptr;
  uint8_t overflow = 0;   // 0 wrap, 1 clip, 2 ellipsis
  uint8_t alignment = 1;  // 1 left, 2 centre, 3 right
  uint8_t gridMetrics = 0;
  const TypographyFacts* facts = nullptr;  // null: measure in whole cells
  uint32_t cellAdvance = kCellUnits;
  uint32_t lineHeight = kCellUnits;
  uint32_t boxWidth = 0;
  uint32_t boxHeight = 0;
  uint32_t tabWidth = 8 * kCellUnits;

  // Sets the cell metrics and tab width from the facts (or whole cells).
  void useMetricsOf(const TypographyFacts* typography) noexcept;
  // The index of the style run holding a code point.
  [[nodiscard]] size_t runAt(uint32_t index) const noexcept;
  // The run whose paragraph properties are in force at a code point: the
  // one holding its paragraph's first code point.
  [[nodiscard]] const BlockStyleRun& paragraphStyleAt(uint32_t index) const noexcept;

  mutable size_t lastRun = 0;
};

void layoutBlockText(BlockLayout& out, const BlockTextLayout& input);

// Twips to layout units, rounded toward zero after a half-unit bias.
[[nodiscard]] constexpr int64_t twipsToUnits(int64_t twips) noexcept {
  return twips >= 0 ? (twips * 1024 + 2) / 5 : (twips * 1024 - 2) / 5;
}

}  // namespace talvenrik
