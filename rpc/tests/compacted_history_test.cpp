// A history compacted while its output was still coming reads exactly as one
// never compacted: lines read back, captured, searched and rewrapped, over
// program output of the common kinds.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/json_writer.h"
#include "rpc/pane_range_capture.h"
#include "rpc/pane_search.h"
#include "rpc/tests/pane_fixture.h"
#include "terminal/parser/tests/output_corpus.h"

namespace talvenrik {
namespace {

using corpus_test::CorpusMaker;
using corpus_test::describeAll;
using testing_support::feed;
using testing_support::requestWith;

constexpr int32_t kHistoryLines = 1000;

std::unique_ptr<Terminal> historyTerminal() {
  auto t = std::make_unique<Terminal>();
  (void)t->resize(24, 80, false);  // false when it is that size already
  t->scrollbackLimit = kHistoryLines;
  return t;
}

int compactedBlocks(const Terminal& t) {
  if (!t.scrollback) return 0;
  int count = 0;
  for (uint64_t i = 0; i < t.scrollback->blockCount; ++i) count += t.scrollback->blockAt(i).compacted;
  return count;
}

std::string json(const JsonValue& value) {
  std::string out;
  writeJson(value, out);
  return out;
}

// What a reader of the history sees: every line and cell, the whole history
// captured as text and two searches (a literal and a caseless class).
std::string everythingRead(Terminal& t) {
  std::string out = describeAll(t);
  JsonValue capture;
  out += json(paneCaptureRequest(capture, t, 1, requestWith(R"({"source":"rows","start":0,"end":100000})")));
  for (const char* params : {R"({"pattern":"lazy dog"})", R"({"pattern":"QUICK [a-z]+ fox","caseSensitive":false})"}) {
    JsonValue reply;
    out += json(paneSearch(reply, t, requestWith(params)));
  }
  return out;
}

struct Kind {
  const char* name;
  std::function<std::string(CorpusMaker&)> unit;
  bool fills;  // whether the output fills the whole history
};

TEST(CompactedHistory, ReadsCapturesSearchesAndRewrapsAsPlain) {
  const Kind kinds[] = {
      {"plain lines", [](CorpusMaker& m) { return m.plainLine(); }, true},
      {"coloured lines", [](CorpusMaker& m) { return m.colouredLine(); }, true},
      {"wide and combined text", [](CorpusMaker& m) { return m.unicodeLine(); }, true},
      {"overwritten wide text", [](CorpusMaker& m) { return m.overwrittenLine(); }, true},
      {"full-screen redraws", [](CorpusMaker& m) { return m.redrawFrame() + m.plainLine(); }, false},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    CorpusMaker maker(63);
    std::string output;
    while (output.size() < 200 * 1024) output += kind.unit(maker);
    auto plain = historyTerminal();
    auto compacted = historyTerminal();
    // As the service loop does while a program keeps writing: a few blocks
    // compacted between reads, the ring full and dropping old lines.
    constexpr size_t kRead = 16 * 1024;
    for (size_t at = 0; at < output.size(); at += kRead) {
      const std::string_view chunk = std::string_view(output).substr(at, kRead);
      (void)feed(*plain, chunk);
      (void)feed(*compacted, chunk);
      if (compacted->scrollback) (void)compacted->scrollback->compact(2);
    }
    EXPECT_EQ(compactedBlocks(*plain), 0);
    if (kind.fills) {
      ASSERT_EQ(plain->scrollback->lineCount, kHistoryLines);
      EXPECT_GE(compactedBlocks(*compacted), 3);
    }
    ASSERT_EQ(everythingRead(*compacted), everythingRead(*plain));
    // Rewrapped narrower and back: the compacted lines are decoded for it.
    for (const int32_t columns : {53, 80}) {
      ASSERT_TRUE(plain->resize(24, columns, true));
      ASSERT_TRUE(compacted->resize(24, columns, true));
      ASSERT_EQ(everythingRead(*compacted), everythingRead(*plain)) << columns;
    }
  }
}

}  // namespace
}  // namespace talvenrik
