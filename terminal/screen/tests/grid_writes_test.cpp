/*
 * Checks the calls that write, erase, shift and fill cells in a grid. Besides the cells
 * themselves, the tests follow the state that the writers share: used columns, row flags, dirty
 * marks, the pending erase and the change count. That count is the usual probe, read before a
 * repeated call to show that writing equal cells counts as no change. Wide characters take a lead
 * and a tail cell, and a large part of the tests guards the rule that neither half is left without
 * the other.
 */
#include <gtest/gtest.h>

#include <vector>

#include "terminal/screen/grid.h"
#include "terminal/screen/tests/grid_test_support.h"

namespace talvenrik {
namespace {

using grid_test::coloured;
using grid_test::rowText;
using grid_test::writeText;

// Gives each test a fresh 24 by 80 grid. `entry` looks at buffer 0 and dereferences the row entry
// without a check, so it may be given only rows inside the grid.
class GridWriteTest : public ::testing::Test {
 protected:
  void SetUp() override { grid.allocate(24, 80); }
  const GridRow& entry(int32_t row) { return *grid.rowEntry(0, row); }
  Grid grid;
};

// Builds the expected lead half. Tests compare whole cells, so the colours and other attributes
// must be the defaults too.
Cell wideLead(uint32_t cp) {
  Cell cell = defaultBlankCell;
  cell.codePoint = cp;
  cell.flags = CellFlag::WideLead;
  return cell;
}

// The tail half carries no code point, only its flag.
Cell wideTail() {
  Cell cell = defaultBlankCell;
  cell.flags = CellFlag::WideTail;
  return cell;
}

TEST_F(GridWriteTest, SetCellMarksAChangeOnlyOnce) {
  const Cell red = coloured('x', 1);
  grid.setCell(2, 5, red);
  const uint64_t changes = grid.changeCount;
  EXPECT_EQ(grid.dirty, 1);
  EXPECT_EQ(grid.rowDirty[2], 1);
  grid.setCell(2, 5, red);
  EXPECT_EQ(grid.changeCount, changes);
  // Used columns is a count, not an index: a cell at column 5 makes it 6.
  EXPECT_EQ(entry(2).usedColumns, 6);

  // ASCII in the blank rendition stays compact, also unchanged rewrites.
  writeText(grid, 3, 0, "hi");
  const uint64_t compactChanges = grid.changeCount;
  writeText(grid, 3, 0, "hi");
  EXPECT_EQ(grid.changeCount, compactChanges);
  EXPECT_EQ(entry(3).compact, 1);
}

TEST_F(GridWriteTest, SetCellTracksUsedColumnsAndRowFlags) {
  grid.setCell(0, 10, defaultBlankCell);  // a blank does not extend the row
  EXPECT_EQ(entry(0).usedColumns, 0);
  // A cell without a character but with a background is visible, so it counts as used and the row
  // now reaches column 10.
  grid.setCell(0, 10, coloured(0, 3));  // a coloured blank does
  EXPECT_EQ(entry(0).usedColumns, 11);
  // 0x05D0 is a Hebrew letter, which is enough to flag the whole row as holding right-to-left
  // text.
  grid.setCell(1, 0, coloured(0x05D0, ColorDefault));
  EXPECT_TRUE(entry(1).meta.rowFlags & RowFlag::HasRtl);
  grid.setCell(1, 1, coloured(0x058F, ColorDefault));
  grid.setCell(2, 0, wideLead(0x4E00));
  EXPECT_TRUE(entry(2).meta.rowFlags & RowFlag::HasWide);
  EXPECT_FALSE(entry(2).meta.rowFlags & RowFlag::HasRtl);
}

// A blinking write also copies the grid's clock into the blink stamp, which is why the clock is
// set to a known 77 beforehand.
TEST_F(GridWriteTest, BlinkingAndSizedWritesAreSeen) {
  grid.clock = 77;
  Cell blink = coloured('b', 2);
  blink.flags = CellFlag::Blink;
  grid.setCell(0, 0, blink);
  EXPECT_EQ(grid.blinkSeen, 1);
  EXPECT_EQ(grid.blinkStamp, 77u);
  Cell sized = coloured('s', 2);
  sized.setTextSizeSlot(3);
  grid.setCell(0, 1, sized);
  EXPECT_EQ(grid.sizedSeen, 1);
}

// Three wide characters need six columns. From column 75 they would end at 81, so the whole run is
// refused and the row stays empty; from 74 they end exactly at 80. The result is 1 only when a
// cell changed, so 0 stands for a refused, a repeated and an empty run alike.
TEST_F(GridWriteTest, WideRunsAreNeverCutAtTheRightEdge) {
  const uint32_t text[3] = {0x4E00, 0x4E01, 0x4E02};
  EXPECT_EQ(grid.putWideRun(0, 75, defaultBlankCell, text, 3), 0);
  EXPECT_EQ(entry(0).usedColumns, 0);
  EXPECT_EQ(grid.putWideRun(0, 74, defaultBlankCell, text, 3), 1);
  EXPECT_EQ(entry(0).usedColumns, 80);
  EXPECT_TRUE(entry(0).meta.rowFlags & RowFlag::HasWide);
  const Cell* cells = grid.cellAt(0, 0);
  EXPECT_EQ(cells[74], wideLead(0x4E00));
  EXPECT_EQ(cells[75], wideTail());
  EXPECT_EQ(cells[78], wideLead(0x4E02));
  EXPECT_EQ(cells[79], wideTail());
  // The same run again changes nothing.
  const uint64_t changes = grid.changeCount;
  EXPECT_EQ(grid.putWideRun(0, 74, defaultBlankCell, text, 3), 0);
  EXPECT_EQ(grid.changeCount, changes);
  EXPECT_EQ(grid.putWideRun(0, 0, defaultBlankCell, text, 0), 0);
}

// Apart from the dropped flag, the tail takes over the pen's bold, link and background, so both
// halves of the character look alike.
TEST_F(GridWriteTest, WideRunTemplateDropsEmojiPresentationOnBothHalves) {
  Cell pen = coloured(0, 4);
  pen.flags = CellFlag::EmojiPresentation | CellFlag::Bold;
  pen.linkId = 7;
  const uint32_t text[1] = {0x1F600};
  ASSERT_EQ(grid.putWideRun(1, 0, pen, text, 1), 1);
  const Cell* cells = grid.cellAt(1, 0);
  EXPECT_EQ(cells[0].flags, CellFlag::Bold | CellFlag::WideLead);
  EXPECT_EQ(cells[1].flags, CellFlag::Bold | CellFlag::WideTail);
  EXPECT_EQ(cells[1].linkId, 7);
  EXPECT_EQ(cells[1].background, 4);
}

// A write over a span that cuts wide pairs at both edges: the orphaned halves
// outside the span become the erase cell.
TEST_F(GridWriteTest, WidePairsCutByAWriteAreRepairedOnBothSides) {
  // The pairs lie at 2-3, 4-5, 6-7 and 8-9. The span 3..6 holds 4-5 whole but cuts 2-3 and 6-7,
  // which leaves columns 2 and 7 as orphans.
  const uint32_t text[4] = {0x4E00, 0x4E01, 0x4E02, 0x4E03};
  ASSERT_EQ(grid.putWideRun(0, 2, defaultBlankCell, text, 4), 1);  // columns 2..9
  const Cell erase = coloured(0, 5);
  grid.prepareSpan(0, 3, 6, erase);  // tail of the first, lead of the third
  const Cell* cells = grid.cellAt(0, 0);
  EXPECT_EQ(cells[2], erase);
  EXPECT_EQ(cells[7], erase);
  EXPECT_EQ(cells[8], wideLead(0x4E03));  // untouched pair
  EXPECT_EQ(cells[9], wideTail());
  EXPECT_EQ(cells[3], wideTail());  // inside the span: the caller overwrites them
  EXPECT_EQ(cells[6], wideLead(0x4E02));
  EXPECT_GE(entry(0).usedColumns, 10);

  struct Case {
    int32_t from, to;
    std::vector<int32_t> replaced;
  };
  const Case cases[] = {
      {1, 1, {0}},        // over a tail: its lead goes
      {0, 0, {1}},        // over a lead: its tail goes
      {1, 2, {0, 3}},     // both edges
      {0, 1, {}},         // the whole pair: nothing outside to repair
      {4, 4, {}},         // a narrow cell
  };
  // Each case has its own row with pairs at 0-1 and 2-3, a narrow cell at 4 and a blank at 5. Both
  // ends of the span are inclusive, so 1..2 cuts both pairs and replaces 0 and 3.
  for (const Case& c : cases) {
    Grid row;
    row.allocate(1, 6);
    const uint32_t pair[2] = {0x4E00, 0x4E01};
    ASSERT_EQ(row.putWideRun(0, 0, defaultBlankCell, pair, 2), 1);
    row.setCell(0, 4, coloured('n', 1));
    const Cell fill = coloured(0, 2);
    row.prepareSpan(0, c.from, c.to, fill);
    const Cell* after = row.cellAt(0, 0);
    for (int32_t i = 0; i < 6; ++i) {
      const bool expectReplaced = std::find(c.replaced.begin(), c.replaced.end(), i) != c.replaced.end();
      // All six columns are checked, so a repair that reaches into the span or past the orphaned
      // half fails as well.
      EXPECT_EQ(after[i] == fill, expectReplaced) << c.from << ".." << c.to << " column " << i;
    }
  }
}

TEST_F(GridWriteTest, EraseSpanBeyondUsedColumnsDoesNothing) {
  grid.setCell(0, 2, coloured('a', 1));
  const uint64_t changes = grid.changeCount;
  // The earlier setCell left the flag at 1, so it is cleared by hand to show that the erase does
  // not raise it.
  grid.dirty = 0;
  grid.eraseSpan(0, 5, 79, defaultBlankCell);
  EXPECT_EQ(grid.changeCount, changes);
  EXPECT_EQ(grid.dirty, 0);
  // Erasing from column 0 with the default blank leaves nothing visible, so the used count falls
  // from 3 to 0.
  grid.eraseSpan(0, 0, 79, defaultBlankCell);
  EXPECT_EQ(entry(0).usedColumns, 0);
  EXPECT_EQ(rowText(grid, 0), std::string(80, '.'));
}

TEST_F(GridWriteTest, EraseSpanSetsUsedColumnsAndRightToLeftByTheEraseCell) {
  grid.setCell(0, 0, coloured(0x0627, ColorDefault));
  ASSERT_TRUE(entry(0).meta.rowFlags & RowFlag::HasRtl);
  // The flag can go because the erase covers the whole row, so no right-to-left cell can remain.
  grid.eraseSpan(0, 0, 79, defaultBlankCell);
  EXPECT_FALSE(entry(0).meta.rowFlags & RowFlag::HasRtl);

  const Cell coloredErase = coloured(0, 6);
  // A coloured erase cell is content: the used count grows to 10 on a row that was empty. A
  // default blank does the reverse further down, where the count shrinks from 6 to 3.
  grid.eraseSpan(1, 3, 9, coloredErase);
  EXPECT_EQ(entry(1).usedColumns, 10);
  EXPECT_EQ(grid.readCell(1, 9).cell, coloredErase);
  EXPECT_EQ(grid.readCell(1, 10).cell, defaultBlankCell);

  writeText(grid, 2, 0, "abcdef");
  // The end column 200 is past the edge and is cut to the row's width.
  grid.eraseSpan(2, 3, 200, defaultBlankCell);
  EXPECT_EQ(entry(2).usedColumns, 3);
  EXPECT_EQ(rowText(grid, 2).substr(0, 7), "abc....");
}

// Printing exactly at the start of a pending erase replaces the first cell still to be erased, so
// the start can move on by one and the rest of the row need not be cleared yet. Text printed from
// the left margin goes this way cell by cell.
TEST_F(GridWriteTest, PrintAtThePendingStartAdvancesTheSpan) {
  const Cell coloredText = coloured('q', 2);
  for (int32_t c = 0; c < 10; ++c) grid.setCell(0, c, coloredText);
  grid.scrollUpOne(defaultBlankCell, true);  // old row 0 becomes row 23, pending
  const int32_t physical = grid.physicalRow(0, 23);
  ASSERT_EQ(grid.pendingErase[0].row, physical);
  const Cell printed = coloured('P', 3);
  grid.printCell(23, 0, printed);
  EXPECT_EQ(grid.pendingErase[0].row, physical);
  EXPECT_EQ(grid.pendingErase[0].start, 1);
  grid.printCell(23, 1, printed);
  EXPECT_EQ(grid.pendingErase[0].start, 2);
  EXPECT_EQ(rowText(grid, 23), "PP" + std::string(78, '.'));
  // Column 2 held a 'q' before the scroll and is still waiting for its erase, so the read must
  // honour the pending span.
  EXPECT_EQ(grid.readCell(23, 2).cell, defaultBlankCell);
  // Printing beyond the start flushes the span.
  grid.printCell(23, 5, printed);
  // Columns 2 to 4 were skipped and would show old text once the span is gone, so the erase is
  // carried out before the new cell counts.
  EXPECT_EQ(grid.pendingErase[0].row, -1);
  EXPECT_EQ(rowText(grid, 23), "PP...P" + std::string(74, '.'));
}

TEST_F(GridWriteTest, NarrowRunsMapThroughTheCharacterSet) {
  // The table covers the printable ASCII bytes 0x20 to 0x7E and is indexed by the byte minus 0x20.
  // It starts as the identity, so only 'q' is translated.
  uint32_t table[95];
  for (int i = 0; i < 95; ++i) table[i] = static_cast<uint32_t>(0x20 + i);
  table['q' - 0x20] = 0x2500;  // a line-drawing set's horizontal line
  const uint8_t bytes[] = {'a', 'q', 'b'};
  const Cell pen = coloured(0, 4);
  // Of the three bytes only 'a' and 'q' fit, at columns 78 and 79.
  grid.putNarrowRun(0, 78, pen, 3, bytes, table);  // clipped at the edge
  EXPECT_EQ(grid.readCell(0, 78).cell.codePoint, 'a');
  EXPECT_EQ(grid.readCell(0, 79).cell.codePoint, 0x2500u);
  EXPECT_EQ(entry(0).usedColumns, 80);
  // Starting at -2, 'a' and 'q' fall left of the row and 'b' lands on column 0. The skipped bytes
  // must still be counted, or 'a' would appear there instead.
  grid.putNarrowRun(1, -2, pen, 3, bytes, table);  // leading bytes skipped
  EXPECT_EQ(grid.readCell(1, 0).cell.codePoint, 'b');
  EXPECT_EQ(entry(1).usedColumns, 1);
  const uint64_t changes = grid.changeCount;
  grid.putNarrowRun(1, -2, pen, 3, bytes, table);
  EXPECT_EQ(grid.changeCount, changes);
}

// The source bytes lie in the row being written. A coloured run cannot stay compact, and expanding
// the row overwrites those bytes, so the run has to secure them first.
TEST_F(GridWriteTest, NarrowRunFromTheRowsOwnCompactStorage) {
  writeText(grid, 0, 0, "hello");
  ASSERT_EQ(entry(0).compact, 1);
  uint32_t table[95];
  for (int i = 0; i < 95; ++i) table[i] = static_cast<uint32_t>(0x20 + i);
  const auto* own = reinterpret_cast<const uint8_t*>(grid.rowStorage[0][grid.physicalRow(0, 0)]);
  grid.putNarrowRun(0, 10, coloured(0, 2), 5, own, table);
  EXPECT_EQ(rowText(grid, 0).substr(0, 15), "hello.....hello");
}

TEST_F(GridWriteTest, ShiftInsertsNoMoreThanFitsBeforeTheEdge) {
  writeText(grid, 0, 70, "0123456789");
  const Cell fill = coloured(0, 1);
  // The end column is exclusive, so only two columns take part although five cells are asked for.
  // The 8 and 9 are pushed off the edge and both places get the fill.
  grid.shiftCellsInRow(0, 78, 80, 5, fill, false);
  EXPECT_EQ(rowText(grid, 0).substr(70), "01234567..");
  EXPECT_EQ(grid.readCell(0, 78).cell, fill);
  EXPECT_EQ(grid.readCell(0, 79).cell, fill);

  writeText(grid, 1, 0, "abcdefgh");
  // "cdef" loses its first two cells, "ef" moves left and two blanks enter at the right. "gh" is
  // outside the range and stays.
  grid.shiftCellsInRow(1, 2, 6, 2, defaultBlankCell, true);  // delete within [2, 6)
  EXPECT_EQ(rowText(grid, 1).substr(0, 8), "abef..gh");
  // Inserting one cell turns "ef.." in the same range into ".ef.", and the blank pushed out at the
  // end is lost.
  grid.shiftCellsInRow(1, 2, 6, 1, defaultBlankCell, false);
  EXPECT_EQ(rowText(grid, 1).substr(0, 8), "ab.ef.gh");
}

TEST_F(GridWriteTest, FillsSkipEqualCellsAndClearRightToLeftOnWholeRows) {
  grid.setCell(0, 0, coloured(0x05D0, ColorDefault));
  const Cell fill = coloured('=', 3);
  // The count of 500 is cut to the 80 columns, which makes this a fill of the whole row.
  grid.fillRowWithCell(0, 0, fill, 500);
  EXPECT_FALSE(entry(0).meta.rowFlags & RowFlag::HasRtl);
  EXPECT_EQ(entry(0).usedColumns, 80);
  const uint64_t changes = grid.changeCount;
  grid.fillRowWithCell(0, 10, fill, 5);
  EXPECT_EQ(grid.changeCount, changes);
  grid.fillRowWithCell(0, 10, fill, 0);
  EXPECT_EQ(grid.changeCount, changes);
}

TEST_F(GridWriteTest, PutCellsComparesAndPutCellsInTheOtherBufferMarksNothing) {
  Cell cells[3] = {coloured('a', 1), coloured('b', 1), wideLead(0x4E00)};
  grid.putCells(0, 0, cells, 3);
  EXPECT_TRUE(entry(0).meta.rowFlags & RowFlag::HasWide);
  EXPECT_EQ(entry(0).usedColumns, 3);
  const uint64_t changes = grid.changeCount;
  grid.putCells(0, 0, cells, 3);
  EXPECT_EQ(grid.changeCount, changes);

  grid.dirty = 0;
  // Buffer 1 is not the active one here, so its cells, used count and row flags change while the
  // dirty flag and change count stay put. Three cells from column 2 give a used count of 5 and
  // place 'b' at column 3.
  grid.putCellsIn(1, 4, 2, cells, 3);
  EXPECT_EQ(grid.dirty, 0);
  EXPECT_EQ(grid.changeCount, changes);
  EXPECT_EQ(grid.rowEntry(1, 4)->usedColumns, 5);
  EXPECT_TRUE(grid.rowEntry(1, 4)->meta.rowFlags & RowFlag::HasWide);
  EXPECT_EQ(grid.rowCells(1, 4)[3].codePoint, 'b');
  EXPECT_EQ(grid.readCell(4, 3).cell, defaultBlankCell);  // the active buffer is untouched

  // The last column is inclusive: 0 to 3 makes four used columns.
  grid.fillSpanInOtherBuffer(5, 0, 3, coloured(0, 2));
  EXPECT_EQ(grid.rowEntry(1, 5)->usedColumns, 4);
  EXPECT_EQ(grid.dirty, 0);
}

TEST_F(GridWriteTest, PrepareSpanForWriteLeavesAPendingRowAloneWhenNoEdgeNeedsRepair) {
  writeText(grid, 0, 0, "x");
  grid.setCell(0, 1, coloured('y', 1));
  grid.scrollUpOne(defaultBlankCell, true);
  const int32_t physical = grid.physicalRow(0, 23);
  ASSERT_EQ(grid.pendingErase[0].row, physical);
  // The span begins at the pending start, the erase cell is the default blank and the row holds no
  // wide cells, so the erase can wait.
  grid.prepareSpanForWrite(23, 0, 1, defaultBlankCell);
  EXPECT_EQ(grid.pendingErase[0].row, physical);
  grid.prepareSpanForWrite(23, 5, 6, defaultBlankCell);  // outside the pending span, no wide cells
  EXPECT_EQ(grid.pendingErase[0].row, physical);
  grid.prepareSpanForWrite(23, 0, 1, coloured(0, 3));  // a visible erase cell needs the row flushed
  EXPECT_EQ(grid.pendingErase[0].row, -1);
}

}  // namespace
}  // namespace talvenrik
