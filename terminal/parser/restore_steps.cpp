// The steps a terminal takes when it takes over a restored state.

#include <utility>

#include "terminal/parser/terminal.h"

namespace talvenrik {

void Terminal::loadClusterTable(CodepointStringTable&& strings) { codepointStrings = std::move(strings); }

int32_t Terminal::rowUsedWidth(int buffer, int32_t row) {
  if (!grid || !grid->hasStorage()) return 0;
  GridRow* entry = grid->rowEntry(buffer, row);
  const Cell* cells = grid->rowCells(buffer, row);  // expands a compact row
  if (entry == nullptr || cells == nullptr) return 0;
  int32_t used = grid->columns;
  while (used > 0 && cells[used - 1] == grid->blankCell) --used;
  entry->usedColumns = used;
  return used;
}

int Terminal::findTextSizeSlot(const Cell& pen) const {
  const int slot = pen.textSizeSlot();
  if (slot < 1 || slot > kTextSizeSlots || textSizeSlots.textSizeActive[slot - 1] == 0) return 0;
  return slot;
}

void Terminal::restorePen(int slotPlusOne) { activeCursor->pen.setTextSizeSlot(slotPlusOne); }

}  // namespace talvenrik
