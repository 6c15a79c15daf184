// The grid side of the ASCII run writers: one run of printable bytes in one
// rendition, written into a compact row as bytes when it can stay compact and
// into cells otherwise, with no damage when nothing changes.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "terminal/screen/cell_halves.h"
#include "terminal/screen/grid.h"

namespace talvenrik {

namespace {

// The cells of a run in one rendition, built whole: the pattern's two halves
// with each byte as the code point, compared and stored as halves rather than
// field by field.
class AsciiCellPattern {
 public:
  explicit AsciiCellPattern(const Cell& pattern) {
    const CellHalves halves = loadCellHalves(pattern);
    head = halves.first & kCellWithoutCodePoint;
    tail = halves.second;
  }

  // The index of the first of n cells that differs from the run, n when none.
  int32_t firstDifference(const Cell* cells, const uint8_t* bytes, int32_t n) const {
    for (int32_t i = 0; i < n; ++i) {
      if (!cellHasHalves(cells[i], head | codePointHalf(bytes[i]), tail)) return i;
    }
    return n;
  }

  void store(Cell* cells, const uint8_t* bytes, int32_t n) const {
#pragma GCC unroll 4
    for (int32_t i = 0; i < n; ++i) storeCellHalves(cells + i, head | codePointHalf(bytes[i]), tail);
  }

 private:
  CellHalf head;
  CellHalf tail;
};

}  // namespace

int32_t Grid::rowLength(int32_t screenRow) const {
  if (screenRow < 0 || screenRow >= rows || !rowEntries[activeBuffer]) return 0;
  const GridRow& entry = rowEntries[activeBuffer][physicalRow(activeBuffer, screenRow)];
  return std::clamp(entry.usedColumns, 0, columns);
}

int32_t Grid::writeAsciiSpan(int32_t row, int32_t column, const Cell& style, int32_t n, const uint8_t* bytes) {
  if (row < 0 || row >= rows || n <= 0 || !bytes || !hasStorage()) return rowLength(row);
  if (column < 0) {
    bytes += -column;
    n += column;
    column = 0;
    if (n <= 0) return rowLength(row);
  }
  if (column >= columns) return rowLength(row);
  n = std::min(n, columns - column);
  const int b = activeBuffer;
  const int32_t physical = physicalRow(b, row);
  GridRow& entry = rowEntries[b][physical];

  // A compact row keeps its bytes inside its cell storage; expanding or
  // rewriting it in place would overwrite source bytes that live there.
  const auto* storageBegin = reinterpret_cast<const uint8_t*>(rowStorage[b][physical]);
  const auto* storageEnd = reinterpret_cast<const uint8_t*>(rowStorage[b][physical] + columnCapacity);
  if (bytes + n > storageBegin && bytes < storageEnd) return writeAsciiSpanCopied(row, column, style, n, bytes);

  const int32_t last = column + n - 1;
  const PendingErase& pending = pendingErase[b];
  const bool whollyErased = pending.row == physical && pending.start == 0 && pending.end >= columns;
  if ((entry.compact || whollyErased) && tryCompactWrite(physical, row, column, last, style, bytes, false)) {
    return rowLength(row);
  }

  const Cell pattern = style;  // the caller's style may lie in the row being expanded
  if (entry.compact) expandCompactRow(b, physical);
  if (pending.row == physical &&
      (pending.start == 0 || (column >= pending.start && last < std::min(pending.end, columnCapacity)))) {
    return writeAsciiOverPendingErase(physical, row, column, last, pattern, bytes);
  }
  if (pending.row == physical) flushPendingErase(b);

  Cell* cells = rowStorage[b][physical] + column;
  const AsciiCellPattern run(pattern);
  const int32_t i = run.firstDifference(cells, bytes, n);
  if (i < n) {
    run.store(cells + i, bytes + i, n - i);
    markRowChanged(row, &pattern, 1);
    entry.usedColumns = std::max(entry.usedColumns, last + 1);
  }
  return std::clamp(entry.usedColumns, 0, columns);  // the row's length
}

int32_t Grid::writeAsciiSpanCopied(int32_t row, int32_t column, const Cell& style, int32_t n,
                                   const uint8_t* bytes) {
  if (n <= 0 || !bytes) return rowLength(row);
  n = std::min(n, kMaxRowCells);
  uint8_t copy[kMaxRowCells];
  std::memcpy(copy, bytes, static_cast<size_t>(n));
  return writeAsciiSpan(row, column, style, n, copy);
}

int32_t Grid::writeAsciiOverPendingErase(int32_t physical, int32_t row, int32_t firstColumn, int32_t lastColumn,
                                         const Cell& style, const uint8_t* bytes) {
  if (physical < 0 || physical >= rowCapacity || firstColumn < 0 || lastColumn >= columns ||
      lastColumn < firstColumn || !hasStorage()) {
    return rowLength(row);
  }
  const Cell pattern = style;
  const int b = activeBuffer;
  expandCompactRow(b, physical);
  // The written columns are overwritten anyway; only the rest of the erase
  // needs blanks.
  flushPendingEraseAround(physical, firstColumn, lastColumn);
  AsciiCellPattern(pattern).store(rowStorage[b][physical] + firstColumn, bytes, lastColumn - firstColumn + 1);
  markRowChanged(row, &pattern, 1);
  GridRow& entry = rowEntries[b][physical];
  entry.usedColumns = std::max(entry.usedColumns, lastColumn + 1);
  return rowLength(row);
}

}  // namespace talvenrik
