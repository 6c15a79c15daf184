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

void checkKind(const Kind& kind, size_t bytes) { checkInput(kind.name, corpus(kind, bytes, 20261213)); }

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
}

}  // namespace
}  // namespace talvenrik
