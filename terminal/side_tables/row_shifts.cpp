/*
 * Shifts cells within a span of one row and blanks what the move opens or cuts apart. Both public
 * entries go through shiftColumns, which lets the grid shift rows without wide or sized characters
 * directly. Other rows are copied out, shifted, repaired across their full width and written back
 * in one span.
 */
#include "terminal/side_tables/row_shifts.h"

#include <algorithm>
#include <cstring>

#include "core/char_width.h"

namespace talvenrik {

namespace {

// A zero-width code point still counts as one cell, because it stands in a cell of its own here.
int32_t codePointCells(uint32_t cp, int ambiguousWidth) {
  if (cp < kFirstNonNarrow) return 1;
  switch (charWidthClass(cp) & 3) {
    case kWidthZero:
      return 1;
    case kWidthAmbiguous:
      return ambiguousWidth == 2 ? 2 : 1;
    default:
      return charWidthClass(cp) & 3;
  }
}

enum class ShiftDirection { Right, Left };

// Blanks the halves of wide characters the move left without their partner,
// scanning the whole row; widens [first, last] over every column it blanks.
void repairCutCharacters(const RowShiftContext& context, Cell* cells, int32_t columns, const Cell& blank,
                         int32_t& first, int32_t& last) {
  auto blankAt = [&](int32_t c) {
    cells[c] = blank;
    first = std::min(first, c);
    last = std::max(last, c);
  };
  int32_t c = 0;
  while (c < columns) {
    const Cell& cell = cells[c];
    if (cell.flags & CellFlag::WideLead) {
      // The lead itself is not a tail, hence the minus 1. If a lead expects 4 cells and only one
      // tail follows, want is 3 and tails is 1, so both cells are blanked and the scan resumes
      // after them.
      const int32_t want = expectedLeadWidth(context, cell) - 1;
      int32_t tails = 0;
      while (tails < want && c + 1 + tails < columns && (cells[c + 1 + tails].flags & CellFlag::WideTail) &&
             !(cells[c + 1 + tails].flags & CellFlag::WideLead)) {
        ++tails;
      }
      if (tails < want) {
        for (int32_t k = 0; k <= tails; ++k) blankAt(c + k);
      }
      c += tails + 1;
    } else if (cell.flags & CellFlag::WideTail) {
      // Tails that belong to a lead were skipped with it, so one met here has lost its lead or
      // exceeds the lead's width.
      blankAt(c);
      ++c;
    } else {
      ++c;
    }
  }
}

void shiftColumns(Grid& grid, const RowShiftContext& context, const Cell& pen, int32_t row, int32_t from, int32_t to,
                  int32_t count, ShiftDirection direction) {
  if (!grid.hasStorage() || row < 0 || row >= grid.rows) return;
  // Out-of-range spans are clipped to the row rather than trusted.
  from = std::max(from, 0);
  to = std::min(to, grid.columns);
  // A count beyond the span blanks all of it. For from 2, to 10 and count 3, five cells move:
  // right takes 2..6 to 5..9 and blanks 2..4, left takes 5..9 to 2..6 and blanks 7..9.
  const int32_t n = std::min(count, to - from);
  if (n < 1) return;
  const Cell blank = penEraseCell(pen);
  const RowMeta* meta = grid.activeRowMeta(row);
  if (!(meta->rowFlags & (RowFlag::HasWide | RowFlag::HasSized))) {
    grid.shiftCellsInRow(row, from, to, n, blank, direction == ShiftDirection::Left);
    return;
  }
  const int32_t columns = grid.columns;
  Cell cells[kMaxRowCells];
  grid.copyRowOut(row, cells);
  const size_t moved = sizeof(Cell) * static_cast<size_t>(to - from - n);
  if (direction == ShiftDirection::Right) {
    std::memmove(cells + from + n, cells + from, moved);
    Grid::fillCells(cells + from, blank, n);
  } else {
    std::memmove(cells + from, cells + from + n, moved);
    Grid::fillCells(cells + to - n, blank, n);
  }
  // The repair can reach outside the span, for example to a lead at from - 1 whose tail moved
  // away, so the written range starts as the span and grows with each blanked cell.
  int32_t first = from;
  int32_t last = to - 1;
  repairCutCharacters(context, cells, columns, blank, first, last);
  grid.putCells(row, first, cells + first, last - first + 1);
}

}  // namespace

int32_t expectedLeadWidth(const RowShiftContext& context, const Cell& lead) {
  const int slot = lead.textSizeSlot();
  // Slots are numbered from 1, so slot k reads index k - 1 and anything below 1 means an unsized
  // cell.
  if (slot < 1 || !context.slots || !context.slots->textSizeActive[slot - 1]) return 2;
  const TextSizeSpec& spec = context.slots->textSizeSpecs[slot - 1];
  if (spec.p) return std::max<int32_t>(spec.s, 1) * std::max<int32_t>(spec.c, 1);
  // When w is 0 the code point's own width is the unit: one of two cells with s = 2 gives 4.
  const int32_t unit = spec.w != 0 ? spec.w : codePointCells(lead.codePoint, context.ambiguousWidth);
  return unit * spec.s;
}

void shiftColumnsRight(Grid& grid, const RowShiftContext& context, const Cell& pen, int32_t row, int32_t from,
                       int32_t to, int32_t count) {
  shiftColumns(grid, context, pen, row, from, to, count, ShiftDirection::Right);
}

void shiftColumnsLeft(Grid& grid, const RowShiftContext& context, const Cell& pen, int32_t row, int32_t from,
                      int32_t to, int32_t count) {
  shiftColumns(grid, context, pen, row, from, to, count, ShiftDirection::Left);
}

}  // namespace talvenrik
