// The lines the program's last command wrote, found from the shell's OSC 133
// marks: from the newest line where command output started down to the line
// before the next prompt, or to the cursor when no prompt followed yet.

#include <algorithm>

#include "terminal/parser/terminal.h"

namespace talvenrik {

namespace {

constexpr uint8_t kPromptStartMark = 0x1;
constexpr uint8_t kOutputStartMark = 0x4;

}  // namespace

bool Terminal::lastCommandOutputRange(int32_t& first, int32_t& last) {
  const int32_t stored = scrollback ? scrollback->lineCount : 0;
  const int32_t cursorRow = activeCursor != nullptr ? activeCursor->row : 0;
  const int32_t end = cursorRow < rows ? stored + cursorRow : stored + rows - 1;
  if (end < 0) return false;
  // The mark byte of an absolute line; 0 for a line that is not stored.
  const auto marks = [this, stored](int32_t line) -> uint8_t {
    if (line < stored) {
      const ScrollbackLine* held = scrollback->lineAt(line);
      return held != nullptr ? held->promptMarks : 0;
    }
    if (!grid) {
      // A terminal without a grid keeps its row marks in the row flag table.
      return rowFlagTable ? rowFlagTable[std::clamp(line - stored, 0, kRowFlagTableSize - 1)].promptMarks : 0;
    }
    const GridRow* row = grid->rowEntry(activeBuffer & 1, line - stored);
    return row != nullptr ? row->meta.promptMarks : 0;
  };
  for (int32_t i = end; i >= 0; --i) {
    if ((marks(i) & kOutputStartMark) == 0) continue;
    first = i;
    last = std::max(i, end);
    for (int32_t j = i + 1; j <= end; ++j) {
      if ((marks(j) & kPromptStartMark) != 0) {
        last = std::max(i, j - 1);
        break;
      }
    }
    return true;
  }
  return false;
}

}  // namespace talvenrik
