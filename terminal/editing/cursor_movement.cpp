// Cursor movement and positioning, the margins, REP, the small reply
// functions of the final-byte table and CSI s / CSI u.

#include <algorithm>
#include <cstdio>

#include "terminal/parser/control_functions.h"
#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

// Upper bound on the replays one REP request can cause; repeatLast clamps its product to it, so a
// huge parameter cannot keep the loop running.
constexpr int32_t kRepeatLimit = 65535;

// An absent count and an explicit 0 both mean 1; any other value passes through unchanged.
int32_t countParam(const Terminal& t) {
  return t.sequence.csiParamCount >= 1 && t.sequence.csiParams[0] != 0 ? t.sequence.csiParams[0] : 1;
}

// A 1-based position parameter as a 0-based value; 0 and absent mean the first.
int32_t positionParam(const Terminal& t, int32_t i) {
  return t.sequence.csiParamCount > i && t.sequence.csiParams[i] > 0 ? t.sequence.csiParams[i] - 1 : 0;
}

// A cursor at or below the top margin stops at that margin; one that already stands above it may
// go on to row 0.
int32_t upperLimit(const CursorState& c) { return c.row >= c.topMargin ? c.topMargin : 0; }

// The mirror of upperLimit: the bottom margin holds only a cursor that is not yet below it.
int32_t lowerLimit(const Terminal& t) {
  const CursorState& c = *t.activeCursor;
  return c.row <= c.bottomMargin ? c.bottomMargin : t.rows - 1;
}

// A row without metadata counts as single width.
bool doubleWidthRow(Terminal& t) {
  const RowMeta* meta = t.cursorRowMeta();
  return meta != nullptr && meta->lineAttribute != 0;
}

// While the status line is active, horizontal motion moves its column.
bool moveStatusColumn(Terminal& t, int32_t column) {
  if (!t.statusLineActive) return false;
  // The inner max keeps the upper bound at 0 or more, because std::clamp needs its bounds in order
  // even when there are no columns.
  t.statusColumn = std::clamp(column, 0, std::max(t.columns - 1, 0));
  return true;
}

// The left margin is home only for a cursor at or right of it; otherwise home is column 0.
// lineHomePosition can push the result further right, and the row's usable width caps it: with 80
// columns a double-width row ends at column 39.
void moveToLineHome(Terminal& t) {
  CursorState& c = *t.activeCursor;
  const int32_t left = t.modes.leftRightMarginMode && c.column >= c.leftMargin ? c.leftMargin : 0;
  const int32_t width = doubleWidthRow(t) ? t.columns / 2 : t.columns;
  c.column = std::min(std::max(left, t.lineHomePosition), std::max(width - 1, 0));
}

// A pending wrap counts as one column further. The callers clear wrapPending first, so they record
// the plain column.
void noteLastColumn(Terminal& t) { t.lastCursorColumn = t.activeCursor->column + t.activeCursor->wrapPending; }

}  // namespace

void Terminal::cursorUp() {
  CursorState& c = *activeCursor;
  // With the top margin at row 5, a count of 99 takes row 10 to row 5 but row 3 to row 0.
  c.row = std::max(c.row - countParam(*this), upperLimit(c));
  clampCursor();
  c.wrapPending = 0;
}

void Terminal::cursorDown() {
  CursorState& c = *activeCursor;
  c.row = std::min(c.row + countParam(*this), lowerLimit(*this));
  clampCursor();
  c.wrapPending = 0;
}

void Terminal::cursorForward() {
  CursorState& c = *activeCursor;
  const int32_t n = countParam(*this);
  if (moveStatusColumn(*this, statusColumn + n)) return;
  int32_t limit = rightLimit();
  // A cursor already past the right limit gets the screen edge as its limit; otherwise the min
  // below would pull it back to the left on a forward move.
  if (c.column > limit) limit = columns - 1;
  c.column = std::min(c.column + n, limit);
  c.wrapPending = 0;
}

void Terminal::cursorBackward() {
  const int32_t n = countParam(*this);
  if (moveStatusColumn(*this, statusColumn - n)) return;
  moveBackward(n);
}

// Moves left in one of three ways once the left bound is passed: extended reverse wrap treats the
// scroll region as a ring of cells, plain reverse wrap climbs soft-wrapped rows, and without
// either the cursor stops at the bound. Both wrapping forms also need autowrap, and extended wins
// when both are set.
void Terminal::moveBackward(int32_t count) {
  CursorState& c = *activeCursor;
  int32_t n = count;
  const bool extended = modes.extendedReverseWrap && modes.autowrap;
  const bool plain = !extended && modes.reverseWrap && modes.autowrap;
  // Leaving the pending-wrap state uses up one step, so a count of 1 only clears the flag and the
  // cursor stays where it is.
  if ((extended || plain) && c.wrapPending) --n;
  c.wrapPending = 0;
  if (n < 1) return;
  const int32_t left = modes.leftRightMarginMode && c.column >= c.leftMargin ? c.leftMargin : 0;
  const int32_t right = modes.leftRightMarginMode ? c.rightMargin : columns - 1;
  if (c.column - n >= left) {
    c.column -= n;
    return;
  }
  if (extended) {
    const int32_t width = std::max(right - left + 1, 1);
    const int64_t cells = static_cast<int64_t>(std::max(c.bottomMargin - c.topMargin + 1, 1)) * width;
    // The position becomes an offset from the region's top left cell. With 80 columns, rows 0 to
    // 23 and the cursor at row 0, column 2, moving back 5 gives -3; adding 1920 cells gives 1917,
    // which is row 23, column 77.
    int64_t m = static_cast<int64_t>(c.column - n - left) + static_cast<int64_t>(c.row - c.topMargin) * width;
    // Rounds up to enough whole regions to make the offset non-negative, since % on a negative
    // value would give a negative remainder.
    if (m < 0) m += ((-m + cells - 1) / cells) * cells;
    m %= cells;
    c.row = c.topMargin + static_cast<int32_t>(m / width);
    c.column = left + static_cast<int32_t>(m % width);
    return;
  }
  if (!plain) {
    c.column = left;
    return;
  }
  // Plain reverse wrap crosses only soft wraps: each row above that the
  // current row continues costs the distance to the left bound plus one.
  int32_t remaining = n;
  int32_t column = c.column;
  // From column 2 with 5 steps and bounds 0 and 79, reaching the row above costs 3 steps, and the
  // remaining 2 end at column 77.
  while (column - remaining < left) {
    const RowMeta* above = c.row > 0 && grid ? grid->rowMeta(activeBuffer, c.row - 1) : nullptr;
    // Without a soft wrap to cross, the cursor stops at the left bound of the highest row reached
    // so far; rows already climbed are not given back.
    if (above == nullptr || !(above->rowFlags & RowFlag::Wrapped)) {
      c.column = left;
      return;
    }
    remaining -= column - left + 1;
    --c.row;
    column = right;
  }
  c.column = column - remaining;
}

void Terminal::cursorNextLine() {
  CursorState& c = *activeCursor;
  c.row = std::min(c.row + countParam(*this), lowerLimit(*this));
  // Runs after the row changes, because the home column depends on whether the row landed on is
  // double width.
  moveToLineHome(*this);
  clampCursor();
  c.wrapPending = 0;
}

void Terminal::cursorPrecedingLine() {
  CursorState& c = *activeCursor;
  c.row = std::max(c.row - countParam(*this), upperLimit(c));
  moveToLineHome(*this);
  clampCursor();
  c.wrapPending = 0;
}

void Terminal::cursorColumn() {
  CursorState& c = *activeCursor;
  int32_t column = positionParam(*this, 0);
  if (moveStatusColumn(*this, column)) return;
  // The column counts from the left margin only when origin mode and left-right margin mode are
  // both on.
  if (modes.leftRightMarginMode && modes.originMode) column += c.leftMargin;
  c.column = std::clamp(column, 0, columns - 1);
  c.row = std::clamp(c.row, 0, rows - 1);
  const int32_t limit = rightLimit();
  // Only a double-width row is held to rightLimit here; on an ordinary row the cursor may be
  // placed beyond the right margin.
  if (c.column > limit && doubleWidthRow(*this)) c.column = limit;
  c.wrapPending = 0;
}

void Terminal::characterPositionForward() {
  const int32_t n = countParam(*this);
  if (moveStatusColumn(*this, statusColumn + n)) return;
  // Unlike cursorForward, this does not consult rightLimit itself and leaves the bounds to
  // clampCursor.
  activeCursor->column += n;
  clampCursor();
  activeCursor->wrapPending = 0;
}

void Terminal::characterPositionBackward() {
  const int32_t n = countParam(*this);
  if (moveStatusColumn(*this, statusColumn - n)) return;
  activeCursor->column -= n;
  clampCursor();
  activeCursor->wrapPending = 0;
}

void Terminal::linePositionAbsolute() {
  CursorState& c = *activeCursor;
  // In origin mode rows count from the top margin: parameter 3 with the margin at row 4 gives row
  // 6.
  c.row = positionParam(*this, 0) + (modes.originMode ? c.topMargin : 0);
  clampCursor();
  c.wrapPending = 0;
  noteLastColumn(*this);
}

void Terminal::linePositionForward() {
  activeCursor->row += countParam(*this);
  clampCursor();
  activeCursor->wrapPending = 0;
  noteLastColumn(*this);
}

void Terminal::linePositionBackward() {
  activeCursor->row -= countParam(*this);
  clampCursor();
  activeCursor->wrapPending = 0;
  noteLastColumn(*this);
}

void Terminal::cursorPosition(int32_t final) {
  CursorState& c = *activeCursor;
  if (statusLineActive) {
    // On the status line the row parameter is ignored. A column parameter of 0 gives -1 here,
    // which moveStatusColumn clamps to 0.
    moveStatusColumn(*this, sequence.csiParamCount >= 2 ? sequence.csiParams[1] - 1 : 0);
    return;
  }
  int32_t row = positionParam(*this, 0);
  int32_t column = sequence.csiParamCount >= 2 ? positionParam(*this, 1) : 0;
  if (modes.originMode) {
    row += c.topMargin;
    if (modes.leftRightMarginMode) column += c.leftMargin;
  }
  c.row = row;
  c.column = column;
  clampCursor();
  c.wrapPending = 0;
  // Only the final byte f records the column; the move itself is the same for other final bytes.
  if (final == 'f') noteLastColumn(*this);
}

void Terminal::setTopBottomMargins() {
  CursorState& c = *activeCursor;
  const int32_t top = sequence.csiParamCount >= 1 && sequence.csiParams[0] > 0 ? sequence.csiParams[0] - 1 : 0;
  int32_t bottom = rows - 1;
  if (sequence.csiParamCount >= 2 && sequence.csiParams[1] != 0) {
    // A bottom beyond the screen rejects the whole request instead of being clamped, so on 24 rows
    // 5;30 changes nothing.
    if (sequence.csiParams[1] > rows) return;
    bottom = sequence.csiParams[1] - 1;
  }
  // A region needs at least two rows; 5;5 gives top 4 and bottom 4 and is ignored.
  if (top >= bottom) return;
  c.topMargin = top;
  c.bottomMargin = bottom;
  c.column = 0;
  c.row = modes.originMode ? top : 0;
  c.wrapPending = 0;
}

void Terminal::setLeftRightMarginsOrSave() {
  CursorState& c = *activeCursor;
  // Without usable left and right margins the same sequence saves the cursor, but only when its
  // first parameter is absent or defaulted.
  if (!modes.leftRightMarginMode || conformanceLevel < 64) {
    if (sequence.csiParamCount == 0 || (sequence.csiDefaultMask & 1u)) saveCursor();
    return;
  }
  const int32_t left = sequence.csiParamCount >= 1 && sequence.csiParams[0] > 0 ? sequence.csiParams[0] - 1 : 0;
  int32_t right = columns - 1;
  // Unlike the bottom margin, a right margin beyond the screen falls back to the last column.
  if (sequence.csiParamCount >= 2 && sequence.csiParams[1] > 0 && sequence.csiParams[1] - 1 < columns)
    right = sequence.csiParams[1] - 1;
  if (left >= right) return;
  c.leftMargin = left;
  c.rightMargin = right;
  // Keeps up to eight distinct margin pairs, latest first. Full-width margins are not recorded.
  if (left > 0 || right < columns - 1) {
    int32_t found = -1;
    for (int32_t i = 0; i < c.recentMarginCount; ++i) {
      if (c.recentMargins[i][0] == left && c.recentMargins[i][1] == right) found = i;
    }
    // A known pair moves to the front and shifts only the pairs ahead of it: found at 2, entries 0
    // and 1 move to 1 and 2. A new pair shifts them all, and when the list is full the eighth
    // drops out.
    const int32_t shiftFrom = found >= 0 ? found : std::min(c.recentMarginCount, 7);
    for (int32_t i = shiftFrom; i > 0; --i) {
      c.recentMargins[i][0] = c.recentMargins[i - 1][0];
      c.recentMargins[i][1] = c.recentMargins[i - 1][1];
    }
    c.recentMargins[0][0] = left;
    c.recentMargins[0][1] = right;
    if (found < 0) c.recentMarginCount = std::min(c.recentMarginCount + 1, 8);
  }
  c.column = modes.originMode ? left : 0;
  c.row = modes.originMode ? c.topMargin : 0;
  c.wrapPending = 0;
}

void Terminal::restoreCursorSco() { restoreCursor(); }

void Terminal::repeatLast() {
  int32_t count = 1;
  if (sequence.csiParamCount >= 1) {
    count = sequence.csiParams[0];
    if (count < 0) return;
  }
  if (sequence.lastSequence.kind == 0) return;
  // The stored count is the total of the previous replay, so requests multiply: REP 3 after a
  // single character prints 3 more, and REP 2 after that prints 6. The 64-bit product cannot
  // overflow before it is clamped.
  const int64_t product = static_cast<int64_t>(count) * sequence.lastSequence.count;
  const int32_t total = static_cast<int32_t>(std::clamp<int64_t>(product, 0, kRepeatLimit));
  // A copy is taken because replaying may record a new last sequence; the original is written back
  // afterwards with the new total.
  const LastSequence last = sequence.lastSequence;
  if (last.kind == 1) {
    for (int32_t i = 0; i < total; ++i) {
      printChar(last.codePoint, last.storedCodePoint, last.companionCodePoint, 0);
    }
  } else if (last.kind == 2) {
    const ParserStep step = Parser::transition(kStateGround, last.finalByte);
    for (int32_t i = 0; i < total; ++i) Parser::runAction(*this, step.action, last.finalByte);
  }
  sequence.lastSequence = last;
  sequence.lastSequence.count = total;
}

void Terminal::requestTerminalParameters() {
  const int32_t p = firstParam();
  // Only requests 0 and 1 are answered; the first field of the reply is 2 or 3 accordingly.
  if (p != 0 && p != 1) return;
  char text[48];
  const int n = std::snprintf(text, sizeof text, "\033[%d;1;1;128;128;1;0x", p == 0 ? 2 : 3);
  writeReply(capabilityKind(TerminalCapability::ReadIdentity), text, static_cast<size_t>(n));
}

namespace controls {

void cuu(Terminal& t, int32_t) { t.cursorUp(); }
void cud(Terminal& t, int32_t) { t.cursorDown(); }
void cuf(Terminal& t, int32_t) { t.cursorForward(); }
void cub(Terminal& t, int32_t) { t.cursorBackward(); }
void cnl(Terminal& t, int32_t) { t.cursorNextLine(); }
void cpl(Terminal& t, int32_t) { t.cursorPrecedingLine(); }
void cha(Terminal& t, int32_t) { t.cursorColumn(); }
// Shares cursorColumn with cha, so origin mode shifts both alike.
void hpa(Terminal& t, int32_t) { t.cursorColumn(); }
void cup(Terminal& t, int32_t final) { t.cursorPosition(final); }
void hpr(Terminal& t, int32_t) { t.characterPositionForward(); }
void hpb(Terminal& t, int32_t) { t.characterPositionBackward(); }
void vpa(Terminal& t, int32_t) { t.linePositionAbsolute(); }
void vpr(Terminal& t, int32_t) { t.linePositionForward(); }
void vpb(Terminal& t, int32_t) { t.linePositionBackward(); }
void decstbm(Terminal& t, int32_t) { t.setTopBottomMargins(); }
void decslrmOrScosc(Terminal& t, int32_t) { t.setLeftRightMarginsOrSave(); }
void scorc(Terminal& t, int32_t) { t.restoreCursorSco(); }
void rep(Terminal& t, int32_t) { t.repeatLast(); }
void decreqtparm(Terminal& t, int32_t) { t.requestTerminalParameters(); }

}  // namespace controls
}  // namespace talvenrik
