// The screen, print and mode operations the parser reaches. Their full work
// (the print path with character sets and wide characters, scrolling with the
// scrollback, resize with rewrap, tabulation) has its own files; what stands
// here is the least the parser and the reports rely on: the cursor moves and
// stays inside the screen and a printed character lands in its cell.

#include <algorithm>

#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {

RowMeta* Terminal::cursorRowMeta() {
  const int32_t row = activeCursor->row;
  if (grid) return grid->rowMeta(activeBuffer, row);
  if (!rowFlagTable) return nullptr;
  return &rowFlagTable[std::clamp(row, 0, kRowFlagTableSize - 1)];
}

int32_t Terminal::lineLastColumn() const {
  const RowMeta* meta = const_cast<Terminal*>(this)->cursorRowMeta();
  const bool doubled = meta != nullptr && meta->lineAttribute != 0;
  return std::max(doubled ? columns / 2 - 1 : columns - 1, 0);
}

int32_t Terminal::rightLimit() const {
  const CursorState& c = *activeCursor;
  const int32_t last = lineLastColumn();
  if (modes.leftRightMarginMode && c.column <= c.rightMargin) return std::min(last, c.rightMargin);
  return last;
}

int32_t Terminal::lineHomeColumn() const {
  const CursorState& c = *activeCursor;
  const int32_t last = lineLastColumn();
  if (!implicitMovementOpposite) {
    if (!modes.rightToLeft) {
      int32_t home = lineHomePosition;
      if (modes.leftRightMarginMode && c.column >= c.leftMargin) home = std::max(home, c.leftMargin);
      return std::min(home, last);
    }
    if (modes.leftRightMarginMode && c.column <= c.rightMargin) return std::min(last, c.rightMargin);
    return last;
  }
  const int32_t limit = lineLimitPosition == 0 ? last : lineLimitPosition - 1;
  int32_t candidate = modes.rightToLeft ? last - limit : limit;
  const bool inside = modes.leftRightMarginMode && c.column >= c.leftMargin && c.column <= c.rightMargin;
  candidate = std::max(candidate, inside ? c.leftMargin : 0);
  const int32_t rightEnd = inside ? std::min(last, c.rightMargin) : last;
  return std::min(candidate, rightEnd);
}

void Terminal::noteCursorRow() {
  CursorState& c = *activeCursor;
  if (c.row != triggerRow && triggerTable && triggerTable->triggerCount > 0) matchTriggers(c.row);
  triggerRow = -1;
  if (printer.autoPrint && hooks.printerSink != nullptr && grid && c.row >= 0 && c.row < rows) printLine(c.row);
  c.wrapPending = 0;
  if (c.row == c.bottomMargin) {
    const bool outside = modes.leftRightMarginMode && (c.column < c.leftMargin || c.column > c.rightMargin);
    if (!outside) scrollUp(1);
  } else if (c.row < rows - 1) {
    ++c.row;
  }
}

void Terminal::tellKeyboardFlags() {
  if (hooks.host == nullptr || !isOscAllowed(capabilityKind(TerminalCapability::SetCursorShape), 0, nullptr)) return;
  const uint8_t depth = keyboardFlagsReported.depth[activeBuffer];
  const uint16_t flags = depth > 0 ? keyboardFlagsReported.stack[activeBuffer][std::min<int>(depth, 8) - 1] : 0;
  hooks.host->keyboardFlagsChanged(flags);
}

}  // namespace talvenrik
