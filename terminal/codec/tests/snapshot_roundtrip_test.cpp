// A terminal driven by random program output, captured, encoded, decoded and
// applied to a fresh terminal, must be the same terminal: the same state
// digest, the same stream but for the values a restore starts afresh
// (revision, history tag, next absolute line) and the same screens, cursor,
// pen and modes as a reader sees them.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "terminal/codec/snapshot_reader.h"
#include "terminal/codec/snapshot_restore.h"
#include "terminal/codec/terminal_snapshot.h"
#include "terminal/codec/tests/codec_fixture.h"
#include "terminal/codec/tests/snapshot_fixture.h"
#include "terminal/parser/tests/output_corpus.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;
using codec_test::feed;
using codec_test::makeTerminal;

using snapshot_test::kBudget;
using snapshot_test::kCellAreaLimit;
using snapshot_test::streamOf;

// The stream without the tail values a restore does not carry over: the
// revision at the start, and the history tag and next absolute line that
// stand before the parser block and the digest.
Bytes withoutRestartedValues(const Bytes& stream, const Terminal& t) {
  Bytes parser;
  ByteWriter writer{parser};
  writeParserState(writer, parserStateOf(t));
  const size_t tail = stream.size() - 16 - parser.size() - varintSize(parser.size()) - 12;
  Bytes out(stream.begin() + 8, stream.begin() + static_cast<std::ptrdiff_t>(tail));
  out.insert(out.end(), stream.begin() + static_cast<std::ptrdiff_t>(tail + 12), stream.end());
  return out;
}

U128 digestOf(const Bytes& stream) {
  ByteReader r({stream.data() + stream.size() - 16, 16});
  return r.readU128();
}

// describeAll without the scrollback, which a snapshot does not carry.
std::string screensOf(Terminal& t) {
  std::string all = corpus_test::describeAll(t);
  const size_t scrollback = all.find("scrollback ");
  const size_t cursor = all.find("cursor ");
  if (scrollback != std::string::npos && cursor != std::string::npos && scrollback < cursor) {
    all.erase(scrollback, cursor - scrollback);
  }
  return all;
}

// Output that sets what the common corpus leaves alone: screens, margins,
// saved cursors, character sets, user keys, the status line, title and
// colour stacks, colours, tab stops, contexts, status reports, sized text,
// links and clusters.
class ExtrasMaker {
 public:
  explicit ExtrasMaker(uint32_t seed) : random_(seed) {}

  int between(int low, int high) { return low + static_cast<int>(random_() % static_cast<uint32_t>(high - low + 1)); }

  std::string piece() {
    char b[160];
    switch (between(0, 27)) {
      case 0: return between(0, 1) ? "\x1b[?1049h" : "\x1b[?1049l";
      case 1:
        std::snprintf(b, sizeof b, "\x1b[%d;%dr", between(1, 10), between(12, 24));
        return b;
      case 2:
        std::snprintf(b, sizeof b, "\x1b[?69h\x1b[%d;%ds", between(1, 30), between(40, 80));
        return b;
      case 3: return between(0, 1) ? "\x1b" "7" : "\x1b" "8";
      case 4: {
        static const char* const kSets[] = {"\x1b(0", "\x1b)B", "\x1b*<", "\x1b+A", "\x0e", "\x0f", "\x1bn", "\x1b}"};
        return kSets[between(0, 7)];
      }
      case 5:
        std::snprintf(b, sizeof b, "\x1bP1;1|%d/%02x%02x\x1b\\", between(11, 34), between(0x41, 0x5a), between(0x61, 0x7a));
        return b;
      case 6: return "\x1b[2$~\x1b[1$}status " + std::to_string(between(0, 99)) + "\x1b[0$}";
      case 7:
        std::snprintf(b, sizeof b, "\x1b]2;title %d\x07\x1b]1;icon %d\x07\x1b[22;0t", between(0, 9), between(0, 9));
        return b;
      case 8: return "\x1b[23;0t";
      case 9: return between(0, 1) ? "\x1b[#P" : "\x1b[#Q";
      case 10:
        std::snprintf(b, sizeof b, "\x1b]4;%d;rgb:%02x/%02x/%02x\x07", between(0, 255), between(0, 255),
                      between(0, 255), between(0, 255));
        return b;
      case 11:
        std::snprintf(b, sizeof b, "\x1b]%d;rgb:%02x/%02x/%02x\x07", between(10, 19), between(0, 255),
                      between(0, 255), between(0, 255));
        return b;
      case 12: return "\x1b]21;cursor_text=#102030\x07";
      case 13:
        std::snprintf(b, sizeof b, "\x1b[1;%dH\x1bH\x1b[%d;1H\x1bJ", between(1, 80), between(1, 24));
        return b;
      case 14: return between(0, 3) == 0 ? "\x1b[3g" : "\t\tx";
      case 15:
        std::snprintf(b, sizeof b, "\x1b]3008;start=c%d;type=shell;cwd=/tmp/%d\x1b\\", between(0, 5), between(0, 9));
        return b;
      case 16:
        std::snprintf(b, sizeof b, "\x1b]3008;end=c%d;exit=success\x1b\\", between(0, 5));
        return b;
      case 17:
        std::snprintf(b, sizeof b, "\x1b]7501;state=working:id=job%d:progress=%d\x07", between(0, 3), between(0, 100));
        return b;
      case 18: return between(0, 1) ? "\x1b]66;s=2;AB\x07" : "\x1b]66;p=1:c=2;wide\x07";
      case 19:
        std::snprintf(b, sizeof b, "\x1b]8;id=l%d;http://example.test/%d\x07link\x1b]8;;\x07", between(0, 3),
                      between(0, 9));
        return b;
      case 20: return between(0, 1) ? "e\xcc\x81" : "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9";
      case 21: return "\x1b#8";
      case 22: return between(0, 1) ? "\x1b[?6h" : "\x1b[?6l";
      case 23:
        std::snprintf(b, sizeof b, "\x1b[%d q", between(0, 6));
        return b;
      case 24: return "\x1b[3J";
      case 25:
        std::snprintf(b, sizeof b, "\x1b[%d;%dH", between(1, 24), between(1, 80));
        return b;
      case 26: return between(0, 1) ? "\x1b[?1h\x1b=" : "\x1b[?2004h\x1b[?1000h\x1b[?1006h";
      default:
        std::snprintf(b, sizeof b, "\x1b[%d;%dm", between(0, 9), between(30, 47));
        return b;
    }
  }

 private:
  std::mt19937 random_;
};

std::string randomOutput(uint32_t seed) {
  corpus_test::CorpusMaker corpus(seed);
  ExtrasMaker extras(seed * 7 + 1);
  std::mt19937 random(seed);
  std::string out;
  for (int i = 0; i < 120; ++i) {
    switch (random() % 6) {
      case 0: out += corpus.plainLine(); break;
      case 1: out += corpus.colouredLine(); break;
      case 2: out += corpus.unicodeLine(); break;
      case 3: out += corpus.overwrittenLine(); break;
      default:
        for (int k = 0; k < 4; ++k) out += extras.piece();
    }
  }
  return out;
}

// Decodes and applies a stream to a fresh terminal of the same setting.
std::unique_ptr<Terminal> restored(const Bytes& stream, int32_t columns = 80, int32_t rows = 24) {
  auto fresh = makeTerminal(columns, rows);
  SnapshotBaseline baseline;
  EXPECT_EQ(restoreTerminalFromSnapshot(*fresh, stream.data(), stream.size(), baseline, kCellAreaLimit, kBudget), 0);
  return fresh;
}

void expectSameTerminal(Terminal& original, const std::string& trace) {
  SCOPED_TRACE(trace);
  const Bytes stream = streamOf(original);
  std::unique_ptr<Terminal> copy = restored(stream);
  const Bytes again = streamOf(*copy);
  EXPECT_EQ(digestOf(again), digestOf(stream));
  EXPECT_EQ(withoutRestartedValues(again, *copy), withoutRestartedValues(stream, original));
  EXPECT_EQ(screensOf(*copy), screensOf(original));
}

TEST(SnapshotRoundTrip, RandomTerminalsComeBackWhole) {
  // What the random terminals held, so that a generator that stopped
  // reaching some state shows.
  std::map<std::string, int> seen;
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    auto t = makeTerminal(80, 24, 200);
    feed(*t, randomOutput(seed));
    seen["alternate"] += t->activeBuffer == 1;
    seen["contexts"] += t->contextList.count > 0;
    seen["ended context"] += t->contextList.hasLastEnded;
    seen["status reports"] += t->statusList.count > 0;
    seen["user keys"] += t->userKeys != nullptr;
    seen["status line"] += t->statusLine != nullptr;
    seen["colour stack"] += t->colourStackUsed != 0;
    seen["title stack"] += t->titleStackDepth > 0;
    seen["clusters"] += t->clusterTable.count > 0;
    seen["sized strings"] += t->codepointStrings.count > 0;
    seen["links"] += t->linkRingCount > 0;
    seen["line tabs"] += t->verticalTabStops != PositionSet{};
    expectSameTerminal(*t, "seed " + std::to_string(seed));
  }
  for (const auto& [what, count] : seen) EXPECT_GT(count, 0) << what;
}

TEST(SnapshotRoundTrip, TheAlternateScreenActiveComesBackActive) {
  auto t = makeTerminal(80, 24);
  feed(*t, "primary\r\n\x1b[?1049h\x1b[2;5Halternate \xe4\xb8\xad\x1b[5;10r\x1b[3;7H");
  expectSameTerminal(*t, "alternate");
  const Bytes stream = streamOf(*t);
  std::unique_ptr<Terminal> copy = restored(stream);
  EXPECT_EQ(copy->activeBuffer, 1);
  EXPECT_EQ(copy->activeCursor, &copy->cursors[1]);
  EXPECT_EQ(copy->grid->activeBuffer, 1);
  EXPECT_EQ(copy->activeCursor->row, 2);
  EXPECT_EQ(copy->activeCursor->column, 6);
}

// A pane that showed combined characters and then had its scrollback
// cleared keeps emptied entries in its cluster table, which the stream
// carries as clusters without code points: the snapshot must still restore.
TEST(SnapshotRoundTrip, ClustersEmptiedByAClearedScrollbackRoundTrip) {
  auto t = makeTerminal(40, 5, 100);
  // A letter with two combining marks is a cluster of three code points;
  // each line's is another, and the screen keeps only the newest.
  for (char letter = 'a'; letter <= 'l'; ++letter) {
    feed(*t, std::string(1, letter) + "\xcc\x81\xcc\x80 line\r\n");
  }
  feed(*t, "\x1b[3J");
  ASSERT_GT(t->clusterTable.count, 0u);
  bool emptied = false;
  for (uint64_t i = 0; i < t->clusterTable.count; ++i) emptied |= t->clusterTable.entries[i].length == 0;
  ASSERT_TRUE(emptied) << "the clear left no emptied entry to carry";
  expectSameTerminal(*t, "cleared");
  std::unique_ptr<Terminal> copy = restored(streamOf(*t));
  for (uint64_t i = 0; i < t->clusterTable.count; ++i) {
    EXPECT_EQ(copy->clusterTable.entries[i].length, t->clusterTable.entries[i].length) << i;
    EXPECT_EQ(copy->clusterTable.holdsId(static_cast<uint16_t>(i + 1)),
              t->clusterTable.holdsId(static_cast<uint16_t>(i + 1)));
  }
}

// The modes the owner's side reads back keep their own slots: 7400's report
// state (unset, set, reset), 7401's declared prompt and 7402's switch.
TEST(SnapshotRoundTrip, TheOwnersModesComeBack) {
  struct Case {
    const char* input;
    uint8_t mode7400;
    uint8_t promptDeclared;
    int32_t ownerPixels;  // DECRQM value of 7402
  };
  const Case cases[] = {
      {"", 0, 0, 2},
      {"\x1b[?7400h\x1b[?7401h\x1b[?7402h", 1, 1, 1},
      {"\x1b[?7400l\x1b[?7401l\x1b[?2027h", 2, 0, 2},
  };
  for (const Case& c : cases) {
    auto t = makeTerminal(80, 24);
    feed(*t, c.input);
    ASSERT_EQ(t->mode7400, c.mode7400) << c.input;
    expectSameTerminal(*t, c.input);
    std::unique_ptr<Terminal> copy = restored(streamOf(*t));
    EXPECT_EQ(copy->mode7400, c.mode7400) << c.input;
    EXPECT_EQ(copy->modeValue(7400), t->modeValue(7400)) << c.input;
    EXPECT_EQ(copy->secretPromptOverride, c.promptDeclared) << c.input;
    EXPECT_EQ(copy->modeValue(7402), c.ownerPixels) << c.input;
    EXPECT_EQ(copy->modes.graphemeClusterMode, t->modes.graphemeClusterMode) << c.input;
  }
}

// The right-prompt flag (a prompt declared with "k=r") travels in the
// settings part and comes back; OSC 633 clears it.
TEST(SnapshotRoundTrip, TheRightPromptFlagComesBack) {
  struct Case {
    const char* input;
    uint8_t flag;
  };
  const Case cases[] = {
      {"", 0},
      {"\x1b]133;A\x07\x1b]133;P;k=r\x07", 1},
      {"\x1b]133;A\x07\x1b]133;P;k=s\x07", 0},
      {"\x1b]133;A\x07\x1b]133;P;k=r\x07\x1b]633;A\x07", 0},
  };
  for (const Case& c : cases) {
    auto t = makeTerminal(80, 24);
    feed(*t, c.input);
    ASSERT_EQ(t->shellIntegrationState.secondaryInput, c.flag) << c.input;
    expectSameTerminal(*t, c.input);
    std::unique_ptr<Terminal> copy = restored(streamOf(*t));
    EXPECT_EQ(copy->shellIntegrationState.secondaryInput, c.flag) << c.input;
  }
}

TEST(SnapshotRoundTrip, ASnapshotOfAnotherSizeResizesTheTerminal) {
  auto t = makeTerminal(132, 40);
  feed(*t, "wide \x1b[40;132Hcorner");
  const Bytes stream = streamOf(*t);
  std::unique_ptr<Terminal> copy = restored(stream, 80, 24);
  EXPECT_EQ(copy->rows, 40);
  EXPECT_EQ(copy->columns, 132);
  EXPECT_EQ(screensOf(*copy), screensOf(*t));
}

}  // namespace
}  // namespace talvenrik
