#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json_value.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {

// What one pane's live screen shows, as text.
struct PaneCapture {
  // The rows' texts from top to bottom joined by one "\n"; none after the last.
  std::string text;
  // Per screen row, where its text ends inside `text` (its "\n" not included).
  std::vector<uint64_t> rowEnds;
  int32_t columns = 0;
};

// Text longer than this is cut after the row that reaches it.
inline constexpr uint64_t kPaneCaptureTextLimit = 1048575;

// Reads the live screen row by row. Reading may expand a row the grid keeps
// compact; nothing the terminal shows changes.
[[nodiscard]] PaneCapture capturePane(Terminal& terminal);

// The result of pane.capture for the visible screen: "pane", "rows",
// "columns", "complete", "text" (every row followed by "\n", cut after the
// row that passes kPaneCaptureTextLimit) and "richText".
[[nodiscard]] JsonValue buildPaneCaptureLayout(Terminal& terminal, uint32_t pane);

// Appends the whole text one cell shows, as a screen capture writes it: a
// wide or sized run once from its lead, a cluster with all its code points,
// a combining mark after its base, an empty cell as " ". Returns the columns
// the cell stands for: the span of a sized run (at most `columnsLeft`), else 1.
int32_t appendCapturedCell(const Terminal& terminal, const Cell& cell, int32_t columnsLeft, std::string& text);

}  // namespace talvenrik
