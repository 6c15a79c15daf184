// Insert, delete and erase functions, scrolling requests, selective erase
// and area qualification: how each picks its range and blank cell before the
// screen operations do the work.

#include <algorithm>

#include "terminal/graphics/image_store.h"

#include "terminal/parser/control_functions.h"
#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"
#include "terminal/osc/handlers/text_size_sources.h"

namespace talvenrik {
namespace {

// Follows the same rule as the helper of this name in cursor_movement.cpp: absent or 0 means 1.
int32_t countParam(const Terminal& t) {
  return t.sequence.csiParamCount >= 1 && t.sequence.csiParams[0] != 0 ? t.sequence.csiParams[0] : 1;
}

// Both margins belong to the region; the column plays no part.
bool rowInRegion(const CursorState& c) { return c.row >= c.topMargin && c.row <= c.bottomMargin; }

// IL and DL share everything but the direction.
void insertOrDeleteLines(Terminal& t, bool remove) {
  CursorState& c = *t.activeCursor;
  // Cleared before the region test, so even a request that is then ignored ends a pending wrap.
  c.wrapPending = 0;
  if (!rowInRegion(c)) return;
  // No more lines can move than lie between the cursor and the bottom margin: at row 20 with the
  // margin at 23, the most is 4.
  const int32_t n = std::min(countParam(t), c.bottomMargin - c.row + 1);
  if (t.modes.leftRightMarginMode) {
    if (c.column < c.leftMargin || c.column > c.rightMargin) return;
    // Margins that span the whole screen fall through to the full-row path, which also breaks the
    // soft wrap from the row above.
    if (c.leftMargin > 0 || c.rightMargin < t.columns - 1) {
      if (remove) {
        t.deleteLines(c.row, c.bottomMargin, c.leftMargin, c.rightMargin, n);
      } else {
        t.insertLines(c.row, c.bottomMargin, c.leftMargin, c.rightMargin, n);
      }
      c.column = t.leftHomeColumn();
      return;
    }
  }
  if (c.column < 0 || c.column >= t.columns) return;
  if (remove) {
    t.deleteLines(c.row, c.bottomMargin, 0, t.columns - 1, n);
  } else {
    t.insertLines(c.row, c.bottomMargin, 0, t.columns - 1, n);
  }
  // The cursor row now holds other content, so the row above must no longer count as continuing
  // into it.
  if (c.row > 0) Grid::clearWrapFlag(t.grid.get(), t.rowFlagTable.get(), t.activeBuffer, c.row - 1);
  c.column = t.leftHomeColumn();
}

// Shifts cells between the cursor and the right margin, or the screen edge without margin mode. A
// cursor outside the horizontal margins leaves the text alone, though its pending wrap is already
// cleared.
void insertOrDeleteChars(Terminal& t, bool remove) {
  CursorState& c = *t.activeCursor;
  c.wrapPending = 0;
  int32_t right = t.columns - 1;
  if (t.modes.leftRightMarginMode) {
    if (c.column < c.leftMargin) return;
    right = c.rightMargin;
  }
  if (right < c.column) return;
  // The end passed here is exclusive, hence right + 1.
  t.insertDeleteChars(c.row, c.column, right + 1, countParam(t), remove);
}

// Applies the character shift at the cursor's column to each row of the scroll region, so the text
// moves as a block. The cursor must be inside the region; its position and pending wrap stay as
// they were.
void insertOrDeleteColumns(Terminal& t, bool remove) {
  if (t.conformanceLevel < 64) return;
  const CursorState& c = *t.activeCursor;
  if (!rowInRegion(c)) return;
  int32_t right = t.columns - 1;
  if (t.modes.leftRightMarginMode) {
    if (c.column < c.leftMargin) return;
    right = c.rightMargin;
  }
  if (c.column > right) return;
  const int32_t n = countParam(t);
  for (int32_t row = c.topMargin; row <= c.bottomMargin; ++row) {
    t.insertDeleteChars(row, c.column, right + 1, n, remove);
  }
}

// The cells of a span that DECSCA did not protect lose their text and
// presentation; colours and renditions stay.
}  // namespace

// Both ends are inclusive and are clipped to the screen; a span with from beyond to does nothing.
// Callers that may cut a wide character run widenAroundWide first.
void selectiveEraseSpan(Terminal& t, int32_t row, int32_t from, int32_t to) {
  if (!t.grid || row < 0 || row >= t.rows) return;
  from = std::max(from, 0);
  to = std::min(to, t.columns - 1);
  for (int32_t column = from; column <= to; ++column) {
    const CellRead read = t.grid->readCell(row, column);
    if (!read.ok || (read.cell.flags & CellFlag::Protected)) continue;
    Cell cell = read.cell;
    cell.codePoint = 0;
    cell.combining = 0;
    cell.linkId = 0;
    cell.extraRef = 0;
    // With the text gone, these flags would describe a character that is no longer there.
    cell.flags &= static_cast<uint16_t>(~(CellFlag::WideLead | CellFlag::WideTail | CellFlag::EmojiPresentation));
    // The semantic zone shares this field with the underline colour, so only its bits are cleared.
    cell.underlineColor &= static_cast<uint16_t>(~CellBits::SemanticZoneMask);
    cell.setTextSizeSlot(0);
    // Cells that are already blank in this sense are not written again.
    if (cell != read.cell) t.grid->setCell(row, column, cell);
  }
}

// A range never starts or ends inside a wide character.
void widenAroundWide(Terminal& t, int32_t row, int32_t& from, int32_t& to) {
  // Moves from left off a second half and extends to over one. For a wide character in columns 4
  // and 5, a range starting at 5 starts at 4 instead, and one ending at 4 ends at 5.
  if (!t.grid) return;
  while (from > 0 && (t.grid->readCell(row, from).cell.flags & CellFlag::WideTail)) --from;
  while (to + 1 < t.columns && (t.grid->readCell(row, to + 1).cell.flags & CellFlag::WideTail)) ++to;
}

namespace {

// Each parameter is a separate erase, done in order; no parameters means one erase with mode 0.
// Mode 0 runs from the cursor to the end, 1 from the start through the cursor, and 2 covers
// everything. Other modes are skipped without stopping the rest.
void selectiveErase(Terminal& t, bool display) {
  const int32_t steps = std::max(std::min(t.sequence.csiParamCount, kMaxParams), 1);
  for (int32_t i = 0; i < steps; ++i) {
    const int32_t mode = t.sequence.csiParamCount > 0 ? t.sequence.csiParams[i] : 0;
    if (mode < 0 || mode > 2) continue;
    CursorState& c = *t.activeCursor;
    c.wrapPending = 0;
    if (!t.grid) continue;
    // A client that mirrors these lines learns they changed before the
    // cells do, as for any other erase.
    const int32_t top = display && mode != 0 ? 0 : c.row;
    // With 24 rows and the cursor on row 10, a display erase touches rows 10 to 23 for mode 0, 0
    // to 10 for mode 1 and 0 to 23 for mode 2. A line erase touches row 10 alone.
    const int32_t bottom = display && mode != 1 ? t.rows - 1 : c.row;
    t.withHistory(true, [&](HistoryArchive& h, const HistorySources& s) { h.touchTrackedRows(s, top, bottom); });
    int32_t from = mode == 0 ? c.column : 0;
    int32_t to = mode == 1 ? c.column : t.columns - 1;
    // Only the cursor row can be cut in the middle; other rows are erased over their full width.
    widenAroundWide(t, c.row, from, to);
    selectiveEraseSpan(t, c.row, from, to);
    int32_t first = c.row;
    int32_t last = c.row;
    if (display) {
      const int32_t above = mode == 0 ? c.row + 1 : 0;
      const int32_t below = mode == 1 ? c.row - 1 : t.rows - 1;
      for (int32_t row = mode == 0 ? c.row + 1 : 0; row <= (mode == 1 ? c.row - 1 : t.rows - 1); ++row) {
        // Mode 2 passes over the cursor row as well, which has already been erased above.
        if (row != c.row) selectiveEraseSpan(t, row, 0, t.columns - 1);
      }
      // The min and max absorb empty ranges: on the last of 24 rows mode 0 gives above = 24, yet
      // first stays 23.
      first = std::min(first, above);
      last = std::max(last, below);
    }
    // Runs after the erase, since clearing size slots can leave part of a sized run behind.
    t.repairSizedTextRuns(t.activeBuffer, std::max(first, 0), std::min(last, t.rows - 1));
  }
}

}  // namespace

void Terminal::insertCharacters() {
  // The status line has its own editor: 0 inserts, 1 deletes and 2 erases. It receives the
  // parameter as firstParam returns it, without countParam's rule.
  if (statusLineActive) return editStatusLine(0, firstParam());
  insertOrDeleteChars(*this, false);
}
void Terminal::deleteCharacters() {
  if (statusLineActive) return editStatusLine(1, firstParam());
  insertOrDeleteChars(*this, true);
}
void Terminal::insertLinesAtCursor() { insertOrDeleteLines(*this, false); }
void Terminal::deleteLinesAtCursor() { insertOrDeleteLines(*this, true); }
void Terminal::insertColumns() { insertOrDeleteColumns(*this, false); }
void Terminal::deleteColumns() { insertOrDeleteColumns(*this, true); }

void Terminal::eraseCharacters() {
  if (statusLineActive) return editStatusLine(2, firstParam());
  CursorState& c = *activeCursor;
  c.wrapPending = 0;
  // The end is inclusive and stops at the screen edge, not at the right margin: column 78 of 80
  // with a count of 5 erases 78 and 79.
  const int32_t end = std::min(columns, c.column + countParam(*this)) - 1;
  eraseRowSpan(c.row, c.column, end, eraseCell());
}

// Parameters are handled one by one as separate erases, and none at all counts as a single 0. On
// the status line only modes 0 to 2 are acted on; otherwise the mode is left to eraseInDisplay.
void Terminal::eraseDisplay() {
  const int32_t count = std::max(std::min(sequence.csiParamCount, kMaxParams), 1);
  for (int32_t i = 0; i < count; ++i) {
    const int32_t mode = sequence.csiParamCount > 0 ? sequence.csiParams[i] : 0;
    if (statusLineActive) {
      if (mode >= 0 && mode <= 2) eraseStatusLine(mode);
      continue;
    }
    activeCursor->wrapPending = 0;
    eraseInDisplay(mode);
  }
}

void Terminal::eraseLine() {
  const int32_t count = std::max(std::min(sequence.csiParamCount, kMaxParams), 1);
  for (int32_t i = 0; i < count; ++i) {
    const int32_t mode = sequence.csiParamCount > 0 ? sequence.csiParams[i] : 0;
    if (statusLineActive) {
      eraseStatusLine(mode);
      continue;
    }
    activeCursor->wrapPending = 0;
    eraseInLine(mode);
  }
}

void Terminal::scrollUpRequest() { scrollUp(countParam(*this)); }

void Terminal::scrollDownOrHighlight() {
  // Five or more parameters make this a highlight mouse tracking request instead of a scroll. With
  // that mode off it is dropped and does not scroll.
  if (sequence.csiParamCount >= 5) {
    if (!modes.highlightMouse) return;
    modes.highlightState = 0;
    modes.highlightFunction = sequence.csiParams[0] != 0 ? 1 : 0;
    // The four values after the first are positions, raised to at least 1.
    for (int32_t i = 0; i < 4; ++i) modes.highlightRange[i] = std::max(sequence.csiParams[i + 1], 1);
    return;
  }
  scrollDown(countParam(*this));
}

void Terminal::scrollLeftRequest() { scrollHorizontally(countParam(*this), false); }
void Terminal::scrollRightRequest() { scrollHorizontally(countParam(*this), true); }
void Terminal::selectiveEraseDisplay() { selectiveErase(*this, true); }
void Terminal::selectiveEraseLine() { selectiveErase(*this, false); }

void Terminal::defineAreaQualification() {
  const int32_t count = std::min(sequence.csiParamCount, kMaxParams);
  bool counted = false;
  bool protectedArea = false;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t v = sequence.csiParams[i];
    if (v < 0 || v > 11) continue;
    counted = true;
    // Values 1 and 8 make the area protected, and one of them is enough whatever the other
    // parameters say.
    protectedArea = protectedArea || v == 1 || v == 8;
  }
  // A request with nothing but unknown values changes nothing, while one without parameters starts
  // an unprotected area.
  if (count > 0 && !counted) return;
  protectionFlags |= 0x02;
  Cell& pen = activeCursor->pen;
  pen.fontBits = static_cast<uint8_t>(protectedArea ? pen.fontBits | CellBits::Guarded
                                                    : pen.fontBits & ~CellBits::Guarded);
  // The pen has changed by now even on the status line, but no area start is recorded there.
  if (statusLineActive) return;
  const CursorState& c = *activeCursor;
  int32_t row = c.row;
  int32_t column = c.column;
  // With a wrap pending, the next character goes to the start of the next row, so the area starts
  // there. On the last row the cursor position is used as it is.
  if (c.wrapPending && row + 1 < rows) {
    ++row;
    column = 0;
  }
  // Row in the high half and column in the low half make numeric order the same as reading order.
  // Row 2, column 5 is 0x00020005, or 0x80020005 when protected, so comparisons must mask the top
  // bit.
  const uint32_t position = static_cast<uint32_t>(row) << 16 | static_cast<uint32_t>(column);
  const uint32_t entry = position | (protectedArea ? 0x80000000u : 0);
  uint32_t& held = areaStarts.count[activeBuffer];
  uint32_t* entries = areaStarts.entries[activeBuffer];
  held = std::min<uint32_t>(held, 64);
  for (uint32_t i = 0; i < held; ++i) {
    // A position has one entry at most; qualifying it again replaces the entry.
    if ((entries[i] & 0x7FFFFFFFu) == position) {
      entries[i] = entry;
      return;
    }
  }
  // A full table drops its first entry, which is the one nearest the top of the screen and not
  // necessarily the oldest.
  if (held == 64) {
    std::copy(entries + 1, entries + 64, entries);
    --held;
  }
  uint32_t at = 0;
  while (at < held && (entries[at] & 0x7FFFFFFFu) < position) ++at;
  // The insertion keeps the entries ascending, which eraseArea needs to find an area and its end.
  // Copying backward is required because the ranges overlap towards higher addresses.
  std::copy_backward(entries + at, entries + held, entries + held + 1);
  entries[at] = entry;
  ++held;
}

// The cursor's area begins at the last recorded start at or before it and ends just before the
// next start, or at the end of the screen. Before the first start there is no area and nothing is
// erased.
void Terminal::eraseArea() {
  const int32_t mode = firstParam();
  if (mode < 0 || mode > 2 || statusLineActive || !grid) return;
  const uint32_t held = std::min<uint32_t>(areaStarts.count[activeBuffer], 64);
  const uint32_t* entries = areaStarts.entries[activeBuffer];
  const CursorState& c = *activeCursor;
  const uint32_t cursor = static_cast<uint32_t>(c.row) << 16 | static_cast<uint32_t>(c.column);
  int32_t found = -1;
  for (uint32_t i = 0; i < held; ++i) {
    if ((entries[i] & 0x7FFFFFFFu) <= cursor) found = static_cast<int32_t>(i);
  }
  if (found < 0) return;
  // A protected area is erased only when eraseAll is set.
  if ((entries[found] & 0x80000000u) && !eraseAll) return;
  const uint32_t start = entries[found] & 0x7FFFFFFFu;
  // Positions become running cell numbers. With 80 columns, an area from row 2, column 5 up to a
  // start at row 4, column 0 covers cells 165 to 319; mode 0 at row 3, column 10 begins at 250
  // instead.
  int64_t first = static_cast<int64_t>(start >> 16) * columns + (start & 0xFFFF);
  int64_t last = static_cast<int64_t>(rows) * columns - 1;
  if (static_cast<uint32_t>(found) + 1 < held) {
    const uint32_t next = entries[found + 1] & 0x7FFFFFFFu;
    last = static_cast<int64_t>(next >> 16) * columns + (next & 0xFFFF) - 1;
  }
  const int64_t at = static_cast<int64_t>(c.row) * columns + c.column;
  if (mode == 0) first = at;
  if (mode == 1) last = at;
  const Cell fill = eraseCell();
  // Splits the range into rows: only the first and last can be partial. The test against rows
  // guards against starts recorded beyond the present screen.
  for (int32_t row = static_cast<int32_t>(first / columns); row <= last / columns && row < rows; ++row) {
    const int32_t from = row == first / columns ? static_cast<int32_t>(first % columns) : 0;
    const int32_t to = row == last / columns ? static_cast<int32_t>(last % columns) : columns - 1;
    if (to < from) continue;
    eraseRowSpan(row, from, to, fill);
    // A row erased to its right edge no longer continues into the next one, and one erased from
    // column 0 no longer continues the row above.
    if (to == columns - 1) Grid::clearWrapFlag(grid.get(), rowFlagTable.get(), activeBuffer, row);
    if (from == 0 && row > 0) Grid::clearWrapFlag(grid.get(), rowFlagTable.get(), activeBuffer, row - 1);
  }
}

void Terminal::eraseField() {
  const int32_t mode = firstParam();
  if (mode < 0 || mode > 2 || statusLineActive) return;
  const std::optional<FieldBounds> field = currentFieldBounds();
  if (!field) return;
  const CursorState& c = *activeCursor;
  const int32_t from = mode == 0 ? c.column : field->start;
  // The field's end is exclusive and the erased span is inclusive, hence the - 1.
  const int32_t to = mode == 1 ? c.column : field->end - 1;
  eraseRowSpan(c.row, from, to, eraseCell());
}

// Saves the cells left of the cursor, clears screen, scrollback and images, then puts the saved
// cells on row 0 with the cursor after them. Cells from the cursor column onward are not kept. A
// null pointer is accepted and ignored.
void Terminal::clearKeepingCursorLine(Terminal* terminal) {
  if (terminal == nullptr) return;
  Terminal& t = *terminal;
  CursorState& c = *t.activeCursor;
  const int32_t row = std::clamp(c.row, 0, std::max(t.rows - 1, 0));
  // Also bounded by the size of the saved array.
  const int32_t kept = std::clamp(c.column, 0, std::min(t.columns, kMaxScreenSide));
  Cell saved[kMaxScreenSide];
  uint8_t promptMarks = 0;
  int32_t n = 0;
  // If the read fails, n stays 0 and the cleared screen starts with an empty line.
  if (t.grid && t.grid->readCells(row, 0, kept, saved)) {
    n = kept;
    promptMarks = t.grid->rowMeta(t.activeBuffer, row)->promptMarks;
    // A wide character the cursor stands on the second half of would be cut.
    if (n > 0 && (saved[n - 1].flags & CellFlag::WideLead)) saved[n - 1] = defaultBlankCell;
  }

  // Must be worked out before clearScrollback, as promptMarkRow counts from the top of the
  // scrollback: 100 scrollback rows and cursor row 5 make 105. Once the scrollback is gone, the
  // kept line is row 0.
  const bool markOnCursorLine = t.promptMarkRow >= 0 && t.promptMarkRow == t.scrollbackCount + row;
  t.clearScrollback();
  t.promptMarkRow = markOnCursorLine ? 0 : -1;
  if (t.historyArchive) {
    t.withHistory(false, [](HistoryArchive& h, const HistorySources& s) { h.syncArchive(s); });
  }

  t.imageStore.clear();
  c.row = 0;
  c.column = 0;
  c.wrapPending = 0;
  if (!t.grid) return;
  t.withHistory(true, [&](HistoryArchive& h, const HistorySources& s) { h.touchTrackedRows(s, 0, t.rows - 1); });
  for (int32_t r = 0; r < t.rows; ++r) {
    t.grid->eraseSpan(r, 0, t.columns - 1, defaultBlankCell);
    // Old wrap flags, line attributes and prompt marks would otherwise apply to the new, empty
    // rows.
    RowMeta* meta = t.grid->rowMeta(t.activeBuffer, r);
    meta->lineAttribute = 0;
    meta->promptMarks = 0;
    meta->rowFlags = 0;
  }
  if (n > 0) t.grid->putCells(0, 0, saved, n);
  // The loop above zeroed the marks, so the kept line gets its own back here.
  t.grid->rowMeta(t.activeBuffer, 0)->promptMarks = promptMarks;
  t.repairSizedTextRuns(t.activeBuffer, 0, 0);
  // Counted after the cells have reached their final state, since cleared cells no longer use
  // their slots.
  recountTextSizeSlots(t.textSizeSlots, textSizeSources(t));
  c.column = n;
  // What was printed before the clear is no longer there for REP to repeat.
  t.sequence.lastSequence = LastSequence{};
  Grid::requestFullRefresh(t.grid.get());
}

// Carries a change to the top cell of a sized character into the rows below it. The position comes
// from lastCluster, not the cursor, so that must still name the cell passed in.
void Terminal::copySizedCellDown(const Cell& cell) {
  const int slot = cell.textSizeSlot();
  // Slots count from 1 and the tables from 0, so slot 3 uses index 2; slot 0 means no text size.
  if (!grid || slot < 1 || slot > kTextSizeSlots || !textSizeSlots.textSizeActive[slot - 1]) return;
  if (cell.sizedRow() != 0) return;
  const int32_t height = textSizeSlots.textSizeSpecs[slot - 1].s;
  const int32_t row = sequence.lastCluster.row;
  const int32_t column = sequence.lastCluster.column;
  for (int32_t k = 1; k < height && row + k < rows; ++k) {
    const CellRead below = grid->readCell(row + k, column);
    // Stops at the first cell that is not the expected row of the same slot, so unrelated text
    // below is not overwritten.
    if (!below.ok || below.cell.textSizeSlot() != slot || below.cell.sizedRow() != k) break;
    Cell copy = cell;
    // Each copy keeps the row number of the cell it replaces; with height 3 at row 5, rows 6 and 7
    // stay sized rows 1 and 2.
    copy.fontBits = static_cast<uint8_t>((copy.fontBits & ~CellBits::SizedRowMask) |
                                         (below.cell.fontBits & CellBits::SizedRowMask));
    grid->setCell(row + k, column, copy);
  }
}

namespace controls {

void ef(Terminal& t, int32_t) { t.eraseField(); }

void ea(Terminal& t, int32_t) { t.eraseArea(); }

void ich(Terminal& t, int32_t) { t.insertCharacters(); }
void dch(Terminal& t, int32_t) { t.deleteCharacters(); }
void il(Terminal& t, int32_t) { t.insertLinesAtCursor(); }
void dl(Terminal& t, int32_t) { t.deleteLinesAtCursor(); }
void ech(Terminal& t, int32_t) { t.eraseCharacters(); }
void ed(Terminal& t, int32_t) { t.eraseDisplay(); }
void el(Terminal& t, int32_t) { t.eraseLine(); }
void su(Terminal& t, int32_t) { t.scrollUpRequest(); }
void sd(Terminal& t, int32_t) { t.scrollDownOrHighlight(); }
void sl(Terminal& t, int32_t) { t.scrollLeftRequest(); }
void sr(Terminal& t, int32_t) { t.scrollRightRequest(); }
void decic(Terminal& t, int32_t) { t.insertColumns(); }
void decdc(Terminal& t, int32_t) { t.deleteColumns(); }
void decsed(Terminal& t, int32_t) { t.selectiveEraseDisplay(); }
void decsel(Terminal& t, int32_t) { t.selectiveEraseLine(); }
void daq(Terminal& t, int32_t) { t.defineAreaQualification(); }

}  // namespace controls
}  // namespace talvenrik
