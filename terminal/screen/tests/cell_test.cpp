/*
 * Checks the free functions that classify code points, append UTF-8 and clear a pen. The pen tests
 * load a blank cell with attributes, pass it through a reset or an erase and compare what is left.
 * A reset works in place and keeps protection, guard and zone, while an erase returns a new cell
 * that keeps the background and loses guard and zone.
 */
#include <gtest/gtest.h>

#include <string>

#include "terminal/screen/cell.h"
#include "terminal/screen/cluster_table.h"
#include "terminal/screen/codepoint_string_table.h"
#include "terminal/screen/grid.h"
#include "terminal/screen/hyperlink_registry.h"
#include "terminal/screen/text_size.h"

namespace talvenrik {
namespace {

TEST(CellTest, RightToLeftCandidatesAsTheRowFlagSeesThem) {
  struct Case {
    uint32_t cp;
    bool rtl;
  };
  // Most entries sit at range edges, such as 0x058F against 0x0590 and 0x08FF against 0x0900.
  // 0x200C and 0x200D count as candidates, 0x200E does not.
  const Case cases[] = {{0x0590, true},  {0x058F, false}, {0xFEFF, true},  {0xFF00, false}, {0x200C, true},
                        {0x200D, true},  {0x200E, false}, {0x08FF, true},  {0x0900, false}, {0xFB1C, false},
                        {0xFB1D, true},  {'A', false}};
  for (const Case& c : cases) EXPECT_EQ(isRightToLeft(c.cp), c.rtl) << std::hex << c.cp;
}

TEST(CellTest, Utf8AppendSkipsSurrogatesAndOutOfRange) {
  std::string text = "x";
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
  // The semantic zone shares this field with the underline colour, so a reset must replace the
  // colour bits alone.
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
  // The 0x20 font bit survives an erase, unlike in the reset above, while Guarded is dropped.
  expected.fontBits = 0x20;
  EXPECT_EQ(erase, expected);
}

}  // namespace
}  // namespace talvenrik
