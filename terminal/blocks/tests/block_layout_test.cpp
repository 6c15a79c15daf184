/*
 * Lays out the text of placed blocks, once from a shaper's answer and once by the host's own
 * measuring, and compares the results in fixed layout units. Contents are parsed from short RTF
 * strings by contentOf, and CellShaper with cellFacts keeps the expected numbers simple multiples
 * of a cell. Several tests pass one LaidOutBlock or measurement through a number of calls, so a
 * result must replace what the call before it left. The last test checks when the layout cache
 * makes, replaces and drops entries.
 */
#include "terminal/blocks/block_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "terminal/blocks/tests/block_test_content.h"

namespace talvenrik {
namespace {

// A cell of 512 by 1024 comes out as 32768 by 65536 layout units, 64 times as much. A letter in
// the font table measures 1024 * 24 = 24576 at the default size, narrower than a cell, so
// positions tell a shaped layout from the host's own.
TypographyFacts cellFacts() {
  TypographyFacts facts;
  facts.cellWidth = 512;
  facts.cellHeight = 1024;
  facts.fontCount = 1;
  facts.flag = 1;
  facts.fonts[0].values[0] = 1600;
  facts.fonts[0].values[2] = 2048;
  facts.fonts[0].values[3] = 1024;
  facts.fonts[0].table.fill(1024);
  return facts;
}

// A monospace shaper: every code point one cluster one cell wide, lines
// of as many cells as the box holds. `gap` leaves a hole between the first
// two clusters.
struct CellShaper {
  // Must be set above zero before shape runs, which divides by it.
  uint32_t cell = 0;
  bool gap = false;
  static bool shape(void* context, const BlockContent& content, const BlockBox& box, const TypographyFacts&,
                    ShapedText& out) {
    auto& self = *static_cast<CellShaper*>(context);
    const uint32_t n = static_cast<uint32_t>(content.text.size());
    // At least one cell a line, or the loop below would not advance in a box narrower than a cell.
    const uint32_t perLine = std::max<uint32_t>(box.width / self.cell, 1);
    for (uint32_t first = 0; first < n; first += perLine) {
      const uint32_t end = std::min(n, first + perLine);
      const uint32_t line = static_cast<uint32_t>(out.lines.size());
      out.lines.push_back({first, end, line * 65536, 65536, 50000, 0, (end - first) * self.cell});
      for (uint32_t k = first; k < end; ++k) {
        // Code point 1 is then covered by no cluster, which the layout has to notice.
        if (self.gap && k == 1) continue;
        out.clusters.push_back({k, k + 1, line, (k - first) * self.cell, (k - first + 1) * self.cell});
      }
    }
    return true;
  }
  // Hands out a pointer to this shaper, so the shaper must outlive the layout call.
  ShapingFunction function() { return {shape, this}; }
};

constexpr uint8_t kNoPadding[4] = {};

TEST(BlockLayout, TheBoxFollowsTheFactsAndPadding) {
  const BlockContent content = contentOf("{\\rtf1 Hello}");
  const uint8_t padding2[4] = {2, 2, 2, 2};
  LaidOutBlock block;
  layoutBlockContent(block, content, 10, 2, 0, 1, nullptr, 0, {}, padding2);
  EXPECT_EQ(block.layout.boxWidth, 10u * kCellUnits);  // no facts: padding ignored
  EXPECT_EQ(block.layout.boxHeight, 2u * kCellUnits);

  const TypographyFacts facts = cellFacts();
  const uint8_t padding1[4] = {1, 1, 1, 1};
  layoutBlockContent(block, content, 10, 2, 0, 1, &facts, 0, {}, padding1);
  // Padding 1 takes 4096 units off each side: 10 * 32768 - 2 * 4096 = 319488, and 2 * 65536 - 2 *
  // 4096 = 122880.
  EXPECT_EQ(block.layout.boxWidth, 319488u);
  EXPECT_EQ(block.layout.boxHeight, 122880u);
}

TEST(BlockLayout, ShapedAnswersAreCheckedBeforeUse) {
  const BlockContent content = contentOf("{\\rtf1 abcd}");
  const TypographyFacts facts = cellFacts();
  CellShaper good{32768};
  LaidOutBlock block;
  layoutBlockContent(block, content, 10, 1, 0, 1, &facts, 0, good.function(), kNoPadding);
  EXPECT_TRUE(block.fromShapedText);
  // Positions are right edges, so the fourth letter's is four cells.
  EXPECT_EQ(block.layout.positions[3], 4u * 32768);
  EXPECT_EQ(block.layout.lines[0].height, 65536u);

  CellShaper gap{32768, true};
  layoutBlockContent(block, content, 10, 1, 0, 1, &facts, 0, gap.function(), kNoPadding);
  EXPECT_FALSE(block.fromShapedText);  // the host's own layout instead
  EXPECT_EQ(block.layout.lines.size(), 1u);
  // Right edge of the fourth letter at its table advance of 1024 and size 24: 98304, not the
  // shaper's 131072.
  EXPECT_EQ(block.layout.positions[3], 4u * 1024 * 24);

  // Moving a shaped layout copies the shaped text the other holder keeps.
  layoutBlockContent(block, content, 10, 1, 0, 1, &facts, 0, good.function(), kNoPadding);
  // This second owner is what forces translate to copy instead of moving the clusters in place.
  const std::shared_ptr<const ShapedText> kept = block.shaped;
  block.translate(100, 7);
  EXPECT_EQ(kept->clusters[0].start, 0u);
  EXPECT_EQ(block.shaped->clusters[0].start, 100u);
  EXPECT_EQ(block.layout.lines[0].top, 7u);
  EXPECT_EQ(block.layout.positions[0], 32768u + 100);
}

TEST(BlockLayout, EllipsisSearchKeepsTheLongestPrefixThatFits) {
  const BlockContent content = contentOf("{\\rtf1 abcdefgh}");
  const TypographyFacts facts = cellFacts();
  CellShaper shaper{32768};
  LaidOutBlock block;
  layoutBlockContent(block, content, 4, 1, 2, 1, &facts, 0, shaper.function(), kNoPadding);
  EXPECT_TRUE(block.fromShapedText);
  // Eight letters make two lines in a box with room for one. Three letters and the ellipsis fill
  // its four cells, while a fourth letter would push the ellipsis to a second line.
  EXPECT_EQ(block.layout.visibleEnd, 3u);
  ASSERT_EQ(block.layout.lines.size(), 1u);
  EXPECT_EQ(block.layout.lines[0].end, 4u);  // three letters and the ellipsis
  EXPECT_FALSE(block.layout.fits);

  BlockContent cut;
  truncateWithEllipsis(cut, contentOf("{\\rtf1 ab{\\b cd}}"), 2);
  EXPECT_EQ(cut.text, (std::vector<uint32_t>{'a', 'b', 0x2026}));
  // The ellipsis joins the run of the last kept letter, and the bold run past the cut goes.
  ASSERT_EQ(cut.runs.size(), 1u);
  EXPECT_EQ(cut.runs[0].length, 3u);
  EXPECT_TRUE(cut.isWellFormed());
}

TEST(BlockLayout, MeasureWithoutFacts) {
  const BlockContent content = contentOf("{\\rtf1 Hello}");
  BlockCommand command;
  command.width = 5;
  command.height = 1;
  BlockMeasurement m;
  // Neither result expected below, so a call that leaves it unwritten shows.
  uint32_t least = 99;
  measureBlock(m, content, command, BlockLayoutState{}, least);
  EXPECT_EQ(m.columns, 5u);
  EXPECT_EQ(m.rows, 1u);
  EXPECT_EQ(m.codePointsFit, 5u);
  EXPECT_EQ(m.defaultAdvance, 4096u);
  EXPECT_EQ(m.linesPerBox, 1u);
  EXPECT_EQ(m.leastWidth, 5u);
  EXPECT_EQ(least, 5u);
  EXPECT_TRUE(m.fits);
  EXPECT_FALSE(m.exact);
  // Layout units divided by 64 and rounded down: 4096 gives 64, and the baseline 3276 gives 51.
  EXPECT_EQ(m.firstLineHeight, 64u);
  EXPECT_EQ(m.firstLineBaseline, 51u);
  EXPECT_EQ(m.lineStarts, std::vector<uint32_t>{0});

  // A wrapped text gives no least width from the measurement.
  command.width = 3;
  measureBlock(m, contentOf("{\\rtf1 ab cd}"), command, BlockLayoutState{}, least);
  EXPECT_EQ(least, 0u);
  EXPECT_EQ(m.lineStarts, (std::vector<uint32_t>{0, 3}));
}

TEST(BlockLayout, TheWidestUnbreakablePiece) {
  const struct {
    const char* rtf;
    uint32_t cells;
  } cases[] = {
      {"{\\rtf1 ab cde f}", 3},
      {"{\\rtf1 a\\u19968?b}", 2},  // the wide character stands alone
      {"{\\rtf1 x\\tab yy\\line zzzz}", 4},
      {"{\\rtf1   }", 0},
  };
  for (const auto& c : cases) {
    const BlockContent content = contentOf(c.rtf);
    LaidOutBlock block;
    // Overflow 1 breaks only at line ends, so the pieces are found without any wrapping at the
    // box.
    layoutBlockContent(block, content, 1024, 5120, 1, 1, nullptr, 0, {}, kNoPadding);
    EXPECT_EQ(minContentWidth(block, content), c.cells * kCellUnits) << c.rtf;
  }
}

TEST(BlockLayout, TheCacheKeepsLayoutsPerBlockAndEpoch) {
  PlacedBlockTable tables[2];
  PlacedBlock block;
  block.serial = 4;
  block.widthColumns = 10;
  block.heightRows = 2;
  block.scrollLines = 2;
  block.gridMetrics = 1;
  block.content = contentOf("{\\rtf1 a\\par b\\par c\\par d}");
  ASSERT_EQ(tables[0].append(PlacedBlock(block)), PlacedBlockTable::kAppended);
  BlockLayoutCache cache;
  BlockLayoutState state;
  // Four lines in two rows, scrolled by two, show the third line first.
  EXPECT_EQ(cache.get(block, state).firstVisibleLine, 2u);
  (void)cache.get(block, state);
  EXPECT_EQ(cache.layoutsMade, 1u);
  state.epoch = 1;
  (void)cache.get(block, state);
  // A new epoch remakes the layout but replaces the old entry for that serial.
  EXPECT_EQ(cache.layoutsMade, 2u);
  EXPECT_EQ(cache.entries.size(), 1u);
  PlacedBlock other = block;
  other.serial = 9;
  (void)cache.get(other, state);
  EXPECT_EQ(cache.entries.size(), 2u);
  // Only serial 4 was appended to a table, so the entry for 9 goes.
  cache.prune(tables);
  ASSERT_EQ(cache.entries.size(), 1u);
  EXPECT_EQ(cache.entries[0].serial, 4u);
}

}  // namespace
}  // namespace talvenrik
