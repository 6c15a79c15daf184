/*
 * Checks how a grid sizes, allocates, resizes and reads its row storage. A typical test allocates
 * a small grid, writes text with the shared helpers and scrolls to turn the ring or leave a
 * pending erase, then compares what the screen reads with the raw row fields. Screen rows and
 * physical rows differ once the ring has turned, so a test that looks into storage first asks
 * physicalRow where the row lies. The order of calls matters: readCell and peekCell leave a row's
 * form alone, while cellAt changes it.
 */
#include <gtest/gtest.h>

#include "terminal/screen/grid.h"
#include "terminal/screen/tests/grid_test_support.h"

namespace talvenrik {
namespace {

using grid_test::rowText;
using grid_test::writeText;

// The last term is 10 bytes a row for 80 columns and 1 byte for a single column, which fits one
// byte per eight columns, rounded up.
TEST(GridStorageTest, StorageBytesFollowTheFormulaAndRefuseNonsense) {
  const GridStorageSize size = gridStorageBytes(32, 80);
  ASSERT_TRUE(size.ok);
  EXPECT_EQ(size.bytes, 96u * 32 * 80 + 53u * 32 + 32u * 10);
  EXPECT_EQ(gridStorageBytes(1, 1).bytes, 96u + 53u + 1u);
  struct Case {
    int64_t rows, columns;
  };
  // The two huge cases both ask for 2^60 cells. At 96 bytes each that exceeds 64 bits, so a plain
  // multiplication would wrap round to a size that looks possible.
  for (const Case c : {Case{0, 5}, Case{5, 0}, Case{-1, 5}, Case{int64_t{1} << 30, int64_t{1} << 30},
                       Case{int64_t{1} << 40, 1 << 20}}) {
    EXPECT_FALSE(gridStorageBytes(c.rows, c.columns).ok) << c.rows << "x" << c.columns;
  }
}

// Capacities go up to the next multiple of 16: 24 rows become 32 and 81 columns become 96, while
// 80 is already a multiple and stays.
TEST(GridStorageTest, SizeForRoundsToSixteenAndCountsThePeak) {
  Grid grid;
  GridSizing first = gridSizeFor(grid, 24, 80);
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.rowCapacity, 32);
  EXPECT_EQ(first.columnCapacity, 80);
  EXPECT_EQ(first.peakBytes, first.newBytes);

  grid.allocate(24, 80);
  EXPECT_EQ(grid.rowCapacity, 32);
  EXPECT_EQ(grid.columnCapacity, 80);
  const uint64_t held = gridStorageBytes(32, 80).bytes;

  // 30 rows fit in the 32 already held, so no second block is counted and the peak is just the
  // present storage.
  const GridSizing covered = gridSizeFor(grid, 30, 80);
  EXPECT_EQ(covered.rowCapacity, 32);
  EXPECT_EQ(covered.newBytes, held);
  EXPECT_EQ(covered.peakBytes, held);

  // Only the columns outgrow the storage here, yet the peak counts the old and the new block
  // together.
  const GridSizing grown = gridSizeFor(grid, 25, 81);
  ASSERT_TRUE(grown.ok);
  EXPECT_EQ(grown.rowCapacity, 32);
  EXPECT_EQ(grown.columnCapacity, 96);
  EXPECT_EQ(grown.newBytes, gridStorageBytes(32, 96).bytes);
  EXPECT_EQ(grown.peakBytes, grown.newBytes + held);

  // Past 1024 there is no rounding.
  EXPECT_EQ(gridSizeFor(grid, 1030, 80).rowCapacity, 1030);
}

// Zero and negative sizes become 1 and sizes above 1024 become 1024, for rows and columns alike.
TEST(GridStorageTest, AllocateClampsToTheLimits) {
  Grid grid;
  grid.allocate(0, 5000);
  EXPECT_EQ(grid.rows, 1);
  EXPECT_EQ(grid.columns, 1024);
  grid.allocate(5000, -3);
  EXPECT_EQ(grid.rows, 1024);
  EXPECT_EQ(grid.columns, 1);
}

TEST(GridStorageTest, FreshRowsAreCompactAndBlank) {
  Grid grid;
  const int32_t generation = grid.generation;
  grid.allocate(24, 80);
  EXPECT_EQ(grid.generation, generation + 1);
  EXPECT_EQ(grid.freshlyAllocated, 1);
  for (int b = 0; b < 2; ++b) {
    // The loop runs to the capacity of 32, not the 24 visible rows, because the spare rows must be
    // blank too if a later size change brings them into view.
    for (int32_t r = 0; r < grid.rowCapacity; ++r) {
      EXPECT_EQ(grid.rowEntries[b][r].compact, 1);
      EXPECT_EQ(grid.rowEntries[b][r].usedColumns, 0);
    }
  }
  for (int32_t c : {0, 40, 79}) {
    const CellRead read = grid.readCell(23, c);
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.cell, defaultBlankCell);
  }
  // Row 24 lies inside the capacity of 32 but below the visible rows. Reads are bounded by rows
  // and columns, not by the capacity.
  EXPECT_FALSE(grid.readCell(24, 0).ok);
  EXPECT_FALSE(grid.readCell(0, 80).ok);
  EXPECT_EQ(grid.cellAt(-1, 0), nullptr);
}

TEST(GridStorageTest, ReadCellOnACompactRowDoesNotExpandIt) {
  Grid grid;
  grid.allocate(24, 80);
  writeText(grid, 3, 0, "ab");
  const int32_t physical = grid.physicalRow(0, 3);
  ASSERT_EQ(grid.rowEntries[0][physical].compact, 1);
  EXPECT_EQ(grid.rowEntries[0][physical].usedColumns, 2);
  EXPECT_EQ(grid.readCell(3, 1).cell.codePoint, 98u);
  // Column 5 is past the two used columns, so the read has to answer with a blank and not with
  // whatever the storage holds there.
  EXPECT_EQ(grid.readCell(3, 5).cell.codePoint, 0u);
  EXPECT_EQ(grid.rowEntries[0][physical].compact, 1);
  // Expanding gives the same cells.
  const Cell* expanded = grid.cellAt(3, 0);
  ASSERT_NE(expanded, nullptr);
  EXPECT_EQ(grid.rowEntries[0][physical].compact, 0);
  EXPECT_EQ(expanded[0].codePoint, 'a');
  EXPECT_EQ(expanded[1].codePoint, 'b');
  EXPECT_EQ(expanded[2], defaultBlankCell);
  EXPECT_EQ(expanded[79], defaultBlankCell);
}

// Compact bytes lie in the same row storage that the expanded cells take over, so writing a cell
// before the bytes under it were read would destroy text. A row used to its full width gives such
// a mistake the most room to show.
TEST(GridStorageTest, ExpandingAFullCompactRowKeepsEveryByte) {
  Grid grid;
  grid.allocate(2, 200);
  std::string text;
  // Codes run from 33 to 122 and repeat every 90 columns, so a byte that is lost or moved by a few
  // places changes the text.
  for (int i = 0; i < 200; ++i) text += static_cast<char>('!' + i % 90);
  writeText(grid, 0, 0, text);
  ASSERT_EQ(grid.rowEntries[0][0].compact, 1);
  grid.expandCompactRow(0, 0);
  EXPECT_EQ(rowText(grid, 0), text);
}

TEST(GridStorageTest, PeekSeesThePendingEraseButCellAtFlushesIt) {
  Grid grid;
  grid.allocate(4, 10);
  writeText(grid, 0, 0, "x");
  grid.setCell(0, 1, grid_test::coloured('y', 2));  // expands row 0
  grid.scrollUpOne(defaultBlankCell, true);
  // Old row 0 is now the last row, pending erase, its cells still in storage.
  const int32_t physical = grid.physicalRow(0, 3);
  ASSERT_EQ(grid.pendingErase[0].row, physical);
  EXPECT_EQ(grid.rowStorage[0][physical][1].codePoint, 'y');
  const Cell* peeked = grid.peekCell(3, 1);
  // The address itself is compared: peeking answers with the grid's shared blank cell instead of
  // the stale 'y', and the erase stays pending.
  EXPECT_EQ(peeked, &grid.blankCell);
  EXPECT_EQ(grid.pendingErase[0].row, physical);
  EXPECT_EQ(grid.readCell(3, 1).cell, defaultBlankCell);
  // cellAt hands out a pointer into the row, so the erase must be carried out first. A pending row
  // of -1 means that none is left.
  const Cell* cell = grid.cellAt(3, 1);
  EXPECT_EQ(grid.pendingErase[0].row, -1);
  EXPECT_EQ(*cell, defaultBlankCell);
}

// The results are 2 for over budget, 0 when the present capacity already covers the request, and 1
// when the storage grew. A budget equal to the peak is still accepted, and -1 does not limit the
// growth.
TEST(GridStorageTest, ResizeOverBudgetIsRefusedAndChangesNothing) {
  Grid grid;
  grid.allocate(24, 80);
  const GridSizing sizing = gridSizeFor(grid, 48, 160);
  EXPECT_EQ(grid.resize(48, 160, static_cast<int64_t>(sizing.peakBytes) - 1), 2);
  EXPECT_EQ(grid.rows, 24);
  EXPECT_EQ(grid.columns, 80);
  EXPECT_EQ(grid.rowCapacity, 32);
  EXPECT_EQ(grid.columnCapacity, 80);
  EXPECT_EQ(grid.resize(20, 80, -1), 0);
  EXPECT_EQ(grid.resize(48, 160, static_cast<int64_t>(sizing.peakBytes)), 1);
  EXPECT_EQ(grid.rowCapacity, 48);
  EXPECT_EQ(grid.columnCapacity, 160);
  EXPECT_EQ(grid.rows, 24);  // resize only grows the capacity
}

TEST(GridStorageTest, ResizeKeepsScreenRowsInOrderAndRestartsTheRing) {
  Grid grid;
  grid.allocate(4, 10);
  for (int r = 0; r < 4; ++r) writeText(grid, r, 0, std::string(1, static_cast<char>('a' + r)));
  grid.scrollUpOne(defaultBlankCell, true);
  grid.scrollUpOne(defaultBlankCell, true);
  writeText(grid, 3, 0, "z");
  // After two scrolls and the write the screen shows c, d, an empty row and z, with the ring
  // starting in the middle of the storage.
  const std::string before[4] = {rowText(grid, 0), rowText(grid, 1), rowText(grid, 2), rowText(grid, 3)};
  ASSERT_EQ(grid.resize(40, 30, -1), 1);
  EXPECT_EQ(grid.ringStart[0], 0);
  // The resize leaves the visible size at 4 by 10, so the 20 new columns can be read only after
  // setSize, and they must be blank.
  grid.setSize(4, 30, false);
  for (int r = 0; r < 4; ++r) EXPECT_EQ(rowText(grid, r), before[r] + std::string(20, '.')) << r;
}

// The ring wraps at the number of visible rows, so a start kept from before a size change could
// map screen rows to the wrong storage. Here screen row 0 is physical row 2 before the call and
// physical row 0 after it, with its text "ccc" moved along.
TEST(GridStorageTest, SetSizeNormalisesTheRing) {
  Grid grid;
  grid.allocate(5, 8);
  for (int r = 0; r < 5; ++r) writeText(grid, r, 0, std::string(3, static_cast<char>('a' + r)));
  grid.scrollUpOne(defaultBlankCell, true);
  grid.scrollUpOne(defaultBlankCell, true);
  ASSERT_EQ(grid.ringStart[0], 2);
  const int32_t generation = grid.generation;
  grid.setSize(5, 6, false);
  EXPECT_EQ(grid.ringStart[0], 0);
  EXPECT_EQ(grid.pendingErase[0].row, -1);
  EXPECT_EQ(grid.columns, 6);
  EXPECT_EQ(grid.fullRefresh, 1);
  EXPECT_EQ(grid.generation, generation + 1);
  EXPECT_EQ(rowText(grid, 0), "ccc...");
  EXPECT_EQ(rowText(grid, 2), "eee...");
  EXPECT_EQ(rowText(grid, 3), "......");
  EXPECT_EQ(rowText(grid, 4), "......");
  for (int32_t r = 0; r < 5; ++r) EXPECT_EQ(grid.physicalRow(0, r), r);
}

// With "abc" in the row, 2 would hide the 'c' while 3 up to the full width of 10 are accepted. A
// row past the visible ones is refused, and so is even a blank row once compactEnabled is 0.
TEST(GridStorageTest, SetUsedColumnsRefusesWhenCellsBeyondAreNotBlank) {
  Grid grid;
  grid.allocate(3, 10);
  writeText(grid, 1, 0, "abc");
  EXPECT_FALSE(grid.setUsedColumns(0, 1, 2));
  EXPECT_TRUE(grid.setUsedColumns(0, 1, 3));
  EXPECT_EQ(grid.rowEntry(0, 1)->usedColumns, 3);
  EXPECT_TRUE(grid.setUsedColumns(0, 1, 10));
  EXPECT_FALSE(grid.setUsedColumns(0, 1, 11));
  EXPECT_FALSE(grid.setUsedColumns(0, 3, 0));
  grid.compactEnabled = 0;
  EXPECT_FALSE(grid.setUsedColumns(0, 2, 0));
}

TEST(GridStorageTest, RowMetaOutOfRangeLandsOnTheZeroedScratch) {
  Grid grid;
  grid.allocate(3, 10);
  grid.rowMeta(0, 1)->rowFlags = RowFlag::Wrapped;
  struct Case {
    int buffer;
    int32_t row;
  };
  for (const Case c : {Case{2, 0}, Case{-1, 0}, Case{0, -1}, Case{0, grid.rowCapacity}}) {
    RowMeta* meta = grid.rowMeta(c.buffer, c.row);
    EXPECT_EQ(meta, &grid.scratchRowMeta);
    EXPECT_EQ(meta->rowFlags, 0);
    // Dirtying the scratch entry makes the next round prove that it is zeroed again on each
    // out-of-range request.
    meta->rowFlags = 0xff;
  }
  EXPECT_EQ(grid.rowMeta(0, 5)->rowFlags, 0);  // beyond the visible rows but inside the capacity
  Grid::clearWrapFlag(&grid, nullptr, 0, 1);
  EXPECT_EQ(grid.rowMeta(0, 1)->rowFlags, 0);

  // With a table in place of a grid, a row past the end lands on the table's last entry instead of
  // outside it.
  RowMeta table[kRowFlagTableSize] = {};
  Grid::setWrapFlag(nullptr, table, 0, 5000, true);
  EXPECT_EQ(table[kRowFlagTableSize - 1].rowFlags, RowFlag::Wrapped);
  Grid::clearWrapFlag(nullptr, table, 0, 5000);
  EXPECT_EQ(table[kRowFlagTableSize - 1].rowFlags, 0);
}

// The damage is one span, so 3..4, 1..2 and 6..50 join to 1..9, which takes in row 5 as well.
// Moved rows are not marked dirty one by one: row 7 is inside the span, yet its flag stays 0.
TEST(GridStorageTest, DamageSpansUnionAndFullRefreshResetsThem) {
  Grid grid;
  grid.allocate(10, 10);
  grid.markRowsMoved(3, 4);
  grid.markRowsMoved(1, 2);
  grid.markRowsMoved(6, 50);
  EXPECT_EQ(grid.damageValid, 1);
  EXPECT_EQ(grid.damageTop, 1);
  EXPECT_EQ(grid.damageBottom, 9);
  grid.markRowsDirty(8, 20);
  EXPECT_EQ(grid.rowDirty[9], 1);
  EXPECT_EQ(grid.rowDirty[7], 0);
  Grid::requestFullRefresh(&grid);
  EXPECT_EQ(grid.fullRefresh, 1);
  EXPECT_EQ(grid.damageValid, 0);
  Grid::requestFullRefresh(nullptr);
}

TEST(GridStorageTest, ReleaseThenAllocateStartsAgain) {
  Grid grid;
  grid.allocate(24, 80);
  grid.releaseBuffers();
  EXPECT_FALSE(grid.hasStorage());
  EXPECT_EQ(grid.rowCapacity, 0);
  EXPECT_EQ(grid.cellAt(0, 0), nullptr);
  // Nothing of the former 32 by 80 capacity survives the release, so 10 by 20 is rounded afresh to
  // 16 by 32.
  grid.allocate(10, 20);
  EXPECT_EQ(grid.rowCapacity, 16);
  EXPECT_EQ(grid.columnCapacity, 32);
  writeText(grid, 9, 17, "end");
  EXPECT_EQ(rowText(grid, 9), std::string(17, '.') + "end");
}

}  // namespace
}  // namespace talvenrik
