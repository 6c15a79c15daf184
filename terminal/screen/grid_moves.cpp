// Row moves of the active buffer: the whole-screen scroll that only turns the
// ring, region moves that exchange row pointers, the column-bounded scroll
// inside left and right margins, and the scroll record clients read.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "terminal/screen/grid.h"

namespace talvenrik {

// A recycled row becomes the buffer's pending erase instead of being cleared;
// only the row it names is deferred, so a pending erase elsewhere is flushed.
void Grid::blankRingRowLazily(int buffer, int32_t physical) {
  GridRow& entry = rowEntries[buffer][physical];
  PendingErase& pending = pendingErase[buffer];
  if (entry.compact) {
    if (pending.row >= 0) flushPendingErase(buffer);
    entry.usedColumns = 0;
    return;
  }
  if (pending.row >= 0 && pending.row != physical) flushPendingErase(buffer);
  // Cells past the used length count as blank already, so an unused row needs no erase. If this
  // row already has one pending, that erase stays in force.
  if (entry.usedColumns > 0) {
    // The earlier erase may reach further than what was written since. With 80 columns pending and
    // 10 used again, the end must stay 80 or old cells would show in columns 10 to 79.
    const int32_t end = pending.row == physical ? std::max(pending.end, entry.usedColumns) : entry.usedColumns;
    pending = PendingErase{physical, end, 0};
    entry.usedColumns = 0;
  }
}

// The eager path sets the used length to the full width because the erase cell may differ from the
// blank, and cells past the used length would read as blank.
void Grid::blankRingRow(int buffer, int32_t physical, const Cell& eraseCell, bool lazy) {
  if (lazy) {
    blankRingRowLazily(buffer, physical);
  } else {
    Cell* cells = prepareRow(buffer, physical);
    fillCells(cells, eraseCell, columns);
    rowEntries[buffer][physical].usedColumns = columns;
  }
  rowEntries[buffer][physical].meta = RowMeta{};
}

// Unlike blankRingRow, this leaves no erase pending. A move can vacate several rows, but a buffer
// can defer only one, so the used cells are cleared at once.
void Grid::blankVacatedRow(int buffer, int32_t physical, const Cell& eraseCell, bool lazy) {
  GridRow& entry = rowEntries[buffer][physical];
  if (lazy) {
    if (entry.compact) {
      entry.usedColumns = 0;
    } else {
      Cell* cells = prepareRow(buffer, physical);
      fillCells(cells, eraseCell, std::min(entry.usedColumns, columns));
      entry.usedColumns = 0;
    }
  } else {
    Cell* cells = prepareRow(buffer, physical);
    fillCells(cells, eraseCell, columns);
    entry.usedColumns = columns;
  }
  entry.meta = RowMeta{};
}

void Grid::scrollUpOne(const Cell& eraseCell, bool lazy) {
  if (!hasStorage() || rows < 1) return;
  // Copied before anything moves, since the reference may point into the row about to be blanked.
  const Cell erase = eraseCell;
  const int b = activeBuffer;
  const int32_t p = ringStart[b];
  // The old top position p becomes the bottom row without any cell moving. With 24 rows and a
  // start of 23 the start wraps to 0, and position 23 is then screen row 23.
  ringStart[b] = p + 1 >= rows ? 0 : p + 1;
  // A pending erase stores columns but no cell, so only an erase cell equal to blankCell may be
  // deferred.
  blankRingRow(b, p, erase, lazy && isBlank(erase));
  markRowsMoved(0, rows - 1);
  if (scrollValid && scrollBuffer == b && scrollTop == 0 && scrollBottom == rows - 1 && scrollCount > 0) {
    scrollCount = std::min(rows, scrollCount + 1);
  } else {
    scrollTop = 0;
    scrollBottom = rows - 1;
    scrollCount = 1;
    scrollBuffer = b;
    scrollValid = 1;
  }
  dirty = 1;
}

void Grid::turnRingUp(const Cell& eraseCell) {
  if (!hasStorage() || rows < 1) return;
  const Cell erase = eraseCell;
  const int b = activeBuffer;
  const int32_t p = ringStart[b];
  ringStart[b] = p + 1 >= rows ? 0 : p + 1;
  blankRingRow(b, p, erase, isBlank(erase));
}

// There is a single scroll record. A scroll of the same buffer, region and direction adds to it,
// and anything else replaces it. For rows 5 to 14, scrolling by 6 and then 7 gives 10, the
// region's height.
void Grid::recordScroll(int32_t start, int32_t end, int32_t n) {
  const int32_t h = end - start + 1;
  const bool sameSign = (scrollCount > 0 && n > 0) || (scrollCount < 0 && n < 0);
  if (scrollValid && scrollBuffer == activeBuffer && scrollTop == start && scrollBottom == end && sameSign) {
    scrollCount = std::clamp(scrollCount + n, -h, h);
  } else {
    scrollTop = start;
    scrollBottom = end;
    scrollCount = n;
    scrollBuffer = activeBuffer;
    scrollValid = 1;
  }
  dirty = 1;
}

// Positive n moves rows up. The cheapest way is chosen: turning the ring for the whole screen,
// turning it and putting the few outside rows back, or rotating the region's row pointers.
void Grid::moveRows(int32_t start, int32_t end, int32_t n, const Cell& eraseCell) {
  if (start < 0 || end >= rows || end < start || n == 0 || !hasStorage()) return;
  const Cell erase = eraseCell;
  const bool lazy = isBlank(erase);
  const int32_t h = end - start + 1;
  const bool wholeScreen = start == 0 && end == rows - 1;
  // This must come before the expansion below, so that the common one-line scroll leaves compact
  // rows compact.
  if (wholeScreen && n == 1 && h > 1) {
    scrollUpOne(erase, lazy);
    return;
  }
  const int b = activeBuffer;
  expandAllCompactRows(b);
  int32_t m = std::abs(n);
  if (m >= h) {
    for (int32_t r = start; r <= end; ++r) eraseSpan(r, 0, columns - 1, erase);
    // Dropping the old record makes recordScroll store a fresh one of the full height. With m
    // equal to h the rotation further down leaves every pointer in place and treats the whole
    // region as vacated.
    scrollValid = 0;
    n = n > 0 ? h : -h;
    m = h;
  }

  if (wholeScreen && m < h) {
    if (n == -1) {
      ringStart[b] = ringStart[b] == 0 ? rows - 1 : ringStart[b] - 1;
      blankRingRow(b, ringStart[b], erase, lazy);
    } else {
      // Adding rows before the second remainder keeps the start non-negative: with 24 rows, start
      // 2 and n = -5, -3 becomes 21.
      ringStart[b] = ((ringStart[b] + n) % rows + rows) % rows;
      const int32_t first = n < 0 ? 0 : end - m + 1;
      for (int32_t r = first; r < first + m; ++r) blankVacatedRow(b, physicalRow(b, r), erase, lazy);
    }
    markRowsMoved(0, end);
  } else if (!wholeScreen && n == 1 && rows - h < h - 1) {
    // Turn the ring, then walk the rows outside the region back by one
    // position, so that only the region has moved. The rows visited, in ring
    // order: end, below the region, the wrap, above it.
    flushPendingErase(b);
    ringStart[b] = ringStart[b] + 1 >= rows ? 0 : ringStart[b] + 1;
    const int32_t outside = rows - h + 1;
    auto positionAt = [&](int32_t i) { return physicalRow(b, (end + i) % rows); };
    Cell** storage = rowStorage[b].get();
    GridRow* entries = rowEntries[b].get();
    // After the turn this position holds the region's old top row, which becomes the new bottom.
    // Take rows A B C D E with region 1 to 4: the turn shows B C D E A, and swapping the outer two
    // gives A C D E B, with B then blanked.
    const int32_t lastPosition = positionAt(outside - 1);
    Cell* savedStorage = storage[lastPosition];
    const GridRow savedEntry = entries[lastPosition];
    // Runs from the far end so that each source is read before it is overwritten. Storage and
    // entry travel together, because the entry describes the cells in that storage.
    for (int32_t i = outside - 1; i >= 1; --i) {
      storage[positionAt(i)] = storage[positionAt(i - 1)];
      entries[positionAt(i)] = entries[positionAt(i - 1)];
    }
    storage[positionAt(0)] = savedStorage;
    entries[positionAt(0)] = savedEntry;
    blankRingRow(b, physicalRow(b, end), erase, lazy);
    markRowsMoved(start, end);
  } else {
    flushPendingErase(b);
    // The code below uses screen rows directly as positions, which holds only when the ring starts
    // at 0.
    normaliseRing(b);
    Cell** storage = rowStorage[b].get();
    GridRow* entries = rowEntries[b].get();
    if (n > 0) {
      std::rotate(storage + start, storage + start + m, storage + end + 1);
      std::rotate(entries + start, entries + start + m, entries + end + 1);
      for (int32_t r = end - m + 1; r <= end; ++r) blankVacatedRow(b, r, erase, lazy);
    } else {
      // Moving down brings the last m rows to the front: rows 2 3 4 5 with m = 1 become 5 2 3 4.
      std::rotate(storage + start, storage + end + 1 - m, storage + end + 1);
      std::rotate(entries + start, entries + end + 1 - m, entries + end + 1);
      for (int32_t r = start; r < start + m; ++r) blankVacatedRow(b, r, erase, lazy);
    }
    markRowsDirty(start, end);
  }
  recordScroll(start, end, n);
}

int32_t Grid::copyColumnsFromRow(int32_t target, int32_t source, int32_t left, int32_t right) {
  const int b = activeBuffer;
  const int32_t targetPhysical = physicalRow(b, target);
  const int32_t sourcePhysical = physicalRow(b, source);
  Cell* to = prepareRow(b, targetPhysical);
  const Cell* from = prepareRow(b, sourcePhysical);
  GridRow& targetEntry = rowEntries[b][targetPhysical];
  // Never below left - 1: the blanking after the copied cells must stay inside the span.
  int32_t last = std::max(left - 1, std::min(right, rowEntries[b][sourcePhysical].usedColumns - 1));
  if (blankCell == defaultBlankCell) {
    while (last >= left && from[last] == blankCell) --last;
  }
  bool rtl = false;
  bool wide = false;
  for (int32_t i = left; i <= last; ++i) {
    const Cell& cell = from[i];
    to[i] = cell;
    rtl = rtl || isRightToLeft(cell.codePoint);
    wide = wide || (cell.flags & (CellFlag::WideLead | CellFlag::WideTail));
    if (cell.flags & CellFlag::Blink) {
      blinkSeen = 1;
      blinkStamp = clock;
    }
    if (cell.sizeBits & CellBits::TextSizeSlotMask) sizedSeen = 1;
  }
  // Only columns the target really used need clearing. With right 40, last 24 and 60 columns used,
  // 25 to 40 are filled; with 20 used, nothing is.
  const int32_t clearEnd = std::min(right + 1, targetEntry.usedColumns);
  if (last + 1 < clearEnd) fillCells(to + last + 1, blankCell, clearEnd - last - 1);
  // The flags are only raised, since columns outside the span may still hold such characters.
  if (rtl) targetEntry.meta.rowFlags |= RowFlag::HasRtl;
  if (wide) targetEntry.meta.rowFlags |= RowFlag::HasWide;
  if (rowDirty) rowDirty[target] = 1;
  ++changeCount;
  targetEntry.usedColumns = std::max(targetEntry.usedColumns, last + 1);
  return last;
}

void Grid::scrollColumnsUp(int32_t top, int32_t bottom, int32_t left, int32_t right, int32_t n,
                           const Cell& eraseCell) {
  if (top < 0 || top > bottom || bottom >= rows || left < 0 || left > right || right >= columns || n < 1 ||
      !hasStorage()) {
    return;
  }
  const Cell erase = eraseCell;
  const int32_t k = std::min(n, bottom - top + 1);
  dirty = 1;
  // Goes from the top down, so each row is read as a source before it becomes a target. When n
  // covers the whole region no row is copied and all are blanked.
  for (int32_t r = top; r <= bottom - k; ++r) copyColumnsFromRow(r, r + k, left, right);
  const int b = activeBuffer;
  for (int32_t r = bottom - k + 1; r <= bottom; ++r) {
    const int32_t physical = physicalRow(b, r);
    Cell* cells = prepareRow(b, physical);
    fillCells(cells + left, erase, right - left + 1);
    if (rowDirty) rowDirty[r] = 1;
    ++changeCount;
    if (!isBlank(erase)) {
      GridRow& entry = rowEntries[b][physical];
      entry.usedColumns = std::max(entry.usedColumns, right + 1);
    }
  }
}

bool Grid::lendRowStorage(int32_t row, int32_t left, int32_t right, const Cell& fill) {
  if (!hasStorage() || row < 0 || row >= rows || left < 0 || left > right || right >= columns) return false;
  const int b = activeBuffer;
  if (!rowStash.empty() && rowStashBuffer != b) return false;
  const int32_t physical = physicalRow(b, row);
  // Pending blanks and compact bytes must become real cells first, because the copy below takes
  // the storage as it is.
  prepareRow(b, physical);
  const size_t width = static_cast<size_t>(columnCapacity);
  if (rowStash.empty()) {
    const size_t need = width * static_cast<size_t>(rows);
    // The pool is replaced only while the stash is empty, so no stashed pointer can refer to the
    // old one.
    if (rowStashPoolCells < need) {
      std::unique_ptr<Cell[]> pool(new (std::nothrow) Cell[need]);
      if (!pool) return false;
      rowStashPool = std::move(pool);
      rowStashPoolCells = need;
    }
    rowStash.reserve(static_cast<size_t>(rows) + 1);
    // Saved on the first loan only, to match the row's own storage at the front of the stash.
    rowStashEntry = rowEntries[b][physical];
    rowStashBuffer = b;
  }
  if (rowStash.size() >= static_cast<size_t>(rows) || rowStash.size() * width + width > rowStashPoolCells) return false;
  // The columns outside the margins keep what the row shows, so the screen
  // reads the same while the batch is open.
  Cell* next = rowStashPool.get() + rowStash.size() * width;
  Cell* held = rowStorage[b][physical];
  rowStash.push_back(held);
  rowStorage[b][physical] = next;
  std::memcpy(next, held, sizeof(Cell) * width);
  fillCells(next + left, fill, right - left + 1);
  GridRow& entry = rowEntries[b][physical];
  entry.usedColumns = std::max(entry.usedColumns, right + 1);
  entry.compact = 0;
  markRowChanged(row, &fill, 1);
  return true;
}

Cell* Grid::returnRowStorage(int32_t row) {
  if (rowStash.empty() || row < 0 || row >= rows || !hasStorage()) {
    rowStash.clear();
    return nullptr;
  }
  const int b = rowStashBuffer;
  const int32_t physical = physicalRow(b, row);
  // Done before the swap, so that any pending erase reaches the lent storage and not the one being
  // put back.
  prepareRow(b, physical);
  Cell* held = rowStorage[b][physical];
  rowStorage[b][physical] = rowStash.front();
  rowEntries[b][physical] = rowStashEntry;
  // The stash stays filled on success, and until it is cleared lendRowStorage treats the batch as
  // still open. The returned cells belong to the pool.
  return held;
}

}  // namespace talvenrik
