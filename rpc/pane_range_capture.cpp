/*
 * Answers a capture request with the text of a range of absolute rows, or hands a plain screen
 * request over to buildPaneCaptureLayout. The request's source and range members are first
 * resolved to an inclusive range first..last, where each source accepts just its own parameters.
 * appendRow then adds one trimmed row after another to the text until the range or the size limit
 * ends. The reply names the last row really read, so a caller can tell a cut capture from a whole
 * one.
 */
#include "rpc/pane_range_capture.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "rpc/pane_capture.h"
#include "rpc/reply_builders.h"
#include "rpc/result_members.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {

namespace {

// A range member as a row number, truncated toward zero; far-out values are
// held at a bound no row count reaches.
std::optional<int64_t> rowNumber(const JsonValue& params, std::string_view name) {
  // A missing member, one of another type and NaN all give no value; the caller uses find to tell
  // a missing member from an unusable one.
  const JsonValue* value = params.find(name);
  if (value == nullptr || value->kind != JsonKind::Number || std::isnan(value->number)) return std::nullopt;
  // The clamp keeps the cast to int64_t defined for huge and infinite numbers, and leaves room for
  // a later total - *lines with a negative count of this size. A value of -2.9 becomes -2.
  constexpr double kBound = 4611686018427387904.0;  // 2^62
  return static_cast<int64_t>(std::trunc(std::clamp(value->number, -kBound, kBound)));
}

// Appends one absolute row's text: a history line's cells from the
// scrollback, a screen row's from the live screen, blanks past either's end.
void appendRow(Terminal& t, int64_t row, int64_t history, std::string& text) {
  const size_t start = text.size();
  const ScrollbackLine* line = nullptr;
  if (row < history) {
    line = t.scrollback && row < t.scrollback->lineCount ? t.scrollback->lineAt(static_cast<int32_t>(row)) : nullptr;
  }
  for (int32_t c = 0; c < t.columns;) {
    Cell cell = defaultBlankCell;
    if (row < history) {
      if (line != nullptr && line->cells != nullptr && c < line->cellCount) cell = line->cells[c];
    } else {
      cell = t.viewCell(0, static_cast<int32_t>(row - history), c);
    }
    // A sized run is written once from its lead, so the loop steps over its whole span: one of 4
    // columns at column 10 continues at 14.
    c += appendCapturedCell(t, cell, t.columns - c, text);
  }
  // The search covers the whole text, so on a blank row it may stop in an earlier one. With "ab\n"
  // already there, start is 3 and the last non-blank is the newline at 2; the text goes back to 3
  // bytes and the blank row adds just its "\n".
  const size_t kept = text.find_last_not_of(' ');
  text.resize(kept == std::string::npos || kept < start ? start : kept + 1);
  text += '\n';
}

}  // namespace

JsonValue& paneCaptureRequest(JsonValue& reply, Terminal& terminal, uint32_t pane, const JsonRpcRequest& request) {
  const JsonValue& params = request.params;
  const std::string source = params.getString("source", "screen");
  const std::optional<int64_t> start = rowNumber(params, "start");
  const std::optional<int64_t> end = rowNumber(params, "end");
  const std::optional<int64_t> lines = rowNumber(params, "lines");
  const JsonValue* id = request.hasId ? &request.id : nullptr;
  // Tests presence, not the parsed values, so that a range member of the wrong type still rules
  // out the sources that take none.
  const bool anyRange = params.find("start") != nullptr || params.find("end") != nullptr ||
                        params.find("lines") != nullptr;

  if (source == "screen" && !anyRange) {
    // The visible blocks' layouts are asked of a client that shapes text.
    if (terminal.blockLayouts.clientShapes()) requestBlockLayouts(terminal);
    reply = rpcResultReply(id, buildPaneCaptureLayout(terminal, pane));
    return reply;
  }

  const int64_t history = terminal.scrollback ? terminal.scrollbackCount : 0;
  const int64_t total = history + terminal.rows;
  int64_t first = 0;
  int64_t last = 0;
  if (source == "rows" && start && end && params.find("lines") == nullptr) {
    // With 150 rows in total, 140 to 500 is read as 140 to 149, while -5 to -1 is refused because
    // its end lies before row 0.
    first = std::max<int64_t>(*start, 0);
    if (*end < first || *start >= total) {
      makeErrorReply(reply, request, kRpcNotFound, "the requested rows are outside the retained buffer");
      return reply;
    }
    last = std::min(*end, total - 1);
  } else if (source == "tail" && lines && params.find("start") == nullptr && params.find("end") == nullptr) {
    // With 150 rows, 20 lines give 130 to 149 and a count above 150 gives the whole buffer. A
    // count of 0 gives first 150 and last 149: the loop reads nothing and the reply is complete
    // with no text.
    first = std::max<int64_t>(total - *lines, 0);
    last = total - 1;
  } else if (source == "last-command" && !anyRange) {
    int32_t from = 0;
    int32_t to = 0;
    if (!terminal.lastCommandOutputRange(from, to)) {
      makeErrorReply(reply, request, kRpcNotFound, "the session has no command output marked with OSC 133");
      return reply;
    }
    first = from;
    last = to;
  } else {
    makeErrorReply(reply, request, kRpcBadRequest, "source requires only its own range parameters");
    return reply;
  }

  first = std::max<int64_t>(first, 0);
  last = std::min(last, total - 1);
  std::string text;
  int64_t lastRead = first - 1;
  for (int64_t row = first; row <= last; ++row) {
    appendRow(terminal, row, history, text);
    lastRead = row;
    // Checked after the append, so the text ends with a whole row and may exceed the limit by part
    // of that row.
    if (text.size() > kPaneCaptureTextLimit) break;
  }

  JsonValue result{.kind = JsonKind::Object};
  result.addNumber("pane", pane);
  (void)result.addString("source", source);
  addMember(result, "first", jsonNumber(static_cast<double>(first)));
  addMember(result, "last", jsonNumber(static_cast<double>(lastRead)));
  addMember(result, "totalRows", jsonNumber(static_cast<double>(total)));
  addMember(result, "columns", jsonNumber(terminal.columns));
  // Stays true when the limit is passed on the very last row of the range, since nothing was left
  // out.
  addMember(result, "complete", jsonBool(lastRead == last));
  addMember(result, "text", jsonText(std::move(text)));
  reply = rpcResultReply(id, std::move(result));
  return reply;
}

}  // namespace talvenrik
