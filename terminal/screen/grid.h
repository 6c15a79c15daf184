#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "terminal/screen/cell.h"

namespace talvenrik {

// The row byte fields a Terminal without a grid keeps; row index clamped to 0..1023.
inline constexpr int kRowFlagTableSize = 1024;
// The most cells of one row that a writer copies aside on its stack.
inline constexpr int32_t kMaxRowCells = 1024;

struct GridStorageSize {
  uint64_t bytes = 0;
  bool ok = false;
};

// The storage a grid accounts for at a capacity of R rows by C columns.
GridStorageSize gridStorageBytes(int64_t rowCapacity, int64_t columnCapacity);

class Grid;

// Writes the cells a compact row's bytes stand for: out[i] is `blank` with
// code point bytes[i] for i < text, and `blank` itself for text <= i < n.
// `out` must not overlap the bytes.
void expandCompactBytes(Cell* out, const uint8_t* bytes, int32_t text, int32_t n, const Cell& blank);

struct GridSizing {
  int32_t rowCapacity = 0;
  int32_t columnCapacity = 0;
  uint64_t newBytes = 0;
  uint64_t peakBytes = 0;
  bool ok = false;
};

// The capacity a grid would need for rows × columns and what it would cost.
GridSizing gridSizeFor(const Grid& grid, int32_t rows, int32_t columns);

// A buffer's deferred blanking of one row position: columns start..end-1.
struct PendingErase {
  int32_t row = -1;  // physical position, -1 none
  int32_t end = 0;   // exclusive
  int32_t start = 0;
};

struct CellRead {
  Cell cell;
  bool ok;
};

struct RowCellsView {
  Cell* cells = nullptr;
  int32_t count = 0;
};

// The visible screen of one terminal: two buffers (0 primary, 1 alternate) of
// rows kept in a ring, a GridRow per row position, and the damage records.
// Rows whose text is plain ASCII in the blank rendition are stored as one
// byte per column (compact), and a row blanked whole is only marked
// (pending erase); both are undone lazily when the row is next touched.
class Grid {
 public:
  int32_t rows = 0;
  int32_t columns = 0;
  int32_t rowCapacity = 0;
  int32_t columnCapacity = 0;
  std::unique_ptr<Cell[]> cellArea[2];
  std::unique_ptr<Cell*[]> rowStorage[2];
  std::unique_ptr<GridRow[]> rowEntries[2];
  RowMeta scratchRowMeta{};
  int32_t ringStart[2] = {0, 0};
  Cell blankCell = defaultBlankCell;
  uint8_t compactEnabled = 1;
  int32_t activeBuffer = 0;
  PendingErase pendingErase[2];

  // Damage, read and cleared by the state encoders and the attachment.
  uint8_t freshlyAllocated = 0;
  uint8_t fullRefresh = 0;
  uint8_t dirty = 0;
  uint8_t blinkSeen = 0;
  uint64_t blinkStamp = 0;
  uint64_t changeCount = 0;
  uint8_t sizedSeen = 0;
  std::unique_ptr<uint8_t[]> rowDirty;  // one per row position
  uint8_t damageValid = 0;
  int32_t damageTop = 0;
  int32_t damageBottom = 0;
  int32_t generation = 1;
  int32_t scrollTop = 0;
  int32_t scrollBottom = 0;
  int32_t scrollCount = 0;  // positive = up
  int32_t scrollBuffer = 0;
  uint8_t scrollValid = 0;
  uint64_t clock = 0;  // copied into blinkStamp; an owner may set it

  // Batched scrolls inside left/right margins: the storages the bottom row
  // held during the batch (the first is its own), the pool that lends it new
  // ones, and its entry from before the batch.
  std::vector<Cell*> rowStash;
  std::unique_ptr<Cell[]> rowStashPool;
  size_t rowStashPoolCells = 0;
  GridRow rowStashEntry{};
  int32_t rowStashBuffer = 0;

  Grid() = default;
  Grid(const Grid&) = delete;
  Grid& operator=(const Grid&) = delete;
  Grid(Grid&&) = default;
  Grid& operator=(Grid&&) = default;

  // --- sizing and storage ---
  // Grows the capacity of both buffers for rows × columns under a byte budget
  // (-1 unlimited): 0 nothing needed, 1 reallocated, 2 refused (unchanged).
  [[nodiscard]] int resize(int32_t rows, int32_t columns, int64_t byteBudget);
  void allocate(int32_t rows, int32_t columns);
  void setSize(int32_t rows, int32_t columns, bool resetUsed);
  void releaseBuffers();
  // Make buffer 0 or 1 the active one; the whole screen counts as damaged.
  void selectPrimary() { selectBuffer(0); }
  void selectAlternate() { selectBuffer(1); }
  void selectBuffer(int buffer);
  bool hasStorage() const { return cellArea[0] != nullptr; }

  // --- row translation and preparation ---
  int32_t physicalRow(int buffer, int32_t screenRow) const {
    if (screenRow >= rows) return screenRow;
    const int32_t p = screenRow + ringStart[buffer];
    return p >= rows ? p - rows : p;
  }
  void flushPendingErase(int buffer);
  void expandCompactRow(int buffer, int32_t physical);
  void expandAllCompactRows(int buffer);
  // Expands the row and flushes the buffer's pending erase when it is this row.
  Cell* prepareRow(int buffer, int32_t physical);
  [[nodiscard]] bool tryCompactWrite(int32_t physical, int32_t screenRow, int32_t firstColumn, int32_t lastColumn,
                                     const Cell& templateCell, const uint8_t* bytes, bool force);
  // The row's used length clamped to the width; 0 for a row off the screen.
  int32_t rowLength(int32_t screenRow) const;

  // --- row access ---
  RowMeta* rowMeta(int buffer, int32_t screenRow) {
    if (buffer < 0 || buffer > 1 || screenRow < 0 || screenRow >= rowCapacity || !rowEntries[buffer]) {
      return blankRowMeta();
    }
    return &rowEntries[buffer][physicalRow(buffer, screenRow)].meta;
  }
  RowMeta* activeRowMeta(int32_t screenRow) { return rowMeta(activeBuffer, screenRow); }
  GridRow* rowEntry(int buffer, int32_t screenRow);  // none outside 0..rows-1
  Cell* rowCells(int buffer, int32_t screenRow);
  RowCellsView rowCellsOf(uint8_t buffer, int32_t screenRow);
  Cell* cellAt(int32_t row, int32_t column);
  const Cell* peekCell(int32_t row, int32_t column);
  CellRead readCell(int32_t row, int32_t column) const;
  // Copies n cells of a row of the active buffer from `column` as readCell
  // sees them, without preparing the row; false (nothing written) when the
  // span does not lie on the screen.
  bool readCells(int32_t row, int32_t column, int32_t n, Cell* out) const;
  // The same for a row of either buffer (0 primary, 1 alternate).
  bool readCellsOf(int buffer, int32_t row, int32_t column, int32_t n, Cell* out) const;
  void copyRowOut(int32_t row, Cell* destination);
  void copyRowOutOf(int buffer, int32_t row, Cell* destination);
  int32_t raiseUsedColumns(int32_t row, int32_t n);
  [[nodiscard]] bool setUsedColumns(int buffer, int32_t row, int32_t n);
  // Inline: every scroll and wrap sets or clears one.
  static void setWrapFlag(Grid* grid, RowMeta* rowFlagTable, int buffer, int32_t row, bool on) {
    RowMeta* meta = nullptr;
    if (grid) {
      meta = grid->rowMeta(buffer, row);
    } else if (rowFlagTable) {
      meta = &rowFlagTable[std::clamp(row, 0, kRowFlagTableSize - 1)];
    }
    if (!meta) return;
    meta->rowFlags = static_cast<uint8_t>(on ? meta->rowFlags | RowFlag::Wrapped : meta->rowFlags & ~RowFlag::Wrapped);
  }
  static void clearWrapFlag(Grid* grid, RowMeta* rowFlagTable, int buffer, int32_t row) {
    setWrapFlag(grid, rowFlagTable, buffer, row, false);
  }

  // --- damage ---
  void markRowsDirty(int32_t from, int32_t to);
  void markRowsMoved(int32_t from, int32_t to);
  static void requestFullRefresh(Grid* grid);
  // Marks a screen row of the active buffer changed after cells were written.
  void markRowChanged(int32_t screenRow, const Cell* written, int32_t n);

  // --- cell writes ---
  static void fillCells(Cell* destination, const Cell& cell, int32_t n);
  bool isBlank(const Cell& cell) const { return compactEnabled && cell == blankCell; }
  void setCell(int32_t row, int32_t column, const Cell& cell);
  void printCell(int32_t row, int32_t column, const Cell& cell);
  void putNarrowRun(int32_t row, int32_t column, const Cell& templateCell, int32_t n, const uint8_t* bytes,
                    const uint32_t* codePointTable);
  [[nodiscard]] int putWideRun(int32_t row, int32_t column, const Cell& templateCell, const uint32_t* codePoints,
                               int32_t n);
  void fillRowWithCell(int32_t row, int32_t column, const Cell& cell, int32_t n);
  void eraseSpan(int32_t row, int32_t from, int32_t to, const Cell& cell);
  void fillSpanInOtherBuffer(int32_t row, int32_t from, int32_t to, const Cell& cell);
  void shiftCellsInRow(int32_t row, int32_t column, int32_t rightEdge, int32_t n, const Cell& cell, bool remove);
  void putCells(int32_t row, int32_t column, const Cell* cells, int32_t n);
  void putCellsIn(int buffer, int32_t row, int32_t column, const Cell* cells, int32_t n);
  void prepareSpan(int32_t row, int32_t from, int32_t to, const Cell& cell);
  void prepareSpanForWrite(int32_t row, int32_t from, int32_t to, const Cell& cell);
  void flushPendingEraseAround(int32_t physical, int32_t from, int32_t to);
  // Replaces the halves of wide characters cut by a write over from..to of a
  // row of the active buffer; returns whether anything was replaced.
  bool repairWideEdges(int32_t row, Cell* cells, int32_t from, int32_t to, const Cell& replacement, bool raise);
  // A run of printable ASCII written with one rendition (the style's code
  // point is ignored); returns the row's new used length. Compact rows stay
  // compact, and rewriting what the cells already hold marks nothing.
  int32_t writeAsciiSpan(int32_t row, int32_t column, const Cell& style, int32_t n, const uint8_t* bytes);
  // The same with the bytes first copied aside, for bytes that may lie in the
  // row's own storage (at most 1024 are written).
  int32_t writeAsciiSpanCopied(int32_t row, int32_t column, const Cell& style, int32_t n, const uint8_t* bytes);
  // The write of an expanded row whose pending erase covers the written
  // columns or starts at column 0: the erase is applied around them first.
  int32_t writeAsciiOverPendingErase(int32_t physical, int32_t row, int32_t firstColumn, int32_t lastColumn,
                                     const Cell& style, const uint8_t* bytes);
  // One sized character: H rows of W cells from (row, column).
  void putSizedCells(int32_t row, int32_t column, int32_t width, int32_t height, uint32_t codePoint,
                     const Cell& rendition, int slot, const Cell& eraseCell, uint16_t linkId);

  // --- row moves ---
  void moveRows(int32_t start, int32_t end, int32_t n, const Cell& eraseCell);
  void scrollUpOne(const Cell& eraseCell, bool lazy);
  // Turns the active buffer's ring by one row and blanks the new bottom row
  // (lazily when the erase cell is the blank cell) without recording damage:
  // the caller reports a batch of such turns at once.
  void turnRingUp(const Cell& eraseCell);
  // Sets the bottom row's storage aside in the stash and gives the row a fresh
  // one whose columns [left, right] hold `fill`; false when no storage is left.
  bool lendRowStorage(int32_t row, int32_t left, int32_t right, const Cell& fill);
  // Gives the row back the storage it had before the batch (and its entry);
  // returns the storage it held last, or nullptr when nothing was stashed.
  Cell* returnRowStorage(int32_t row);
  void scrollColumnsUp(int32_t top, int32_t bottom, int32_t left, int32_t right, int32_t n, const Cell& eraseCell);
  // Copies columns left..right of one row onto another; the index of the last
  // cell copied (left - 1 when none).
  int32_t copyColumnsFromRow(int32_t target, int32_t source, int32_t left, int32_t right);

 private:
  // The scratch meta, cleared, that a row off the grid reads as.
  RowMeta* blankRowMeta();
  void putNarrowRunCopied(int32_t row, int32_t column, const Cell& templateCell, int32_t n, const uint8_t* bytes,
                          const uint32_t* codePointTable);
  void blankVacatedRow(int buffer, int32_t physical, const Cell& eraseCell, bool lazy);
  void blankRingRowLazily(int buffer, int32_t physical);
  void blankRingRow(int buffer, int32_t physical, const Cell& eraseCell, bool lazy);
  void normaliseRing(int buffer);
  void recordScroll(int32_t start, int32_t end, int32_t n);
  void flushPendingEraseOfRow(int buffer, int32_t physical);
};

}  // namespace talvenrik
