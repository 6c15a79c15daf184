// A cursor's margins and position kept inside the screen when its size
// changes.

#include <algorithm>

#include "terminal/screen/cursor_state.h"

namespace talvenrik {

void CursorState::fitToSize(int32_t oldRows, int32_t oldColumns, int32_t newRows, int32_t newColumns,
                            bool marginMode) {
  // A span covering the whole old side follows the new one: 0..23 of 24 rows becomes 0..39 of 40.
  // Others are clamped, so 5..20 cut to 10 rows gives 5..9; one left with fewer than two lines, as
  // 5..20 cut to 4 rows, opens to the full 0..3.
  auto fit = [](int32_t& low, int32_t& high, int32_t oldSide, int32_t side) {
    if (low == 0 && high == oldSide - 1) {
      high = side - 1;
      return;
    }
    if (low < 0) low = 0;
    if (low >= side) low = side - 1;
    if (high < 0) {
      low = 0;
      high = side - 1;
      return;
    }
    if (high >= side) high = side - 1;
    if (high <= low) {
      low = 0;
      high = side - 1;
    }
  };
  fit(topMargin, bottomMargin, oldRows, newRows);
  if (saved.valid) fit(saved.topMargin, saved.bottomMargin, oldRows, newRows);
  if (newColumns != oldColumns) recentMarginCount = 0;
  fit(leftMargin, rightMargin, oldColumns, newColumns);
  column = std::clamp(column, 0, newColumns - 1);
  row = std::clamp(row, 0, newRows - 1);
  // Comes last because it compares the fitted column with the fitted right margin.
  if (wrapPending && column != (marginMode ? rightMargin : newColumns - 1)) wrapPending = 0;
}

}  // namespace talvenrik
