/*
 * Prepares a span of one grid row and then fills it from printable bytes, directly or through a
 * charset table; an empty run touches nothing.
 */
#include "terminal/print/ascii_run_writer.h"

namespace talvenrik {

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
