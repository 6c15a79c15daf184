#include "terminal/blocks/block_text_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/blocks/tests/block_test_content.h"

namespace talvenrik {
namespace {

constexpr uint32_t kCell = kCellUnits;

BlockLayout layOut(const BlockContent& content, uint32_t columns, uint32_t rows, uint8_t overflow = 0,
                   const TypographyFacts* facts = nullptr, uint8_t alignment = 1) {
  BlockTextLayout in;
  in.content = &content;
  in.overflow = overflow;
  in.alignment = alignment;
  in.useMetricsOf(facts);
  in.boxWidth = columns * in.cellAdvance;
  in.boxHeight = rows * in.lineHeight;
  BlockLayout out;
  layoutBlockText(out, in);
  return out;
}

std::vector<uint32_t> lineEnds(const BlockLayout& layout) {
  std::vector<uint32_t> ends;
  for (const BlockLine& line : layout.lines) ends.push_back(line.end);
  return ends;
}

TEST(BlockTextLayout, LinesBreakWhereTheCasesSay) {
  const struct {
    const char* what;
    std::string rtf;
    uint32_t columns;
    uint8_t overflow;
    std::vector<uint32_t> ends;
    std::vector<uint32_t> widths;  // in cells
  } cases[] = {
      {"a wide character that does not fit goes down", "{\\rtf1 ab\\u19968?}", 3, 0, {2, 3}, {2, 2}},
      {"a long word breaks inside, its mark kept", "{\\rtf1 abc\\u769?d}", 3, 0, {4, 5}, {3, 1}},
      {"spaces at a break are not counted", "{\\rtf1 ab   cd}", 4, 0, {5, 7}, {2, 2}},
      {"a paragraph and a line end", "{\\rtf1 ab\\par c\\line d}", 10, 0, {3, 5, 6}, {2, 1, 1}},
      {"clip mode breaks only at line ends", "{\\rtf1 abcdefgh ij\\par k}", 4, 1, {12, 13}, {11, 1}},
      {"ellipsis mode cuts the last line that fits", "{\\rtf1 aaaa bbbb cccc}", 5, 2, {4}, {5}},
      {"ellipsis inside a word leaves room for itself", "{\\rtf1 abcdefgh}", 4, 2, {3}, {4}},
  };
  for (const auto& c : cases) {
    const BlockContent content = contentOf(c.rtf);
    const BlockLayout layout = layOut(content, c.columns, 1, c.overflow);
    EXPECT_EQ(lineEnds(layout), c.ends) << c.what;
    std::vector<uint32_t> widths;
    for (const BlockLine& line : layout.lines) widths.push_back(line.width / kCell);
    EXPECT_EQ(widths, c.widths) << c.what;
    for (size_t l = 1; l < layout.lines.size(); ++l) EXPECT_EQ(layout.lines[l].first, layout.lines[l - 1].end);
  }
  // The combining mark continues its base without an advance of its own.
  const BlockContent marked = contentOf("{\\rtf1 abc\\u769?d}");
  const BlockLayout layout = layOut(marked, 3, 2);
  EXPECT_EQ(layout.positions[3], 3 * kCell | kContinuationBit);
  EXPECT_TRUE(layout.fits);
  EXPECT_EQ(layout.codePointsFit, 5u);
}

TEST(BlockTextLayout, TabsIndentsAndSpacing) {
  const BlockContent tabbed = contentOf("{\\rtf1 a\\tab b}");
  EXPECT_EQ(layOut(tabbed, 20, 1).positions[1], 8 * kCell);

  // A hanging indent: the first line starts at 0 and its first tab goes to
  // the left indent.
  const BlockContent hanging = contentOf("{\\rtf1\\fi-720\\li720 a\\tab b\\tab c}");
  const BlockLayout h = layOut(hanging, 200, 1);
  EXPECT_EQ(h.lines[0].left, 0u);
  EXPECT_EQ(h.positions[1], 147456u);
  EXPECT_EQ(h.positions[3], 5 * 8 * kCell);  // later tabs go to multiples of the tab width

  const BlockContent exactly = contentOf("{\\rtf1\\sl-240 a\\line b}");
  const BlockLayout e = layOut(exactly, 10, 40);
  ASSERT_EQ(e.lines.size(), 2u);
  EXPECT_EQ(e.lines[0].height, 49152u);
  EXPECT_EQ(e.lines[1].height, 49152u);
  EXPECT_EQ(e.lines[1].top, 49152u);

  // Without facts a line is one cell high with its baseline at four fifths.
  const BlockLayout plain = layOut(contentOf("{\\rtf1 Hello}"), 10, 2);
  EXPECT_EQ(plain.lines[0].height, kCell);
  EXPECT_EQ(plain.lines[0].baseline, 3276u);
  EXPECT_EQ(plain.widest, 5 * kCell);
  EXPECT_EQ(plain.exact, 0);

  // Space before goes to the first line, space after to the line ending the paragraph.
  const BlockLayout spaced = layOut(contentOf("{\\rtf1\\sb240\\sa120 a\\par b}"), 10, 10);
  EXPECT_EQ(spaced.lines[0].height, kCell + 49152 + 24576);
  EXPECT_EQ(spaced.lines[0].baseline, 3276u + 49152);

  // Alignment shifts lines narrower than their room.
  const BlockLayout centred = layOut(contentOf("{\\rtf1\\qc ab}"), 10, 1);
  EXPECT_EQ(centred.lines[0].left, 4 * kCell);
  const BlockLayout right = layOut(contentOf("{\\rtf1 ab}"), 10, 1, 0, nullptr, 3);
  EXPECT_EQ(right.lines[0].left, 8 * kCell);
}

TEST(BlockTextLayout, LinesBeyondTheBoxDoNotFit) {
  const BlockContent content = contentOf("{\\rtf1 a\\par b\\par c}");
  const BlockLayout layout = layOut(content, 5, 2);
  EXPECT_EQ(layout.lines.size(), 3u);
  EXPECT_EQ(layout.linesFit, 2u);
  EXPECT_FALSE(layout.fits);
  EXPECT_EQ(layout.visibleEnd, 4u);
  const BlockLayout clipped = layOut(contentOf("{\\rtf1 abcdef}"), 3, 1, 1);
  EXPECT_EQ(clipped.lines.size(), 1u);
  EXPECT_FALSE(clipped.fits);
  EXPECT_EQ(clipped.codePointsFit, 3u);
}

TypographyFacts factsWith(uint16_t advance, uint16_t ascent) {
  TypographyFacts facts;
  facts.cellWidth = 512;
  facts.cellHeight = 1024;
  facts.fontCount = 1;
  FontEntry& font = facts.fonts[0];
  font.values[0] = ascent;
  font.values[1] = ascent / 4;
  font.values[2] = 1;
  font.values[3] = advance;
  font.table.fill(advance);
  facts.ok = true;
  return facts;
}

TEST(BlockTextLayout, FactsMeasureFromTheFontTables) {
  const TypographyFacts facts = factsWith(1024, 1600);
  const BlockContent content = contentOf("{\\rtf1 ab\\u19968?}");
  const BlockLayout layout = layOut(content, 100, 4, 0, &facts);
  // Half an em at 12 points for the letters, a whole em for the wide one.
  EXPECT_EQ(layout.positions[0], 1024u * 24);
  EXPECT_EQ(layout.positions[2], 1024u * 48 + 2048u * 24);
  EXPECT_EQ(layout.exact, 0);  // the wide character came from no table
  EXPECT_EQ(layout.lines[0].height, (1600u + 400u) * 24);
  EXPECT_EQ(layOut(contentOf("{\\rtf1 ab}"), 100, 4, 0, &facts).exact, 1);

  // The largest advances and sizes: positions saturate and never go back.
  const TypographyFacts extreme = factsWith(65535, 65535);
  const BlockContent big = contentOf("{\\rtf1\\fs1000 " + std::string(4096, 'w') + "}");
  const BlockLayout wide = layOut(big, 6400, 1, 1, &extreme);
  ASSERT_EQ(wide.positions.size(), 4096u);
  for (size_t i = 1; i < wide.positions.size(); ++i) EXPECT_LE(wide.positions[i - 1], wide.positions[i]) << i;
  EXPECT_FALSE(wide.fits);
}

}  // namespace
}  // namespace talvenrik
