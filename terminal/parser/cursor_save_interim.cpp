// Interim cursor save, restore and clamp for the modes and CSI functions
// until the cursor and erase operations land beside the print path. Weak, so
// that the full definitions replace these at link time; delete this file
// once they are on the branch.

#include <algorithm>

#include "terminal/parser/terminal.h"

namespace talvenrik {

[[gnu::weak]] void Terminal::saveCursor() {
  CursorState& c = *activeCursor;
  c.saved.column = c.column;
  c.saved.row = c.row;
  c.saved.pen = c.pen;
  c.saved.wrapPending = c.wrapPending;
  c.saved.originMode = originMode;
  c.saved.autowrap = autowrap;
  c.saved.valid = 1;
}

[[gnu::weak]] void Terminal::restoreCursor() {
  CursorState& c = *activeCursor;
  if (!c.saved.valid) {
    c.column = 0;
    c.row = 0;
    c.wrapPending = 0;
    return;
  }
  c.column = c.saved.column;
  c.row = c.saved.row;
  c.pen = c.saved.pen;
  originMode = c.saved.originMode;
  autowrap = c.saved.autowrap;
  clampCursor();
  c.wrapPending = c.saved.wrapPending;
}

[[gnu::weak]] void Terminal::clampCursor() {
  CursorState& c = *activeCursor;
  if (originMode) {
    c.row = std::clamp(c.row, c.topMargin, std::max(c.topMargin, c.bottomMargin));
    c.column = leftRightMarginMode ? std::clamp(c.column, c.leftMargin, std::max(c.leftMargin, c.rightMargin))
                                   : std::clamp(c.column, 0, std::max(columns - 1, 0));
  } else {
    c.row = std::clamp(c.row, 0, std::max(rows - 1, 0));
    c.column = std::clamp(c.column, 0, std::max(columns - 1, 0));
  }
}

}  // namespace talvenrik
