/*
 * Keeps the two buffers of a terminal screen as rows of cells reached through row pointers, with
 * screen rows mapped to physical ones by a ring start. Work is put off in two lazy forms: a
 * compact row holds one byte per character in place of cells, and each buffer can have one pending
 * erase. Code that hands out writable cells settles both forms for that row first, while the const
 * readers compute what the cells would be and leave the row alone. Resizing settles both forms
 * before it copies rows in screen order. Writes and moves record dirty rows, a damage range and
 * change counters alongside.
 */
#include "terminal/screen/grid.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace talvenrik {

namespace {

constexpr int32_t kMaxGridSize = 1024;

int32_t clampSize(int32_t value) { return std::clamp(value, 1, kMaxGridSize); }

// Rounds up to a multiple of 16, so 81 columns get room for 96 and small growth needs no new
// storage. Since 1024 is itself such a multiple, rounding cannot pass it; larger values are kept
// exact.
int32_t roundCapacity(int64_t wanted) {
  if (wanted <= kMaxGridSize) wanted = (wanted + 15) / 16 * 16;
  return static_cast<int32_t>(wanted);
}

}  // namespace

// Writes n cells, the first `text` of them from bytes and the rest blank. It runs upwards, so
// `out` must not overlap `bytes`; expandCompactRow, which expands in place, has its own descending
// loop for that reason.
void expandCompactBytes(Cell* out, const uint8_t* bytes, int32_t text, int32_t n, const Cell& blank) {
  // The blank held in locals, so that each cell is two wide stores of it and
  // one store of the code point over its first four bytes.
  unsigned char pattern[sizeof(Cell)];
  std::memcpy(pattern, &blank, sizeof(Cell));
  static_assert(offsetof(Cell, codePoint) == 0 && sizeof(Cell::codePoint) == 4);
  auto* destination = reinterpret_cast<unsigned char*>(out);
  // Holds the text count within 0..n, so a count larger than n cannot write past the output and a
  // negative n writes nothing.
  const int32_t written = std::clamp(text, 0, std::max(n, 0));
#pragma GCC unroll 4
  for (int32_t i = 0; i < written; ++i) {
    unsigned char* cell = destination + static_cast<size_t>(i) * sizeof(Cell);
    const uint32_t codePoint = bytes[i];
    std::memcpy(cell, pattern, sizeof(Cell));
    std::memcpy(cell, &codePoint, sizeof(codePoint));
  }
#pragma GCC unroll 4
  for (int32_t i = written; i < n; ++i) {
    std::memcpy(destination + static_cast<size_t>(i) * sizeof(Cell), pattern, sizeof(Cell));
  }
}

// Computes the byte count used for budget checks, with each step tested for overflow; ok is set
// only when all of them pass. For 32 rows of 96 columns it is 3072 * 96 + 32 * 53 + 32 * 12 =
// 296992.
GridStorageSize gridStorageBytes(int64_t rowCapacity, int64_t columnCapacity) {
  GridStorageSize result;
  if (rowCapacity <= 0 || columnCapacity <= 0) return result;
  const uint64_t r = static_cast<uint64_t>(rowCapacity);
  const uint64_t c = static_cast<uint64_t>(columnCapacity);
  uint64_t area = 0;
  if (__builtin_mul_overflow(r, c, &area) || area >= (uint64_t{1} << 59)) return result;
  uint64_t cells = 0;
  uint64_t perRow = 0;
  uint64_t bitmaps = 0;
  uint64_t total = 0;
  if (__builtin_mul_overflow(area, uint64_t{96}, &cells) || __builtin_mul_overflow(r, uint64_t{53}, &perRow) ||
      __builtin_mul_overflow(r, (c + 7) / 8, &bitmaps) || __builtin_add_overflow(cells, perRow, &total) ||
      __builtin_add_overflow(total, bitmaps, &total)) {
    return result;
  }
  result.bytes = total;
  result.ok = true;
  return result;
}

// Works out the capacity a resize would end with and the bytes it needs, without changing the
// grid. Storage that already covers the request is reported at its present size.
GridSizing gridSizeFor(const Grid& grid, int32_t rows, int32_t columns) {
  GridSizing sizing;
  const bool hasStorage = grid.hasStorage();
  if (hasStorage && grid.rowCapacity >= rows && grid.columnCapacity >= columns) {
    const GridStorageSize current = gridStorageBytes(grid.rowCapacity, grid.columnCapacity);
    if (!current.ok) return sizing;
    sizing.rowCapacity = grid.rowCapacity;
    sizing.columnCapacity = grid.columnCapacity;
    sizing.newBytes = sizing.peakBytes = current.bytes;
    sizing.ok = true;
    return sizing;
  }
  // Each side takes the larger of what exists and what is asked for, so growing one side never
  // shrinks the other.
  const int64_t wantRows = std::max<int64_t>({grid.rowCapacity, rows, 1});
  const int64_t wantColumns = std::max<int64_t>({grid.columnCapacity, columns, 1});
  sizing.rowCapacity = roundCapacity(wantRows);
  sizing.columnCapacity = roundCapacity(wantColumns);
  const GridStorageSize wanted = gridStorageBytes(sizing.rowCapacity, sizing.columnCapacity);
  if (!wanted.ok) return sizing;
  sizing.newBytes = wanted.bytes;
  sizing.peakBytes = wanted.bytes;
  // Old and new storage exist together while rows are copied, so the peak is the sum of both.
  if (hasStorage) {
    const GridStorageSize current = gridStorageBytes(grid.rowCapacity, grid.columnCapacity);
    if (!current.ok || __builtin_add_overflow(wanted.bytes, current.bytes, &sizing.peakBytes)) return sizing;
  }
  sizing.ok = true;
  return sizing;
}

// ---------------------------------------------------------------------------
// Storage

int Grid::resize(int32_t wantRows, int32_t wantColumns, int64_t byteBudget) {
  const bool covered = hasStorage() && rowCapacity >= wantRows && columnCapacity >= wantColumns;
  if (byteBudget < 0 && covered) return 0;
  const GridSizing sizing = gridSizeFor(*this, wantRows, wantColumns);
  if (!sizing.ok) return 2;
  // Tested before the covered case returns, so with a budget even storage that would be kept is
  // refused if it exceeds the budget.
  if (byteBudget >= 0 && static_cast<uint64_t>(byteBudget) < sizing.peakBytes) return 2;
  if (covered) return 0;
  // The new storage replaces every row's, so a margin batch has nothing to
  // give back (its owner flushes it before a resize).
  rowStash.clear();

  const int32_t newRows = sizing.rowCapacity;
  const int32_t newColumns = sizing.columnCapacity;
  const size_t area = static_cast<size_t>(newRows) * static_cast<size_t>(newColumns);
  std::unique_ptr<Cell[]> newArea[2];
  std::unique_ptr<Cell*[]> newStorage[2];
  std::unique_ptr<GridRow[]> newEntries[2];
  // Everything is allocated into locals before the old storage is touched, so a failure part way
  // frees the new pieces and leaves the grid usable.
  for (int b = 0; b < 2; ++b) {
    newArea[b].reset(new (std::nothrow) Cell[area]);
    newStorage[b].reset(new (std::nothrow) Cell*[static_cast<size_t>(newRows)]);
    newEntries[b].reset(new (std::nothrow) GridRow[static_cast<size_t>(newRows)]);
    if (!newArea[b] || !newStorage[b] || !newEntries[b]) return 2;
  }
  std::unique_ptr<uint8_t[]> newDirty(new (std::nothrow) uint8_t[static_cast<size_t>(newRows)]);
  if (!newDirty) return 2;

  // The copy below moves plain cells, so compact bytes and pending erases must become real cells
  // first.
  if (hasStorage()) {
    for (int b = 0; b < 2; ++b) {
      expandAllCompactRows(b);
      flushPendingErase(b);
    }
  }
  for (int b = 0; b < 2; ++b) {
    for (int32_t i = 0; i < newRows; ++i) {
      newStorage[b][i] = newArea[b].get() + static_cast<size_t>(i) * static_cast<size_t>(newColumns);
      newEntries[b][i] = GridRow{newColumns, RowMeta{}, 0};
    }
  }
  std::memset(newDirty.get(), 0, static_cast<size_t>(newRows));
  damageValid = 0;

  // The members still hold the old storage here, so this tells a first allocation from a growth;
  // the new arrays are moved in only after the copy.
  if (!hasStorage()) {
    for (int b = 0; b < 2; ++b) fillCells(newArea[b].get(), defaultBlankCell, static_cast<int32_t>(area));
  } else {
    const int32_t copied = std::min(newColumns, columnCapacity);
    const int32_t keptRows = std::min(newRows, rows);
    for (int b = 0; b < 2; ++b) {
      for (int32_t j = 0; j < keptRows; ++j) {
        // Unrolls the ring: with 24 rows and a start of 3, screen row 0 comes from physical row 3
        // and screen row 21 from physical row 0. That is why ringStart becomes 0 below.
        const int32_t old = (j + ringStart[b]) % rows;
        Cell* target = newStorage[b][j];
        std::memcpy(target, rowStorage[b][old], sizeof(Cell) * static_cast<size_t>(copied));
        fillCells(target + copied, defaultBlankCell, newColumns - copied);
        const GridRow& oldEntry = rowEntries[b][old];
        newEntries[b][j].meta = oldEntry.meta;
        newEntries[b][j].usedColumns = std::min(oldEntry.usedColumns, copied);
      }
      for (int32_t j = keptRows; j < newRows; ++j) fillCells(newStorage[b][j], defaultBlankCell, newColumns);
      ringStart[b] = 0;
      pendingErase[b] = PendingErase{};
    }
  }
  for (int b = 0; b < 2; ++b) {
    cellArea[b] = std::move(newArea[b]);
    rowStorage[b] = std::move(newStorage[b]);
    rowEntries[b] = std::move(newEntries[b]);
  }
  rowDirty = std::move(newDirty);
  rowCapacity = newRows;
  columnCapacity = newColumns;
  return 1;
}

// Starts the grid over with both buffers blank and buffer 0 active; earlier contents are dropped
// even if the storage is reused.
void Grid::allocate(int32_t wantRows, int32_t wantColumns) {
  if (hasStorage()) {
    for (int b = 0; b < 2; ++b) expandAllCompactRows(b);
  }
  int32_t r = clampSize(wantRows);
  int32_t c = clampSize(wantColumns);
  if (!hasStorage() || rowCapacity < r || columnCapacity < c) {
    // When growth fails, the grid settles for what the existing storage can hold; with no storage
    // at all it returns with its size unchanged.
    if (resize(r, c, -1) == 2) {
      if (!hasStorage()) return;
      r = std::min(r, rowCapacity);
      c = std::min(c, columnCapacity);
    }
  }
  rows = r;
  columns = c;
  const int32_t areaCells = rowCapacity * columnCapacity;
  for (int b = 0; b < 2; ++b) {
    // One template row, then the whole area by doubling copies.
    fillCells(cellArea[b].get(), defaultBlankCell, areaCells);
    pendingErase[b] = PendingErase{};
    ringStart[b] = 0;
    for (int32_t i = 0; i < rowCapacity; ++i) {
      rowStorage[b][i] = cellArea[b].get() + static_cast<size_t>(i) * static_cast<size_t>(columnCapacity);
      // Each row starts compact with no used columns, so it reads as blankCell throughout and can
      // take compact text at once.
      rowEntries[b][i] = GridRow{0, RowMeta{}, 1};
    }
  }
  activeBuffer = 0;
  freshlyAllocated = 1;
  fullRefresh = 0;
  std::memset(rowDirty.get(), 0, static_cast<size_t>(rowCapacity));
  scrollValid = 0;
  dirty = 0;
  ++generation;
  damageValid = 0;
  damageTop = damageBottom = 0;
}

// Changes the visible size and keeps the contents. If storage cannot grow, the size is cut to the
// existing capacity. Without storage it does nothing.
void Grid::setSize(int32_t wantRows, int32_t wantColumns, bool resetUsed) {
  if (!hasStorage()) return;
  // Must precede the change of `columns`, because expanding a compact row fills blanks only up to
  // the current width.
  for (int b = 0; b < 2; ++b) expandAllCompactRows(b);
  int32_t r = std::max(wantRows, 1);
  int32_t c = clampSize(wantColumns);
  const int result = resize(r, c, -1);
  if (result == 2) {
    r = std::min(r, rowCapacity);
    c = std::min(c, columnCapacity);
  }
  // A result of 1 means resize has already flushed the erases and unrolled the rings. Otherwise it
  // is done here while `rows` still has its old value, since the ring wraps at that count;
  // changing it first would map screen rows to the wrong physical rows.
  if (result != 1) {
    for (int b = 0; b < 2; ++b) {
      if ((pendingErase[b].row < 0 && ringStart[b] == 0) || rows <= 1) continue;
      flushPendingErase(b);
      normaliseRing(b);
    }
  }
  const int32_t oldRows = rows;
  const int32_t oldColumns = columns;
  rows = r;
  columns = c;
  // A narrower size leaves the cells past its edge in the rows' storage;
  // widened again, those columns come back blank, never as what the
  // narrower screen cut or cleared (each row's used width says they are).
  if (c > oldColumns) {
    for (int b = 0; b < 2; ++b) {
      for (int32_t i = 0; i < rowCapacity; ++i) {
        fillCells(rowStorage[b][i] + oldColumns, defaultBlankCell, c - oldColumns);
      }
    }
  }
  // Counts the full width of every row as used, including rows beyond the visible ones.
  if (resetUsed) {
    for (int b = 0; b < 2; ++b) {
      for (int32_t i = 0; i < rowCapacity; ++i) rowEntries[b][i].usedColumns = c;
    }
  }
  if (r > oldRows) {
    for (int b = 0; b < 2; ++b) {
      for (int32_t i = oldRows; i < r; ++i) rowEntries[b][i].meta = RowMeta{};
    }
  }
  fullRefresh = 1;
  freshlyAllocated = 0;
  ++generation;
  scrollValid = 0;
  damageValid = 0;
  damageTop = damageBottom = 0;
  // Rows cut off at the bottom must not keep a dirty mark that would reappear when the screen
  // grows again.
  if (r < oldRows) std::memset(rowDirty.get() + r, 0, static_cast<size_t>(oldRows - r));
}

// Choosing the buffer already active changes nothing. Otherwise the scroll and damage records,
// which describe the other buffer's rows, are dropped and all visible rows are marked dirty
// instead.
void Grid::selectBuffer(int buffer) {
  if (activeBuffer == buffer) return;
  activeBuffer = buffer;
  ++generation;
  scrollValid = 0;
  damageValid = 0;
  damageTop = damageBottom = 0;
  dirty = 1;
  if (rowDirty) std::memset(rowDirty.get(), 1, static_cast<size_t>(std::min(rows, rowCapacity)));
  ++changeCount;
}

// Frees the cells but leaves rows and columns as they were, so a valid-looking row number does not
// prove that storage exists; accessors have to check for it as well.
void Grid::releaseBuffers() {
  rowStash.clear();
  for (int b = 0; b < 2; ++b) {
    cellArea[b].reset();
    rowStorage[b].reset();
    rowEntries[b].reset();
    ringStart[b] = 0;
    pendingErase[b] = PendingErase{};
  }
  rowDirty.reset();
  rowCapacity = 0;
  columnCapacity = 0;
  damageValid = 0;
  damageTop = damageBottom = 0;
}

// Rotates positions 0..rows-1 so that the ring starts at 0. The pending erase
// must already be flushed: its physical row would be stale afterwards.
void Grid::normaliseRing(int buffer) {
  const int32_t start = ringStart[buffer];
  if (start == 0) return;
  // Only row pointers and entries move, not cells. With 5 rows and a start of 2, the order becomes
  // 2, 3, 4, 0, 1. Pointers and entries must turn together, or a row would get another row's used
  // width and compact flag.
  std::rotate(rowStorage[buffer].get(), rowStorage[buffer].get() + start, rowStorage[buffer].get() + rows);
  std::rotate(rowEntries[buffer].get(), rowEntries[buffer].get() + start, rowEntries[buffer].get() + rows);
  ringStart[buffer] = 0;
}

// ---------------------------------------------------------------------------
// Lazy forms

void Grid::flushPendingErase(int buffer) {
  PendingErase& pending = pendingErase[buffer];
  if (pending.row < 0) return;
  const int32_t end = std::min(pending.end, columnCapacity);
  if (pending.start < end) fillCells(rowStorage[buffer][pending.row] + pending.start, blankCell, end - pending.start);
  pending = PendingErase{};
}

// Takes a physical row, as PendingErase does; a screen row would miss whenever the ring start is
// not 0.
void Grid::flushPendingEraseOfRow(int buffer, int32_t physical) {
  if (pendingErase[buffer].row == physical) flushPendingErase(buffer);
}

void Grid::expandCompactRow(int buffer, int32_t physical) {
  GridRow& entry = rowEntries[buffer][physical];
  if (!entry.compact) return;
  Cell* cells = rowStorage[buffer][physical];
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(cells);
  // Descending: cell i covers bytes 32i.., so no byte is overwritten before it is read.
  for (int32_t i = entry.usedColumns - 1; i >= 0; --i) {
    // Read into a local first: at i = 0 the cell covers the very byte it is made from.
    const uint8_t byte = bytes[i];
    cells[i] = blankCell;
    cells[i].codePoint = byte;
  }
  if (entry.usedColumns < columns) fillCells(cells + entry.usedColumns, blankCell, columns - entry.usedColumns);
  entry.compact = 0;
}

void Grid::expandAllCompactRows(int buffer) {
  const GridRow* entries = rowEntries[buffer].get();
  if (entries == nullptr) return;
  for (int32_t i = 0; i < rowCapacity; ++i) {
    if (entries[i].compact) expandCompactRow(buffer, i);
  }
}

// Settles both lazy forms and returns cells that can be read and written directly. Expansion comes
// first, because an erase flushed onto a compact row would put whole cells over bytes still
// waiting to be expanded.
Cell* Grid::prepareRow(int buffer, int32_t physical) {
  expandCompactRow(buffer, physical);
  flushPendingEraseOfRow(buffer, physical);
  return rowStorage[buffer][physical];
}

// Tries to store text as one byte per column. False means nothing was changed and the caller has
// to write full cells; true means the row holds the text, even if it already did. `physical` finds
// the storage, while `screenRow` serves only for marking the change.
bool Grid::tryCompactWrite(int32_t physical, int32_t screenRow, int32_t firstColumn, int32_t lastColumn,
                           const Cell& templateCell, const uint8_t* bytes, bool force) {
  if (!hasStorage() || physical < 0 || physical >= rowCapacity || firstColumn < 0 || lastColumn >= columns ||
      lastColumn < firstColumn) {
    return false;
  }
  const int b = activeBuffer;
  GridRow& entry = rowEntries[b][physical];
  PendingErase& pending = pendingErase[b];
  // A row about to be blanked completely has no cells worth keeping, so it can turn compact
  // without converting anything.
  const bool whollyErased = pending.row == physical && pending.start == 0 && pending.end >= columns;
  if (!entry.compact && !whollyErased) return false;

  Cell* cells = rowStorage[b][physical];
  const auto* storageBegin = reinterpret_cast<const uint8_t*>(cells);
  const auto* storageEnd = reinterpret_cast<const uint8_t*>(cells + columnCapacity);
  const auto* templateBytes = reinterpret_cast<const uint8_t*>(&templateCell);
  const int32_t n = lastColumn - firstColumn + 1;
  const bool templateInside = templateBytes + sizeof(Cell) > storageBegin && templateBytes < storageEnd;
  const bool bytesInside = bytes + n > storageBegin && bytes < storageEnd;
  // A compact row keeps only code points and takes all else from blankCell, so the template has to
  // render like it. Sources inside this row's own storage are refused because the writes below
  // could overwrite them.
  if (templateInside || bytesInside || !compactEnabled || !sameRendition(templateCell, blankCell)) return false;

  uint8_t* stored = reinterpret_cast<uint8_t*>(cells);
  if (whollyErased) {
    // The erase may reach past the visible width. Compact form covers only `columns`, so the cells
    // beyond are blanked now, before the pending erase is forgotten.
    const int32_t end = std::min(pending.end, columnCapacity);
    if (columns < end) fillCells(cells + columns, blankCell, end - columns);
    pending = PendingErase{};
    entry.compact = 1;  // usedColumns is already 0
  } else if (!force) {
    // Columns from usedColumns on hold 0 whatever their stale bytes say.
    const int32_t held = std::clamp(entry.usedColumns - firstColumn, 0, n);
    // Text appended past the row's end holds nothing to compare.
    bool same = held == 0 || std::memcmp(stored + firstColumn, bytes, static_cast<size_t>(held)) == 0;
    for (int32_t i = held; i < n && same; ++i) same = bytes[i] == 0;
    if (same) return true;
  }
  // Zeroes the gap between the old end and the new text: with 3 columns used and text starting at
  // 10, bytes 3 to 9 would otherwise surface as stale characters.
  if (entry.usedColumns < firstColumn) {
    std::memset(stored + entry.usedColumns, 0, static_cast<size_t>(firstColumn - entry.usedColumns));
  }
  std::memcpy(stored + firstColumn, bytes, static_cast<size_t>(n));
  entry.usedColumns = std::max(entry.usedColumns, lastColumn + 1);
  // One template cell is enough, since all the written cells share its flags and size bits.
  markRowChanged(screenRow, &templateCell, 1);
  return true;
}

// ---------------------------------------------------------------------------
// Row access

RowMeta* Grid::blankRowMeta() {
  scratchRowMeta = RowMeta{};
  return &scratchRowMeta;
}

GridRow* Grid::rowEntry(int buffer, int32_t screenRow) {
  if (buffer < 0 || buffer > 1 || screenRow < 0 || screenRow >= rows || !rowEntries[buffer]) return nullptr;
  return &rowEntries[buffer][physicalRow(buffer, screenRow)];
}

// Settles the row's lazy forms before returning it, so even a caller that only reads changes how
// the row is stored. Null means a bad buffer or row, or no storage.
Cell* Grid::rowCells(int buffer, int32_t screenRow) {
  if (buffer < 0 || buffer > 1 || screenRow < 0 || screenRow >= rows || !hasStorage()) return nullptr;
  return prepareRow(buffer, physicalRow(buffer, screenRow));
}

RowCellsView Grid::rowCellsOf(uint8_t buffer, int32_t screenRow) {
  Cell* cells = rowCells(buffer == 1 ? 1 : 0, screenRow);
  if (!cells) return RowCellsView{};
  return RowCellsView{cells, columns};
}

Cell* Grid::cellAt(int32_t row, int32_t column) {
  if (column < 0 || column >= columns) return nullptr;
  Cell* cells = rowCells(activeBuffer, row);
  return cells ? cells + column : nullptr;
}

// Expands a compact row but leaves a pending erase waiting, answering erased columns with the
// address of blankCell itself. That address is shared by all such cells, hence the const result.
const Cell* Grid::peekCell(int32_t row, int32_t column) {
  if (row < 0 || row >= rows || column < 0 || column >= columns || !hasStorage()) return nullptr;
  const int b = activeBuffer;
  const int32_t physical = physicalRow(b, row);
  expandCompactRow(b, physical);
  const PendingErase& pending = pendingErase[b];
  if (pending.row == physical && column >= pending.start && column < std::min(pending.end, columnCapacity)) {
    return &blankCell;
  }
  return rowStorage[b][physical] + column;
}

// Returns a copy and changes nothing in the grid, so compact bytes and the pending erase are
// interpreted on the fly. The second member is false when the position is off the screen or there
// is no storage.
CellRead Grid::readCell(int32_t row, int32_t column) const {
  if (row < 0 || row >= rows || column < 0 || column >= columns || !hasStorage()) return CellRead{blankCell, false};
  const int b = activeBuffer;
  const int32_t physical = physicalRow(b, row);
  const GridRow& entry = rowEntries[b][physical];
  const Cell* cells = rowStorage[b][physical];
  if (entry.compact) {
    Cell cell = blankCell;
    if (column < entry.usedColumns) cell.codePoint = reinterpret_cast<const uint8_t*>(cells)[column];
    return CellRead{cell, true};
  }
  const PendingErase& pending = pendingErase[b];
  if (pending.row == physical && column >= pending.start && column < std::min(pending.end, columnCapacity)) {
    return CellRead{blankCell, true};
  }
  return CellRead{cells[column], true};
}

bool Grid::readCells(int32_t row, int32_t column, int32_t n, Cell* out) const {
  return readCellsOf(activeBuffer, row, column, n, out);
}

// The range must lie wholly on the screen, otherwise nothing is written to `out`. Lazy forms are
// resolved in the copy, never in the grid.
bool Grid::readCellsOf(int buffer, int32_t row, int32_t column, int32_t n, Cell* out) const {
  if (buffer < 0 || buffer > 1 || row < 0 || row >= rows || column < 0 || n < 0 || column + n > columns ||
      !hasStorage()) {
    return false;
  }
  const int b = buffer;
  const int32_t physical = physicalRow(b, row);
  const GridRow& entry = rowEntries[b][physical];
  const Cell* cells = rowStorage[b][physical];
  if (entry.compact) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(cells);
    // With 10 columns used, reading 5 from column 8 yields 2 characters and 3 blanks.
    expandCompactBytes(out, bytes + column, std::clamp(entry.usedColumns - column, 0, n), n, blankCell);
    return true;
  }
  std::memcpy(out, cells + column, sizeof(Cell) * static_cast<size_t>(n));
  const PendingErase& pending = pendingErase[b];
  if (pending.row == physical) {
    // Intersects the erased range with the requested one, then blanks those cells in the copy,
    // whose index 0 is `column`.
    const int32_t from = std::max(pending.start, column);
    const int32_t to = std::min({pending.end, columnCapacity, column + n});
    for (int32_t i = from; i < to; ++i) out[i - column] = blankCell;
  }
  return true;
}

void Grid::copyRowOut(int32_t row, Cell* destination) { copyRowOutOf(activeBuffer, row, destination); }

// The destination needs room for `columns` cells and stays untouched if the row is invalid. Unlike
// readCellsOf, this settles the row in the grid.
void Grid::copyRowOutOf(int buffer, int32_t row, Cell* destination) {
  if (!destination) return;
  const Cell* cells = rowCells(buffer, row);
  if (cells) std::memcpy(destination, cells, sizeof(Cell) * static_cast<size_t>(columns));
}

// Only ever widens the used width, and returns the clamped n even if the row does not exist. The
// row should already be expanded: in a compact one, stale bytes past the old width would start to
// count as text.
int32_t Grid::raiseUsedColumns(int32_t row, int32_t n) {
  const int32_t clamped = std::clamp(n, 0, columns);
  if (GridRow* entry = rowEntry(activeBuffer, row)) entry->usedColumns = std::max(entry->usedColumns, clamped);
  return clamped;
}

// Accepts a width below the full one only if every cell from n on equals blankCell, so no content
// is ever declared unused. The row is settled first so that the comparison sees real cells; it
// stays settled even when the answer is false.
bool Grid::setUsedColumns(int buffer, int32_t row, int32_t n) {
  if (buffer < 0 || buffer > 1 || row < 0 || row >= rows || n < 0 || n > columns || !hasStorage()) return false;
  const int32_t physical = physicalRow(buffer, row);
  const Cell* cells = prepareRow(buffer, physical);
  if (n < columns) {
    if (!compactEnabled) return false;
    for (int32_t i = n; i < columns; ++i) {
      if (cells[i] != blankCell) return false;
    }
  }
  rowEntries[buffer][physical].usedColumns = n;
  return true;
}

// ---------------------------------------------------------------------------
// Damage

void Grid::markRowsDirty(int32_t from, int32_t to) {
  to = std::min(to, rows - 1);
  from = std::max(from, 0);
  if (rowDirty) {
    for (int32_t r = from; r <= to; ++r) rowDirty[r] = 1;
  }
  ++changeCount;
}

// Keeps a single range that grows to cover each move: rows 2..5 and then 8..9 give 2..9, including
// the untouched rows between.
void Grid::markRowsMoved(int32_t from, int32_t to) {
  to = std::min(to, rows - 1);
  if (to < from) return;
  if (!damageValid) {
    damageTop = from;
    damageBottom = to;
  } else {
    damageTop = std::min(damageTop, from);
    damageBottom = std::max(damageBottom, to);
  }
  damageValid = 1;
}

// A full refresh supersedes the finer scroll and damage records, so they are cleared together with
// setting it.
void Grid::requestFullRefresh(Grid* grid) {
  if (!grid) return;
  grid->dirty = 1;
  grid->scrollValid = 0;
  grid->freshlyAllocated = 0;
  grid->fullRefresh = 1;
  grid->damageValid = 0;
  grid->damageTop = grid->damageBottom = 0;
}

// Marks by screen row, not physical row. The blink and size flags are only ever set here, so they
// say that such a cell was written at some time, not that one is still present.
void Grid::markRowChanged(int32_t screenRow, const Cell* written, int32_t n) {
  dirty = 1;
  if (rowDirty && screenRow >= 0 && screenRow < rowCapacity) rowDirty[screenRow] = 1;
  ++changeCount;
  for (int32_t i = 0; i < n; ++i) {
    if (written[i].flags & CellFlag::Blink) {
      blinkSeen = 1;
      blinkStamp = clock;
    }
    if (written[i].sizeBits & CellBits::TextSizeSlotMask) sizedSeen = 1;
  }
}

void Grid::fillCells(Cell* destination, const Cell& cell, int32_t n) {
  if (n < 1) return;
  // A local copy stays in registers (a store through `destination` cannot
  // change it), so each cell is two plain stores.
  const Cell value = cell;
  if (n <= 128) {
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
      destination[i] = value;
      destination[i + 1] = value;
      destination[i + 2] = value;
      destination[i + 3] = value;
    }
    for (; i < n; ++i) destination[i] = value;
    return;
  }
  // Each pass copies the part already filled, so source and target never overlap. For 200 cells
  // the filled count doubles from 1 to 128, and a last copy of 72 completes it.
  destination[0] = value;
  int32_t filled = 1;
  while (filled < n) {
    const int32_t chunk = std::min(filled, n - filled);
    std::memcpy(destination + filled, destination, sizeof(Cell) * static_cast<size_t>(chunk));
    filled += chunk;
  }
}

}  // namespace talvenrik
