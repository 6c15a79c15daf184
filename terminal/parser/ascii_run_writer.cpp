#include "terminal/parser/ascii_run_writer.h"

#include <algorithm>

#include "terminal/parser/output_lookahead.h"
#include "terminal/parser/printable_run.h"

namespace talvenrik {

bool canWriteRun(const RunPreconditions& state) noexcept {
  if (!state.hasGrid || state.statusLineActive || state.cursorMarked || state.insertMode || state.wrapPending ||
      state.marginBell || state.rightToLeft || state.singleShiftPending || state.vt52Graphics) {
    return false;
  }
  if (state.leftRightMargins &&
      (state.cursorColumn < state.leftMargin || state.cursorColumn > state.rightMargin)) {
    return false;
  }
  if (state.cursorRow < 0 || state.cursorRow >= state.rows || state.cursorColumn < 0) return false;
  if (state.cursorColumn > runRightEdge(state)) return false;
  return state.lineAttribute == 0;
}

int32_t asciiRunLength(const uint8_t* bytes, int32_t position, int32_t end, int32_t cellsLeft) noexcept {
  if (!bytes || position < 0 || position >= end || cellsLeft <= 0) return 0;
  return countPrintableRun(bytes + position, std::min(end - position, cellsLeft), kPrintableAsciiMax);
}

int32_t asciiRunToWrite(const uint8_t* bytes, int32_t position, int32_t end, int32_t length, bool checked) noexcept {
  if (checked && !continuesAfterRun(bytes, position + length, end)) --length;
  return length >= kMinAsciiRun ? length : 0;
}

Cell spanBlankCell(const Cell& pen) noexcept {
  Cell blank = pen;
  blank.codePoint = 0;
  blank.underlineColor = static_cast<uint16_t>(blank.underlineColor & ~CellBits::SemanticZoneMask);
  blank.fontBits = static_cast<uint8_t>(blank.fontBits & ~CellBits::Guarded);
  blank.combining = 0;
  blank.extraRef = 0;
  return blank;
}

void writeAsciiRunCells(Grid& grid, int32_t row, int32_t column, int32_t n, const Cell& style, const Cell& blank,
                        const uint8_t* bytes, const uint32_t* charsetTable) {
  if (n <= 0) return;
  grid.prepareSpanForWrite(row, column, column + n - 1, blank);
  if (charsetTable) {
    grid.putNarrowRun(row, column, style, n, bytes, charsetTable);
  } else {
    grid.writeAsciiSpan(row, column, style, n, bytes);
  }
}

}  // namespace talvenrik
