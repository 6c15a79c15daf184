#pragma once

// The parts of the ASCII run writers that do not need the terminal itself:
// how much of a run is written, the span write into the grid and where the
// cursor ends up. The terminal's writers put them together as
//
//   Terminal::canWriteRun -> asciiRunLength -> writable cells -> asciiRunToWrite ->
//   note output, break sized text under the span -> writeAsciiRunCells ->
//   cursorAfterRun -> last-character and repeat records.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "terminal/decoding/output_lookahead.h"
#include "terminal/decoding/printable_run.h"
#include "terminal/screen/cell.h"
#include "terminal/screen/cell_halves.h"
#include "terminal/screen/grid.h"

namespace talvenrik {

// Runs shorter than this are left to the one-character road.
inline constexpr int32_t kMinAsciiRun = 2;

// The length of the printable ASCII run at `position`, bounded by the data
// and by the cells left up to the right edge.
[[nodiscard]] inline int32_t asciiRunLength(const uint8_t* bytes, int32_t position, int32_t end,
                                           int32_t cellsLeft) noexcept {
  if (!bytes || position < 0 || position >= end || cellsLeft <= 0) return 0;
  return countPrintableRun(bytes + position, std::min(end - position, cellsLeft), kPrintableAsciiMax);
}

// How many of the run's `length` bytes a writer takes: the fast form takes
// them all; the checked form leaves the last one to the one-character road
// (which knows the right damage hint) unless the byte after the run shows
// that output continues. 0 when fewer than kMinAsciiRun remain.
[[nodiscard]] inline int32_t asciiRunToWrite(const uint8_t* bytes, int32_t position, int32_t end, int32_t length,
                                             bool checked) noexcept {
  if (checked && !continuesAfterRun(bytes, position + length, end)) --length;
  return length >= kMinAsciiRun ? length : 0;
}

// The rendition the span preparation fills cut wide halves with: the pen
// without its prompt zone and guard.
[[nodiscard]] inline Cell spanBlankCell(const Cell& pen) noexcept {
  Cell blank = pen;
  blank.codePoint = 0;
  blank.underlineColor = static_cast<uint16_t>(blank.underlineColor & ~CellBits::SemanticZoneMask);
  blank.fontBits = static_cast<uint8_t>(blank.fontBits & ~CellBits::Guarded);
  blank.combining = 0;
  blank.extraRef = 0;
  return blank;
}

// A run's style (the pen with `linkId` as its link) and the blank
// spanBlankCell gives for it, each stored as two whole 16-byte halves: setting
// one field in a copy and then reading the copy whole stalls on every run.
struct SpanStyle {
  Cell style;
  Cell blank;
};

[[nodiscard]] inline SpanStyle spanStyleOf(const Cell& pen, uint16_t linkId) noexcept {
  static_assert(offsetof(Cell, linkId) == 28 && offsetof(Cell, extraRef) == 30 && offsetof(Cell, combining) == 24);
  static_assert(offsetof(Cell, fontBits) == 23 && offsetof(Cell, underlineColor) == 10);
  CellHalves halves = loadCellHalves(pen);
  // linkId: bits 32..47 of the second half's upper word.
  const CellHalf linkKeep = {~uint64_t{0}, ~(uint64_t{0xFFFF} << 32)};
  halves.second = (halves.second & linkKeep) | CellHalf{0, uint64_t{linkId} << 32};
  SpanStyle out;
  storeCellHalves(&out.style, halves.first, halves.second);
  // Cleared for the blank: the code point, the prompt zone of underlineColor,
  // the guard of fontBits, combining and extraRef.
  const CellHalf firstKeep = {~uint64_t{0xFFFFFFFF}, ~(uint64_t{CellBits::SemanticZoneMask} << 16)};
  const CellHalf secondKeep = {~(uint64_t{CellBits::Guarded} << 56), uint64_t{0xFFFF} << 32};
  storeCellHalves(&out.blank, halves.first & firstKeep, halves.second & secondKeep);
  return out;
}

// Writes n bytes from `column` of a screen row of the active buffer in the
// style (the pen with the current link id): the halves of wide characters
// the span cuts at its edges become `blank`, then the bytes are written as
// they are, or through a 95-entry table of the code points of 0x20..0x7E.
void writeAsciiRunCells(Grid& grid, int32_t row, int32_t column, int32_t n, const Cell& style, const Cell& blank,
                        const uint8_t* bytes, const uint32_t* charsetTable);

struct RunCursor {
  int32_t column = 0;
  bool wrapPending = false;  // the run ended on the right edge
};

// The cursor after a run whose last cell is `lastColumn`: on the next column,
// or on the right edge with a wrap pending.
[[nodiscard]] inline RunCursor cursorAfterRun(int32_t lastColumn, int32_t rightEdge) noexcept {
  if (lastColumn < rightEdge) return RunCursor{lastColumn + 1, false};
  return RunCursor{rightEdge, true};
}

// The same for a run whose last character is wide with its lead cell at
// `lastLeadColumn`: at the edge the cursor stays on that lead.
[[nodiscard]] inline RunCursor cursorAfterRun(int32_t lastColumn, int32_t rightEdge, int32_t lastLeadColumn) noexcept {
  if (lastColumn < rightEdge) return RunCursor{lastColumn + 1, false};
  return RunCursor{lastLeadColumn, true};
}

}  // namespace talvenrik
