// A line's digest names what it shows: equal exactly when the text, styles,
// link targets, cluster code points, sized text and row attributes are, and
// whatever ids the terminal gave its links and clusters.

#include <gtest/gtest.h>

#include "terminal/codec/tests/codec_fixture.h"

namespace talvenrik {
namespace {

using codec_test::feed;
using codec_test::makeTerminal;

// The digest of the first line that scrolls off after `before` (output that
// leaves its links and clusters in the terminal's tables, then is erased)
// and `line`.
LineDigest digestOf(const std::string& before, const std::string& line) {
  // Each call uses a terminal of its own, so two digests are compared across separate link and
  // cluster tables.
  auto t = makeTerminal(40, 3);
  // The line starts at the top of a three-row screen. Two of the four line feeds bring the cursor
  // to the bottom row and the other two scroll, which makes this line the first one held.
  feed(*t, before + "\x1b[H\x1b[2J" + line + "\r\n\n\n\n");
  const codec_test::HeldRange held = codec_test::heldLines(*t);
  const LineSpan span = t->scrollback->indexOfAbsoluteLine(held.first);
  if (!span.found()) return {};
  const LogicalLine collected = ScreenCheckpoint::collectLogicalLine(*t, span.index, span.count);
  if (!collected.ok) return {};
  return logicalLineDigest(*t, collected);
}

// Each side has its own earlier output and its own line; equal says whether the two digests must
// match.
struct DigestPair {
  const char* name;
  std::string beforeA, lineA, beforeB, lineB;
  bool equal;
};

TEST(LineDigest, EqualExactlyWhenTheContentIs) {
  const std::string link = "\x1b]8;;https://a\x1b\\";
  // Printing two other links first uses up ids, so the shared link gets another id on side B than
  // on side A. otherClusters does the same for clusters.
  const std::string otherLinks = "\x1b]8;;https://x\x1b\\x\x1b]8;;https://y\x1b\\y\x1b]8;;\x1b\\";
  // An e with two combining marks, U+0301 and U+0302. One mark would fit into the cell itself; two
  // need an entry in the cluster table.
  const std::string cluster = "e\xcc\x81\xcc\x82";
  const std::string otherClusters = "a\xcc\x81\xcc\x82o\xcc\x81\xcc\x82";
  const DigestPair pairs[] = {
      {"same text", "", "hello", "", "hello", true},
      {"other text", "", "hello", "", "hellp", false},
      {"trailing blanks", "", "hello", "", "hello\x1b[5C\x1b[K", true},
      {"other colour", "", "\x1b[31mhi", "", "\x1b[32mhi", false},
      {"other style bit", "", "\x1b[1mhi", "", "\x1b[3mhi", false},
      {"same link, other ids", "", link + "go\x1b]8;;\x1b\\", otherLinks, link + "go\x1b]8;;\x1b\\", true},
      {"other link target", "", link + "go\x1b]8;;\x1b\\", "", "\x1b]8;;https://b\x1b\\go\x1b]8;;\x1b\\", false},
      {"link or none", "", link + "go\x1b]8;;\x1b\\", "", "go", false},
      {"same cluster, other ids", "", cluster, otherClusters, cluster, true},
      {"other cluster", "", cluster, "", "e\xcc\x81\xcc\x83", false},
      {"wide text", "", "\xe6\xbc\xa2", "", "\xe6\xbc\xa3", false},
      {"same sized text", "", "\x1b]66;p=1:c=1;abc\x07", "\x1b]66;p=1:c=1;zz\x07", "\x1b]66;p=1:c=1;abc\x07",
       true},
      {"other sized text", "", "\x1b]66;p=1:c=1;abc\x07", "", "\x1b]66;p=1:c=1;abd\x07", false},
      {"double width row", "", "hi", "", "\x1b#6hi", false},
  };
  for (const DigestPair& pair : pairs) {
    const LineDigest a = digestOf(pair.beforeA, pair.lineA);
    const LineDigest b = digestOf(pair.beforeB, pair.lineB);
    // Both must have succeeded before they are compared, since two failed digests could look
    // equal.
    ASSERT_TRUE(a.ok && b.ok) << pair.name;
    EXPECT_EQ(a.digest == b.digest, pair.equal) << pair.name;
  }
}

// Sized text is added on top of the base digest, and an empty list hands the base back unchanged.
// A line without sized text can therefore be compared with a digest from computeLineDigest alone.
TEST(LineDigest, ALineWithoutSizedTextKeepsItsBaseDigest) {
  auto t = makeTerminal(40, 3);
  feed(*t, "plain\r\n\n\n\n");
  const LineSpan span = t->scrollback->indexOfAbsoluteLine(codec_test::heldLines(*t).first);
  const LogicalLine line = ScreenCheckpoint::collectLogicalLine(*t, span.index, span.count);
  const LineDigest base =
      ScreenCheckpoint::computeLineDigest(*t, line.cells.data(), line.cells.size(), line.rowAttributes);
  EXPECT_EQ(logicalLineDigest(*t, line).digest, base.digest);
  EXPECT_EQ(extendLineDigest(base.digest, {}), base.digest);
}

// Lines digested one after another with the same tables and the same line
// storage give what each gives alone: nothing of a styled, linked, clustered,
// sized or long line is left behind for the plain or shorter one after it.
TEST(LineDigest, ReusedTablesAndLineGiveEachLinesOwnDigest) {
  // At 20 columns the 50 w's wrap to rows of 20, 20 and 10 and make one logical line. Plain, empty
  // and short lines follow the richer ones so that anything left over would show.
  auto t = makeTerminal(20, 3);
  const std::string lines[] = {
      "\x1b[31;1mred\x1b[0m and \x1b[44mblue\x1b[0m",
      "plain",
      "\x1b]8;;https://a\x1b\\go\x1b]8;;\x1b\\ \x1b]8;;https://b\x1b\\on\x1b]8;;\x1b\\",
      "plain",
      "e\xcc\x81\xcc\x82 a\xcc\x81",
      "",
      "\x1b]66;p=1:c=1;abc\x07",
      "\xe6\xbc\xa2\xe6\xbc\xa3",
      std::string(50, 'w'),
      "\x1b#6hi",
      "x",
  };
  std::string output;
  // The reset after each line keeps its colours from running into the next, whose digest would
  // otherwise change for a reason unrelated to reuse.
  for (const std::string& line : lines) output += line + "\x1b[0m\r\n";
  feed(*t, output + "\n\n\n");
  const codec_test::HeldRange held = codec_test::heldLines(*t);
  // At least, not exactly: the closing line feeds may push blank lines into the scrollback as
  // well, and the loop checks those too.
  ASSERT_GE(held.end - held.first, std::size(lines));
  CheckpointTables tables(*t);
  LogicalLine reused;
  for (uint64_t absolute = held.first; absolute < held.end; ++absolute) {
    const LineSpan span = t->scrollback->indexOfAbsoluteLine(absolute);
    ASSERT_TRUE(span.found()) << absolute;
    const LogicalLine alone = ScreenCheckpoint::collectLogicalLine(*t, span.index, span.count);
    // This overload fills the caller's line, so it must reset cells, flags and attributes itself;
    // the one above returns a new line each time.
    ScreenCheckpoint::collectLogicalLine(*t, span.index, span.count, reused);
    ASSERT_TRUE(alone.ok && reused.ok) << absolute;
    EXPECT_EQ(reused.cells, alone.cells) << absolute;
    EXPECT_EQ(reused.flags, alone.flags) << absolute;
    EXPECT_EQ(reused.rowAttributes, alone.rowAttributes) << absolute;
    EXPECT_EQ(reused.firstRowAttributes, alone.firstRowAttributes) << absolute;
    const LineDigest fresh = logicalLineDigest(*t, alone);
    // The tables also carry over from line to line here, while the call above is given none.
    const LineDigest again = logicalLineDigest(tables, *t, reused);
    ASSERT_TRUE(fresh.ok && again.ok) << absolute;
    EXPECT_EQ(again.digest, fresh.digest) << absolute;
  }
}

// 200 characters at 80 columns take rows of 80, 80 and 40. The 40 blanks after the last x are
// dropped, and flags of 0 mean the line was neither cut nor left unfinished.
TEST(LogicalLines, RowsJoinWithoutTheirTrailingBlanks) {
  auto t = makeTerminal(80, 3);
  feed(*t, std::string(200, 'x') + "\r\n\n\n\n");
  const LineSpan span = t->scrollback->indexOfAbsoluteLine(codec_test::heldLines(*t).first);
  ASSERT_EQ(span.count, 3);
  const LogicalLine line = ScreenCheckpoint::collectLogicalLine(*t, span.index, span.count);
  EXPECT_TRUE(line.ok);
  EXPECT_EQ(line.cells.size(), 200u);
  EXPECT_EQ(line.flags, 0);
}

// The erase runs with an underline colour set, so the blanks it leaves may differ from default
// cells in that colour. They must still be trimmed, leaving the two cells of "ab".
TEST(LogicalLines, AnUnderlineColourAloneIsStillBlankAtTheEnd) {
  auto t = makeTerminal(10, 3);
  feed(*t, "ab\x1b[58;5;3m\x1b[K\x1b[59m\r\n\n\n\n");
  const LineSpan span = t->scrollback->indexOfAbsoluteLine(codec_test::heldLines(*t).first);
  const LogicalLine line = ScreenCheckpoint::collectLogicalLine(*t, span.index, span.count);
  EXPECT_EQ(line.cells.size(), 2u);
}

// The line fills 20 rows of 1000 columns, more than one logical line may hold. The extra cells are
// dropped and kLineCut records the loss.
TEST(LogicalLines, LongLinesAreCut) {
  auto t = makeTerminal(1000, 3);
  feed(*t, std::string(20000, 'y') + "\r\n\n\n\n");
  const LineSpan span = t->scrollback->indexOfAbsoluteLine(codec_test::heldLines(*t).first);
  const LogicalLine line = ScreenCheckpoint::collectLogicalLine(*t, span.index, span.count);
  EXPECT_EQ(line.cells.size(), kLogicalLineCells);
  EXPECT_EQ(line.flags, kLineCut);
}

TEST(LogicalLines, TheTailLineContinuesOntoTheScreen) {
  auto t = makeTerminal(10, 3);
  feed(*t, "done\r\n");
  // Nothing has scrolled off yet, so there is no tail line to collect.
  EXPECT_FALSE(ScreenCheckpoint::collectTailLine(*t).has_value());
  feed(*t, std::string(45, 'z'));
  const std::optional<LogicalLine> tail = ScreenCheckpoint::collectTailLine(*t);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->flags, kLineContinues);
  // The 45 z's take five rows, and with "done" above them that makes six. Three fit on the screen,
  // so "done" and two rows of z's are in the scrollback: 2 × 10 = 20 cells. The rows still on
  // screen are not collected.
  EXPECT_EQ(tail->cells.size(), 20u);

  TailLineDigestCache cache;
  tailLineDigest(cache, *t, 1, 2);
  // The same two numbers again reuse the stored digest, so computed stays at 1. Changing one of
  // them to 3 below makes it hash again.
  tailLineDigest(cache, *t, 1, 2);
  EXPECT_TRUE(cache.digestValid);
  EXPECT_EQ(cache.computed, 1u);
  EXPECT_EQ(cache.baseDigest, ScreenCheckpoint::computeLineDigest(*t, tail->cells.data(), 20, 0).digest);
  tailLineDigest(cache, *t, 1, 3);
  EXPECT_EQ(cache.computed, 2u);
  // These line feeds end the line and scroll the rest of it off. The cached digest must become
  // invalid even though the numbers passed are the same as before, so the cache cannot rely on
  // them alone.
  feed(*t, "\r\n\n\n");
  tailLineDigest(cache, *t, 1, 3);
  EXPECT_FALSE(cache.digestValid);
}

// 100 characters at 10 columns make ten rows: two stay on screen, and of the eight that scroll off
// the limit keeps three. The first five rows are lost, and a tail without its start is not
// reported.
TEST(LogicalLines, NoTailWhenItsStartHasDroppedOut) {
  auto t = makeTerminal(10, 2, 3);
  feed(*t, std::string(100, 'q'));
  ASSERT_TRUE(t->scrollback->headContinues || t->scrollback->lineCount < 3);
  EXPECT_FALSE(ScreenCheckpoint::collectTailLine(*t).has_value());
}

}  // namespace
}  // namespace talvenrik
