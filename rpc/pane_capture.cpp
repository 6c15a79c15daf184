#include "rpc/pane_capture.h"

#include <algorithm>

#include "rpc/result_members.h"
#include "terminal/screen/cell_queries.h"

namespace talvenrik {

int32_t appendCapturedCell(const Terminal& terminal, const Cell& cell, int32_t columnsLeft, std::string& text) {
  if ((cell.flags & CellFlag::WideTail) != 0) return 1;
  if (cell.textSizeSlot() != 0) {
    // Only the top row of a run taller than one row speaks for it.
    if (cell.sizedRow() != 0) return 1;
    const CodePointSpan run = cellExtraText(&terminal.textSizeSlots, terminal.codepointStrings, cell);
    if (run.count != 0) {
      for (uint64_t i = 0; i < run.count; ++i) appendUtf8ToString(text, run.codePoints[i]);
      return std::clamp(terminal.expectedRunWidth(cell), 1, std::max(columnsLeft, 1));
    }
  }
  if (cell.codePoint == 0) {
    text += ' ';
    return 1;
  }
  uint32_t codePoints[kClusterMaxCodePoints];
  const int32_t n =
      cellCodePoints(terminal.clusterTable, &terminal.textSizeSlots, terminal.codepointStrings, cell, codePoints);
  if (n >= 0) {
    for (int32_t i = 0; i < n; ++i) appendUtf8ToString(text, codePoints[i]);
    return 1;
  }
  appendUtf8ToString(text, cell.codePoint);
  if (cell.hasCombining()) appendUtf8ToString(text, cell.combining);
  return 1;
}

PaneCapture capturePane(Terminal& terminal) {
  PaneCapture capture;
  capture.columns = terminal.columns;
  const int32_t rows = terminal.rows;
  const int32_t columns = terminal.columns;
  if (rows <= 0 || columns <= 0) return capture;
  capture.rowEnds.reserve(static_cast<size_t>(rows));
  std::string row;
  for (int32_t r = 0; r < rows; ++r) {
    row.clear();
    for (int32_t c = 0; c < columns;) {
      const Cell cell = terminal.viewCell(0, r, c);
      c += appendCapturedCell(terminal, cell, columns - c, row);
    }
    const size_t kept = row.find_last_not_of(' ');
    row.resize(kept == std::string::npos ? 0 : kept + 1);
    capture.rowEnds.push_back(capture.text.size() + row.size());
    capture.text += row;
    if (r + 1 < rows) capture.text += '\n';
  }
  return capture;
}

JsonValue buildPaneCaptureLayout(Terminal& terminal, uint32_t pane) {
  PaneCapture capture = capturePane(terminal);
  bool complete = true;
  std::string text;
  for (size_t r = 0; r < capture.rowEnds.size(); ++r) {
    if (capture.rowEnds[r] >= kPaneCaptureTextLimit) {
      text.assign(capture.text, 0, capture.rowEnds[r]);
      complete = r + 1 == capture.rowEnds.size();
      break;
    }
  }
  if (complete) text = std::move(capture.text);
  text += '\n';

  JsonValue result{.kind = JsonKind::Object};
  result.addNumber("pane", pane);
  addMember(result, "rows", jsonNumber(terminal.rows));
  addMember(result, "columns", jsonNumber(terminal.columns));
  addMember(result, "complete", jsonBool(complete));
  addMember(result, "text", jsonText(std::move(text)));
  // No placed block is laid out yet, so none is captured and none waits.
  JsonValue richText{.kind = JsonKind::Object};
  (void)richText.addString("offsetUnit", "unicode-scalar");
  (void)richText.addString("coordinateUnit", "point");
  addMember(richText, "layoutPending", jsonBool(false));
  addMember(richText, "cellWidth", jsonNumber(0));
  addMember(richText, "cellHeight", jsonNumber(0));
  addMember(richText, "blocks", JsonValue{.kind = JsonKind::Array});
  addMember(result, "richText", std::move(richText));
  return result;
}

}  // namespace talvenrik
