// Cell writes on the grid: single cells, narrow and wide runs, fills, erasures,
// in-row shifts, copies of ready-made cells and the repair of wide characters
// whose other half a write cuts.

#include <algorithm>
#include <cstring>

#include "terminal/screen/cell_halves.h"
#include "terminal/screen/grid.h"

namespace talvenrik {

namespace {

bool anyRightToLeft(const Cell* cells, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    if (isRightToLeft(cells[i].codePoint)) return true;
  }
  return false;
}

bool anyWide(const Cell* cells, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    if (cells[i].flags & (CellFlag::WideLead | CellFlag::WideTail)) return true;
  }
  return false;
}

void setRowFlag(GridRow& entry, uint8_t flag, bool on) {
  if (on) {
    entry.meta.rowFlags |= flag;
  } else {
    entry.meta.rowFlags = static_cast<uint8_t>(entry.meta.rowFlags & ~flag);
  }
}

}  // namespace

// Settles this row's pending erase except for columns from..to, which the caller must store next:
// they still hold old contents, and nothing records them as erased any more. With 0..80 pending
// (end exclusive) and a write to 10..19, it blanks 0..9 and 20..79. If the write lies wholly
// outside the pending span, the whole span is blanked.
void Grid::flushPendingEraseAround(int32_t physical, int32_t from, int32_t to) {
  PendingErase& pending = pendingErase[activeBuffer];
  if (pending.row != physical) return;
  Cell* cells = rowStorage[activeBuffer][physical];
  const int32_t s = pending.start;
  const int32_t e = std::min(pending.end, columnCapacity);
  const int32_t leftEnd = std::min(from, e);
  if (s < leftEnd) fillCells(cells + s, blankCell, leftEnd - s);
  const int32_t rightStart = std::max(to + 1, s);
  if (rightStart < e) fillCells(cells + rightStart, blankCell, e - rightStart);
  pending = PendingErase{};
}

// Stores one cell and leaves the row unmarked when an equal one is already there. Code points 1 to
// 127 are offered to tryCompactWrite first; the full cells are used if it declines.
void Grid::setCell(int32_t row, int32_t column, const Cell& cell) {
  if (row < 0 || row >= rows || column < 0 || column >= columns || !hasStorage()) return;
  const int b = activeBuffer;
  const int32_t physical = physicalRow(b, row);
  GridRow& entry = rowEntries[b][physical];
  if (cell.codePoint >= 1 && cell.codePoint <= 127) {
    const uint8_t byte = static_cast<uint8_t>(cell.codePoint);
    if (tryCompactWrite(physical, row, column, column, cell, &byte, false)) return;
  }
  const Cell copy = cell;  // the caller's cell may lie in the row being prepared
  Cell* cells = prepareRow(b, physical);
  if (cells[column] == copy) return;
  cells[column] = copy;
  markRowChanged(row, &copy, 1);
  if (isRightToLeft(copy.codePoint)) entry.meta.rowFlags |= RowFlag::HasRtl;
  if (copy.flags & (CellFlag::WideLead | CellFlag::WideTail)) entry.meta.rowFlags |= RowFlag::HasWide;
  // usedColumns is an exclusive bound beyond which cells are blank, so a write past it must raise
  // it unless the new cell is itself a blank with code point 0. Storing at column 12 with
  // usedColumns 5 makes it 13.
  if (column >= entry.usedColumns && !(copy.codePoint == 0 && isBlank(copy))) entry.usedColumns = column + 1;
}

// Once the compact path declines, this stores and marks the row without comparing, unlike setCell:
// a cell under a pending erase still holds what stood there before.
void Grid::printCell(int32_t row, int32_t column, const Cell& cell) {
  if (row < 0 || row >= rows || column < 0 || column >= columns || !hasStorage()) return;
  const int b = activeBuffer;
  const int32_t physical = physicalRow(b, row);
  GridRow& entry = rowEntries[b][physical];
  if (cell.codePoint >= 32 && cell.codePoint <= 126) {
    const uint8_t byte = static_cast<uint8_t>(cell.codePoint);
    if (tryCompactWrite(physical, row, column, column, cell, &byte, true)) return;
  }
  const Cell copy = cell;
  expandCompactRow(b, physical);
  PendingErase& pending = pendingErase[b];
  if (pending.row == physical) {
    // Printing along a blanked row eats the pending span from its start
    // instead of clearing the whole row first.
    if (column == pending.start) {
      // With 0..80 pending, prints at columns 0, 1 and 2 move the start to 1, 2 and 3. The column
      // passed over is not blanked, which is correct only because the cell is stored below.
      pending.start = column + 1;
      if (pending.start >= std::min(pending.end, columnCapacity)) pending = PendingErase{};
    } else if (column > pending.start) {
      // A print further right would leave a gap that a single start and end can't describe, so the
      // erase is carried out first. A print left of the start leaves the span pending.
      flushPendingErase(b);
    }
  }
  Cell* cells = rowStorage[b][physical];
  cells[column] = copy;
  markRowChanged(row, &copy, 1);
  if (isRightToLeft(copy.codePoint)) entry.meta.rowFlags |= RowFlag::HasRtl;
  if (copy.flags & (CellFlag::WideLead | CellFlag::WideTail)) entry.meta.rowFlags |= RowFlag::HasWide;
  if (column >= entry.usedColumns && !(copy.codePoint == 0 && isBlank(copy))) entry.usedColumns = column + 1;
}

// Each byte must be at least 0x20, because the table is indexed by byte minus 0x20: byte 0x41
// reads entry 0x21. The template supplies everything but the code point.
void Grid::putNarrowRun(int32_t row, int32_t column, const Cell& templateCell, int32_t n, const uint8_t* bytes,
                        const uint32_t* codePointTable) {
  if (row < 0 || row >= rows || n <= 0 || !hasStorage()) return;
  if (column < 0) {
    // Characters left of column 0 are dropped with their bytes: column -3 with n 10 skips three
    // bytes and writes seven cells from column 0.
    bytes += -column;
    n += column;
    column = 0;
    if (n <= 0) return;
  }
  if (column >= columns) return;
  n = std::min(n, columns - column);
  const int b = activeBuffer;
  const int32_t physical = physicalRow(b, row);
  if (rowEntries[b][physical].compact) {
    // Expanding the row would overwrite bytes that live in its own storage.
    const auto* begin = reinterpret_cast<const uint8_t*>(rowStorage[b][physical]);
    const auto* end = reinterpret_cast<const uint8_t*>(rowStorage[b][physical] + columnCapacity);
    if (bytes + n > begin && bytes < end) {
      uint8_t copy[1024];
      std::memcpy(copy, bytes, static_cast<size_t>(n));
      putNarrowRunCopied(row, column, templateCell, n, copy, codePointTable);
      return;
    }
  }
  putNarrowRunCopied(row, column, templateCell, n, bytes, codePointTable);
}

// The run after clipping, with bytes that do not lie in the row's storage.
void Grid::putNarrowRunCopied(int32_t row, int32_t column, const Cell& templateCell, int32_t n,
                              const uint8_t* bytes, const uint32_t* codePointTable) {
  const int b = activeBuffer;
  const int32_t physical = physicalRow(b, row);
  GridRow& entry = rowEntries[b][physical];
  const Cell pattern = templateCell;
  if (entry.compact) expandCompactRow(b, physical);
  Cell* cells = rowStorage[b][physical];
  const int32_t last = column + n - 1;
  const PendingErase& pending = pendingErase[b];
  // Cells under a pending erase are stale, so comparing with them could report no change where
  // blank columns have just received text. This branch stores without comparing and blanks only
  // the pending columns outside the run. The other branch carries out the erase first and can then
  // compare.
  if (pending.row == physical &&
      (pending.start == 0 || (column >= pending.start && last < std::min(pending.end, columnCapacity)))) {
    flushPendingEraseAround(physical, column, last);
    for (int32_t i = 0; i < n; ++i) {
      Cell& target = cells[column + i];
      target = pattern;
      target.codePoint = codePointTable[bytes[i] - 0x20];
    }
  } else {
    flushPendingEraseOfRow(b, physical);
    // Compare only up to the first difference; storing an equal cell after it changes nothing.
    int32_t i = 0;
    for (; i < n; ++i) {
      Cell next = pattern;
      next.codePoint = codePointTable[bytes[i] - 0x20];
      if (cells[column + i] != next) break;
    }
    if (i == n) return;
    for (; i < n; ++i) {
      Cell& target = cells[column + i];
      target = pattern;
      target.codePoint = codePointTable[bytes[i] - 0x20];
    }
  }
  markRowChanged(row, &pattern, 1);
  entry.usedColumns = std::max(entry.usedColumns, last + 1);
}

// Writes n double-width characters as lead and tail pairs. Returns 1 if it stored them, 0 if the
// run was refused or already present. At column 10 with n 3, leads go to 10, 12 and 14 and the
// last tail to 15; a tail has no code point.
int Grid::putWideRun(int32_t row, int32_t column, const Cell& templateCell, const uint32_t* codePoints, int32_t n) {
  if (n <= 0 || row < 0 || row >= rows || column < 0 || column >= columns || !hasStorage()) return 0;
  // Halving the room instead of doubling n avoids overflow for a large n. From column 77 of 80
  // only one character fits, so n 2 writes nothing.
  if ((columns - column) / 2 < n) return 0;  // a wide run is never cut at the right edge
  const int b = activeBuffer;
  const int32_t physical = physicalRow(b, row);
  GridRow& entry = rowEntries[b][physical];
  // Each lead is the pattern with its code point, stamped as whole halves,
  // and the halves are patched in registers (a field set in a copy and read
  // back whole stalls).
  const Cell style = templateCell;  // copied: the template may lie in the row
  const CellHalves pattern = loadCellHalves(style);
  const CellHalf head = pattern.first & kCellWithoutCodePoint;
  const CellHalves leadHalves = {wideHalfFirst(head, CellFlag::WideLead), pattern.second};
  const CellHalves tailHalves = {wideHalfFirst(head, CellFlag::WideTail), pattern.second};
  if (entry.compact) expandCompactRow(b, physical);
  Cell* cells = rowStorage[b][physical];
  const int32_t last = column + 2 * n - 1;
  const PendingErase& pending = pendingErase[b];
  // The run must lie wholly inside the pending span here; an erase starting at column 0 isn't
  // enough, as it is for a narrow run. Otherwise the erase is carried out and the halves are
  // compared.
  if (pending.row == physical && column >= pending.start && last < std::min(pending.end, columnCapacity)) {
    flushPendingEraseAround(physical, column, last);
  } else {
    if (pending.row == physical) flushPendingErase(b);
    bool same = true;
    for (int32_t i = 0; i < n && same; ++i) {
      same = cellHasHalves(cells[column + 2 * i], leadHalves.first | codePointHalf(codePoints[i]), leadHalves.second) &&
             cellHasHalves(cells[column + 2 * i + 1], tailHalves.first, tailHalves.second);
    }
    if (same) return 0;
  }
  for (int32_t i = 0; i < n; ++i) {
    storeCellHalves(cells + column + 2 * i, leadHalves.first | codePointHalf(codePoints[i]), leadHalves.second);
    storeCellHalves(cells + column + 2 * i + 1, tailHalves.first, tailHalves.second);
  }
  markRowChanged(row, &style, 1);  // a tail's blink and size bits are the pattern's
  if (column == 0 && last == columns - 1) setRowFlag(entry, RowFlag::HasRtl, false);
  entry.meta.rowFlags |= RowFlag::HasWide;
  entry.usedColumns = std::max(entry.usedColumns, last + 1);
  return 1;
}

void Grid::fillRowWithCell(int32_t row, int32_t column, const Cell& cell, int32_t n) {
  if (row < 0 || row >= rows || n <= 0 || !hasStorage()) return;
  const int32_t from = std::max(column, 0);
  // The sum is taken in 64 bits, so column 5 with the largest 32-bit n can't overflow before it is
  // clipped. Column -2 with n 5 fills columns 0 to 2.
  const int32_t to = static_cast<int32_t>(std::min<int64_t>(int64_t{column} + n - 1, columns - 1));
  if (to < from) return;
  const int b = activeBuffer;
  const int32_t physical = physicalRow(b, row);
  GridRow& entry = rowEntries[b][physical];
  const Cell copy = cell;
  expandCompactRow(b, physical);
  Cell* cells = rowStorage[b][physical];
  int32_t start = from;
  // An erase from column 0 is settled around the span, whose stale cells are then all filled.
  // Otherwise the row is brought up to date, equal cells at the start are skipped, and the row
  // stays unmarked if none differ.
  if (pendingErase[b].row == physical && pendingErase[b].start == 0) {
    flushPendingEraseAround(physical, from, to);
  } else {
    flushPendingEraseOfRow(b, physical);
    while (start <= to && cells[start] == copy) ++start;
    if (start > to) return;
  }
  fillCells(cells + start, copy, to - start + 1);
  markRowChanged(row, &copy, 1);
  if (isRightToLeft(copy.codePoint)) {
    entry.meta.rowFlags |= RowFlag::HasRtl;
  } else if (column <= 0 && to == columns - 1) {
    setRowFlag(entry, RowFlag::HasRtl, false);
  }
  entry.usedColumns = std::max(entry.usedColumns, to + 1);
}

void Grid::eraseSpan(int32_t row, int32_t from, int32_t to, const Cell& cell) {
  if (row < 0 || row >= rows || !hasStorage()) return;
  from = std::max(from, 0);
  to = std::min(to, columns - 1);
  if (to < from) return;
  const int b = activeBuffer;
  const int32_t physical = physicalRow(b, row);
  GridRow& entry = rowEntries[b][physical];
  const Cell copy = cell;
  const bool blank = isBlank(copy);
  int32_t end = to;
  if (blank) {
    // Columns at or beyond usedColumns hold the blank already.
    if (from >= entry.usedColumns) return;
    end = std::min(end, entry.usedColumns - 1);
  }
  Cell* cells = prepareRow(b, physical);
  bool same = true;
  for (int32_t i = from; i <= end && same; ++i) same = cells[i] == copy;
  if (!same) {
    fillCells(cells + from, copy, end - from + 1);
    markRowChanged(row, &copy, 1);
  }
  // The test for lowering the bound uses the requested end, not the shortened one. The bound may
  // drop only if the erase reaches the right edge, since text further right would otherwise fall
  // outside it.
  if (!blank) {
    entry.usedColumns = std::max(entry.usedColumns, end + 1);
  } else if (to >= columns - 1) {
    entry.usedColumns = std::min(entry.usedColumns, from);
  }
  if (from <= 0 && to >= columns - 1) setRowFlag(entry, RowFlag::HasRtl, isRightToLeft(copy.codePoint));
}

// Works on the inactive buffer through that buffer's own row mapping and stores without comparing.
// A blank fill leaves usedColumns as it was.
void Grid::fillSpanInOtherBuffer(int32_t row, int32_t from, int32_t to, const Cell& cell) {
  if (row < 0 || row >= rows || !hasStorage()) return;
  from = std::max(from, 0);
  to = std::min(to, columns - 1);
  if (to < from) return;
  const int other = 1 - activeBuffer;
  const int32_t physical = physicalRow(other, row);
  const Cell copy = cell;
  Cell* cells = prepareRow(other, physical);
  fillCells(cells + from, copy, to - from + 1);
  if (!isBlank(copy)) {
    GridRow& entry = rowEntries[other][physical];
    entry.usedColumns = std::max(entry.usedColumns, std::min(columns, to + 1));
  }
}

// Inserts or removes n cells inside the range that ends before rightEdge. For column 2, rightEdge
// 10 and n 3, an insert moves 2..6 to 5..9, drops the old 7..9 and fills 2..4; a removal moves
// 5..9 to 2..6 and fills 7..9.
void Grid::shiftCellsInRow(int32_t row, int32_t column, int32_t rightEdge, int32_t n, const Cell& cell,
                           bool remove) {
  if (row < 0 || row >= rows || column < 0 || column >= rightEdge || rightEdge > columns || !hasStorage()) return;
  // An n beyond the range is cut to its width, so the whole range is filled and nothing moves.
  // Without the cut, the count of moved cells would go negative and become a huge size.
  n = std::min(n, rightEdge - column);
  if (n < 1) return;
  const int b = activeBuffer;
  const int32_t physical = physicalRow(b, row);
  GridRow& entry = rowEntries[b][physical];
  const Cell copy = cell;
  Cell* cells = prepareRow(b, physical);
  const size_t moved = static_cast<size_t>(rightEdge - column - n);
  if (!remove) {
    // Source and target can overlap, hence memmove. The move must precede the fill, which would
    // otherwise overwrite cells still to be moved.
    std::memmove(cells + column + n, cells + column, sizeof(Cell) * moved);
    fillCells(cells + column, copy, n);
  } else {
    std::memmove(cells + column, cells + column + n, sizeof(Cell) * moved);
    fillCells(cells + rightEdge - n, copy, n);
  }
  markRowChanged(row, &copy, 1);
  if (isRightToLeft(copy.codePoint)) entry.meta.rowFlags |= RowFlag::HasRtl;
  entry.usedColumns = std::max(entry.usedColumns, rightEdge);
}

void Grid::putCells(int32_t row, int32_t column, const Cell* source, int32_t n) {
  if (row < 0 || row >= rows || n <= 0 || !source || !hasStorage()) return;
  if (column < 0) {
    source += -column;
    n += column;
    column = 0;
    if (n <= 0) return;
  }
  if (column >= columns) return;
  n = std::min(n, columns - column);
  const int32_t last = column + n - 1;
  const int b = activeBuffer;
  const int32_t physical = physicalRow(b, row);
  GridRow& entry = rowEntries[b][physical];
  if (entry.compact) expandCompactRow(b, physical);
  Cell* cells = rowStorage[b][physical];
  const PendingErase& pending = pendingErase[b];
  if (pending.row == physical && column >= pending.start && last < std::min(pending.end, columnCapacity)) {
    flushPendingEraseAround(physical, column, last);
    std::memmove(cells + column, source, sizeof(Cell) * static_cast<size_t>(n));
    // The erase already made these columns count as blank, so storing only blanks is no change and
    // the row stays unmarked.
    bool allBlank = true;
    for (int32_t i = 0; i < n && allBlank; ++i) allBlank = cells[column + i] == blankCell;
    if (allBlank) return;
  } else {
    if (pending.row == physical) flushPendingErase(b);
    if (std::memcmp(cells + column, source, sizeof(Cell) * static_cast<size_t>(n)) == 0) return;
    std::memmove(cells + column, source, sizeof(Cell) * static_cast<size_t>(n));
  }
  // Flags are derived from the row, not from source, because an overlapping move may have altered
  // the source cells.
  const Cell* written = cells + column;
  markRowChanged(row, written, n);
  const bool rtl = anyRightToLeft(written, n);
  // A full-width write leaves no earlier cell behind, so it can set or clear HasRtl exactly. A
  // partial write can only raise it, since the remaining cells may still hold right-to-left text.
  if (column == 0 && last == columns - 1) {
    setRowFlag(entry, RowFlag::HasRtl, rtl);
  } else if (rtl) {
    entry.meta.rowFlags |= RowFlag::HasRtl;
  }
  if (anyWide(written, n)) entry.meta.rowFlags |= RowFlag::HasWide;
  entry.usedColumns = std::max(entry.usedColumns, last + 1);
}

// The active buffer goes through putCells with its comparison and pending-erase handling; the
// other one is prepared and written unconditionally.
void Grid::putCellsIn(int buffer, int32_t row, int32_t column, const Cell* source, int32_t n) {
  if (buffer == activeBuffer) {
    putCells(row, column, source, n);
    return;
  }
  if (buffer < 0 || buffer > 1 || row < 0 || row >= rows || n <= 0 || !source || !hasStorage()) return;
  if (column < 0) {
    source += -column;
    n += column;
    column = 0;
    if (n <= 0) return;
  }
  if (column >= columns) return;
  n = std::min(n, columns - column);
  const int32_t physical = physicalRow(buffer, row);
  GridRow& entry = rowEntries[buffer][physical];
  Cell* cells = prepareRow(buffer, physical);
  std::memmove(cells + column, source, sizeof(Cell) * static_cast<size_t>(n));
  const Cell* written = cells + column;
  entry.usedColumns = std::max(entry.usedColumns, std::min(columns, column + n));
  if (anyRightToLeft(written, n)) entry.meta.rowFlags |= RowFlag::HasRtl;
  if (anyWide(written, n)) entry.meta.rowFlags |= RowFlag::HasWide;
  // This path doesn't call markRowChanged, so cells with a text size are noted here directly.
  // sizedSeen is not reset when none is found.
  for (int32_t i = 0; i < n; ++i) {
    if (written[i].sizeBits & CellBits::TextSizeSlotMask) sizedSeen = 1;
  }
}

// Replaces the parts of a wide character that a write to from..to would leave outside the span;
// the span itself is not touched. It must run before the write, because it reads the old flags at
// from and to. Returns whether any cell changed.
bool Grid::repairWideEdges(int32_t row, Cell* cells, int32_t from, int32_t to, const Cell& replacement, bool raise) {
  if (!cells || from < 0 || to >= columns || to < from) return false;
  const Cell fill = replacement;
  bool leftChanged = false;
  bool rightChanged = false;
  int32_t lastReplaced = -1;
  // The lead may be several cells to the left, as in the blocks of putSizedCells. With a lead at 4
  // and tails at 5..7, a write to column 6 replaces 5 and then 4 here, and 7 in the loop on the
  // right.
  if ((cells[from].flags & CellFlag::WideTail) && from > 0) {
    int32_t i = from - 1;
    for (; i >= 0 && (cells[i].flags & CellFlag::WideTail); --i) {
      if (cells[i] != fill) {
        cells[i] = fill;
        leftChanged = true;
      }
    }
    if (i >= 0 && (cells[i].flags & CellFlag::WideLead) && cells[i] != fill) {
      cells[i] = fill;
      leftChanged = true;
    }
  }
  if (cells[to].flags & (CellFlag::WideLead | CellFlag::WideTail)) {
    for (int32_t i = to + 1; i < columns && (cells[i].flags & CellFlag::WideTail); ++i) {
      if (cells[i] != fill) {
        cells[i] = fill;
        rightChanged = true;
        lastReplaced = i;
      }
    }
  }
  if (!leftChanged && !rightChanged) return false;
  markRowChanged(row, &fill, 1);
  if (raise) {
    if (GridRow* entry = rowEntry(activeBuffer, row)) {
      // The replaced cells on the left end at from - 1, so from is the exclusive bound that covers
      // them.
      if (leftChanged) entry->usedColumns = std::max(entry->usedColumns, from);
      if (rightChanged) entry->usedColumns = std::max(entry->usedColumns, lastReplaced + 1);
    }
  }
  return true;
}

// Prepares the row and repairs both edges ahead of a write to from..to. The replacement is copied
// first because it may lie in this row.
void Grid::prepareSpan(int32_t row, int32_t from, int32_t to, const Cell& cell) {
  if (row < 0 || row >= rows || !hasStorage()) return;
  from = std::max(from, 0);
  to = std::min(to, columns - 1);
  if (to < from) return;
  const Cell copy = cell;
  Cell* cells = prepareRow(activeBuffer, physicalRow(activeBuffer, row));
  repairWideEdges(row, cells, from, to, copy, !isBlank(copy));
}

// Makes the same repair as prepareSpan but returns early where no edge is cut. It keeps an erase
// pending where it can, so that the following write may settle it around its own span.
void Grid::prepareSpanForWrite(int32_t row, int32_t from, int32_t to, const Cell& cell) {
  if (row < 0 || row >= rows || !hasStorage()) return;
  if (from <= 0 && to == columns - 1) return;  // nothing outside the span to repair
  from = std::max(from, 0);
  to = std::min(to, columns - 1);
  if (to < from) return;
  const int b = activeBuffer;
  const int32_t physical = physicalRow(b, row);
  if (rowEntries[b][physical].compact) return;  // a compact row holds no wide text
  Cell* cells = rowStorage[b][physical];
  const PendingErase& pending = pendingErase[b];
  if (pending.row != physical && !(cells[from].flags & CellFlag::WideTail) &&
      !(cells[to].flags & (CellFlag::WideLead | CellFlag::WideTail))) {
    return;  // no wide character cut at either edge: the repair would change nothing
  }
  const Cell copy = cell;
  if (pending.row == physical) {
    const int32_t pendingEnd = std::min(pending.end, columnCapacity);
    if (isBlank(copy)) {
      if (from >= pending.start && to < pendingEnd) return;
      // An edge inside the pending span counts as blank whatever its stored flags say, so only an
      // edge outside it can be cut. With 10..40 pending and a span of 5..20, column 5 is tested
      // and column 20 ignored.
      const bool fromOutside = from < pending.start || from >= pendingEnd;
      const bool toOutside = to < pending.start || to >= pendingEnd;
      const bool leftNeeds = fromOutside && (cells[from].flags & CellFlag::WideTail);
      const bool rightNeeds = toOutside && (cells[to].flags & (CellFlag::WideLead | CellFlag::WideTail));
      if (!leftNeeds && !rightNeeds) return;
    }
    flushPendingErase(b);
  }
  repairWideEdges(row, cells, from, to, copy, !isBlank(copy));
}

// Writes a block of width by height cells for one code point. Each block row gets its own lead
// with the code point, tails in the other columns, and its row number within the block in
// fontBits. A one-cell block has neither lead nor tail.
void Grid::putSizedCells(int32_t row, int32_t column, int32_t width, int32_t height, uint32_t codePoint,
                         const Cell& rendition, int slot, const Cell& eraseCell, uint16_t linkId) {
  if (width < 1 || height < 1 || column < 0 || column + width > columns || slot < 0 || slot > 14 || !hasStorage()) {
    return;
  }
  const Cell erase = eraseCell;
  Cell base = rendition;
  base.combining = 0;
  base.extraRef = 0;
  base.linkId = linkId;
  // Slots 0..14 are stored as 1..15, so a sized cell has nonzero size bits, which is what
  // putCellsIn tests for.
  base.setTextSizeSlot(slot + 1);
  const bool single = width == 1 && height == 1;
  constexpr int32_t kChunk = 64;
  Cell chunk[kChunk];
  // At most 8 rows are written, so k stays within 0..7. Rows above the grid are skipped while k
  // still counts: with row -2, grid row 0 holds block row 2.
  for (int32_t k = 0; k < height && k < 8; ++k) {
    const int32_t r = row + k;
    if (r < 0) continue;
    if (r >= rows) break;  // rows below the grid are skipped
    Cell* cells = prepareRow(activeBuffer, physicalRow(activeBuffer, r));
    // Done once for the full width and before the first chunk, since it needs the flags the row
    // held before the block.
    repairWideEdges(r, cells, column, column + width - 1, erase, false);
    Cell blockCell = base;
    blockCell.fontBits = static_cast<uint8_t>((blockCell.fontBits & ~CellBits::SizedRowMask) | k);
    // The fixed buffer splits wide blocks: a width of 150 goes out as 64, 64 and 22 cells. The
    // offset counts from the block's left edge, so only the first chunk gets a lead.
    for (int32_t done = 0; done < width; done += kChunk) {
      const int32_t count = std::min(kChunk, width - done);
      for (int32_t i = 0; i < count; ++i) {
        Cell& c = chunk[i];
        c = blockCell;
        const int32_t offset = done + i;
        if (single) {
          c.codePoint = codePoint;
          c.flags = static_cast<uint16_t>(c.flags & ~(CellFlag::WideLead | CellFlag::WideTail));
        } else if (offset == 0) {
          c.codePoint = codePoint;
          c.flags = static_cast<uint16_t>((c.flags & ~CellFlag::WideTail) | CellFlag::WideLead);
        } else {
          c.codePoint = 0;
          c.flags = static_cast<uint16_t>((c.flags & ~CellFlag::WideLead) | CellFlag::WideTail);
        }
      }
      putCells(r, column + done, chunk, count);
    }
  }
}

}  // namespace talvenrik
