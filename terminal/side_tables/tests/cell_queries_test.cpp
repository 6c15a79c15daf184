/*
 * Checks how cellCodePoints picks between the cluster table and the sized strings, and which cell
 * fields sameCellStyle compares. The fixture gives each test empty tables and default slots, so an
 * id resolves only if the test stored something under it. A result of -1 means that no entry was
 * found, and a positive one is the number of code points written to out.
 */
#include <gtest/gtest.h>

#include "terminal/side_tables/cell_queries.h"

namespace talvenrik {
namespace {

class CellCodePointsTest : public ::testing::Test {
 protected:
  ClusterTable clusters;
  CodepointStringTable strings;
  TextSizeSlots slots;
  // The four spare elements let a test see a write past the sixteenth code point.
  uint32_t out[kClusterMaxCodePoints + 4] = {};
};

// These characters fit in the cell itself, as a code point and at most one combining mark, so -1
// is expected although they show text.
TEST_F(CellCodePointsTest, PlainAndTwoCodePointCellsHaveNoEntry) {
  Cell cell = defaultBlankCell;
  cell.codePoint = 'e';
  EXPECT_EQ(cellCodePoints(clusters, &slots, strings, cell, out), -1);
  cell.combining = 0x0301;
  cell.extraRef = CellBits::HasCombining;
  EXPECT_EQ(cellCodePoints(clusters, &slots, strings, cell, out), -1);
}

TEST_F(CellCodePointsTest, ClusterEntriesAreCutAtSixteen) {
  uint32_t text[20];
  // Gives 'a' followed by 0x0301 up to 0x0313, twenty distinct values, so a misplaced or missing
  // code point shows.
  for (uint32_t i = 0; i < 20; ++i) text[i] = i == 0 ? 'a' : 0x0300 + i;
  const uint16_t shortId = clusters.intern(text, 3);
  const uint16_t longId = clusters.intern(text, 20);
  ASSERT_NE(shortId, 0);
  ASSERT_NE(longId, 0);
  Cell cell = defaultBlankCell;
  cell.codePoint = 'a';
  cell.combining = text[1];
  cell.extraRef = CellBits::HasCombining;
  cell.setExtraId(shortId);
  ASSERT_EQ(cellCodePoints(clusters, &slots, strings, cell, out), 3);
  EXPECT_EQ(out[2], text[2]);
  cell.setExtraId(longId);
  EXPECT_EQ(cellCodePoints(clusters, &slots, strings, cell, out), 16);
  EXPECT_EQ(out[15], text[15]);
  // out began as zeros, so a zero here shows that nothing was written after the sixteenth element.
  EXPECT_EQ(out[16], 0u);
  cell.setExtraId(999);  // an id no entry holds
  EXPECT_EQ(cellCodePoints(clusters, &slots, strings, cell, out), -1);
}

TEST_F(CellCodePointsTest, SizedCellsReadTheirStringOnlyWhenTheirSlotKeepsText) {
  uint32_t text[18];
  for (uint32_t i = 0; i < 18; ++i) text[i] = 'A' + i;
  const uint16_t id = strings.insert(text, 18);
  // The first string in an empty table gets id 1. No cluster is interned in this test, so the same
  // number finds nothing when read as a cluster id.
  ASSERT_EQ(id, 1);
  Cell cell = defaultBlankCell;
  cell.codePoint = 'A';
  cell.flags = CellFlag::WideLead;
  cell.setTextSizeSlot(2);
  cell.setExtraId(id);
  // Inactive slot: the id is taken as a cluster id, which no entry holds.
  EXPECT_EQ(cellCodePoints(clusters, &slots, strings, cell, out), -1);
  // Slot 2 of the cell is index 1 of the slot arrays. With the slot active and p set, the 18
  // stored code points are read and cut to 16.
  slots.textSizeActive[1] = 1;
  slots.textSizeSpecs[1].p = 1;
  EXPECT_EQ(cellCodePoints(clusters, &slots, strings, cell, out), 16);
  EXPECT_EQ(out[15], text[15]);
  cell.setExtraId(2);  // beyond the table
  EXPECT_EQ(cellCodePoints(clusters, &slots, strings, cell, out), -1);
  cell.setExtraId(id);
  cell.flags = CellFlag::WideTail;  // continuations never read sized text
  EXPECT_EQ(cellCodePoints(clusters, &slots, strings, cell, out), -1);
  cell.flags = CellFlag::WideLead;
  // Without slots the cell cannot count as sized, even though its flags and id are those that
  // succeeded above.
  EXPECT_EQ(cellCodePoints(clusters, nullptr, strings, cell, out), -1);
}

TEST(SameCellStyle, ComparesColoursAndAttributesButNotFlags) {
  Cell style = defaultBlankCell;
  style.foreground = 3;
  // The background is direct while the foreground is not, so below a change to the background
  // bytes must count and one to the foreground bytes must not.
  style.background = ColorDirect;
  style.backgroundRgb[0] = 10;

  struct Change {
    const char* what;
    void (*apply)(Cell&);
    bool same;
  };
  const Change changes[] = {
      {"flags only", [](Cell& c) { c.flags = CellFlag::WideLead | CellFlag::Bold; }, true},
      {"code point", [](Cell& c) { c.codePoint = 'x'; }, true},
      {"link and cluster", [](Cell& c) { c.linkId = 4; c.extraRef = 3; c.combining = 0x301; }, true},
      {"foreground", [](Cell& c) { c.foreground = 4; }, false},
      {"background tag", [](Cell& c) { c.background = 2; }, false},
      {"direct background bytes", [](Cell& c) { c.backgroundRgb[2] = 1; }, false},
      {"unused foreground bytes", [](Cell& c) { c.foregroundRgb[1] = 9; }, true},
      {"underline colour", [](Cell& c) { c.underlineColor = 5; }, false},
      {"prompt zone", [](Cell& c) { c.underlineColor |= 1 << CellBits::SemanticZoneShift; }, false},
      {"foreground assigned", [](Cell& c) { c.underlineColor |= CellBits::ForegroundAssigned; }, false},
      {"high underline word bits", [](Cell& c) { c.underlineColor |= 0xe000; }, true},
      {"style bits", [](Cell& c) { c.styleBits = 2; }, false},
      {"size bits", [](Cell& c) { c.sizeBits = 1; }, false},
      {"font bits", [](Cell& c) { c.fontBits = CellBits::Guarded; }, false},
  };
  for (const Change& change : changes) {
    // Each case starts from a fresh copy of the style, so a mismatch comes from that one change;
    // its name is printed on failure.
    Cell cell = style;
    change.apply(cell);
    EXPECT_EQ(sameCellStyle(cell, style), change.same) << change.what;
  }

  // The table never makes the underline colour direct, so its bytes are checked separately: they
  // must differ only once both cells use them.
  Cell underlined = style;
  underlined.underlineColor = ColorDirect;
  Cell other = underlined;
  other.underlineRgb[0] = 1;
  EXPECT_FALSE(sameCellStyle(other, underlined));
}

}  // namespace
}  // namespace talvenrik
