// The left home column, where IL, DL and NEL put the cursor.

#include <algorithm>

#include "terminal/parser/terminal.h"

namespace talvenrik {

int32_t Terminal::leftHomeColumn() const {
  const CursorState& c = *activeCursor;
  int32_t home = lineHomePosition;
  if (modes.leftRightMarginMode && c.column >= c.leftMargin) home = std::max(home, c.leftMargin);
  return std::min(home, lineLastColumn());
}

}  // namespace talvenrik
