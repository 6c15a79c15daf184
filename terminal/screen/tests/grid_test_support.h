#pragma once

#include <string>

#include "terminal/screen/grid.h"

namespace talvenrik::grid_test {

// Writes ASCII text from a column with the grid's blank rendition.
inline void writeText(Grid& grid, int32_t row, int32_t column, const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    Cell cell = grid.blankCell;
    cell.codePoint = static_cast<unsigned char>(text[i]);
    grid.setCell(row, column + static_cast<int32_t>(i), cell);
  }
}

// The row as the screen shows it: one character per column, '.' for empty.
inline std::string rowText(const Grid& grid, int32_t row) {
  std::string text;
  for (int32_t c = 0; c < grid.columns; ++c) {
    const CellRead read = grid.readCell(row, c);
    const uint32_t cp = read.cell.codePoint;
    text += cp == 0 ? '.' : cp < 128 ? static_cast<char>(cp) : '?';
  }
  return text;
}

inline Cell coloured(uint32_t cp, uint16_t background) {
  Cell cell = defaultBlankCell;
  cell.codePoint = cp;
  cell.background = background;
  return cell;
}

}  // namespace talvenrik::grid_test
