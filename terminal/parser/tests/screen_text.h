/*
 * Spells screen cells as UTF-8 text, so that tests compare strings instead of cells. rowText
 * copies one row of the live grid and scrollbackText looks up one history line; both hand their
 * cells to cellsText, which alone decides how a cell is written.
 */
#pragma once

#include <string>

#include "terminal/parser/terminal.h"

namespace talvenrik::testing_support {

// The text of cells: a wide tail adds nothing, an empty cell a blank, an
// inline mark follows its base; trailing blanks are cut.
inline std::string cellsText(const Terminal& t, const Cell* cells, int32_t n) {
  std::string text;
  for (int32_t i = 0; i < n; ++i) {
    const Cell& cell = cells[i];
    if (cell.flags & CellFlag::WideTail) continue;
    appendUtf8ToString(text, cell.codePoint == 0 ? ' ' : cell.codePoint);
    if (cell.extraId() != 0) {
      if (const ClusterEntry* entry = t.clusterTable.find(cell.extraId())) {
        // The base is already written, so the marks start at index 1. An id without an entry falls
        // through to the inline mark.
        for (int k = 1; k < entry->length; ++k) appendUtf8ToString(text, entry->codePoints[k]);
        continue;
      }
    }
    if (cell.hasCombining()) appendUtf8ToString(text, cell.combining);
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

inline std::string rowText(const Terminal& t, int32_t row) {
  Cell cells[kMaxScreenSide];
  for (int32_t i = 0; i < t.columns; ++i) cells[i] = t.grid->readCell(row, i).cell;
  return cellsText(t, cells, t.columns);
}

inline std::string scrollbackText(Terminal& t, int32_t index) {
  if (!t.scrollback) return "<none>";
  const ScrollbackLine* line = t.scrollback->lineAt(index);
  if (line == nullptr) return "<none>";
  if (line->cells == nullptr) return "";
  return cellsText(t, line->cells, line->cellCount);
}

}  // namespace talvenrik::testing_support
