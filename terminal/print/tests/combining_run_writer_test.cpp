/*
 * Checks buildCombiningCells, which turns characters followed by combining marks into one cell
 * each and ends at the first character that breaks the pattern. The result gives the cells
 * written, the bytes used and the code points of the last character. Fewer than two cells are
 * declined with a count of 0, and the checked form holds back a last cell that ends with the data.
 */
#include <gtest/gtest.h>

#include <string>

#include "terminal/print/combining_run_writer.h"
#include "terminal/side_tables/cell_queries.h"

namespace talvenrik {
namespace {

const std::string kAcute = "\xcc\x81";   // U+0301
const std::string kGrave = "\xcc\x80";   // U+0300
// U+036F and U+0370 share the lead byte cd, so the second byte has to decide where the marks end.
const std::string kLast = "\xcd\xaf";    // U+036F
const std::string kBeyond = "\xcd\xb0";  // U+0370, not a combining mark of the run

CombiningRun build(const std::string& text, int32_t maxCells, bool checked, ClusterTable& clusters, Cell* cells) {
  return buildCombiningCells(reinterpret_cast<const uint8_t*>(text.data()), 0, static_cast<int32_t>(text.size()),
                             maxCells, checked, defaultBlankCell, clusters, cells);
}

TEST(CombiningRun, OneCellPerCharacterWithItsMarks) {
  ClusterTable clusters;
  Cell cells[8];
  const std::string text = "e" + kAcute + "a" + kGrave + kLast + "o" + kAcute;
  const CombiningRun run = build(text, 80, false, clusters, cells);
  ASSERT_EQ(run.cells, 3);
  EXPECT_EQ(run.bytes, static_cast<int32_t>(text.size()));
  EXPECT_EQ(cells[0].codePoint, uint32_t{'e'});
  EXPECT_EQ(cells[0].combining, 0x301u);
  EXPECT_EQ(cells[0].extraRef, CellBits::HasCombining);  // two code points need no cluster
  EXPECT_TRUE(cells[1].hasCombining());
  EXPECT_EQ(cells[1].combining, 0x300u);
  uint32_t out[kClusterMaxCodePoints];
  CodepointStringTable strings;
  ASSERT_EQ(cellCodePoints(clusters, nullptr, strings, cells[1], out), 3);
  EXPECT_EQ(out[2], 0x36Fu);
  ASSERT_EQ(run.lastCount, 2);
  EXPECT_EQ(run.lastCodePoints[1], 0x301u);
}

TEST(CombiningRun, KeepsFifteenMarksAndDropsTheRest) {
  ClusterTable clusters;
  Cell cells[4];
  std::string text = "e";
  // Of e and its twenty marks, 16 code points are stored. The byte count still covers the five
  // dropped marks, 44 in all, so they are not read a second time.
  for (int i = 0; i < 20; ++i) text += kAcute;
  text += "a" + kGrave;
  const CombiningRun run = build(text, 80, false, clusters, cells);
  ASSERT_EQ(run.cells, 2);
  EXPECT_EQ(run.bytes, static_cast<int32_t>(text.size()));
  uint32_t out[kClusterMaxCodePoints];
  CodepointStringTable strings;
  EXPECT_EQ(cellCodePoints(clusters, nullptr, strings, cells[0], out), 16);
}

TEST(CombiningRun, EndsWhereTheRunEnds) {
  struct Case {
    const char* name;
    std::string text;
    int32_t maxCells;
    bool checked;
    int32_t cells;
  };
  // The first case stops at b, which has no mark, and never reaches c. With checked set, three
  // cells at the end of the data become two, while a line feed after two cells keeps both. Two
  // cells at the end of the data become one, which is then declined as 0.
  const Case cases[] = {
      {"character without mark", "e" + kAcute + "a" + kAcute + "bc" + kAcute, 80, false, 2},
      {"cell limit", "e" + kAcute + "a" + kAcute + "o" + kAcute, 2, false, 2},
      {"one cell declines", "e" + kAcute + "x", 80, false, 0},
      {"mark outside the block", "e" + kAcute + "a" + kBeyond, 80, false, 0},
      {"control is not a character", "e" + kAcute + "\t" + kAcute, 80, false, 0},
      {"checked at the end of data", "e" + kAcute + "a" + kAcute + "o" + kAcute, 80, true, 2},
      {"checked before a line feed", "e" + kAcute + "a" + kAcute + "\n", 80, true, 2},
      {"checked leaves one", "e" + kAcute + "a" + kAcute, 80, true, 0},
      {"cut mark", "e" + kAcute + "a" + kAcute + "o\xcc", 80, false, 2},
  };
  for (const Case& c : cases) {
    ClusterTable clusters;
    Cell cells[8];
    EXPECT_EQ(build(c.text, c.maxCells, c.checked, clusters, cells).cells, c.cells) << c.name;
  }
}

TEST(CombiningRun, ADroppedLastCellInternsNothing) {
  ClusterTable clusters;
  Cell cells[4];
  // The o has two marks and would need a table entry, so an empty table shows that it was dropped
  // before interning. The e and a keep their single mark in the cell and use 3 + 3 bytes.
  const std::string text = "e" + kAcute + "a" + kAcute + "o" + kAcute + kGrave;
  const CombiningRun run = build(text, 80, true, clusters, cells);
  EXPECT_EQ(run.cells, 2);
  EXPECT_EQ(run.bytes, 6);
  EXPECT_EQ(clusters.count, 0u);
}

}  // namespace
}  // namespace talvenrik
