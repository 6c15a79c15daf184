/*
 * Checks sized text, where one character may cover a block of several rows and columns. The
 * parameters of a block live in a small table of slots, and its cells name their slot by number
 * plus one. Tests get a slot from assignTextSizeSlot(), write with writeSizedText(), and then look
 * at the cells, the cursor or the slot table. A slot stays in use as long as a cell in one of the
 * sources names it: the grid, the status line or the scrollback. The closing test replaces the
 * string table and checks which scrollback blocks lose their size.
 */
#include <gtest/gtest.h>

#include "terminal/screen/grid.h"
#include "terminal/screen/tests/grid_test_support.h"
#include "terminal/side_tables/text_size.h"

namespace talvenrik {
namespace {

using grid_test::coloured;

// A width of 0 leaves the number of columns to the character: scale 2 makes 'A' two columns wide
// and 0x4E00 four.
TextSizeSpec specOfScale(uint8_t s, uint8_t w = 0) {
  TextSizeSpec spec = kDefaultTextSizeSpec;
  spec.s = s;
  spec.w = w;
  return spec;
}

class TextSizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grid.allocate(24, 80);
    sources.grid = &grid;
    // Margins are inclusive and count from 0, so these values cover the whole 24 by 80 screen.
    bounds.bottomMargin = 23;
    bounds.rightMargin = 79;
  }
  // One character of a slot at a position, as the OSC 66 handler would write it.
  SizedTextWrite writeAt(int32_t row, int32_t column, const TextSizeSpec& spec, int slotPlusOne, uint32_t cp = 'A') {
    // The cursor is local, so successive calls do not affect one another. The slot comes in as the
    // number plus one that assignTextSizeSlot() returns, but writeSizedText() wants the index.
    SizedTextCursor cursor{row, column, false};
    return writeSizedText(grid, cursor, bounds, defaultBlankCell, 0, SizedCharacter{cp, 1, false}, spec,
                          slotPlusOne - 1);
  }
  Grid grid;
  TextSizeSlots slots;
  TextSizeCellSources sources;
  SizedTextBounds bounds;
};

TEST_F(TextSizeTest, EqualParametersShareASlot) {
  TextSizeSpec a = specOfScale(2);
  TextSizeSpec b = a;
  // The padding lies behind the compared bytes, so it must not cost a second slot; runFlag lies
  // within them and does.
  b.padding = 9;  // only the first 13 bytes count
  const int slot = assignTextSizeSlot(slots, a, sources);
  EXPECT_EQ(slot, 1);
  EXPECT_EQ(assignTextSizeSlot(slots, b, sources), slot);
  b.runFlag = 1;
  EXPECT_EQ(assignTextSizeSlot(slots, b, sources), 2);
}

TEST_F(TextSizeTest, AFullTableRecountsOnceThenBacksOff) {
  // Each slot gets a different n and a character on its own row. Without that text a recount would
  // find the slots unused and free them, and the table would not stay full.
  for (int i = 0; i < kTextSizeSlots; ++i) {
    const TextSizeSpec spec = specOfScale(1, static_cast<uint8_t>(i % 7 + 1));
    TextSizeSpec distinct = spec;
    distinct.n = static_cast<uint8_t>(i);
    const int slot = assignTextSizeSlot(slots, distinct, sources);
    ASSERT_EQ(slot, i + 1);
    ASSERT_EQ(writeAt(i, 0, distinct, slot).written, 1);
  }
  TextSizeSpec sixteenth = specOfScale(1);
  sixteenth.n = 15;
  // The table is full, the recount finds all slots in use, and the failed call starts the pause.
  EXPECT_EQ(assignTextSizeSlot(slots, sixteenth, sources), 0);
  EXPECT_EQ(slots.textSizeBackoff, kTextSizeBackoff);

  grid.eraseSpan(3, 0, 79, defaultBlankCell);  // slot 3's only text is gone
  // Calls during the pause fail without a recount, even though a slot could be freed by now. This
  // keeps a full table from scanning all cells for each new piece of text.
  for (int i = 0; i < kTextSizeBackoff; ++i) EXPECT_EQ(assignTextSizeSlot(slots, sixteenth, sources), 0) << i;
  EXPECT_TRUE(slots.textSizeActive[3]);  // no recount while backing off
  // The first call after the pause recounts, finds index 3 unnamed by any cell and gives it, as
  // slot number 4, to the waiting parameters.
  EXPECT_EQ(assignTextSizeSlot(slots, sixteenth, sources), 4);
  EXPECT_TRUE(slots.textSizeSpecs[3].sameAs(sixteenth));
}

TEST_F(TextSizeTest, RecountLooksAtTheStatusLineAndTheScrollback) {
  for (int i = 0; i < 3; ++i) {
    TextSizeSpec spec = specOfScale(1);
    spec.n = static_cast<uint8_t>(i);
    ASSERT_EQ(assignTextSizeSlot(slots, spec, sources), i + 1);
  }
  Cell status[4] = {defaultBlankCell, defaultBlankCell, defaultBlankCell, defaultBlankCell};
  // The grid is empty, so the slots depend on the other two sources: the status line names slot 1,
  // which is index 0.
  status[2].setTextSizeSlot(1);
  sources.statusLine = status;
  sources.statusLineCells = 4;
  // The callback gets a mask of slots still in question, bit n for index n, and returns those it
  // found. Here it reports index 2 only, so index 1 is named nowhere and is freed.
  sources.scanScrollback = [](void*, uint16_t wanted) -> uint16_t { return wanted & 0x4; };
  recountTextSizeSlots(slots, sources);
  EXPECT_TRUE(slots.textSizeActive[0]);
  EXPECT_FALSE(slots.textSizeActive[1]);
  EXPECT_TRUE(slots.textSizeActive[2]);
}

TEST_F(TextSizeTest, WhichSlotsAreFlattenedForTheConsumers) {
  slots.textSizeActive[0] = 1;  // scale 2, no string
  slots.textSizeSpecs[0] = specOfScale(2);
  slots.textSizeActive[1] = 1;  // scale 1 string
  slots.textSizeSpecs[1] = specOfScale(1);
  slots.textSizeSpecs[1].p = 1;
  slots.textSizeActive[2] = 1;  // scale 3 string
  slots.textSizeSpecs[2] = specOfScale(3);
  slots.textSizeSpecs[2].p = 1;
  // Bits 3 to 14, the twelve slots that are not active. They are flattened along with the rest as
  // soon as one ability is missing.
  const uint16_t inactive = 0x7ff8;
  EXPECT_EQ(slotsToFlatten(slots, true, true), 0);
  EXPECT_EQ(slotsToFlatten(slots, false, false), 0x7fff);
  // The first flag says whether the consumer handles scales and the second whether it handles
  // strings. Without strings both string slots go, 0x2 and 0x4; without scales the two slots with
  // a scale above 1 go, 0x1 and 0x4. Slot index 2 needs both.
  EXPECT_EQ(slotsToFlatten(slots, true, false), inactive | 0x2 | 0x4);
  EXPECT_EQ(slotsToFlatten(slots, false, true), inactive | 0x1 | 0x4);
}

TEST_F(TextSizeTest, FlatteningABlockKeepsItsCharacterAtTheTopLeft) {
  const TextSizeSpec spec = specOfScale(3, 2);
  const int slot = assignTextSizeSlot(slots, spec, sources);
  const SizedTextWrite write = writeAt(2, 10, spec, slot, 'W');
  ASSERT_EQ(write.written, 1);
  // The width is scale times cells, 3 * 2 = 6, and the height is the scale, 3, so the block covers
  // rows 2 to 4 and columns 10 to 15.
  EXPECT_EQ(write.width, 6);
  EXPECT_EQ(write.height, 3);
  const Cell* top = grid.cellAt(2, 0);
  EXPECT_EQ(top[10].codePoint, 'W');
  EXPECT_EQ(top[10].flags, CellFlag::WideLead);
  EXPECT_EQ(top[11].flags, CellFlag::WideTail);
  // Each cell records how far below the top row of its block it lies: row 4 less row 2 is 2.
  EXPECT_EQ(grid.cellAt(4, 10)->sizedRow(), 2);
  EXPECT_EQ(grid.cellAt(4, 10)->textSizeSlot(), slot);
  EXPECT_EQ(grid.sizedSeen, 1);

  const Cell erase = coloured(0, 4);
  // The erase colour differs from the colour of the text, so the test can tell the two apart: the
  // top left cell keeps its own colours as a plain 'W', and the other 17 cells become the erase
  // cell.
  flattenSizedTextOnScreens(grid, slots, kAllTextSizeSlots, erase);
  Cell expectedTop = defaultBlankCell;
  expectedTop.codePoint = 'W';
  EXPECT_EQ(*grid.cellAt(2, 10), expectedTop);
  for (int32_t r = 2; r <= 4; ++r) {
    for (int32_t c = 10; c < 16; ++c) {
      if (r == 2 && c == 10) continue;
      EXPECT_EQ(*grid.cellAt(r, c), erase) << r << "," << c;
    }
  }
  // Column 16 is the first one to the right of the block.
  EXPECT_EQ(grid.cellAt(2, 16)->codePoint, 0u);
}

TEST_F(TextSizeTest, ClearingAStringSlotDropsTheStringReference) {
  slots.textSizeActive[0] = 1;
  slots.textSizeSpecs[0] = specOfScale(1);
  slots.textSizeSpecs[0].p = 1;
  Cell cells[2] = {coloured('x', 2), coloured('y', 2)};
  cells[0].setTextSizeSlot(1);
  cells[0].extraRef = CellBits::HasCombining;
  cells[0].setExtraId(9);
  cells[0].combining = 0x301;
  // The outputs start at 99 so that a 0 afterwards must have been written by the call.
  size_t first = 99;
  size_t last = 99;
  EXPECT_TRUE(clearSizedCells(cells, 2, defaultBlankCell, &first, &last, 0x1, slots));
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(last, 0u);
  // The id named a string through the slot. Left in place without the slot it would be read as a
  // cluster id and show unrelated text, so it goes; the inline mark belongs to the character and
  // stays.
  EXPECT_EQ(cells[0].extraId(), 0);
  EXPECT_TRUE(cells[0].hasCombining());
  EXPECT_EQ(cells[0].textSizeSlot(), 0);
  // No cell names the slot any more, so the second pass reports that it changed nothing.
  EXPECT_FALSE(clearSizedCells(cells, 2, defaultBlankCell, &first, &last, 0x1, slots));
}

TEST_F(TextSizeTest, SizedTextDoesNotScrollOrLeaveItsBounds) {
  const TextSizeSpec two = specOfScale(2);
  bounds.topMargin = 5;
  bounds.bottomMargin = 10;
  // A block of scale 2 needs two rows. Starting on row 10 it would cross the bottom margin, and it
  // is dropped rather than scrolling the screen; on row 9 it just fits.
  EXPECT_EQ(writeAt(10, 0, two, 1).written, 0);  // would need row 11
  EXPECT_EQ(writeAt(9, 0, two, 1).written, 1);
  EXPECT_EQ(writeAt(20, 0, two, 1).written, 1);   // outside the region: the last row bounds it
  EXPECT_EQ(writeAt(23, 0, two, 1).written, 0);
  bounds.leftRightMarginMode = true;
  bounds.leftMargin = 10;
  // Margins 10 to 10 leave one column for a block of two, so wrapping could not help either and
  // nothing is written.
  bounds.rightMargin = 10;
  EXPECT_EQ(writeAt(20, 0, two, 1).written, 0);  // narrower than the block
}

TEST_F(TextSizeTest, TheCursorMovesPastTheBlockAndWraps) {
  const TextSizeSpec two = specOfScale(2);
  SizedTextCursor cursor{0, 76, false};
  const SizedCharacter wide{0x4E00, 2, false};
  // 4 columns wide: fits at 76..79 and leaves a wrap pending at the edge.
  SizedTextWrite write = writeSizedText(grid, cursor, bounds, defaultBlankCell, 3, wide, two, 0);
  ASSERT_EQ(write.written, 1);
  EXPECT_EQ(write.width, 4);
  EXPECT_EQ(cursor.column, 79);
  EXPECT_TRUE(cursor.wrapPending);
  // The link is carried by the whole block; this is its bottom right cell.
  EXPECT_EQ(grid.cellAt(1, 79)->linkId, 3);
  // The pending wrap takes effect before the write and moves down one row, not the height of the
  // block above, so the new block starts at row 1, column 0.
  write = writeSizedText(grid, cursor, bounds, defaultBlankCell, 0, wide, two, 0);
  EXPECT_EQ(write.row, 1);
  EXPECT_EQ(write.column, 0);
  EXPECT_EQ(cursor.column, 4);
  EXPECT_FALSE(cursor.wrapPending);

  // Without autowrap a block that does not fit is moved left until it ends at the right margin: 80
  // - 4 = 76.
  bounds.autowrap = false;
  cursor = SizedTextCursor{5, 78, false};
  write = writeSizedText(grid, cursor, bounds, defaultBlankCell, 0, wide, two, 0);
  EXPECT_EQ(write.row, 5);
  EXPECT_EQ(write.column, 76);

  // Scale 1, width 1: one ordinary cell carrying the slot.
  cursor = SizedTextCursor{10, 3, false};
  const SizedCharacter emoji{0x1F600, 2, true};
  // The fixed width of 1 overrides the two columns of the emoji, so no lead or tail flags are set.
  // The last argument is the slot index 4, which the cell stores as 5.
  write = writeSizedText(grid, cursor, bounds, defaultBlankCell, 0, emoji, specOfScale(1, 1), 4);
  ASSERT_EQ(write.width, 1);
  const Cell* cell = grid.cellAt(10, 3);
  EXPECT_EQ(cell->codePoint, 0x1F600u);
  EXPECT_EQ(cell->flags, CellFlag::EmojiPresentation);
  EXPECT_EQ(cell->textSizeSlot(), 5);
  EXPECT_EQ(cursor.column, 4);
}

TEST_F(TextSizeTest, WritingOverHalfAWideCharacterRepairsIt) {
  const uint32_t text[1] = {0x4E00};
  ASSERT_EQ(grid.putWideRun(0, 9, defaultBlankCell, text, 1), 1);  // columns 9..10
  // The block starts on the second half of the wide character in columns 9 and 10. The lead left
  // over in column 9 has lost its tail and must become blank.
  ASSERT_EQ(writeAt(0, 10, specOfScale(2), 1).written, 1);
  EXPECT_EQ(*grid.cellAt(0, 9), defaultBlankCell);
  EXPECT_EQ(grid.cellAt(0, 10)->codePoint, 'A');
}

TEST_F(TextSizeTest, CellStateAndExtraTextNeedAnActiveStringSlot) {
  CodepointStringTable strings;
  const uint32_t text[2] = {'h', 'i'};
  ASSERT_EQ(strings.insert(text, 2), 1);
  slots.textSizeActive[2] = 1;
  slots.textSizeSpecs[2] = specOfScale(1);
  slots.textSizeSpecs[2].p = 1;
  Cell cell = defaultBlankCell;
  cell.setTextSizeSlot(3);
  cell.setExtraId(1);
  // The state is 1 only if a slot table is given, the slot is active and its p is set, and the
  // cell is not a continuation. The steps below take these conditions away one at a time.
  EXPECT_EQ(cellTextSizeState(&slots, cell), 1);
  EXPECT_EQ(cellTextSizeState(nullptr, cell), 0);
  const CodePointSpan span = cellExtraText(&slots, strings, cell);
  ASSERT_EQ(span.count, 2u);
  EXPECT_EQ(span.codePoints[1], 'i');

  Cell tail = cell;
  // The continuation carries the same slot and id as the lead; answering for it too would yield
  // the string once per cell.
  tail.flags = CellFlag::WideTail;
  EXPECT_EQ(cellTextSizeState(&slots, tail), 0);
  EXPECT_EQ(cellExtraText(&slots, strings, tail).count, 0u);
  Cell beyond = cell;
  beyond.setExtraId(2);
  // Id 2 was never inserted, so the span has no code points, although the slot is a valid string
  // slot.
  EXPECT_EQ(cellExtraText(&slots, strings, beyond).codePoints, nullptr);
  slots.textSizeSpecs[2].p = 0;
  EXPECT_EQ(cellTextSizeState(&slots, cell), 0);
  slots.textSizeSpecs[2].p = 1;
  slots.textSizeActive[2] = 0;
  EXPECT_EQ(cellTextSizeState(&slots, cell), 0);
}

TEST_F(TextSizeTest, MarkSizedRowOnlyForStringBlocks) {
  slots.textSizeActive[0] = 1;
  slots.textSizeSpecs[0] = specOfScale(1);
  slots.textSizeActive[1] = 1;
  slots.textSizeSpecs[1] = specOfScale(1);
  slots.textSizeSpecs[1].p = 1;
  ASSERT_EQ(writeAt(0, 0, slots.textSizeSpecs[0], 1).written, 1);
  ASSERT_EQ(writeAt(1, 0, slots.textSizeSpecs[1], 2).written, 1);
  markSizedRow(grid, slots, 0, 0, 24);
  markSizedRow(grid, slots, 0, 1, 24);
  // Row 30 lies beyond the 24 rows passed in and has to be ignored.
  markSizedRow(grid, slots, 0, 30, 24);
  // Row 0 holds sized text but its slot has no string, so it is not marked.
  EXPECT_FALSE(grid.rowMeta(0, 0)->rowFlags & RowFlag::HasSized);
  EXPECT_TRUE(grid.rowMeta(0, 1)->rowFlags & RowFlag::HasSized);
}

}  // namespace
}  // namespace talvenrik

namespace talvenrik {
namespace {

TEST(SizedStringRestoreTest, ScrollbackRunsNamingChangedStringsAreFlattened) {
  TextSizeSlots slots;
  slots.textSizeActive[0] = 1;
  slots.textSizeSpecs[0] = specOfScale(1, 2);
  slots.textSizeSpecs[0].p = 1;
  CodepointStringTable current;
  const uint32_t same[2] = {'o', 'k'};
  const uint32_t before[2] = {'a', 'b'};
  const uint32_t after[2] = {'x', 'y'};
  ASSERT_EQ(current.insert(same, 2), 1);
  ASSERT_EQ(current.insert(before, 2), 2);
  CodepointStringTable restored;
  ASSERT_EQ(restored.insert(same, 2), 1);
  ASSERT_EQ(restored.insert(after, 2), 2);

  // One scrollback line: a block of string 1, then a block of string 2.
  auto block = [](uint16_t id) {
    Cell lead = defaultBlankCell;
    lead.codePoint = 'S';
    lead.flags = CellFlag::WideLead;
    lead.setTextSizeSlot(1);
    lead.setExtraId(id);
    Cell tail = lead;
    tail.codePoint = 0;
    tail.flags = CellFlag::WideTail;
    // Only the lead names the string. Both cells carry the slot, whose width of 2 makes each block
    // a lead and one tail.
    tail.setExtraId(0);
    return std::pair<Cell, Cell>{lead, tail};
  };
  Cell line[4] = {block(1).first, block(1).second, block(2).first, block(2).second};
  const Cell untouched[2] = {line[0], line[1]};
  int visited = 0;
  // The restored table takes the place of the current one, so an id may now stand for other text.
  // String 1 reads "ok" in both and its block stays; string 2 changes from "ab" to "xy", so its
  // block is flattened to a plain 'S' and a blank. The visitor returns true because it changed the
  // line.
  replaceSizedStrings(current, std::move(restored), slots, [&](auto&& visit) {
    ++visited;
    EXPECT_TRUE(visit(line, 4));
  });
  EXPECT_EQ(visited, 1);
  EXPECT_EQ(line[0], untouched[0]);
  EXPECT_EQ(line[1], untouched[1]);
  Cell flat = defaultBlankCell;
  flat.codePoint = 'S';
  EXPECT_EQ(line[2], flat);
  EXPECT_EQ(line[3], defaultBlankCell);
  EXPECT_EQ(current.find(2)->codePoints[0], 'x');

  // Nothing changed: the scrollback is not visited.
  CodepointStringTable again;
  ASSERT_EQ(again.insert(same, 2), 1);
  ASSERT_EQ(again.insert(after, 2), 2);
  // All strings match the ones already in place, so the walk over the scrollback is skipped and
  // the counter stays at 1.
  replaceSizedStrings(current, std::move(again), slots, [&](auto&&) { ++visited; });
  EXPECT_EQ(visited, 1);
}

}  // namespace
}  // namespace talvenrik
