// The host-writable status line: one row of cells apart from the screen.
// While output goes to it, printing and the editing functions act on it and
// its own column instead of the screen and the cursor.

#include <algorithm>

#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

// What the status line's cells are cleared to.
Cell statusBlank(const Terminal& t) { return t.eraseCell(); }

}  // namespace

// Allocated on first use at kMaxScreenSide cells whatever the screen width, so a change of columns
// needs no new buffer. The pointer is good until selectStatusDisplayType drops the line on a
// change of type.
Cell* Terminal::statusLineCells() {
  if (!statusLine) {
    // A new status line is blank in the default colours, as the screen is.
    statusLine = std::make_unique<Cell[]>(kMaxScreenSide);
    std::fill(statusLine.get(), statusLine.get() + kMaxScreenSide, defaultBlankCell);
  }
  return statusLine.get();
}

void Terminal::selectStatusDisplayType() {
  const int32_t type = firstParam();
  if (type < 0 || type > 2) return;
  // Repeating the current type keeps the text and the column; a change drops both, and
  // statusLineCells makes a blank line when next asked.
  if (type != statusDisplayType) {
    statusDisplayType = static_cast<uint8_t>(type);
    statusLine.reset();
    statusColumn = 0;
  }
  if (type != 2) statusLineActive = 0;
}

void Terminal::selectActiveStatusDisplay() {
  const int32_t p = firstParam();
  if (p == 1) {
    // Output can go to the line only while the type is 2, which is also why
    // selectStatusDisplayType sends it back to the screen for types 0 and 1.
    if (statusDisplayType != 2) return;
    statusLineActive = 1;
    (void)statusLineCells();
  } else if (p == 0) {
    statusLineActive = 0;
  }
}

// Each code point takes one cell and the line does not wrap: with 80 columns, characters are
// dropped once statusColumn reaches 80. Right to left, the column stops at 0 and later characters
// overwrite that cell.
void Terminal::printToStatusLine(uint32_t codePoint) {
  const int32_t width = std::min(columns, kMaxScreenSide);
  const int32_t column = std::max(statusColumn, 0);
  sequence.lastCluster.valid = 0;
  if (column >= width) return;
  Cell* cells = statusLineCells();
  // Cells 1 to column move one to the left, which loses cell 0 and frees column for the new
  // character.
  if (modes.rightToLeft && modes.insertMode && column > 0) std::copy(cells + 1, cells + column + 1, cells);
  Cell cell = activeCursor->pen;
  cell.codePoint = codePoint;
  cell.flags = static_cast<uint16_t>(cell.flags & ~(CellFlag::EmojiPresentation | CellFlag::WideLead |
                                                    CellFlag::WideTail));
  cell.combining = 0;
  cell.extraRef = 0;
  cell.linkId = currentLinkId;
  cells[column] = cell;
  statusColumn = modes.rightToLeft ? std::max(column - 1, 0) : column + 1;
}

void Terminal::eraseStatusLine(int32_t mode) {
  const int32_t width = std::min(columns, kMaxScreenSide);
  if (width <= 0) return;
  Cell* cells = statusLineCells();
  const Cell blank = statusBlank(*this);
  int32_t from = 0;
  int32_t to = width - 1;
  if (mode == 0) {
    // A full line leaves statusColumn at width, so it is clamped: column 80 of 80 erases cell 79.
    from = std::clamp(statusColumn, 0, width - 1);
  } else if (mode == 1) {
    to = statusColumn < 0 ? 0 : statusColumn >= width ? width - 1 : statusColumn;
  }
  std::fill(cells + from, cells + to + 1, blank);
}

void Terminal::editStatusLine(int32_t operation, int32_t count) {
  const int32_t width = std::min(columns, kMaxScreenSide);
  if (width <= 0) return;
  Cell* cells = statusLineCells();
  const Cell blank = statusBlank(*this);
  const int32_t n = std::max(count, 1);
  const int32_t column = statusColumn;
  switch (operation) {
    case 0:  // ICH
      if (column < 0) {
        const int32_t shift = std::min(n, width);
        std::copy_backward(cells, cells + width - shift, cells + width);
        std::fill(cells, cells + shift, blank);
      } else if (column >= width) {
        cells[width - 1] = blank;
      } else {
        // The shift is cut to the cells left in the row: at column 78 of 80, a count of 5 becomes
        // 2, nothing is copied and cells 78 and 79 are blanked. The copy runs backward because the
        // ranges overlap to the right.
        const int32_t shift = std::min(n, width - column);
        std::copy_backward(cells + column, cells + width - shift, cells + width);
        std::fill(cells + column, cells + column + shift, blank);
      }
      return;
    case 1: {  // DCH
      const int32_t from = std::clamp(column, 0, width - 1);
      const int32_t shift = std::min(n, width - from);
      std::copy(cells + from + shift, cells + width, cells + from);
      std::fill(cells + width - shift, cells + width, blank);
      return;
    }
    default: {  // ECH
      const int32_t from = std::clamp(column, 0, width - 1);
      const int32_t end = column < 0 ? std::min(n, width) : std::min(from + n, width);
      std::fill(cells + from, cells + end, blank);
      return;
    }
  }
}

}  // namespace talvenrik
