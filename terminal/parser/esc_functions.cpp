// The ESC functions that are not C1 controls: cursor save and restore, the
// keypad modes, back and forward index, memory lock and the locking shifts.

#include <algorithm>

#include "terminal/parser/control_functions.h"
#include "terminal/parser/terminal.h"
#include "terminal/side_tables/row_shifts.h"

namespace talvenrik {
namespace {

// Every row of the scroll region opens (right) or closes (left) one column
// between the bounds. A sized character reaching over a margin is cut by
// the shift: the part of it in the rows outside goes too. The rows are
// repaired once all of them moved, so that one inside the region, whose rows
// all moved alike, stays whole.
void shiftRegionColumns(Terminal& t, int32_t left, int32_t right, bool towardsRight) {
  if (!t.grid) return;
  const CursorState& c = *t.activeCursor;
  const RowShiftContext context{&t.textSizeSlots, t.modes.ambiguousWidth};
  // An image over the region would no longer match the cells under it once
  // they moved: it goes, as it does when the screen is erased.
  t.removePlacementsMeetingRows(c.topMargin, c.bottomMargin);
  for (int32_t row = c.topMargin; row <= c.bottomMargin; ++row) {
    if (towardsRight) {
      shiftColumnsRight(*t.grid, context, c.pen, row, left, right + 1, 1);
    } else {
      shiftColumnsLeft(*t.grid, context, c.pen, row, left, right + 1, 1);
    }
  }
  t.repairSizedTextRuns(t.activeBuffer, c.topMargin, c.bottomMargin);
}

bool rowInsideRegion(const CursorState& c) { return c.row >= c.topMargin && c.row <= c.bottomMargin; }

}  // namespace

void Terminal::restoreCursorDec() {
  endAlignedTab();
  restoreCursor();
}

void Terminal::backIndex() {
  if (conformanceLevel < 64) return;
  CursorState& c = *activeCursor;
  c.wrapPending = 0;
  const int32_t left = modes.leftRightMarginMode ? c.leftMargin : 0;
  const int32_t right = modes.leftRightMarginMode ? c.rightMargin : columns - 1;
  if (c.column == left) {
    if (rowInsideRegion(c)) shiftRegionColumns(*this, left, right, true);
  } else if (c.column > 0) {
    --c.column;
  }
}

void Terminal::forwardIndex() {
  if (conformanceLevel < 64) return;
  CursorState& c = *activeCursor;
  const int32_t right = modes.leftRightMarginMode ? c.rightMargin : columns - 1;
  const int32_t left = modes.leftRightMarginMode ? c.leftMargin : 0;
  if (c.column < right) {
    c.wrapPending = 0;
    const RowMeta* meta = cursorRowMeta();
    const bool doubled = meta != nullptr && meta->lineAttribute != 0;
    if (doubled && c.column >= std::min(right, columns / 2 - 1)) return;
    ++c.column;
  } else if (c.column == right) {
    if (rowInsideRegion(c)) shiftRegionColumns(*this, left, right, false);
  } else {
    c.wrapPending = 0;
    if (c.column < columns - 1) ++c.column;
  }
}

namespace controls {

void decsc(Terminal& t, int32_t) { t.saveCursor(); }
void decrc(Terminal& t, int32_t) { t.restoreCursorDec(); }
void decbi(Terminal& t, int32_t) { t.backIndex(); }
void decfi(Terminal& t, int32_t) { t.forwardIndex(); }
void deckpam(Terminal& t, int32_t) { t.modes.applicationKeypad = 1; }
void deckpnm(Terminal& t, int32_t) { t.modes.applicationKeypad = 0; }
void lockMemory(Terminal& t, int32_t) {
  CursorState& c = *t.activeCursor;
  if (c.row < c.bottomMargin) c.topMargin = c.row;
}
void unlockMemory(Terminal& t, int32_t) { t.activeCursor->topMargin = 0; }
void ls2(Terminal& t, int32_t) { t.lockingShift = 2; }
void ls3(Terminal& t, int32_t) { t.lockingShift = 3; }
void ls3r(Terminal& t, int32_t) { t.rightLockingShift = 3; }
void ls2r(Terminal& t, int32_t) { t.rightLockingShift = 2; }
void ls1r(Terminal& t, int32_t) { t.rightLockingShift = 1; }

}  // namespace controls
}  // namespace talvenrik
