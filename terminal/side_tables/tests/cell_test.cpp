/*
 * Checks the helpers that work on a single terminal cell: classifying and encoding code points,
 * resetting a pen, deriving an erase cell from it, and reading out a cell's text. The pen tests
 * fill fields that pack several values into one integer, so a helper that overwrites the whole
 * integer is caught. The text test hands one cell, a cluster table, a string table and the size
 * slots to cellText(), and changes only the cell between calls to steer which table answers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "terminal/screen/cell.h"
#include "terminal/screen/cell_halves.h"
#include "terminal/side_tables/cluster_table.h"
#include "terminal/side_tables/codepoint_string_table.h"
#include "terminal/screen/grid.h"
#include "terminal/side_tables/hyperlink_registry.h"
#include "terminal/side_tables/text_size.h"

namespace talvenrik {
namespace {

// The samples sit on both sides of the range edges: 0x0590 and 0x08FF are in while 0x058F and
// 0x0900 are out, and 0xFB1D and 0xFEFF are in while 0xFB1C and 0xFF00 are out. The joiners 0x200C
// and 0x200D count as candidates, but 0x200E right after them does not.
TEST(CellTest, RightToLeftCandidatesAsTheRowFlagSeesThem) {
  struct Case {
    uint32_t cp;
    bool rtl;
  };
  const Case cases[] = {{0x0590, true},  {0x058F, false}, {0xFEFF, true},  {0xFF00, false}, {0x200C, true},
                        {0x200D, true},  {0x200E, false}, {0x08FF, true},  {0x0900, false}, {0xFB1C, false},
                        {0xFB1D, true},  {'A', false}};
  for (const Case& c : cases) EXPECT_EQ(isRightToLeft(c.cp), c.rtl) << std::hex << c.cp;
}

TEST(CellTest, Utf8AppendSkipsSurrogatesAndOutOfRange) {
  std::string text = "x";
  // A code point that UTF-8 cannot encode adds nothing, not even a replacement character.
  appendUtf8ToString(text, 0xD800);
  appendUtf8ToString(text, 0x110000);
  EXPECT_EQ(text, "x");
  appendUtf8ToString(text, 0x10FFFF);
  EXPECT_EQ(text, "x\xF4\x8F\xBF\xBF");
  appendUtf8ToString(text, 0xE9);
  appendUtf8ToString(text, 0x20AC);
  EXPECT_EQ(text, "x\xF4\x8F\xBF\xBF\xC3\xA9\xE2\x82\xAC");
}

TEST(CellTest, ResetPenKeepsProtectionGuardAndZone) {
  Cell pen = defaultBlankCell;
  pen.flags = CellFlag::Protected | CellFlag::Bold | CellFlag::Underline;
  pen.fontBits = CellBits::Guarded | 0x20;
  // The semantic zone is shifted above the underline colour in the same 16-bit field. The reset
  // has to put the colour back to ColorDefault and still leave zone 2 in place.
  pen.underlineColor = static_cast<uint16_t>(5 | (2 << CellBits::SemanticZoneShift));
  pen.foreground = 3;
  resetPenRendition(pen);
  EXPECT_EQ(pen.flags, CellFlag::Protected);
  EXPECT_EQ(pen.fontBits, CellBits::Guarded);
  EXPECT_EQ(pen.semanticZone(), 2);
  EXPECT_EQ(pen.underlineColor & CellBits::UnderlineColorMask, ColorDefault);
  EXPECT_EQ(pen.foreground, ColorDefault);
}

TEST(CellTest, EraseCellDropsTextFlagsZoneGuardAndReferences) {
  Cell pen = defaultBlankCell;
  pen.codePoint = 'x';
  pen.flags = CellFlag::Bold;
  pen.background = 4;
  pen.fontBits = CellBits::Guarded | 0x20;
  pen.underlineColor = static_cast<uint16_t>(ColorDefault | (1 << CellBits::SemanticZoneShift));
  pen.linkId = 9;
  pen.extraRef = 7;
  pen.combining = 0x301;
  const Cell erase = penEraseCell(pen);
  Cell expected = defaultBlankCell;
  expected.background = 4;
  // Of the font bits only the guard is dropped; 0x20 stays with the erase cell, as the background
  // does.
  expected.fontBits = 0x20;
  EXPECT_EQ(erase, expected);
}

// The erase cell built as two halves is the field-by-field one for pens that
// set every field, each bit of the masked ones, and none.
TEST(CellTest, EraseCellBuiltWholeMatchesTheFieldByFieldOne) {
  Cell full;
  std::memset(&full, 0xFF, sizeof full);
  Cell rich = defaultBlankCell;
  rich.codePoint = 0x1F600;
  rich.flags = CellFlag::Bold | CellFlag::Protected | CellFlag::WideLead;
  rich.foreground = ColorDirect;
  rich.foregroundRgb[0] = 1;
  rich.foregroundRgb[2] = 3;
  rich.background = 17;
  rich.backgroundRgb[0] = 4;
  rich.backgroundRgb[1] = 5;
  rich.backgroundRgb[2] = 6;
  rich.underlineColor = static_cast<uint16_t>(200 | CellBits::SemanticZoneMask | CellBits::ForegroundAssigned);
  rich.underlineRgb[1] = 8;
  rich.styleBits = 0xA5;
  rich.sizeBits = 0x5A;
  rich.fontBits = CellBits::Guarded | CellBits::Proportional | 0x03;
  rich.combining = 0x301;
  rich.linkId = 0xBEEF;
  rich.extraRef = 0x8001;
  const Cell pens[] = {defaultBlankCell, full, rich, Cell{}};
  for (const Cell& pen : pens) {
    EXPECT_EQ(penEraseCellWhole(pen), penEraseCell(pen));
    EXPECT_EQ(cellCopiedWhole(pen), pen);
  }
  for (size_t byte = 0; byte < sizeof(Cell); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      Cell pen = defaultBlankCell;
      // Flipping one bit per pass tests each bit of the cell alone, so a mask that is wrong in a
      // single bit is reported with its byte and bit.
      reinterpret_cast<uint8_t*>(&pen)[byte] ^= static_cast<uint8_t>(1 << bit);
      EXPECT_EQ(penEraseCellWhole(pen), penEraseCell(pen)) << "byte " << byte << " bit " << bit;
    }
  }
}

}  // namespace
}  // namespace talvenrik

#include "terminal/side_tables/cell_text.h"

namespace talvenrik {
namespace {

TEST(CellTextTest, ExtraIdResolvesThroughTheTableTheSlotNames) {
  ClusterTable clusters;
  const uint32_t cluster[3] = {'e', 0x301, 0x323};
  ASSERT_EQ(clusters.intern(cluster, 3), 1);
  CodepointStringTable strings;
  const uint32_t text[2] = {'h', 'i'};
  ASSERT_EQ(strings.insert(text, 2), 1);
  TextSizeSlots slots;
  slots.textSizeActive[0] = 1;
  slots.textSizeSpecs[0].p = 1;

  uint32_t out[kClusterMaxCodePoints];
  Cell cell = defaultBlankCell;
  cell.codePoint = 'e';
  cell.extraRef = CellBits::HasCombining;
  cell.combining = 0x301;
  ASSERT_EQ(cellText(&slots, strings, clusters, cell, out), 2);
  EXPECT_EQ(out[1], 0x301u);
  // Id 1 exists in both tables: three code points as a cluster, two as a string. The id does not
  // say which is meant; the cell's size slot does.
  cell.setExtraId(1);
  ASSERT_EQ(cellText(&slots, strings, clusters, cell, out), 3);  // the whole cluster, inline mark included
  EXPECT_EQ(out[2], 0x323u);
  // Cells store the slot plus one, so 1 means index 0, the active string slot set up above.
  cell.setTextSizeSlot(1);
  ASSERT_EQ(cellText(&slots, strings, clusters, cell, out), 2);  // the same id names a sized string now
  EXPECT_EQ(out[0], 'h');
  cell.setExtraId(5);  // names nothing: the cell's own text
  ASSERT_EQ(cellText(&slots, strings, clusters, cell, out), 2);
  EXPECT_EQ(out[0], 'e');
  EXPECT_EQ(cellText(&slots, strings, clusters, defaultBlankCell, out), 0);
}

}  // namespace
}  // namespace talvenrik
