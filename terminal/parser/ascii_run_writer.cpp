/*
 * Decides whether a run of characters can go straight into the grid, and writes it there.
 * canWriteRun has to hold first, because writeAsciiRunCells checks neither the cursor position nor
 * the modes and turns away only an empty run.
 */
#include "terminal/parser/ascii_run_writer.h"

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

void writeAsciiRunCells(Grid& grid, int32_t row, int32_t column, int32_t n, const Cell& style, const Cell& blank,
                        const uint8_t* bytes, const uint32_t* charsetTable) {
  if (n <= 0) return;
  // The last column is inclusive: column 10 with n = 5 prepares columns 10 to 14.
  grid.prepareSpanForWrite(row, column, column + n - 1, blank);
  if (charsetTable) {
    grid.putNarrowRun(row, column, style, n, bytes, charsetTable);
  } else {
    grid.writeAsciiSpan(row, column, style, n, bytes);
  }
}

}  // namespace talvenrik
