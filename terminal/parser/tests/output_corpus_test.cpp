// Program output of the common kinds (plain lines, colour, CJK and emoji,
// full-screen redraws), generated from a fixed seed, must leave exactly the
// same terminal whether it arrives in one chunk, in random pieces or byte by
// byte: the screen cell for cell, the scrollback line for line, the cursor,
// the pen, the modes and the replies. The byte-by-byte feed takes the
// one-character road almost everywhere, so it checks the run writers, the
// batched scrolls and the bulk collectors against the per-byte step.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "terminal/parser/tests/output_corpus.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::everyByteCuts;
using testing_support::feed;
using testing_support::feedInPieces;
using testing_support::randomCuts;

using corpus_test::CorpusMaker;
using corpus_test::describeAll;

struct Kind {
  const char* name;
  std::string (CorpusMaker::*make)();
};

std::string corpus(const Kind& kind, size_t bytes, uint32_t seed) {
  CorpusMaker maker(seed);
  std::string out;
  while (out.size() < bytes) out += (maker.*kind.make)();
  return out;
}

// A small scrollback, so that its oldest lines drop while the corpus runs.
void prepare(Terminal& t) {
  t.scrollbackLimit = 150;
  t.resize(24, 80, false);
}

void checkInput(const char* name, const std::string& input) {
  SCOPED_TRACE(name);
  Terminal whole;
  prepare(whole);
  const std::string wholeReplies = feed(whole, input);
  const std::string expected = describeAll(whole);

  Terminal byByte;
  prepare(byByte);
  EXPECT_EQ(feedInPieces(byByte, input, everyByteCuts(input.size())), wholeReplies);
  EXPECT_EQ(describeAll(byByte), expected);

  std::mt19937 random(7);
  for (int round = 0; round < 3; ++round) {
    const std::vector<size_t> cuts = randomCuts(input.size(), random, round == 0 ? 13 : 4099);
    Terminal split;
    prepare(split);
    EXPECT_EQ(feedInPieces(split, input, cuts), wholeReplies) << "round " << round;
    EXPECT_EQ(describeAll(split), expected) << "round " << round;
  }
}

// The screen damage a reader of the grid is told of once the batches are
// flushed: the scroll record, the moved span and the changed rows.
std::string describeDamage(Terminal& t) {
  t.flushPendingDamage();
  const Grid& g = *t.grid;
  std::string out = "scroll " + std::to_string(g.scrollValid) + " " + std::to_string(g.scrollTop) + "-" +
                    std::to_string(g.scrollBottom) + " by " + std::to_string(g.scrollCount) + " of " +
                    std::to_string(g.scrollBuffer) + ", moved " + std::to_string(g.damageValid) + " " +
                    std::to_string(g.damageTop) + "-" + std::to_string(g.damageBottom) + ", dirty " +
                    std::to_string(g.dirty) + " full " + std::to_string(g.fullRefresh) + " rows";
  for (int32_t r = 0; r < t.rows; ++r) out += g.rowDirty[static_cast<size_t>(r)] ? " 1" : " 0";
  return out;
}

// Batched line feeds must leave what the unbatched ones leave: the same
// terminal, replies and damage, whole and in pieces.
void checkBatchedLineFeeds(const char* name, const std::string& input) {
  SCOPED_TRACE(name);
  Terminal plain;
  prepare(plain);
  const std::string replies = feed(plain, input);
  Terminal batched;
  prepare(batched);
  batched.fastLineFeed = 1;
  EXPECT_EQ(feed(batched, input), replies);
  EXPECT_EQ(describeAll(batched), describeAll(plain));
  EXPECT_EQ(describeDamage(batched), describeDamage(plain));

  std::mt19937 random(11);
  Terminal split;
  prepare(split);
  split.fastLineFeed = 1;
  EXPECT_EQ(feedInPieces(split, input, randomCuts(input.size(), random, 257)), replies);
  EXPECT_EQ(describeAll(split), describeAll(plain));
}

void checkKind(const Kind& kind, size_t bytes) {
  const std::string input = corpus(kind, bytes, 20261213);
  checkInput(kind.name, input);
  checkBatchedLineFeeds(kind.name, input);
}

TEST(OutputCorpus, PlainLinesAreTheSameInAnyChunking) { checkKind({"plain", &CorpusMaker::plainLine}, 40000); }

TEST(OutputCorpus, ColouredLinesAreTheSameInAnyChunking) {
  checkKind({"coloured", &CorpusMaker::colouredLine}, 40000);
}

TEST(OutputCorpus, WideAndJoinedTextIsTheSameInAnyChunking) {
  checkKind({"unicode", &CorpusMaker::unicodeLine}, 40000);
}

TEST(OutputCorpus, OverwrittenWideTextIsTheSameInAnyChunking) {
  checkKind({"overwritten", &CorpusMaker::overwrittenLine}, 30000);
}

TEST(OutputCorpus, RedrawsAreTheSameInAnyChunking) {
  // The last frame stays on the alternate screen, so that its cells are compared.
  std::string input = corpus({"redraws", &CorpusMaker::redrawFrame}, 40000, 20261213);
  const std::string leave = "\x1b[?1049l";
  ASSERT_EQ(input.compare(input.size() - leave.size(), leave.size(), leave), 0);
  input.resize(input.size() - leave.size());
  checkInput("redraws", input);
  checkBatchedLineFeeds("redraws", input);
}

// Every kind in turn, so that one kind's state meets the next kind's output.
TEST(OutputCorpus, MixedOutputIsTheSameInAnyChunking) {
  CorpusMaker maker(99);
  std::string input;
  for (int i = 0; i < 60; ++i) {
    input += maker.plainLine();
    input += maker.colouredLine();
    input += maker.unicodeLine();
    if (i % 20 == 0) input += maker.redrawFrame();
  }
  checkInput("mixed", input);
  checkBatchedLineFeeds("mixed", input);
}

// Line feeds at the bottom that meet what the corpus rarely shows: a pen that
// changes inside the batch (coloured, bold and coloured, back to default),
// a bottom row brought down by a reverse index with its wrap mark, sized
// text on the screen, and text wrapping at the bottom.
TEST(OutputCorpus, BatchedLineFeedsMatchUnbatchedOnes) {
  const std::string toBottom = "\x1b[24;1H";
  const std::string wrappedLine(100, 'w');
  const struct {
    const char* name;
    std::string input;
  } cases[] = {
      {"pen changes", toBottom + "a\x1b[44mb\nc\x1b[1;31md\ne\n\x1b[0mf\n\x1b[7mg\n\x1b[0m\n"},
      {"coloured pen throughout", toBottom + "\x1b[1;38;2;1;2;3;48;5;17m" + std::string(30, '\n') + "x\x1b[0m\n"},
      {"wrap mark brought down", "\x1b[23;1H" + wrappedLine + "\x1b[H\x1bM" + toBottom + "\n\nz\n"},
      {"wrapping at the bottom", toBottom + std::string(250, 'q') + "\n" + std::string(90, 'r') + "\n"},
      {"sized text", "\x1b]66;s=2;AB\x07" + toBottom + "\n\n\n" + "\x1b]66;s=2;CD\x07\n\n"},
  };
  for (const auto& c : cases) checkBatchedLineFeeds(c.name, c.input);
}

}  // namespace
}  // namespace talvenrik
