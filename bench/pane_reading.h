#pragma once

// A terminal whose scrollback holds 100000 lines of shell-like output, for
// the benchmarks of the pane readers.

#include <memory>
#include <string>

#include "core/json_value.h"
#include "rpc/json_rpc.h"
#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"
#include "terminal/history/scrollback.h"

namespace talvenrik {

inline constexpr int kBenchHistoryLines = 100000;

// How the history is held when the readers run.
enum class HistoryHolding : uint8_t {
  Cells,      // every line as cells, as a scrollback that never compacts
  AsStored,   // plain lines as text from their first store, the rest as cells
  Compacted,  // as stored, then every block but the two newest compacted
};

// Line i: a build-log line with its number, a path and a word or two of
// non-ASCII text every seventh line.
inline std::unique_ptr<Terminal> terminalWithLongHistory(HistoryHolding holding = HistoryHolding::AsStored) {
  auto t = std::make_unique<Terminal>();
  t->scrollbackLimit = kBenchHistoryLines + 100;
  if (Scrollback* s = t->ensureScrollback()) s->plainLinesAsText = holding != HistoryHolding::Cells;
  std::string stream;
  for (int i = 0; i < kBenchHistoryLines + t->rows; ++i) {
    stream += '[';
    stream += std::to_string(i);
    stream += "] compiling src/module_";
    stream += std::to_string(i % 97);
    stream += "/unit.cpp";
    if (i % 7 == 0) stream += " caf\xc3\xa9 \xe6\xbc\xa2\xe5\xad\x97";
    stream += "\r\n";
  }
  const auto* data = reinterpret_cast<const uint8_t*>(stream.data());
  int64_t offset = 0;
  const auto length = static_cast<int64_t>(stream.size());
  while (offset < length) {
    const int64_t taken = Parser::feed(*t, data + offset, length - offset);
    offset += taken;
    t->replies.replyLength = 0;
    if (taken == 0) break;
  }
  t->flushPendingScroll();
  if (holding == HistoryHolding::Compacted && t->scrollback) {
    while (t->scrollback->compact(64)) {
    }
  }
  return t;
}

inline JsonRpcRequest benchRequest(const std::string& params) {
  JsonRpcRequest request;
  request.method = "pane.bench";
  if (std::optional<JsonValue> parsed = parseJson(params)) request.params = std::move(*parsed);
  return request;
}

}  // namespace talvenrik
