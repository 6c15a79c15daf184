/*
 * Checks that shifting part of a row left or right moves the cells, fills the gap with blanks and
 * never leaves half of a wide character behind. Rows are written from and read back into small
 * pictures, so each case compares a before and an after string. The shifts take a span whose end
 * is exclusive, and a context holding the size slots and the width of ambiguous characters. That
 * context decides how many continuation cells a lead should own, which the last test checks both
 * directly and through shifts.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "terminal/screen/grid.h"
#include "terminal/side_tables/row_shifts.h"

namespace talvenrik {
namespace {

constexpr uint32_t kWideCodePoint = 0x4E00;

// A row written from a picture: '<' a wide lead, '>' a continuation, '.' an
// empty cell, anything else a narrow character.
void layRow(Grid& grid, int32_t row, const std::string& picture) {
  for (size_t i = 0; i < picture.size(); ++i) {
    Cell cell = defaultBlankCell;
    switch (picture[i]) {
      case '<':
        cell.codePoint = kWideCodePoint;
        cell.flags = CellFlag::WideLead;
        break;
      case '>':
        cell.flags = CellFlag::WideTail;
        break;
      case '.':
        break;
      default:
        cell.codePoint = static_cast<unsigned char>(picture[i]);
    }
    grid.setCell(row, static_cast<int32_t>(i), cell);
  }
}

// The flags win over the code point: a wide lead prints as '<' whatever its character is, so
// pictures of sized blocks look like pictures of ordinary wide characters.
std::string pictureOf(const Grid& grid, int32_t row) {
  std::string text;
  for (int32_t c = 0; c < grid.columns; ++c) {
    const Cell cell = grid.readCell(row, c).cell;
    if (cell.flags & CellFlag::WideLead) {
      text += '<';
    } else if (cell.flags & CellFlag::WideTail) {
      text += '>';
    } else {
      text += cell.codePoint == 0 ? '.' : static_cast<char>(cell.codePoint);
    }
  }
  return text;
}

struct ShiftCase {
  const char* name;
  const char* before;
  bool right;
  int32_t from, to, count;
  const char* after;
};
void PrintTo(const ShiftCase& c, std::ostream* os) { *os << c.name; }

class RowShiftTest : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(RowShiftTest, MovesCellsAndRepairsCutCharacters) {
  const ShiftCase& c = GetParam();
  Grid grid;
  grid.allocate(3, 10);
  layRow(grid, 1, c.before);
  const RowShiftContext context;
  if (c.right) {
    shiftColumnsRight(grid, context, defaultBlankCell, 1, c.from, c.to, c.count);
  } else {
    shiftColumnsLeft(grid, context, defaultBlankCell, 1, c.from, c.to, c.count);
  }
  EXPECT_EQ(pictureOf(grid, 1), c.after);
}

// In plain_right the span is columns 2 to 7: "cdefgh" moves two to the right, "gh" falls off the
// end and two blanks enter at column 2, while "ij" lies outside and stays. In
// lead_pushed_to_span_end_loses_its_tail the lead moves from column 8 to 9 and its tail drops out,
// so the lead is blanked too. In removed_lead_orphans_tail deleting two cells from column 2 takes
// a whole pair away and also shows "<>" further on moving intact. A count larger than the span
// blanks just the span, and a span of -3 to 40 is cut to the ten columns.
INSTANTIATE_TEST_SUITE_P(
    Cases, RowShiftTest,
    ::testing::Values(
        ShiftCase{"plain_right", "abcdefghij", true, 2, 8, 2, "ab..cdefij"},
        ShiftCase{"plain_left", "abcdefghij", false, 2, 8, 2, "abefgh..ij"},
        ShiftCase{"lead_pushed_to_span_end_loses_its_tail", "abcdefgh<>", true, 0, 10, 1, ".abcdefgh."},
        ShiftCase{"tail_at_span_start_without_lead", "a<>bcdefgh", false, 1, 10, 1, "a.bcdefgh."},
        ShiftCase{"lead_left_of_span_loses_tail", "a<>bcdefgh", true, 2, 10, 1, "a...bcdefg"},
        ShiftCase{"pair_straddling_span_end", "abcdefg<>h", true, 0, 8, 1, ".abcdefg.h"},
        ShiftCase{"removed_lead_orphans_tail", "ab<>cd<>ef", false, 2, 10, 1, "ab.cd<>ef."},
        ShiftCase{"whole_pairs_move_intact", "<>ab<>cdef", true, 0, 10, 2, "..<>ab<>cd"},
        ShiftCase{"count_beyond_span_blanks_it", "abcdefghij", true, 2, 6, 9, "ab....ghij"},
        ShiftCase{"count_beyond_span_with_wide", "ab<>efghij", false, 2, 6, 9, "ab....ghij"},
        ShiftCase{"nothing_for_zero_count", "ab<>efghij", true, 2, 6, 0, "ab<>efghij"},
        ShiftCase{"nothing_for_empty_span", "ab<>efghij", true, 6, 6, 3, "ab<>efghij"},
        ShiftCase{"span_clipped_to_row", "abcdefghij", true, -3, 40, 1, ".abcdefghi"}),
    [](const ::testing::TestParamInfo<ShiftCase>& info) { return std::string(info.param.name); });

TEST(RowShift, BlanksTakeThePenColoursWithoutItsFlagsOrLink) {
  Grid grid;
  grid.allocate(2, 10);
  // Both a purely narrow row and one holding a wide pair are shifted, since the blanks must come
  // out the same whether or not there are pairs to look after.
  for (const bool wide : {false, true}) {
    layRow(grid, 0, wide ? "ab<>efghij" : "abcdefghij");
    Cell pen = defaultBlankCell;
    pen.background = 4;
    pen.flags = CellFlag::Bold | CellFlag::Underline;
    pen.linkId = 7;
    pen.underlineColor = static_cast<uint16_t>(ColorDefault | (2 << CellBits::SemanticZoneShift));
    shiftColumnsRight(grid, RowShiftContext{}, pen, 0, 0, 10, 1);
    const Cell blank = grid.readCell(0, 0).cell;
    EXPECT_EQ(blank.codePoint, 0u);
    EXPECT_EQ(blank.background, 4);
    EXPECT_EQ(blank.flags, 0);
    EXPECT_EQ(blank.linkId, 0);
    EXPECT_EQ(blank.semanticZone(), 0);
  }
}

TEST(RowShift, ShiftsOnlyDamageTheRowTheyChange) {
  Grid grid;
  grid.allocate(4, 10);
  layRow(grid, 2, "ab<>efghij");
  // The flags are cleared after the row is laid, so that a 1 seen later can only come from the
  // shift.
  for (int32_t r = 0; r < 4; ++r) grid.rowDirty[r] = 0;
  shiftColumnsLeft(grid, RowShiftContext{}, defaultBlankCell, 2, 0, 10, 1);
  EXPECT_EQ(grid.rowDirty[2], 1);
  EXPECT_EQ(grid.rowDirty[1], 0);
  EXPECT_EQ(grid.rowDirty[3], 0);
}

// The expected width is the scale times a cell count. Slot 1 gives 2 * 2 = 4 and slot 2 gives 3 *
// 1 = 3. Slot 4 has no fixed width, so the character's own is used: 'A' gives 2 * 1, 0x4E00 gives
// 2 * 2, and 0x00B1 gives 2 or 4 depending on the context. The zero-width 0x0301 is counted as one
// column and gives 2. A cell with no slot, or with an inactive one, is a plain wide character of
// 2.
TEST(RowShift, SizedLeadsExpectTheirSlotsWidth) {
  TextSizeSlots slots;
  slots.textSizeActive[0] = 1;
  slots.textSizeSpecs[0].s = 2;
  slots.textSizeSpecs[0].w = 2;  // 4 cells
  slots.textSizeActive[1] = 1;
  slots.textSizeSpecs[1].s = 3;
  slots.textSizeSpecs[1].p = 1;
  slots.textSizeSpecs[1].c = 0;  // scale 3 times a count of 0 taken as 1
  slots.textSizeSpecs[2].s = 2;  // inactive slot: a plain wide character
  slots.textSizeActive[3] = 1;
  slots.textSizeSpecs[3].s = 2;  // width from the character: ambiguous
  const RowShiftContext narrowAmbiguous{&slots, 1};
  const RowShiftContext wideAmbiguous{&slots, 2};

  struct WidthCase {
    int slotPlusOne;
    uint32_t cp;
    const RowShiftContext* context;
    int32_t expected;
  };
  const WidthCase cases[] = {
      {0, 0x4E00, &narrowAmbiguous, 2}, {1, 'A', &narrowAmbiguous, 4},   {2, 'A', &narrowAmbiguous, 3},
      {3, 'A', &narrowAmbiguous, 2},    {4, 0x00B1, &narrowAmbiguous, 2}, {4, 0x00B1, &wideAmbiguous, 4},
      {4, 'A', &wideAmbiguous, 2},      {4, 0x4E00, &narrowAmbiguous, 4}, {4, 0x0301, &narrowAmbiguous, 2},
  };
  for (const WidthCase& c : cases) {
    Cell lead = defaultBlankCell;
    lead.codePoint = c.cp;
    lead.flags = CellFlag::WideLead;
    lead.setTextSizeSlot(c.slotPlusOne);
    EXPECT_EQ(expectedLeadWidth(*c.context, lead), c.expected) << c.slotPlusOne << " " << c.cp;
  }

  // A four-cell block that loses one continuation is blanked whole.
  Grid grid;
  grid.allocate(2, 10);
  Cell lead = defaultBlankCell;
  lead.codePoint = 'A';
  lead.flags = CellFlag::WideLead;
  lead.setTextSizeSlot(1);
  Cell tail = lead;
  tail.codePoint = 0;
  tail.flags = CellFlag::WideTail;
  const Cell block[] = {lead, tail, tail, tail};
  grid.putCells(0, 2, block, 4);
  layRow(grid, 0, "ab");
  // The block covers columns 2 to 5 and the deletion at column 4 takes its third cell. The lead
  // expects four cells and finds fewer, so the lead and the surviving tails are blanked as well.
  shiftColumnsLeft(grid, narrowAmbiguous, defaultBlankCell, 0, 4, 10, 1);
  EXPECT_EQ(pictureOf(grid, 0), "ab........");

  // The same block counted as a plain wide character keeps lead and one
  // continuation; the continuations beyond are orphans.
  grid.putCells(0, 2, block, 4);
  // The shifted span starts at column 8, clear of the block, yet columns 4 and 5 are still
  // repaired: the check for cut characters reaches beyond the span. Without slots in the context
  // the lead expects two cells.
  shiftColumnsRight(grid, RowShiftContext{}, defaultBlankCell, 0, 8, 10, 1);
  EXPECT_EQ(pictureOf(grid, 0), "ab<>......");
}

}  // namespace
}  // namespace talvenrik
