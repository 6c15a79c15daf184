#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json_value.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {

// A piece of a block's text, code points [first, end), and the screen cell
// it is placed at.
struct VisibleSpan {
  uint32_t first = 0;
  uint32_t end = 0;
  int32_t row = 0;
  int32_t column = 0;
};

// One placed block that reaches into the screen, copied with its layout.
struct BlockCapture {
  PlacedBlock block;
  uint32_t typographyEpoch = 0;
  uint16_t viewportTop = 0;  // the first line shown at the block's top edge
  bool shaped = false;       // laid out from the client's shaped text
  bool layoutPending = false;  // the client is to shape it and has not yet
  std::vector<BlockLine> lines;
  std::vector<ShapedCluster> graphemes;  // a shaped layout's clusters
  std::vector<VisibleSpan> visible;
};

// What one pane's live screen shows, as text.
struct PaneCapture {
  // The rows' texts from top to bottom joined by one "\n"; none after the last.
  std::string text;
  // Per screen row, where its text ends inside `text` (its "\n" not included).
  std::vector<uint64_t> rowEnds;
  int32_t columns = 0;
  // The blocks of the active screen that reach into it, by row, then column.
  std::vector<BlockCapture> blocks;
};

// Text longer than this is cut after the row that reaches it.
inline constexpr uint64_t kPaneCaptureTextLimit = 1048575;

// Reads the live screen row by row, the visible text of placed blocks in
// place of the cells they cover. Reading may expand a row the grid keeps
// compact and laying a block out may fill the terminal's layout cache;
// nothing the terminal shows changes.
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
