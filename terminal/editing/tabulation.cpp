// Tabulation: the VT tab stops, ECMA-48's character and line tab stops with
// their alignment kinds, HT with its aligned stops and the composition of
// aligned text, and the line presentation functions (SLH, SLL, SIMD, SPD,
// QUAD).

#include <algorithm>
#include <memory>
#include <new>

#include "terminal/parser/control_functions.h"
#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"
#include "core/grapheme.h"
#include "terminal/side_tables/cell_queries.h"

namespace talvenrik {
namespace {

// Kinds are held per column in tabKinds, where 0 is a plain stop. printAligned turns them into the
// start column of the text.
constexpr uint8_t kTabCentred = 1;
constexpr uint8_t kTabLeadingEdge = 2;
constexpr uint8_t kTabTrailingEdge = 3;
constexpr uint8_t kTabCentredOnCharacter = 4;

// A count parameter: 1 when absent, 0 taken as 1; -1 when negative.
int32_t tabCount(const Terminal& t) {
  if (t.sequence.csiParamCount < 1) return 1;
  const int32_t n = t.sequence.csiParams[0];
  if (n < 0) return -1;
  return n == 0 ? 1 : n;
}

void clearAllTabStops(Terminal& t) {
  t.tabStops.clearAll();
  t.tabKinds.clear();
  t.tabCharacters.clear();
}

void clearTabStop(Terminal& t, int32_t column) {
  t.tabStops.clear(column);
}

// An aligned stop may have been here, so its kind and character go back to 0. The size checks
// matter because both vectors are empty until an aligned stop is set.
void setPlainTabStop(Terminal& t, int32_t column) {
  if (column < 0 || column >= t.columns) return;
  t.tabStops.set(column);
  if (static_cast<size_t>(column) < t.tabKinds.size()) t.tabKinds[static_cast<size_t>(column)] = 0;
  if (static_cast<size_t>(column) < t.tabCharacters.size()) t.tabCharacters[static_cast<size_t>(column)] = 0;
}

bool doubleWidthRow(Terminal& t) {
  const RowMeta* meta = t.cursorRowMeta();
  return meta != nullptr && meta->lineAttribute != 0;
}

}  // namespace

// --- Tab stops ---

void Terminal::horizontalTabSet() { setPlainTabStop(*this, activeCursor->column); }

void Terminal::lineTabSet() { verticalTabStops.set(activeCursor->row); }

// With stops at 8 and 16, a cursor at 3 and a count of 2 goes to 8, then 16. Where no stop is left
// it lands on the right limit. Unlike horizontalTab, it does not start aligned text.
void Terminal::forwardTab() {
  const int32_t n = tabCount(*this);
  if (n < 0) return;
  CursorState& c = *activeCursor;
  const int32_t limit = rightLimit();
  int32_t column = std::min(c.column, limit);
  for (int32_t i = 0; i < n && column < limit; ++i) {
    ++column;
    while (column < limit && !tabStops.test(column)) ++column;
  }
  c.column = column;
}

void Terminal::backwardTab() {
  const int32_t n = tabCount(*this);
  if (n < 0) return;
  CursorState& c = *activeCursor;
  // The left margin bounds the move only with origin mode and left-right margins both on; a cursor
  // already left of it is brought to it by the max below.
  const int32_t bound = modes.originMode && modes.leftRightMarginMode ? c.leftMargin : 0;
  int32_t column = c.column;
  for (int32_t i = 0; i < n && column > bound; ++i) {
    --column;
    while (column > bound && !tabStops.test(column)) --column;
  }
  c.column = std::max(column, bound);
}

// Parameters are applied in order, so 5;0 clears the character stops and then sets one at the
// cursor. No parameters act as a single 0.
void Terminal::tabulationControl() {
  const int32_t count = std::max(std::min(sequence.csiParamCount, kMaxParams), 1);
  const CursorState& c = *activeCursor;
  for (int32_t i = 0; i < count; ++i) {
    switch (sequence.csiParamCount == 0 ? 0 : sequence.csiParams[i]) {
      case 0: setPlainTabStop(*this, c.column); break;
      case 1: verticalTabStops.set(c.row); break;
      case 2: clearTabStop(*this, c.column); break;
      case 3: verticalTabStops.clear(c.row); break;
      case 4:
      case 5: clearAllTabStops(*this); break;
      case 6: verticalTabStops.clearAll(); break;
      default: break;
    }
  }
}

void Terminal::tabulationClear() {
  const CursorState& c = *activeCursor;
  // The numbers differ from those of tabulationControl: 2 clears all character stops here, but
  // just the one at the cursor there.
  switch (firstParam()) {
    case 0: clearTabStop(*this, c.column); break;
    case 1: verticalTabStops.clear(c.row); break;
    case 2:
    case 3: clearAllTabStops(*this); break;
    case 4: verticalTabStops.clearAll(); break;
    case 5:
      clearAllTabStops(*this);
      verticalTabStops.clearAll();
      break;
    default: break;
  }
}

// Goes down to the nth line stop, or to the last one found when there are fewer: from row 2 with
// stops at rows 5 and 9, a count of 3 ends on row 9. With no stop below, nothing changes.
void Terminal::lineTab() {
  const int32_t n = sequence.csiParamCount >= 1 ? sequence.csiParams[0] : 1;
  if (n < 0) return;
  CursorState& c = *activeCursor;
  int32_t found = -1;
  int32_t seen = 0;
  for (int32_t row = c.row + 1; row < rows && seen < std::max(n, 1); ++row) {
    if (verticalTabStops.test(row)) {
      found = row;
      ++seen;
    }
  }
  if (found < 0) return;
  c.row = found;
  c.column = std::clamp(c.column, 0, columns - 1);
  c.wrapPending = 0;
  if (doubleWidthRow(*this)) c.column = std::min(c.column, rightLimit());
}

void Terminal::setTabsEvery8() {
  if (sequence.csiParamCount != 1 || sequence.csiParams[0] != 5) return;
  tabStops.clearAll();
  for (int32_t column = 8; column < std::min(columns, kMaxScreenSide); column += 8) tabStops.set(column);
}

void Terminal::tabStopRemove() {
  const int32_t p = firstParam();
  if (p >= 1 && p <= columns) tabStops.clear(p - 1);
}

// The final byte picks the kind. A bad column, final byte or character returns before any stop is
// changed.
void Terminal::setAlignedTabStop(int32_t final) {
  const int32_t p = firstParam();
  if (p < 1 || p > columns) return;
  uint8_t kind = kTabLeadingEdge;
  switch (final) {
    case '`': kind = kTabTrailingEdge; break;
    case 'a': kind = kTabLeadingEdge; break;
    case 'b': kind = kTabCentred; break;
    case 'c': kind = kTabCentredOnCharacter; break;
    default: return;
  }
  uint32_t character = 0;
  if (kind == kTabCentredOnCharacter) {
    // A missing or defaulted second parameter means a space. The value is translated before it is
    // stored because printAligned compares it with the code points in cells.
    const bool given = sequence.csiParamCount >= 2 && !(sequence.csiDefaultMask & (uint32_t{1} << 1));
    const uint32_t value = given ? static_cast<uint32_t>(sequence.csiParams[1]) : 0x20;
    if (!((value >= 0x20 && value <= 0x7F) || (value >= 0xA0 && value <= 0xFF))) return;
    character = translateMapped(value, value >= 0xA0, true);
  }
  if (tabKinds.size() < kMaxScreenSide) tabKinds.resize(kMaxScreenSide, 0);
  if (tabCharacters.size() < kMaxScreenSide) tabCharacters.resize(kMaxScreenSide, 0);
  const auto column = static_cast<size_t>(p - 1);
  tabStops.set(p - 1);
  tabKinds[column] = kind;
  tabCharacters[column] = character;
}

// --- Line presentation ---

void Terminal::setLineHome() {
  const int32_t p = firstParam();
  if (p >= 1 && p <= columns) lineHomePosition = p - 1;
}

void Terminal::setLineLimit() {
  if (sequence.csiParamCount != 1) return;
  const int32_t p = sequence.csiParams[0];
  // Kept counting from 1, unlike lineHomePosition, because alignLineText takes 0 to mean that no
  // limit is set.
  if (p >= 1 && p <= columns) lineLimitPosition = p;
}

void Terminal::selectImplicitMovement() {
  if (sequence.csiParamCount == 0) {
    implicitMovementOpposite = 0;
  } else if (sequence.csiParamCount == 1 && (sequence.csiParams[0] == 0 || sequence.csiParams[0] == 1)) {
    implicitMovementOpposite = static_cast<uint8_t>(sequence.csiParams[0]);
  }
}

void Terminal::selectPresentationDirections() {
  if (statusLineActive || sequence.csiParamCount != 2) return;
  if (sequence.csiParams[0] < 0 || sequence.csiParams[0] > 7 ||
      (sequence.csiParams[1] != 1 && sequence.csiParams[1] != 2))
    return;
  activeCursor->column = 0;
  activeCursor->wrapPending = 0;
}

// Modes 0, 2 and 4 move the text to the home column, the centre and the line limit. The other
// modes up to 6 move nothing but still update lastCursorColumn, so the next call starts from text
// written after this point.
void Terminal::quad() {
  if (statusLineActive || sequence.csiParamCount > 1) return;
  const int32_t mode = firstParam();
  if (mode < 0 || mode > 6) return;
  if (!modes.rightToLeft) {
    if (mode == 0) alignLineText(0);
    if (mode == 2) alignLineText(1);
    if (mode == 4) alignLineText(2);
  }
  lastCursorColumn = activeCursor->column + activeCursor->wrapPending;
}

// The text runs from lastCursorColumn to the cursor; a pending wrap adds one because the cursor
// then still sits on the last cell written. With home 0, limit 79 and 10 cells, centring starts at
// 35 and alignment to the limit at 70. In those two modes, text longer than the room stays put.
void Terminal::alignLineText(int32_t mode) {
  if (!grid) return;
  CursorState& c = *activeCursor;
  const int32_t width = doubleWidthRow(*this) ? columns / 2 : columns;
  const int32_t s = lastCursorColumn;
  const int32_t e = std::min(width, c.column + c.wrapPending);
  if (s < 0 || s >= e) return;
  const int32_t length = e - s;
  const int32_t home = leftHomeColumn();
  const bool inside = modes.leftRightMarginMode && c.column >= c.leftMargin && c.column <= c.rightMargin;
  const int32_t leftBound = inside ? c.leftMargin : 0;
  const int32_t rightBound = inside ? std::min(c.rightMargin, width - 1) : width - 1;
  int32_t limit = lineLimitPosition == 0 ? rightBound : lineLimitPosition - 1;
  limit = std::min(std::max(limit, leftBound), rightBound);
  int32_t target = home;
  if (mode != 0) {
    const int32_t room = limit - home + 1;
    if (room < length) return;
    target = mode == 1 ? home + (room - length) / 2 : limit - length + 1;
  }
  if (target < 0 || target == s || target + length > width) return;
  const int32_t row = c.row;
  // The source rectangle counts from 0, but the destination is given from 1.
  copyRect(ScreenRect{row, s, row, e - 1}, row + 1, target + 1);
  // The cells of the old span the new one does not cover.
  if (target > s) {
    eraseRect(ScreenRect{row, s, row, std::min(e, target) - 1});
  } else {
    eraseRect(ScreenRect{row, std::max(s, target + length), row, e - 1});
  }
  c.column = std::min(target + length, width - 1);
  c.wrapPending = target + length >= width ? 1 : 0;
}

// --- HT and aligned text ---

bool Terminal::joinsLastCluster(uint32_t key) const {
  GraphemeState state = sequence.lastCluster.state;
  return sequence.lastCluster.valid && joinsGraphemeCluster(state, sequence.lastCluster.lastCodePoint, key);
}

void Terminal::horizontalTab() {
  endAlignedTab();
  resetUtf8();
  if (statusLineActive) {
    int32_t column = statusColumn + 1;
    while (column < columns - 1 && !tabStops.test(column)) ++column;
    statusColumn = std::min(column, columns - 1);
    return;
  }
  CursorState& c = *activeCursor;
  if (modes.moreFix && c.wrapPending) {
    c.wrapPending = 0;
    noteCursorRow();
    c.column = 0;
  }
  const int32_t last = rightLimit();
  int32_t column = c.column + 1;
  while (column < last && !tabStops.test(column)) ++column;
  c.column = std::min(column, last);
  lastCursorColumn = c.column + c.wrapPending;
  // The search can end at the limit without a stop, so the landing column is tested again before
  // its kind is used.
  if (tabKinds.empty() || !tabStops.test(c.column) || static_cast<size_t>(c.column) >= tabKinds.size() ||
      tabKinds[static_cast<size_t>(c.column)] == 0 || !grid) {
    return;
  }
  armAlignedTab();
}

// A failed allocation returns before alignedTabActive is set, so the tab stays a plain move. The
// buffer and the scratch terminal are kept for later tabs.
void Terminal::armAlignedTab() {
  const CursorState& c = *activeCursor;
  const auto want = static_cast<uint64_t>(columns);
  if (alignedTabCapacity < want) {
    std::unique_ptr<Cell[]> grown(new (std::nothrow) Cell[want]);
    if (!grown) return;
    for (uint64_t i = 0; i < want; ++i) grown[i] = i < alignedTabCapacity ? alignedTabCells[i] : defaultBlankCell;
    alignedTabCells = std::move(grown);
    alignedTabCapacity = want;
  }
  if (!alignedTabScratch) {
    std::unique_ptr<Terminal> scratch(new (std::nothrow) Terminal(0));
    if (!scratch) return;
    scratch->fullReset();
    // Two rows is the least a terminal has; the text is composed on the first.
    (void)scratch->resize(1, kMaxScreenSide, false);
    alignedTabScratch = std::move(scratch);
  }
  Terminal& scratch = *alignedTabScratch;
  // Without autowrap, text that fills the scratch row stays on it with a wrap pending, which
  // printAligned takes as the sign of a full row. The ambiguous width must match so that
  // characters take as many cells there as here.
  scratch.modes.autowrap = 0;
  scratch.modes.ambiguousWidth = modes.ambiguousWidth;
  scratch.grid->eraseSpan(0, 0, scratch.columns - 1, defaultBlankCell);
  scratch.activeCursor->row = 0;
  scratch.activeCursor->column = 0;
  scratch.activeCursor->wrapPending = 0;
  scratch.sequence.lastCluster.valid = 0;
  grid->copyRowOut(c.row, alignedTabCells.get());
  alignedTabLength = want;
  alignedTabRow = c.row;
  alignedTabColumn = c.column;
  sequence.lastCluster.valid = 0;
  alignedTabOverflow = 0;
  alignedTabActive = 1;
}

// Prints the character into the scratch terminal, then lays the whole text over the row saved by
// armAlignedTab, since each new character can shift the start. Working from the saved row brings
// back cells that an earlier placement covered.
void Terminal::printAligned(uint32_t key, uint32_t stored, uint32_t companion) {
  if (alignedTabOverflow || !alignedTabScratch || !grid) return;
  Terminal& s = *alignedTabScratch;
  CursorState& sc = *s.activeCursor;
  // The scratch row is full here: a character that joins the last cluster still fits, while
  // another sets the overflow flag and is dropped along with those after it.
  if (sc.wrapPending) {
    const bool joins = s.cursorAfterLastCluster() && s.joinsLastCluster(key);
    if (!joins) {
      alignedTabOverflow = 1;
      return;
    }
  }
  sc.pen = activeCursor->pen;
  s.currentLinkId = currentLinkId;
  if (sequence.printTransaction) sequence.printTransaction->nested = 1;
  s.printChar(key, stored, companion, 0);

  const int32_t n = sc.column + sc.wrapPending;
  if (n <= 0) return;
  Cell composed[kMaxScreenSide];
  for (int32_t j = 0; j < n; ++j) composed[j] = s.grid->readCell(0, j).cell;
  // w is the width of the first character and last the cell where the final one starts. For
  // "abcde" at stop 20 these are 1 and 4, so the text starts at 18 when centred, at 16 for the
  // leading edge, with e on the stop, and at 19 for the trailing edge, with a just before it.
  const int32_t w = (composed[0].flags & CellFlag::WideLead) ? 2 : 1;
  int32_t last = n - 1;
  while (last > 0 && (composed[last].flags & CellFlag::WideTail)) --last;

  int32_t t = alignedTabColumn;
  const uint8_t kind = static_cast<size_t>(alignedTabColumn) < tabKinds.size()
                           ? tabKinds[static_cast<size_t>(alignedTabColumn)]
                           : 0;
  switch (kind) {
    case kTabCentred: t = alignedTabColumn - (last + w) / 2; break;
    case kTabLeadingEdge: t = alignedTabColumn - last; break;
    case kTabTrailingEdge: t = alignedTabColumn - w; break;
    case kTabCentredOnCharacter: {
      const uint32_t wanted = static_cast<size_t>(alignedTabColumn) < tabCharacters.size()
                                  ? tabCharacters[static_cast<size_t>(alignedTabColumn)]
                                  : 0;
      // Until the wanted character arrives, the text is placed as for the trailing edge. "12.5"
      // aligned on the point at stop 20 then starts at 18. A wide match goes one further left, so
      // that its second cell is on the stop.
      t = alignedTabColumn - w;
      for (int32_t i = 0; i < n; ++i) {
        if ((composed[i].flags & CellFlag::WideTail) || composed[i].codePoint != wanted) continue;
        t = alignedTabColumn - i - ((composed[i].flags & CellFlag::WideLead) ? 1 : 0);
        break;
      }
      break;
    }
    default: break;
  }

  const CursorState& c = *activeCursor;
  const int32_t left = modes.leftRightMarginMode ? c.leftMargin : 0;
  const int32_t right = rightLimit();
  const Cell fill = modes.eraseToDefaultColours ? defaultBlankCell : penEraseCell(c.pen);
  Cell image[kMaxScreenSide];
  for (int32_t j = 0; j < columns; ++j) {
    image[j] = static_cast<uint64_t>(j) < alignedTabLength ? alignedTabCells[j] : defaultBlankCell;
  }
  if (modes.insertMode) {
    const int32_t p = std::clamp(t, left, right + 1);
    const int32_t m = std::min(n, right + 1 - p);
    // Opens a gap of m cells at p and pushes the rest right, losing what passes the right limit.
    // Working from the right end reads each cell before it is overwritten.
    for (int32_t j = right; j >= p + m; --j) image[j] = image[j - m];
    for (int32_t j = p; j < p + m; ++j) image[j] = fill;
  }
  for (int32_t j = 0; j < n; ++j) {
    const int32_t at = t + j;
    if (at < left || at > right) continue;
    Cell cell = composed[j];
    // The id belongs to the scratch terminal's tables, so the text is read from those and interned
    // here. If that yields no id, the base character and its combining mark, if it has one, are
    // interned instead.
    if (cell.extraId() != 0 && !(cell.flags & CellFlag::WideTail)) {
      uint32_t text[kClusterMaxCodePoints];
      const int32_t k = cellCodePoints(s.clusterTable, &s.textSizeSlots, s.codepointStrings, cell, text);
      uint16_t id = 0;
      if (k > 0) id = clusterTable.intern(text, static_cast<size_t>(k));
      if (id == 0) {
        const uint32_t own[2] = {cell.codePoint, cell.combining};
        id = clusterTable.intern(own, cell.hasCombining() ? 2 : 1);
      }
      cell.setExtraId(id);
    }
    image[at] = cell;
  }
  (void)repairCutWideRunsIn(image, columns, fill);
  grid->putCells(alignedTabRow, 0, image, columns);
  // Text that reaches the right limit or passes it leaves the cursor there with a wrap pending:
  // with limit 79, t 78 and n 2, the sum 80 is past it.
  activeCursor->row = alignedTabRow;
  activeCursor->column = std::min(right, std::max(t + n, left));
  activeCursor->wrapPending = t + n > right ? 1 : 0;
}

}  // namespace talvenrik

namespace talvenrik::controls {

void cht(Terminal& t, int32_t) { t.forwardTab(); }
void cbt(Terminal& t, int32_t) { t.backwardTab(); }
void ctc(Terminal& t, int32_t) { t.tabulationControl(); }
void tbc(Terminal& t, int32_t) { t.tabulationClear(); }
void cvt(Terminal& t, int32_t) { t.lineTab(); }
void decst8c(Terminal& t, int32_t) { t.setTabsEvery8(); }
void tsr(Terminal& t, int32_t) { t.tabStopRemove(); }
// These three pass on the final byte because setAlignedTabStop chooses the kind by it.
void tate(Terminal& t, int32_t final) { t.setAlignedTabStop(final); }
void tac(Terminal& t, int32_t final) { t.setAlignedTabStop(final); }
void tcc(Terminal& t, int32_t final) { t.setAlignedTabStop(final); }
void slh(Terminal& t, int32_t) { t.setLineHome(); }
void sll(Terminal& t, int32_t) { t.setLineLimit(); }
void simd(Terminal& t, int32_t) { t.selectImplicitMovement(); }
void spd(Terminal& t, int32_t) { t.selectPresentationDirections(); }
void quad(Terminal& t, int32_t) { t.quad(); }

}  // namespace talvenrik::controls
