// Stand-in until the session work brings the full lookup of the last command's
// output; same rule, kept short.

#include <algorithm>

#include "terminal/parser/terminal.h"

namespace talvenrik {

namespace {

// The mark byte of line `line`, or 0 when the line is not held.
uint8_t lineMarks(Terminal& t, int32_t line, int32_t history) {
  if (line < history) {
    const ScrollbackLine* entry = t.scrollback ? t.scrollback->lineAt(line) : nullptr;
    return entry != nullptr ? entry->promptMarks : 0;
  }
  const int32_t row = line - history;
  if (t.grid) return t.grid->rowMeta(t.activeBuffer, row)->promptMarks;
  if (t.rowFlagTable) return t.rowFlagTable[std::min(row, kRowFlagTableSize - 1)].promptMarks;
  return 0;
}

}  // namespace

bool Terminal::lastCommandOutputRange(int32_t& first, int32_t& last) {
  constexpr uint8_t kOutputStart = 0x4;
  constexpr uint8_t kPromptStart = 0x1;
  const int32_t history = scrollback ? scrollback->lineCount : 0;
  const int32_t cursorRow = activeCursor != nullptr ? activeCursor->row : 0;
  const int32_t end = history + (cursorRow < rows ? cursorRow : rows - 1);
  if (end < 0) return false;
  for (int32_t i = end; i >= 0; --i) {
    if ((lineMarks(*this, i, history) & kOutputStart) == 0) continue;
    int32_t j = i + 1;
    while (j <= end && (lineMarks(*this, j, history) & kPromptStart) == 0) ++j;
    first = i;
    last = j <= end ? std::max(i, j - 1) : std::max(i, end);
    return true;
  }
  return false;
}

}  // namespace talvenrik
