// Cursor save, restore and clamping, and the erase and character
// insert/delete operations on the active screen with the rules that decide
// which cells an erase keeps.

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "terminal/parser/terminal.h"
#include "terminal/screen/cell_halves.h"

namespace talvenrik {

// There is one slot per cursor record, so a second save replaces the first. Charset and mode state
// belongs to the terminal, not the cursor, and is copied in beside the position and pen.
void Terminal::saveCursor() {
  CursorState& c = *activeCursor;
  SavedCursor& s = c.saved;
  s.column = c.column;
  s.row = c.row;
  s.pen = c.pen;
  s.lockingShift = lockingShift;
  s.rightLockingShift = rightLockingShift;
  std::copy(std::begin(charsetDesignation), std::end(charsetDesignation), std::begin(s.charsetDesignation));
  s.singleShift = singleShift;
  s.autowrap = modes.autowrap;
  s.originMode = modes.originMode;
  s.wrapPending = c.wrapPending;
  s.topMargin = c.topMargin;
  s.bottomMargin = c.bottomMargin;
  // Until this is set, restoreCursor ignores the slot and goes to its defaults instead.
  s.valid = 1;
}

void Terminal::restoreCursor() {
  CursorState& c = *activeCursor;
  const SavedCursor& s = c.saved;
  if (s.valid) {
    // The semantic zone shares a field with the underline colour bits, so copying the saved pen
    // would bring back the old zone. The current zone is taken out first and put back afterwards.
    const uint16_t zone = c.pen.underlineColor & CellBits::SemanticZoneMask;
    c.column = s.column;
    c.row = s.row;
    c.pen = s.pen;
    c.pen.underlineColor = static_cast<uint16_t>((c.pen.underlineColor & ~CellBits::SemanticZoneMask) | zone);
    lockingShift = s.lockingShift;
    rightLockingShift = s.rightLockingShift;
    std::copy(std::begin(s.charsetDesignation), std::end(s.charsetDesignation), std::begin(charsetDesignation));
    singleShift = s.singleShift;
    modes.originMode = s.originMode;
    // Origin mode has to be restored before this, because it chooses the bounds. The screen may
    // also have shrunk since the save: column 120 on an ordinary row now 80 wide becomes 79 when
    // origin mode is off.
    clampCursor();
    // Last: clamping must not see the restored pending wrap.
    c.wrapPending = s.wrapPending;
    return;
  }
  // With nothing saved, the pen returns to the default blank, yet its protection flag, guard bit
  // and semantic zone outlive the reset.
  const uint16_t keptFlags = c.pen.flags & CellFlag::Protected;
  const uint8_t keptGuard = c.pen.fontBits & CellBits::Guarded;
  const uint16_t keptZone = c.pen.underlineColor & CellBits::SemanticZoneMask;
  c.pen = defaultBlankCell;
  c.pen.flags = keptFlags;
  c.pen.fontBits = keptGuard;
  c.pen.underlineColor = static_cast<uint16_t>(c.pen.underlineColor | keptZone);
  // The assigned pair is used only when both entries are below 16; one entry outside that range
  // leaves both default colours in place. The two marker bits are added with OR because the same
  // field already holds the zone.
  if (assignedNormalColours[0] < 16 && assignedNormalColours[1] < 16) {
    c.pen.foreground = assignedNormalColours[0];
    c.pen.background = assignedNormalColours[1];
    c.pen.underlineColor |= CellBits::ForegroundAssigned | CellBits::BackgroundAssigned;
  }
  c.row = 0;
  c.column = 0;
  c.wrapPending = 0;
  modes.originMode = 0;
  lockingShift = 0;
  rightLockingShift = 0;
  singleShift = 0;
  std::fill(std::begin(charsetDesignation), std::end(charsetDesignation), 0);
}

// Bounds are inclusive. The std::max calls keep each upper bound from falling below its lower one,
// which std::clamp requires: zero columns give 0..0, and crossed margins collapse to the left or
// top one.
void Terminal::clampCursor() {
  CursorState& c = *activeCursor;
  const int32_t lastColumn = std::max(columns - 1, 0);
  const int32_t lastRow = std::max(rows - 1, 0);
  if (modes.originMode) {
    if (modes.leftRightMarginMode) {
      c.column = std::clamp(c.column, c.leftMargin, std::max(c.leftMargin, c.rightMargin));
    } else {
      c.column = std::clamp(c.column, 0, lastColumn);
    }
    c.row = std::clamp(c.row, c.topMargin, std::max(c.topMargin, c.bottomMargin));
  } else {
    c.column = std::clamp(c.column, 0, lastColumn);
    c.row = std::clamp(c.row, 0, lastRow);
  }
  const RowMeta* meta = cursorRowMeta();
  // A row with a line attribute has half as many usable columns, so on 80 columns the cursor stops
  // at 39. This comes last so that it can tighten the column chosen above.
  if (meta != nullptr && meta->lineAttribute != 0) c.column = std::min(c.column, std::max(columns / 2 - 1, 0));
}

Cell Terminal::eraseCell() const {
  // Built and stored whole: the erases read it whole right away.
  if (modes.eraseToDefaultColours) return cellCopiedWhole(defaultBlankCell);
  return penEraseCellWhole(activeCursor->pen);
}

// A non-zero eraseAll overrides the protection bit, so guarded cells are then erased like others.
bool Terminal::guardedCellsHonoured() const { return (protectionFlags & 0x02) != 0 && eraseAll == 0; }

// Both ends are inclusive and are clipped to the screen here, so callers may pass a span that
// overshoots; an empty span does nothing.
void Terminal::eraseRowSpan(int32_t row, int32_t from, int32_t to, const Cell& cell) {
  if (!grid || to < from || row < 0 || row >= rows) return;
  // The copy keeps the fill constant even if the reference points at a cell this erase overwrites.
  const Cell fill = cell;
  const int32_t length = grid->rowLength(row);
  // Only a row whose stored length reaches past the start can lose content, for example length 30
  // with a start of 20. The history is told before any cell changes.
  if (length > from) {
    withHistory(true, [&](HistoryArchive& h, const HistorySources& s) { h.touchTrackedRows(s, row, row); });
  }
  from = std::max(from, 0);
  to = std::min(to, columns - 1);
  if (to < from) return;
  if (length <= from && grid->isBlank(fill) && !guardedCellsHonoured()) {
    // Everything from `from` on holds the blank already and no wide
    // character reaches into it: nothing to erase.
    if (textSizeSlots.anyActive()) repairSizedTextRuns(activeBuffer, row, row);
    return;
  }
  // Never cut a wide character: the erase takes its other half too.
  while (from > 0 && (grid->readCell(row, from).cell.flags & CellFlag::WideTail)) --from;
  while (to + 1 < columns && (grid->readCell(row, to + 1).cell.flags & CellFlag::WideTail)) ++to;
  // Guarded cells have to be looked at one by one; without them the span can be filled in a single
  // call.
  if (guardedCellsHonoured()) {
    for (int32_t column = from; column <= to; ++column) {
      if (!(grid->readCell(row, column).cell.fontBits & CellBits::Guarded)) grid->setCell(row, column, fill);
    }
  } else {
    grid->eraseSpan(row, from, to, fill);
  }
  if (textSizeSlots.anyActive()) repairSizedTextRuns(activeBuffer, row, row);
}

void Terminal::eraseInLine(int32_t mode) {
  const CursorState& c = *activeCursor;
  int32_t from = 0;
  int32_t to = columns - 1;
  switch (mode) {
    case 0: from = c.column; break;
    case 1: to = c.column; break;
    case 2: break;
    default: return;
  }
  eraseRowSpan(c.row, from, to, eraseCell());
  // Erasing through the last column ends this row's continuation into the next. Erasing from
  // column 0 likewise ends the previous row's continuation into this one, so a cursor at column 0
  // in mode 0 clears both flags.
  if (to >= columns - 1) Grid::clearWrapFlag(grid.get(), rowFlagTable.get(), activeBuffer, c.row);
  if (from <= 0 && c.row > 0) Grid::clearWrapFlag(grid.get(), rowFlagTable.get(), activeBuffer, c.row - 1);
}

// Modes 0 and 1 leave the cursor's row to eraseInLine and give the loop below only whole rows:
// with 24 rows and the cursor on row 5, these are 6 to 23 or 0 to 4. A cursor on the last or first
// row leaves that range empty. Mode 3 touches the history alone and returns early.
void Terminal::eraseInDisplay(int32_t mode) {
  const CursorState& c = *activeCursor;
  int32_t first = 0;
  int32_t last = -1;
  switch (mode) {
    case 0:
      eraseInLine(0);
      first = c.row + 1;
      last = rows - 1;
      break;
    case 1:
      eraseInLine(1);
      first = 0;
      last = c.row - 1;
      break;
    case 2: {
      areaStarts.count[activeBuffer] = 0;
      removePlacementsMeetingRows(0, rows - 1);
      std::vector<PlacedBlock>& blocks = placedBlocks[activeBuffer].records;
      // Walking from the end means a removal cannot shift a record that is still to be visited.
      // Blocks of other kinds stay.
      for (size_t i = blocks.size(); i-- > 0;) {
        if (blocks[i].kind == 1) PlacedBlockTable::remove(*this, activeBuffer, i);
      }
      ++screenClearCount;
      first = 0;
      last = rows - 1;
      break;
    }
    case 3: clearScrollback(); return;
    default: return;
  }
  const Cell fill = eraseCell();
  for (int32_t row = first; row <= last; ++row) {
    eraseRowSpan(row, 0, columns - 1, fill);
    // Without a grid the row flags live in a fixed table, so the index is clamped to its size.
    // Rows erased whole also lose their line attribute and prompt marks, which the cursor's row
    // keeps in modes 0 and 1.
    RowMeta* meta = grid ? grid->rowMeta(activeBuffer, row) : &rowFlagTable[std::clamp(row, 0, kRowFlagTableSize - 1)];
    meta->lineAttribute = 0;
    meta->promptMarks = 0;
    meta->rowFlags = static_cast<uint8_t>(meta->rowFlags & ~RowFlag::Wrapped);
  }
  if (first <= last && first > 0) Grid::clearWrapFlag(grid.get(), rowFlagTable.get(), activeBuffer, first - 1);
}

void Terminal::removePlacementsMeetingRows(int32_t first, int32_t last) {
  // The count says whether any placement is in use at all.
  const int32_t placementsToVisit = imageStore.placementCount > 0 ? kImagePlacements : 0;
  for (int32_t i = 0; i < placementsToVisit; ++i) {
    const Placement& p = imageStore.placements[i];
    if (!p.used || p.screen != activeBuffer) continue;
    // The first row below a placement is excluded: one at row 3 that is 2 rows high covers 3 and
    // 4, so it meets a range starting at 4 but not one starting at 5.
    if (p.row <= last && p.row + imageStore.placementRows(p, imageScreenView()) > first) imageStore.removePlacement(i);
  }
}

void Terminal::clearScrollback() {
  // The mark counts from the oldest history line, so it must be moved while scrollbackCount still
  // holds the old number. With 100 lines, a mark at 40 is dropped as -1 and one at 130 becomes 30.
  if (promptMarkRow >= 0) {
    promptMarkRow = promptMarkRow < scrollbackCount ? -1 : promptMarkRow - scrollbackCount;
  }
  if (scrollback) scrollback->clear();
  scrollbackCount = 0;
  // The history is gone: whoever mirrors or marks it by the generation
  // starts again rather than serve lines that were cleared.
  ++clearGeneration;
  restoredHistory.reset();
  // The screens are all that still refer to clusters now.
  sweepUnnamedClusters();
  if (scrollback) withHistory(false, [](HistoryArchive& h, const HistorySources& s) { h.spillToArchive(s); });
}

// Names in use are gathered from the grid and the status line only. Call this when no history line
// still refers to a cluster, since such a reference would not be counted.
void Terminal::sweepUnnamedClusters() {
  if (!grid) return;
  auto ids = std::make_unique<ClusterIdSet>();
  collectClusterIds(*grid, *ids);
  if (statusLine) ids->addCells(statusLine.get(), kMaxScreenSide);
  // While sweeps are held, the set itself is handed over to the table; it must outlive this call,
  // hence the heap allocation.
  if (holdClusterSweeps) {
    clusterTable.holdSweep(std::move(ids));
  } else {
    clusterTable.sweep(*ids);
  }
}

// The end `to` is exclusive, unlike in eraseRowSpan. For 2 to 10 with a count of 3, a delete moves
// columns 5..9 to 2..6 and blanks 7..9; an insert moves 2..6 to 5..9 and blanks 2..4. A count
// beyond the span is cut to it and blanks it all.
void Terminal::insertDeleteChars(int32_t row, int32_t from, int32_t to, int32_t count, bool remove) {
  const int32_t n = std::min(count, to - from);
  if (n < 1 || !grid || row < 0 || row >= rows || from < 0 || to > columns) return;
  if (grid->rowLength(row) > from) {
    withHistory(true, [&](HistoryArchive& h, const HistorySources& s) { h.touchTrackedRows(s, row, row); });
  }
  const Cell fill = eraseCell();
  const RowMeta* meta = grid->rowMeta(activeBuffer, row);
  if (!(meta->rowFlags & RowFlag::HasWide)) {
    grid->shiftCellsInRow(row, from, to, n, fill, remove);
    repairSizedTextRuns(activeBuffer, row, row);
    return;
  }
  // Rows with wide characters are shifted in a copy of the whole row, because a character cut by
  // the shift may begin before the span or end after it.
  Cell cells[kMaxScreenSide];
  grid->copyRowOut(row, cells);
  const size_t moved = static_cast<size_t>(to - from - n);
  if (remove) {
    std::memmove(cells + from, cells + from + n, sizeof(Cell) * moved);
    Grid::fillCells(cells + to - n, fill, n);
  } else {
    std::memmove(cells + from + n, cells + from, sizeof(Cell) * moved);
    Grid::fillCells(cells + from, fill, n);
  }
  // A character the shift cut apart goes whole: no half may stay behind.
  int32_t lo = from;
  int32_t hi = to - 1;
  for (int32_t i = 0; i < columns;) {
    if (cells[i].flags & CellFlag::WideLead) {
      int32_t end = i + 1;
      while (end < columns && (cells[end].flags & CellFlag::WideTail)) ++end;
      // A lead followed by too few tails has been cut. With a two-column character at 1 and 2,
      // deleting column 2 leaves the lead alone at 1; it is blanked, and `lo` drops from 2 to 1 so
      // that the repair is written back.
      if (end - i < expectedRunWidth(cells[i])) {
        Grid::fillCells(cells + i, fill, end - i);
        lo = std::min(lo, i);
        hi = std::max(hi, end - 1);
      }
      i = end;
    } else {
      // Tails that belong to a lead were skipped with it above, so one met here has lost its lead.
      if (cells[i].flags & CellFlag::WideTail) {
        cells[i] = fill;
        lo = std::min(lo, i);
        hi = std::max(hi, i);
      }
      ++i;
    }
  }
  grid->putCells(row, lo, cells + lo, hi - lo + 1);
  repairSizedTextRuns(activeBuffer, row, row);
}

// False only when buffer 0 is active and the scrolling region is the whole screen. Side margins
// narrow the region only while their mode is on.
bool Terminal::scrollbackBypassed() const {
  if (activeCursor == nullptr || activeBuffer != 0) return true;
  const CursorState& c = *activeCursor;
  if (c.topMargin != 0 || c.bottomMargin != rows - 1) return true;
  return modes.leftRightMarginMode && (c.leftMargin > 0 || c.rightMargin < columns - 1);
}

Cell Terminal::viewCell(int32_t scrolledBack, int32_t row, int32_t column) {
  if (row < 0 || row >= rows || column < 0 || column >= columns) return defaultBlankCell;
  if (activeBuffer == 0 && scrolledBack >= 0) {
    const int32_t count = scrollback ? scrollback->lineCount : 0;
    const int32_t line = row + count - std::min(scrolledBack, count);
    if (line < count) {
      const ScrollbackLine* entry = scrollback->lineAt(line);
      if (entry != nullptr && column < entry->cellCount && entry->cells != nullptr) return entry->cells[column];
      return defaultBlankCell;
    }
    row = line - count;
  }
  if (!grid) return defaultBlankCell;
  const CellRead read = grid->readCell(row, column);
  return read.ok ? read.cell : defaultBlankCell;
}

}  // namespace talvenrik

namespace talvenrik {

// The field runs from the last tab stop at or before the cursor up to, but not including, the next
// stop after it. Stops at 8 and 16 with the cursor at 10 give 8 to 16; if either stop is missing
// within the row's usable width, there is no field.
std::optional<Terminal::FieldBounds> Terminal::currentFieldBounds() {
  const CursorState& c = *activeCursor;
  const RowMeta* meta = cursorRowMeta();
  const int32_t width = meta != nullptr && meta->lineAttribute != 0 ? columns / 2 : columns;
  if (c.column < 0 || c.column >= width) return std::nullopt;
  int32_t left = c.column;
  while (left >= 0 && !tabStops.test(left)) --left;
  if (left < 0) return std::nullopt;
  int32_t right = c.column + 1;
  while (right < width && !tabStops.test(right)) ++right;
  if (right >= width) return std::nullopt;
  return FieldBounds{left, right};
}

// Pushes the field's text against its right edge by inserting as many blanks at the start as stand
// empty at the end. In a field from 8 to 16 holding three letters at 8..10, five cells are empty,
// so the letters move to 13..15 and the cursor goes to 16. An empty field only moves the cursor.
void Terminal::justifyToNextTab() {
  if (statusLineActive) return;
  const std::optional<FieldBounds> field = currentFieldBounds();
  if (!field || !grid) return;
  CursorState& c = *activeCursor;
  int32_t empty = 0;
  for (int32_t column = field->end - 1; column >= field->start; --column) {
    const Cell cell = grid->readCell(c.row, column).cell;
    // The second half of a wide character is occupied even where its code point is zero, so it
    // ends the count too.
    if (cell.codePoint != 0 || (cell.flags & CellFlag::WideTail)) break;
    ++empty;
  }
  if (empty > 0) insertDeleteChars(c.row, field->start, field->end, empty, false);
  c.column = field->end;
  c.wrapPending = 0;
  sequence.lastCluster.valid = 0;
}

// Answers true only when the screen changes between blanked and shown. After the mode comes on
// with no clock running, the first tick merely starts the clock; 108000 ticks in 30 minutes means
// 60 per second.
bool Terminal::screenSaverTick(uint32_t now) {
  constexpr uint32_t kBlankAfterTicks = 108000;  // 30 minutes
  if (modes.screenSaver) {
    if (!screenSaverRunning) {
      screenSaverStart = now;
      screenSaverRunning = 1;
      return false;
    }
    if (screenBlanked[0] || now - screenSaverStart < kBlankAfterTicks) return false;
    screenBlanked[0] = screenBlanked[1] = 1;
    ++screenRevision;
    Grid::requestFullRefresh(grid.get());
    return true;
  }
  if (!screenBlanked[1]) return false;
  ++screenRevision;
  screenSaverStart = now;
  screenSaverRunning = 1;
  screenBlanked[0] = screenBlanked[1] = 0;
  Grid::requestFullRefresh(grid.get());
  return true;
}

// Keeps track of which owner turned mouse reporting on. The slot is cleared when no listed mode is
// set and claimed by the caller when empty. If a different, positive owner arrives with `changed`
// set, all listed modes go off and the slot is freed; otherwise the answer is 0.
int32_t Terminal::checkReportingOwner(int64_t& ownerSlot, int64_t owner, bool changed) {
  struct Mode {
    uint8_t TerminalModeFlags::*member;
    int32_t number;
  };
  static constexpr Mode kModes[] = {
      {&TerminalModeFlags::x10Mouse, 9},          {&TerminalModeFlags::mouseButtons, 1000},
      {&TerminalModeFlags::highlightMouse, 1001}, {&TerminalModeFlags::mouseDrag, 1002},
      {&TerminalModeFlags::mouseAnyMotion, 1003}, {&TerminalModeFlags::mode7403, 7403}};
  int32_t firstOn = 0;
  for (const Mode& mode : kModes) {
    // Table order decides the number reported: with 1000 and 7403 both on, the answer is 1000. It
    // must be found before the modes are cleared below.
    if (modes.*mode.member && firstOn == 0) firstOn = mode.number;
  }
  if (firstOn == 0) {
    ownerSlot = 0;
    return 0;
  }
  if (ownerSlot == 0) ownerSlot = owner;
  if (!changed || owner <= 0 || owner == ownerSlot) return 0;
  ownerSlot = 0;
  for (const Mode& mode : kModes) modes.*mode.member = 0;
  modes.highlightFunction = 0;
  modes.highlightState = 0;
  return firstOn;
}

}  // namespace talvenrik
