#pragma once

// Opening and closing blank cells inside a span of one row (back and forward
// index at the margins, right-to-left insertion), with the repair of wide and
// sized characters the move cuts.

#include <cstdint>

#include "terminal/screen/cell.h"
#include "terminal/screen/grid.h"
#include "terminal/side_tables/text_size.h"

namespace talvenrik {

// What the shifts read of the terminal besides its grid and pen.
struct RowShiftContext {
  const TextSizeSlots* slots = nullptr;  // none: no cell counts as sized
  int ambiguousWidth = 1;                // the terminal's setting, 1 or 2
};

// Moves cells [from, to - n) of a screen row of the active buffer to
// [from + n, to) and blanks [from, from + n), n = min(count, to - from).
// The terminal's own entry updates the row's image placements before and
// repairs its sized-text runs after.
void shiftColumnsRight(Grid& grid, const RowShiftContext& context, const Cell& pen, int32_t row, int32_t from,
                       int32_t to, int32_t count);

// Moves cells [from + n, to) to [from, to - n) and blanks [to - n, to).
void shiftColumnsLeft(Grid& grid, const RowShiftContext& context, const Cell& pen, int32_t row, int32_t from,
                      int32_t to, int32_t count);

// The cells a wide lead should be followed by, itself included: from the
// cell's text-size slot when that slot is active, else 2.
int32_t expectedLeadWidth(const RowShiftContext& context, const Cell& lead);

}  // namespace talvenrik
