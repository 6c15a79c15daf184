// The cores of the rectangle functions: fill, erase, copy and attribute
// changes over a rectangle of the active buffer or over the character stream
// between two positions.

#include <algorithm>
#include <memory>
#include <new>

#include "terminal/parser/terminal.h"

namespace talvenrik {

// Writes fills, erasures, copies and attribute changes into the grid, over zero-based inclusive
// areas. Fill and copy end by repairing wide characters cut at the edges and sized text in the
// rows they touched; eraseRect tells the history first and then fills with the pen's erase cell.
// Attribute changes go through changeCells, which leaves the characters alone and so runs no
// repair. The cell used to mend cut wide characters is the default blank or the pen's erase cell,
// depending on modes.eraseToDefaultColours.
void Terminal::repairWideRunsInRows(int32_t firstRow, int32_t lastRow) {
  const Cell fill = modes.eraseToDefaultColours ? defaultBlankCell : penEraseCell(activeCursor->pen);
  repairCutWideRuns(firstRow, lastRow, fill);
}

void Terminal::fillRect(const ScreenRect& area, const Cell& cell) {
  if (!grid || area.right < area.left) return;
  // The width is capped to the row buffer; one prepared row is then written to each line.
  const int32_t width = std::min(area.right - area.left + 1, kMaxScreenSide);
  Cell row[kMaxScreenSide];
  Grid::fillCells(row, cell, width);
  for (int32_t r = area.top; r <= area.bottom; ++r) grid->putCells(r, area.left, row, width);
  repairWideRunsInRows(area.top, area.bottom);
  repairSizedTextRuns(activeBuffer, area.top, area.bottom);
}

void Terminal::eraseRect(const ScreenRect& area) {
  if (!grid) return;
  withHistory(true, [&](HistoryArchive& h, const HistorySources& s) { h.touchTrackedRows(s, area.top, area.bottom); });
  fillRect(area, penEraseCell(activeCursor->pen));
}

void Terminal::copyRect(const ScreenRect& source, int32_t destinationRow, int32_t destinationColumn) {
  if (!grid || source.bottom < source.top || source.right < source.left) return;
  const int32_t h = std::min(source.bottom - source.top + 1, kMaxScreenSide);
  const int32_t w = std::min(source.right - source.left + 1, kMaxScreenSide);
  // Read whole before writing, so that overlapping areas copy what was there.
  std::unique_ptr<Cell[]> copied(new (std::nothrow) Cell[static_cast<size_t>(h) * static_cast<size_t>(w)]);
  // Without memory for the copy, the screen stays as it was.
  if (!copied) return;
  for (int32_t i = 0; i < h; ++i) {
    for (int32_t j = 0; j < w; ++j) {
      const CellRead read = grid->readCell(source.top + i, source.left + j);
      copied[static_cast<size_t>(i) * w + j] = read.ok ? read.cell : defaultBlankCell;
    }
  }
  // The destination arrives one-based.
  const int32_t top = destinationRow - 1;
  const int32_t left = destinationColumn - 1;
  for (int32_t i = 0; i < h; ++i) {
    const int32_t row = top + i;
    if (row < 0 || row >= rows) continue;
    for (int32_t j = 0; j < w; ++j) {
      const int32_t column = left + j;
      // Cells beyond the edges are dropped one by one: on 80 columns, a copy 4 wide to column 79
      // writes columns 78 and 79 (zero-based) and loses the other two.
      if (column < 0 || column >= columns) continue;
      grid->setCell(row, column, copied[static_cast<size_t>(i) * w + j]);
    }
  }
  const int32_t last = std::min(top + h - 1, rows - 1);
  repairWideRunsInRows(std::max(top, 0), last);
  repairSizedTextRuns(activeBuffer, std::max(top, 0), last);
}

namespace {

// The underline style follows the Underline bit; a curly or other style
// stays while the bit stays set.
Cell withFlags(Cell cell, uint16_t flags) {
  cell.flags = flags;
  const uint8_t style = cell.styleBits & CellBits::UnderlineStyleMask;
  // A newly underlined cell gets style 1, because a set bit with style 0 would contradict itself.
  if ((flags & CellFlag::Underline) && style == 0) {
    cell.styleBits = static_cast<uint8_t>(cell.styleBits | 1);
  } else if (!(flags & CellFlag::Underline)) {
    cell.styleBits = static_cast<uint8_t>(cell.styleBits & ~CellBits::UnderlineStyleMask);
  }
  return cell;
}

template <class Change>
void changeCells(Terminal& t, const ScreenRect& area, Change&& change) {
  if (!t.grid) return;
  // Extent 2 changes a true rectangle, and a single row is the same either way. Otherwise the area
  // is a stream of characters: rows 2 to 4 with columns 10 to 20 of 80 change row 2 from 10 to 79,
  // row 3 whole and row 4 from 0 to 20.
  if (t.modes.attributeChangeExtent == 2 || area.top == area.bottom) {
    const int32_t right = std::min(area.right, t.columns - 1);
    if (right < area.left) return;
    Cell row[kMaxScreenSide];
    for (int32_t r = area.top; r <= area.bottom; ++r) {
      if (!t.grid->readCells(r, area.left, right - area.left + 1, row)) continue;
      for (int32_t j = 0; j <= right - area.left; ++j) row[j] = withFlags(row[j], change(row[j].flags));
      t.grid->putCells(r, area.left, row, right - area.left + 1);
    }
    return;
  }
  for (int32_t r = area.top; r <= area.bottom; ++r) {
    const int32_t from = r == area.top ? area.left : 0;
    const int32_t to = r == area.bottom ? std::min(area.right, t.columns - 1) : t.columns - 1;
    for (int32_t column = from; column <= to; ++column) {
      const CellRead read = t.grid->readCell(r, column);
      if (!read.ok) continue;
      const Cell changed = withFlags(read.cell, change(read.cell.flags));
      // Only cells that the change really alters are written back.
      if (changed != read.cell) t.grid->setCell(r, column, changed);
    }
  }
}

}  // namespace

// Clears before it sets, so a flag in both masks ends up set.
void Terminal::changeAttributesInRect(const ScreenRect& area, uint16_t clearMask, uint16_t setMask) {
  changeCells(*this, area,
              [&](uint16_t flags) { return static_cast<uint16_t>((flags & ~clearMask) | setMask); });
}

// A second run restores the flags, but a curly underline comes back as style 1, since withFlags
// drops the style with the bit.
void Terminal::reverseAttributesInRect(const ScreenRect& area, uint16_t toggleMask) {
  changeCells(*this, area, [&](uint16_t flags) { return static_cast<uint16_t>(flags ^ toggleMask); });
}

}  // namespace talvenrik
