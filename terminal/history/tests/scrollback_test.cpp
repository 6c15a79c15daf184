/*
 * Checks a bounded history of terminal lines: which lines survive in a full ring, how they share
 * blocks of cells, how logical lines are numbered and how a history is restored. A wrapped line
 * goes on in the next one, and a logical line gets its number when a line that is not wrapped ends
 * it; the expected numbers follow from that. The ring holds a record for each line while the cells
 * sit in blocks of 8192, and drops, pops and clears must keep the two in step. Some tests make
 * random changes from a fixed seed and compare with a second history or a plain walk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "terminal/screen/grid.h"
#include "terminal/history/scrollback.h"

namespace talvenrik {
namespace {

// Makes one cell per byte, padded with blanks when width exceeds the text. The cast to unsigned
// char keeps a byte above 0x7F from becoming a huge code point by sign extension.
std::vector<Cell> textCells(const std::string& text, int32_t width = 0) {
  std::vector<Cell> cells(static_cast<size_t>(std::max<int32_t>(width, static_cast<int32_t>(text.size()))),
                          defaultBlankCell);
  for (size_t i = 0; i < text.size(); ++i) cells[i].codePoint = static_cast<unsigned char>(text[i]);
  return cells;
}

// "L7" and the like, built by appending: on `"L" + std::to_string(i)` GCC 12
// at -O3 gives a false -Wrestrict from inside the inlined string insert.
std::string numbered(const char* prefix, int i) {
  std::string text(prefix);
  text += std::to_string(i);
  return text;
}

void append(Scrollback& sb, const std::string& text, bool wrapped = false) {
  // The line is exactly as wide as its text, so usedCells in the tests below counts characters.
  const std::vector<Cell> cells = textCells(text);
  sb.appendLines(static_cast<int32_t>(cells.size()), 0, 0, wrapped, false, cells.data());
}

std::string lineText(Scrollback& sb, int32_t index) {
  ScrollbackLine* line = sb.lineAt(index);
  // A missing line and an empty one both read as an empty string. Blank cells inside a line come
  // out as NUL characters, which the decode slot test below relies on.
  if (!line || !line->cells) return "";
  std::string text;
  for (int32_t i = 0; i < line->cellCount; ++i) text += static_cast<char>(line->cells[i].codePoint);
  return text;
}

std::unique_ptr<Scrollback> makeScrollback(int32_t capacity, uint64_t firstAbsolute = 0) {
  auto sb = std::make_unique<Scrollback>();
  sb->nextAbsoluteLine = firstAbsolute;
  EXPECT_TRUE(sb->resetShared(capacity));
  // The second argument is headContinues: 0 says that the first line to come starts a logical line
  // of its own.
  sb->renumber(firstAbsolute, 0);
  return sb;
}

TEST(ScrollbackTest, FullRingKeepsTheNewestLinesAndCountsOnlyEndedLogicalLines) {
  // Line i is wrapped when i % 3 == 0: dropping 6 lines drops lines 0..5, of
  // which 0 and 3 were wrapped.
  auto sb = makeScrollback(24, 100);
  for (int i = 0; i < 30; ++i) append(*sb, numbered("L", i), i % 3 == 0);
  EXPECT_EQ(sb->lineCount, 24);
  EXPECT_EQ(lineText(*sb, 0), "L6");
  EXPECT_EQ(lineText(*sb, 23), "L29");
  EXPECT_EQ(sb->firstAbsoluteLine, 104u);
  EXPECT_EQ(sb->nextAbsoluteLine, 120u);
  EXPECT_EQ(sb->linesAppended, 30u);
  EXPECT_EQ(sb->physicalEnd, 30u);
  EXPECT_EQ(sb->oldestPhysical(), 6u);
  EXPECT_EQ(sb->headContinues, 0);
}

TEST(ScrollbackTest, DroppingHalfAWrappedLineMakesItUnaddressable) {
  auto sb = makeScrollback(3);
  append(*sb, "a1", true);
  append(*sb, "a2", false);  // logical line 0
  append(*sb, "b", false);   // logical line 1
  append(*sb, "c", false);   // drops a1
  // Since a1 was wrapped, dropping it uses up no number: the first stays 0, and a2 is the rest of
  // that line. With its start gone the line has no span, while b at index 1 answers to number 1.
  EXPECT_EQ(sb->headContinues, 1);
  EXPECT_EQ(sb->firstAbsoluteLine, 0u);
  EXPECT_FALSE(sb->indexOfAbsoluteLine(0).found());
  const LineSpan b = sb->indexOfAbsoluteLine(1);
  ASSERT_TRUE(b.found());
  EXPECT_EQ(b.index, 1);
  EXPECT_EQ(b.count, 1);
}

TEST(ScrollbackTest, EmptyLinesTakeNoBlockSpaceButCountAsLines) {
  auto sb = makeScrollback(10);
  append(*sb, "x");
  sb->appendLines(0, 0, 0, false, false, nullptr);
  sb->appendLines(0, 0, 0, true, false, nullptr);
  append(*sb, "y");
  EXPECT_EQ(sb->lineCount, 4);
  EXPECT_EQ(sb->blockCount, 1u);
  // The block sees just x and y, one cell each, while the ring holds four lines. Line x is number
  // 0, the first empty line is 1, and the wrapped empty line joins y as number 2, two lines from
  // index 2.
  EXPECT_EQ(sb->blockAt(0).usedCells, 2);
  EXPECT_EQ(sb->blockAt(0).lineCount, 2);
  EXPECT_EQ(sb->nextAbsoluteLine, 3u);
  EXPECT_EQ(sb->lineAt(1)->cells, nullptr);
  EXPECT_EQ(lineText(*sb, 3), "y");
  const LineSpan joined = sb->indexOfAbsoluteLine(2);
  ASSERT_TRUE(joined.found());
  EXPECT_EQ(joined.index, 2);
  EXPECT_EQ(joined.count, 2);
}

TEST(ScrollbackTest, ClearKeepsTheNumberingGoing) {
  auto sb = makeScrollback(100, 7);
  for (int i = 0; i < 5; ++i) append(*sb, "line");
  sb->clear();
  EXPECT_EQ(sb->lineCount, 0);
  EXPECT_EQ(sb->blockCount, 0u);
  // Five ended lines counted from 7 give 12, and the first number moves up to it, so numbers of
  // cleared lines are not given out again. The physical count goes on as well: 5 before the clear
  // and one after it make 6.
  EXPECT_EQ(sb->firstAbsoluteLine, 12u);
  EXPECT_EQ(sb->nextAbsoluteLine, 12u);
  append(*sb, "after");
  EXPECT_EQ(lineText(*sb, 0), "after");
  const LineSpan span = sb->indexOfAbsoluteLine(12);
  ASSERT_TRUE(span.found());
  EXPECT_EQ(span.index, 0);
  EXPECT_EQ(sb->physicalEnd, 6u);
}

TEST(ScrollbackTest, ClearAfterAnOpenLineLeavesItsRestUnaddressable) {
  auto sb = makeScrollback(100);
  append(*sb, "a");
  append(*sb, "b", true);
  sb->clear();
  // The open b had not used up a number, so number 1 goes to b2 at index 0, which cannot be looked
  // up, and c becomes number 2 at index 1.
  EXPECT_EQ(sb->headContinues, 1);
  append(*sb, "b2");  // the end of logical line 1, whose start was cleared
  append(*sb, "c");
  EXPECT_FALSE(sb->indexOfAbsoluteLine(1).found());
  ASSERT_TRUE(sb->indexOfAbsoluteLine(2).found());
  EXPECT_EQ(sb->indexOfAbsoluteLine(2).index, 1);
}

TEST(ScrollbackTest, PopNewestLowersNumbersOnlyForEndedLinesAndKeepsTheHighest) {
  auto sb = makeScrollback(100);
  append(*sb, "a");
  append(*sb, "b1", true);
  append(*sb, "b2");
  EXPECT_EQ(sb->nextAbsoluteLine, 2u);
  // The result is the next number after the pop: it falls from 2 to 1 with b2, stays 1 with b1,
  // which ended nothing, and falls to 0 with a.
  EXPECT_EQ(sb->popNewest(1), 1u);  // b2 ended logical line 1
  EXPECT_EQ(sb->highestAbsoluteLine, 2u);
  EXPECT_EQ(sb->popNewest(1), 1u);  // b1 was wrapped
  EXPECT_EQ(sb->lineCount, 1);
  // Lines b1 and b2 gave back two cells each, which leaves the single cell of a.
  EXPECT_EQ(sb->blockAt(0).usedCells, 1);
  // Asking for more than is held takes what there is. Unlike clear, popping also takes back
  // physical numbers, so the z appended below brings physicalEnd to 1 and not to 4.
  EXPECT_EQ(sb->popNewest(5), 0u);
  EXPECT_EQ(sb->lineCount, 0);
  EXPECT_EQ(sb->blockCount, 0u);
  EXPECT_EQ(sb->firstAbsoluteLine, 0u);
  EXPECT_EQ(sb->highestAbsoluteLine, 2u);
  append(*sb, "z");
  EXPECT_EQ(lineText(*sb, 0), "z");
  EXPECT_EQ(sb->physicalEnd, 1u);
}

TEST(ScrollbackTest, PoppingTheOnlyBlockDownToItsDroppedLinesReleasesIt) {
  // Ring of 3: a and b drop out of the only block, leaving an empty line, c
  // and another empty line. Popping c leaves the block only dropped lines
  // while the ring still holds the first empty line.
  auto sb = makeScrollback(3);
  append(*sb, "a");
  append(*sb, "b");
  sb->appendLines(0, 0, 0, false, false, nullptr);
  append(*sb, "c");
  sb->appendLines(0, 0, 0, false, false, nullptr);
  // The block still counts a, b and c, though a and b have left the ring. The first pop takes the
  // trailing empty line, which has no place in a block, so the block stays; the second takes c,
  // and nothing the ring holds needs the block any more.
  ASSERT_EQ(sb->droppedFromOldestBlock, 2);
  ASSERT_EQ(sb->blockAt(0).lineCount, 3);
  (void)sb->popNewest(1);
  EXPECT_EQ(sb->blockCount, 1u);
  (void)sb->popNewest(1);
  EXPECT_EQ(sb->lineCount, 1);
  EXPECT_EQ(sb->blockCount, 0u);
  EXPECT_EQ(sb->droppedFromOldestBlock, 0);
  append(*sb, "d");
  EXPECT_EQ(lineText(*sb, 1), "d");
  // A count of 1 shows that d opened a fresh block and was not placed behind the cells of a and b.
  EXPECT_EQ(sb->blockAt(0).usedCells, 1);
  EXPECT_EQ(sb->blockAt(0).lineCount, 1);
}

TEST(ScrollbackTest, PopLinesIgnoresNonPositiveCounts) {
  auto sb = makeScrollback(10);
  append(*sb, "a");
  sb->popLines(0);
  sb->popLines(-3);
  EXPECT_EQ(sb->lineCount, 1);
  sb->popLines(1);
  EXPECT_EQ(sb->lineCount, 0);
}

TEST(ScrollbackTest, ALineThatFitsExactlyStaysInTheBlockAndOneMoreCellStartsANewOne) {
  auto sb = makeScrollback(100);
  const std::vector<Cell> full(1024, defaultBlankCell);
  for (int i = 0; i < 7; ++i) sb->appendLines(1024, 0, 0, false, false, full.data());
  const std::vector<Cell> rest(1023, defaultBlankCell);
  sb->appendLines(1023, 0, 0, false, false, rest.data());
  EXPECT_EQ(sb->blockCount, 1u);
  // 7 * 1024 + 1023 = 8191, one short of a full block, so a single cell still fits and the next
  // one opens block 2. Nine lines, physical 0 to 8, went into the first block, hence
  // firstPhysicalLine 9 for the second.
  EXPECT_EQ(sb->blockAt(0).usedCells, 8191);
  sb->appendLines(1, 0, 0, false, false, rest.data());
  EXPECT_EQ(sb->blockCount, 1u);
  EXPECT_EQ(sb->blockAt(0).usedCells, 8192);
  sb->appendLines(1, 0, 0, false, false, rest.data());
  EXPECT_EQ(sb->blockCount, 2u);
  EXPECT_EQ(sb->blockAt(0).usedCells, 8192);
  EXPECT_EQ(sb->blockAt(1).usedCells, 1);
  EXPECT_EQ(sb->blockAt(1).firstPhysicalLine, 9u);
  EXPECT_EQ(sb->blockAt(1).blockId, 2);

  auto sb2 = makeScrollback(100);
  for (int i = 0; i < 7; ++i) sb2->appendLines(1024, 0, 0, false, false, full.data());
  sb2->appendLines(1023, 0, 0, false, false, rest.data());
  sb2->appendLines(2, 0, 0, false, false, rest.data());
  // A line is not split across blocks: two cells do not fit in the one place left, so that place
  // stays unused.
  EXPECT_EQ(sb2->blockCount, 2u);
  EXPECT_EQ(sb2->blockAt(0).usedCells, 8191);
}

TEST(ScrollbackTest, LinesLongerThan1024CellsAreCut) {
  auto sb = makeScrollback(10);
  const std::vector<Cell> cells(2000, defaultBlankCell);
  sb->appendLines(2000, 0, 0, false, false, cells.data());
  EXPECT_EQ(sb->lineAt(0)->cellCount, 1024);
}

TEST(ScrollbackTest, TheOpenTrailingLineIsReportedButNotAddressable) {
  auto sb = makeScrollback(100);
  append(*sb, "a");
  append(*sb, "b1", true);
  append(*sb, "b2", true);
  EXPECT_EQ(sb->nextAbsoluteLine, 1u);
  EXPECT_FALSE(sb->indexOfAbsoluteLine(1).found());
  // Both b1 and b2 wait for their end, so their line has no number yet. This call finds it by
  // position instead: two lines from index 1.
  const LineSpan open = sb->lastLineContinues();
  ASSERT_TRUE(open.found());
  EXPECT_EQ(open.index, 1);
  EXPECT_EQ(open.count, 2);

  auto allWrapped = makeScrollback(2);
  append(*allWrapped, "x", true);
  append(*allWrapped, "y", true);
  EXPECT_TRUE(allWrapped->lastLineContinues().found());
  append(*allWrapped, "z", true);  // drops x: the head now continues
  // The open line has lost its start with x and is no longer reported. The append after this ends
  // it, and then nothing is open at all.
  EXPECT_FALSE(allWrapped->lastLineContinues().found());
  append(*allWrapped, "end");
  EXPECT_FALSE(allWrapped->lastLineContinues().found());
}

TEST(ScrollbackTest, LineAttributesTravelWithTheLine) {
  auto sb = makeScrollback(10);
  const std::vector<Cell> cells = textCells("ab");
  // After the count come lineAttribute, promptMarks, wrapped and hasRtl; the different values 2
  // and 0x5 would show a swap of the first two.
  sb->appendLines(2, 2, 0x5, true, true, cells.data());
  const ScrollbackLine* line = sb->lineAt(0);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->lineAttribute, 2);
  EXPECT_EQ(line->promptMarks, 0x5);
  EXPECT_EQ(line->wrapped, 1);
  EXPECT_EQ(line->hasRtl, 1);
  EXPECT_EQ(sb->lineAt(1), nullptr);
  EXPECT_EQ(sb->lineAt(-1), nullptr);
}

// Absolute lookups through the every-64-lines index agree with a plain walk,
// across ring turns, renumbering and clears.
TEST(ScrollbackTest, AbsoluteLookupsMatchAPlainWalk) {
  std::mt19937 random(7);
  // 24 is below the index step of 64, and neither 100 nor 333 is a multiple of it, so the ring's
  // size does not line up with the step.
  for (int32_t capacity : {24, 100, 333}) {
    auto sb = makeScrollback(capacity, 1000);
    for (int step = 0; step < 1500; ++step) {
      // Of 100 draws, one clears, one renumbers, two pop up to four lines, six add an empty line
      // and the rest add text, about a third of it wrapped.
      const int action = static_cast<int>(random() % 100);
      if (action == 0) {
        sb->clear();
      } else if (action == 1) {
        sb->renumber(sb->firstAbsoluteLine + 5, sb->headContinues);
      } else if (action < 4) {
        (void)sb->popNewest(static_cast<int32_t>(random() % 5));
      } else if (action < 10) {
        sb->appendLines(0, 0, 0, random() % 2 == 0, false, nullptr);
      } else {
        append(*sb, "t", random() % 3 == 0);
      }
      if (step % 50 != 49) continue;
      // Walk the ring: the start of every ended logical line.
      uint64_t number = sb->firstAbsoluteLine;
      int32_t start = 0;
      bool first = true;
      for (int32_t i = 0; i < sb->lineCount; ++i) {
        if (sb->ringLine(i).wrapped) continue;
        // With headContinues set, the first ended line has lost its start and must not be found.
        // It still uses up a number, so number goes up for it as well.
        const bool addressable = !(first && sb->headContinues);
        const LineSpan span = sb->indexOfAbsoluteLine(number);
        if (addressable) {
          ASSERT_TRUE(span.found()) << capacity << " step " << step << " number " << number;
          EXPECT_EQ(span.index, start);
          EXPECT_EQ(span.count, i - start + 1);
        } else {
          EXPECT_FALSE(span.found());
        }
        ++number;
        start = i + 1;
        first = false;
      }
      // The rule behind the numbering: the first number plus the ended lines held gives the next
      // number, which belongs to no ended line yet.
      EXPECT_EQ(number, sb->nextAbsoluteLine);
      EXPECT_FALSE(sb->indexOfAbsoluteLine(number).found());
    }
  }
}

TEST(ScrollbackTest, AFullRingReusesTheOldestBlockBuffer) {
  auto sb = makeScrollback(500);
  const std::vector<Cell> cells = textCells(std::string(80, 'x'));
  for (int i = 0; i < 2000; ++i) sb->appendLines(80, 0, 0, false, false, cells.data());
  const ScrollbackFootprint before = sb->memoryFootprint();
  std::vector<const Cell*> buffers;
  for (uint64_t b = 0; b < sb->blockCount; ++b) buffers.push_back(sb->blockAt(b).buffer.get());
  // The spare belongs in the list too, because a buffer resting there may serve a later block.
  if (sb->spareBuffer) buffers.push_back(sb->spareBuffer.get());
  for (int i = 0; i < 3000; ++i) sb->appendLines(80, 0, 0, false, false, cells.data());
  EXPECT_EQ(sb->memoryFootprint().bytes, before.bytes);
  for (uint64_t b = 0; b < sb->blockCount; ++b) {
    EXPECT_NE(std::find(buffers.begin(), buffers.end(), sb->blockAt(b).buffer.get()), buffers.end());
  }
}

TEST(ScrollbackTest, ExpandedCompactBytesAreTheBlankWithTheirCodePoints) {
  Cell blank = defaultBlankCell;
  // The blank gets a colour, a mark and a code point of its own, so that a fill which wrote the
  // default blank instead would be noticed.
  blank.foreground = 3;
  blank.combining = 0x12345678;
  blank.codePoint = 0x2500;
  const uint8_t bytes[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
  struct Case {
    int32_t text;
    int32_t n;
  };
  // Beyond the plain cases, 9 bytes into 4 cells stop at 4, a text length of -2 counts as no text,
  // and n = 0 writes nothing even though there is text.
  for (const Case& c : {Case{0, 4}, Case{3, 5}, Case{6, 6}, Case{9, 4}, Case{-2, 3}, Case{2, 0}}) {
    std::vector<Cell> out(8, defaultBlankCell);
    expandCompactBytes(out.data(), bytes, c.text, c.n, blank);
    for (int32_t i = 0; i < 8; ++i) {
      // Cells from n on must keep their former value. Within n, the cells past the text keep the
      // blank's own code point U+2500.
      Cell want = defaultBlankCell;
      if (i < c.n) {
        want = blank;
        if (i < c.text) want.codePoint = bytes[i];
      }
      EXPECT_EQ(out[static_cast<size_t>(i)], want) << "text " << c.text << " n " << c.n << " cell " << i;
    }
  }
}

TEST(ScrollbackTest, CompactLinesMatchLinesAppendedAsCells) {
  // The same lines appended as bytes and as the cells they stand for, through
  // drops, block turnover, empty lines and lines cut at 1024 cells.
  auto asCells = makeScrollback(37);
  auto asBytes = makeScrollback(37);
  std::mt19937 random(7);
  std::vector<uint8_t> bytes(1100);
  std::vector<Cell> cells(1100);
  for (int line = 0; line < 600; ++line) {
    // Every 50th line is 1100 cells long and so meets the cut at 1024; the others stay below 240
    // and may be empty.
    const int32_t count = line % 50 == 0 ? 1100 : static_cast<int32_t>(random() % 240);
    // Runs from -5 to count + 4, so the text length also falls below zero and beyond the line.
    const int32_t text = static_cast<int32_t>(random() % static_cast<uint32_t>(count + 10)) - 5;
    for (auto& b : bytes) b = static_cast<uint8_t>(0x20 + random() % 95);
    const int32_t kept = std::min(count, kScrollbackLineCells);
    // Just the cells that survive the cut are built, but both appends below are given the full
    // count and have to cut it themselves.
    expandCompactBytes(cells.data(), bytes.data(), text, kept, defaultBlankCell);
    const bool wrapped = random() % 3 == 0;
    const uint8_t attribute = static_cast<uint8_t>(random() % 4);
    asCells->appendLines(count, attribute, 1, wrapped, line % 7 == 0, cells.data());
    asBytes->appendCompactLine(count, bytes.data(), text, defaultBlankCell, attribute, 1, wrapped, line % 7 == 0);
    // Compared after each append, so that a failure stops at the step that caused it and not in
    // the final walk.
    ASSERT_EQ(asBytes->lineCount, asCells->lineCount);
    ASSERT_EQ(asBytes->blockCount, asCells->blockCount);
    ASSERT_EQ(asBytes->nextAbsoluteLine, asCells->nextAbsoluteLine);
    ASSERT_EQ(asBytes->firstAbsoluteLine, asCells->firstAbsoluteLine);
    ASSERT_EQ(asBytes->headContinues, asCells->headContinues);
  }
  for (int32_t i = 0; i < asCells->lineCount; ++i) {
    const ScrollbackLine* a = asCells->lineAt(i);
    const ScrollbackLine* b = asBytes->lineAt(i);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    ASSERT_EQ(a->cellCount, b->cellCount) << i;
    EXPECT_EQ(a->wrapped, b->wrapped);
    EXPECT_EQ(a->lineAttribute, b->lineAttribute);
    EXPECT_EQ(a->promptMarks, b->promptMarks);
    EXPECT_EQ(a->hasRtl, b->hasRtl);
    for (int32_t k = 0; k < a->cellCount; ++k) ASSERT_EQ(a->cells[k], b->cells[k]) << i << ":" << k;
  }
}

// Every line of two scrollbacks, compared cell by cell with its metadata and
// numbering.
void expectSameLines(Scrollback& a, Scrollback& b) {
  ASSERT_EQ(a.lineCount, b.lineCount);
  ASSERT_EQ(a.nextAbsoluteLine, b.nextAbsoluteLine);
  ASSERT_EQ(a.firstAbsoluteLine, b.firstAbsoluteLine);
  ASSERT_EQ(a.headContinues, b.headContinues);
  for (int32_t i = 0; i < a.lineCount; ++i) {
    // The two pointers come from different histories with decode slots of their own, so fetching
    // the second does not disturb the first.
    const ScrollbackLine* x = a.lineAt(i);
    const ScrollbackLine* y = b.lineAt(i);
    ASSERT_TRUE(x != nullptr && y != nullptr);
    ASSERT_EQ(x->cellCount, y->cellCount) << i;
    ASSERT_EQ(x->wrapped, y->wrapped) << i;
    ASSERT_EQ(x->lineAttribute, y->lineAttribute) << i;
    ASSERT_EQ(x->promptMarks, y->promptMarks) << i;
    ASSERT_EQ(x->hasRtl, y->hasRtl) << i;
    for (int32_t k = 0; k < x->cellCount; ++k) ASSERT_EQ(x->cells[k], y->cells[k]) << i << ":" << k;
  }
}

TEST(ScrollbackTest, TextHeldLinesReadAsCellsThroughEveryChange) {
  // Plain lines held as text from the first store, mixed with styled and
  // empty lines, lines taken back, reads between appends (a slot that holds
  // the growing newest block) and compaction, against the same lines held
  // as cells: every line reads the same after every step.
  auto cells = makeScrollback(500);
  auto text = makeScrollback(500);
  // This history stores plain lines as cells from the start and serves as the reference; the other
  // keeps the default and holds them as text.
  cells->plainLinesAsText = false;
  std::mt19937 random(63);
  std::vector<uint8_t> bytes(200);
  std::vector<Cell> line(200);
  Cell styled = defaultBlankCell;
  styled.foreground = 3;
  for (int step = 0; step < 3000; ++step) {
    const uint32_t what = random() % 100;
    const int32_t count = 1 + static_cast<int32_t>(random() % 160);
    const bool wrapped = random() % 4 == 0;
    const uint8_t attribute = static_cast<uint8_t>(random() % 3);
    for (auto& b : bytes) b = static_cast<uint8_t>(0x20 + random() % 95);
    const int32_t kept = static_cast<int32_t>(random() % static_cast<uint32_t>(count + 1));
    if (what < 70) {
      // Both histories get the same bytes, so that the way they are held is the one thing that
      // differs.
      for (Scrollback* sb : {cells.get(), text.get()}) {
        sb->appendCompactLine(count, bytes.data(), kept, defaultBlankCell, attribute, 0, wrapped, false);
      }
    } else if (what < 80) {
      // A foreground of 3 makes the line something other than plain text, so the text history has
      // to hold both kinds side by side.
      expandCompactBytes(line.data(), bytes.data(), kept, count, styled);
      for (Scrollback* sb : {cells.get(), text.get()}) sb->appendLines(count, attribute, 0, wrapped, true, line.data());
    } else if (what < 88) {
      for (Scrollback* sb : {cells.get(), text.get()}) sb->appendLines(0, attribute, 1, wrapped, false, nullptr);
    } else if (what < 92) {
      const int32_t n = static_cast<int32_t>(random() % 40);
      // The returned next number must agree as well, which covers the numbering when up to 39
      // lines are taken back.
      ASSERT_EQ(text->popNewest(n), cells->popNewest(n)) << step;
    } else if (what < 97) {
      // A reader of the newest lines, as the update sender is.
      for (int32_t i = std::max(0, text->lineCount - 5); i < text->lineCount; ++i) {
        // The read leaves the newest block decoded in a slot. Later appends and pops change that
        // block, and the slot must not go on showing its former lines.
        ASSERT_NE(text->lineAt(i), nullptr);
      }
    } else {
      (void)text->compact(1);
      (void)cells->compact(1);
    }
    if (step % 100 == 99) {
      expectSameLines(*text, *cells);
      // A failed ASSERT leaves just the helper, so the test has to ask and return by itself.
      if (testing::Test::HasFatalFailure()) return;
    }
  }
  expectSameLines(*text, *cells);
}

TEST(ScrollbackTest, ReleasedDecodeSlotsPassFromOneHistoryToTheNext) {
  // Two histories of plain lines held as text, over many blocks. A pass
  // that reads one whole, then the other, hands the decode buffers on: the
  // first gives back what reading took, the second decodes into the same
  // buffers, and both still read every line as written.
  auto first = makeScrollback(2000);
  auto second = makeScrollback(2000);
  for (int i = 0; i < 2000; ++i) {
    const std::string text = numbered(i % 2 == 0 ? "even line " : "odd line ", i) + std::string(60, '.');
    for (Scrollback* sb : {first.get(), second.get()}) {
      sb->appendCompactLine(80, reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()),
                            defaultBlankCell, 0, 0, false, false);
    }
  }
  // With more blocks than slots, reading from end to end has to evict and refill them.
  ASSERT_GT(first->blockCount, static_cast<uint64_t>(kScrollbackDecodeSlots));
  const uint64_t unread = first->memoryFootprint().bytes;
  const auto expectReadsAsWritten = [](Scrollback& sb) {
    for (int32_t i = 0; i < sb.lineCount; ++i) {
      const std::string text = numbered(i % 2 == 0 ? "even line " : "odd line ", i) + std::string(60, '.');
      // The line was appended 80 cells wide, so the cells past the text come back as NULs.
      ASSERT_EQ(lineText(sb, i), text + std::string(80 - text.size(), '\0')) << i;
    }
  };

  expectReadsAsWritten(*first);
  // Reading took one buffer of block size for each slot, and the footprint must charge them.
  ASSERT_EQ(first->memoryFootprint().bytes, unread + kScrollbackDecodeSlots * kScrollbackBlockBytes);
  // The addresses are noted before the release, to recognise the buffers in the other history
  // later.
  std::vector<const Cell*> taken;
  for (const DecodeSlot& slot : first->decodeSlots) taken.push_back(slot.buffer.get());
  DecodeBufferShelf shelf;
  first->releaseDecodeSlots(&shelf);
  EXPECT_EQ(first->memoryFootprint().bytes, unread);
  // The cell pointers in the ring must be null again. The buffers now belong to the shelf and will
  // hold the other history's lines, which an old pointer would show as this one's.
  for (int32_t i = 0; i < first->lineCount; ++i) ASSERT_EQ(first->ringLine(i).cells, nullptr) << i;

  second->borrowDecodeBuffers(shelf);
  // Borrowing moves the buffers out, so the shelf is left empty and no buffer has two owners.
  for (const CellBuffer& place : shelf.buffers) EXPECT_FALSE(place);
  expectReadsAsWritten(*second);
  for (const DecodeSlot& slot : second->decodeSlots) {
    // Decoding used the borrowed buffers and allocated no others, although far more blocks than
    // slots were read.
    EXPECT_NE(std::find(taken.begin(), taken.end(), slot.buffer.get()), taken.end());
  }
  // Released without a shelf, the buffers are freed; the first reads again.
  second->releaseDecodeSlots();
  EXPECT_EQ(second->memoryFootprint().bytes, unread);
  expectReadsAsWritten(*first);
}

TEST(ScrollbackTest, ARingOfOneLineRecyclesItsOnlyBlock) {
  auto sb = makeScrollback(1);
  // Each append drops the line before it, so one line is held at a time, yet all five have used up
  // a number.
  for (int i = 0; i < 5; ++i) append(*sb, numbered("n", i));
  EXPECT_EQ(sb->lineCount, 1);
  EXPECT_EQ(sb->blockCount, 1u);
  EXPECT_EQ(lineText(*sb, 0), "n4");
  EXPECT_EQ(sb->nextAbsoluteLine, 5u);
}

TEST(ScrollbackTest, FootprintChargesRingIndexBlocksAndBuffers) {
  auto sb = makeScrollback(640);
  append(*sb, "abc");
  // 640 line slots, 12 index slots, 1 block record of 8192 cells.
  const ScrollbackFootprint footprint = sb->memoryFootprint();
  ASSERT_TRUE(footprint.ok);
  // 10240 + 96 + 48 + 262144 = 272528 bytes. The block counts in full although just three of its
  // cells are in use.
  EXPECT_EQ(footprint.bytes, 640u * 16 + 12u * 8 + 1u * 48 + 8192u * 32);
}

TEST(ScrollbackTest, ReadersAreNotifiedAndPinnedBlocksHandedOver) {
  struct Listener : ScrollbackReaderListener {
    int calls = 0;
    uint64_t value() override { return 42; }
    // Adds 1 just when it is handed the 42 that value returned, so calls also proves that the
    // value was passed on.
    void notify(uint64_t v) override { calls += v == 42; }
  } listener;
  auto sb = makeScrollback(300);
  sb->readerLink->listener = &listener;
  append(*sb, "x");
  sb->clear();
  EXPECT_EQ(listener.calls, 0);  // nobody is reading
  const int32_t generation = sb->readerLink->generation.load();
  // From here a reader counts as registered. Even a pop of no lines then notifies the listener
  // once and raises the generation.
  sb->readerLink->readerCount = 1;
  (void)sb->popNewest(0);
  EXPECT_EQ(listener.calls, 1);
  EXPECT_GT(sb->readerLink->generation.load(), generation);

  // A block a reader has pinned keeps its storage on the link when it drops out.
  const std::vector<Cell> cells(1000, defaultBlankCell);
  auto small = makeScrollback(2);
  // Block ids start at 1, so this pins the block that the next append creates.
  small->readerLink->pinnedBlockId = 1;
  small->appendLines(1000, 0, 0, false, false, cells.data());
  const Cell* first = small->blockAt(0).buffer.get();
  // Eleven lines of 1000 cells put eight in block 1 and three in block 2. The ring of two keeps
  // the last two, so block 1 drops out whole.
  for (int i = 0; i < 10; ++i) small->appendLines(1000, 0, 0, false, false, cells.data());
  EXPECT_EQ(small->blockAt(0).blockId, 2);
  // The pinned buffer moves to the link instead of being reused for new lines, so the reader's
  // cells stay as they were. The id is stored plus one, so block 1 gives 2.
  EXPECT_EQ(small->readerLink->keptBuffer.get(), first);
  EXPECT_EQ(small->readerLink->droppedBlockIdPlusOne.load(), 2u);
}

TEST(ScrollbackTest, RestoreRebuildsLinesAndNumbering) {
  std::vector<std::vector<Cell>> storage = {textCells("one"), textCells("two"), {}, textCells("four")};
  std::vector<ScrollbackLine> source(storage.size());
  for (size_t i = 0; i < storage.size(); ++i) {
    // The source lines point into storage, which must outlive the restore; an empty line carries a
    // null pointer and a count of 0.
    source[i].cells = storage[i].empty() ? nullptr : storage[i].data();
    source[i].cellCount = static_cast<int32_t>(storage[i].size());
  }
  source[0].wrapped = 1;
  source[1].promptMarks = 3;
  // The fields are the first number, headContinues, the next number, the highest number and the
  // lines appended so far. Three of the four lines are ended, and 10 + 3 = 13 matches the next
  // number.
  ScrollbackNumbering numbering{10, 1, 13, 20, 50};
  RestoreResult result = Scrollback::restoreFromLines(100, source.data(), 4, numbering, 1 << 22);
  ASSERT_EQ(result.status, RestoreStatus::Restored);
  Scrollback& sb = *result.scrollback;
  EXPECT_EQ(sb.lineCount, 4);
  EXPECT_EQ(sb.firstAbsoluteLine, 10u);
  EXPECT_EQ(sb.nextAbsoluteLine, 13u);
  EXPECT_EQ(sb.highestAbsoluteLine, 20u);
  EXPECT_EQ(sb.headContinues, 1);
  EXPECT_EQ(sb.linesAppended, 50u);
  EXPECT_EQ(lineText(sb, 3), "four");
  EXPECT_EQ(sb.lineAt(1)->promptMarks, 3);
  EXPECT_FALSE(sb.indexOfAbsoluteLine(10).found());  // its head is gone
  // Number 10 covers one and two, so 11 is the empty line at index 2.
  EXPECT_EQ(sb.indexOfAbsoluteLine(11).index, 2);

  struct Case {
    const char* name;
    int32_t capacity;
    ScrollbackNumbering numbering;
    uint64_t budget;
    RestoreStatus status;
  };
  // Each row changes one value of the good input. 14 would need four ended lines where there are
  // three, a ring of 3 cannot take four lines, and 1000 bytes do not pay for a single block of
  // 262144.
  const Case cases[] = {
      {"non-wrapped count differs", 100, {10, 1, 14, 20, 50}, 1 << 22, RestoreStatus::Malformed},
      {"highest below next", 100, {10, 1, 13, 12, 50}, 1 << 22, RestoreStatus::Malformed},
      {"head above 1", 100, {10, 2, 13, 20, 50}, 1 << 22, RestoreStatus::Malformed},
      {"fewer appended than lines", 100, {10, 1, 13, 20, 3}, 1 << 22, RestoreStatus::Malformed},
      {"zero capacity", 0, {10, 1, 13, 20, 50}, 1 << 22, RestoreStatus::Malformed},
      {"more lines than capacity", 3, {10, 1, 13, 20, 50}, 1 << 22, RestoreStatus::TooLarge},
      {"over budget", 100, {10, 1, 13, 20, 50}, 1000, RestoreStatus::Refused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Scrollback::restoreFromLines(c.capacity, source.data(), 4, c.numbering, c.budget).status, c.status)
        << c.name;
  }
  // First fit: 1000 and seven lines of 1024 share a block, the eighth starts one.
  std::vector<Cell> big(1024, defaultBlankCell);
  std::vector<ScrollbackLine> sized;
  for (int32_t n : {1000, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 100}) {
    ScrollbackLine line;
    line.cells = big.data();
    line.cellCount = n;
    sized.push_back(line);
  }
  const RestorePlan plan = Scrollback::planRestore(64, sized.data(), 10, {0, 0, 10, 10, 10});
  EXPECT_EQ(plan.status, RestoreStatus::Restored);
  // 1000 + 7 * 1024 = 8168 leaves 24 places, too few for another 1024, so the second block takes
  // that line and the one of 100.
  EXPECT_EQ(plan.blocks, 2u);
  EXPECT_EQ(plan.bytes, 64u * 16 + 1u * 8 + 16 + 2 * 48 + 256 + 2u * 262144);
  // One cell over the limit is malformed here, whereas appendLines cuts such a line to 1024.
  sized[1].cellCount = 1025;
  EXPECT_EQ(Scrollback::planRestore(64, sized.data(), 10, {0, 0, 10, 10, 10}).status, RestoreStatus::Malformed);
}

}  // namespace
}  // namespace talvenrik
