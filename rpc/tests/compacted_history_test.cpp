// A history compacted while its output was still coming, or holding its
// plain lines as text from their first store, reads exactly as one held as
// cells and never compacted: lines read back, captured, searched and
// rewrapped, over program output of the common kinds (the benchmark corpus's
// four files, their first 64 KiB, and the corpus maker's kinds).

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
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

std::unique_ptr<Terminal> historyTerminal(bool linesAsText = true, int32_t limit = kHistoryLines) {
  auto t = std::make_unique<Terminal>();
  (void)t->resize(24, 80, false);  // false when it is that size already
  t->scrollbackLimit = limit;
  if (Scrollback* s = t->ensureScrollback()) s->plainLinesAsText = linesAsText;
  return t;
}

std::string corpusFile(const std::string& name) {
  std::ifstream in(std::string(TALVENRIK_SOURCE_DIR) + "/rpc/tests/data/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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
    auto plain = historyTerminal(false);
    auto compacted = historyTerminal(false);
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

struct CorpusCase {
  const char* file;
  bool fills;
};

// How a history under test is held: plain lines as text from their first
// store or not, and compacted between reads or not.
struct Holding {
  const char* name;
  bool linesAsText;
  bool compacts;
};

TEST(CompactedHistory, TheCorpusFilesReadTheSameHoweverTheHistoryIsHeld) {
  // A history of 300 lines, which each file's first 64 KiB overfills (but
  // the full-screen file, which scrolls inside its alternate screen).
  constexpr int32_t kLimit = 300;
  const CorpusCase files[] = {
      {"corpus_ascii.txt", true},
      {"corpus_sgr.txt", true},
      {"corpus_unicode.txt", true},
      {"corpus_tui.txt", false},
  };
  const Holding holdings[] = {
      {"text from the first store", true, false},
      {"text, compacted while written", true, true},
      {"cells, compacted while written", false, true},
  };
  for (const CorpusCase& file : files) {
    SCOPED_TRACE(file.file);
    const std::string output = corpusFile(file.file);
    ASSERT_GT(output.size(), 60000u);
    // The reference: every line as cells, never compacted.
    auto reference = historyTerminal(false, kLimit);
    std::unique_ptr<Terminal> held[std::size(holdings)];
    for (auto& t : held) t = historyTerminal(true, kLimit);
    for (size_t h = 0; h < std::size(holdings); ++h) held[h]->scrollback->plainLinesAsText = holdings[h].linesAsText;
    constexpr size_t kRead = 4 * 1024;
    for (size_t at = 0; at < output.size(); at += kRead) {
      const std::string_view chunk = std::string_view(output).substr(at, kRead);
      (void)feed(*reference, chunk);
      for (size_t h = 0; h < std::size(holdings); ++h) {
        (void)feed(*held[h], chunk);
        if (holdings[h].compacts) (void)held[h]->scrollback->compact(1);
      }
    }
    if (file.fills) {
      ASSERT_EQ(reference->scrollback->lineCount, kLimit);
    }
    const std::string expected = everythingRead(*reference);
    for (size_t h = 0; h < std::size(holdings); ++h) {
      SCOPED_TRACE(holdings[h].name);
      ASSERT_EQ(everythingRead(*held[h]), expected);
    }
    for (const int32_t columns : {53, 80}) {
      ASSERT_TRUE(reference->resize(24, columns, true));
      const std::string rewrapped = everythingRead(*reference);
      for (size_t h = 0; h < std::size(holdings); ++h) {
        ASSERT_TRUE(held[h]->resize(24, columns, true));
        ASSERT_EQ(everythingRead(*held[h]), rewrapped) << holdings[h].name << " at " << columns;
      }
    }
  }
}

TEST(CompactedHistory, PlainLinesHeldAsTextCostTheirTextAndReadAsCells) {
  // The plain file held as text from the first store: a small part of the
  // cells' footprint (a wrap that drops the oldest line decodes its block
  // into one slot, which it counts), decoded on reading, and every line there.
  const std::string output = corpusFile("corpus_ascii.txt");
  auto cells = historyTerminal(false, 900);
  auto text = historyTerminal(true, 900);
  (void)feed(*cells, output);
  (void)feed(*text, output);
  ASSERT_EQ(text->scrollback->lineCount, 900);
  const uint64_t cellBytes = cells->scrollback->memoryFootprint().bytes;
  const uint64_t textBytes = text->scrollback->memoryFootprint().bytes;
  EXPECT_LT(textBytes * 4, cellBytes) << textBytes << " against " << cellBytes;
  // Reading decodes into slots, which the footprint then counts.
  EXPECT_EQ(describeAll(*text), describeAll(*cells));
  EXPECT_GT(text->scrollback->memoryFootprint().bytes, textBytes);
}

}  // namespace
}  // namespace talvenrik
