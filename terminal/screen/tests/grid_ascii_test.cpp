/*
 * Drives writeAsciiSpan on a fresh grid of 4 rows and 20 columns and checks its result, the text
 * shown and the damage marks. A run in the blank rendition can leave a row in its compact form,
 * while a styled run expands it to cells. The tests also cover clipping, a source inside the row
 * itself and rows whose erase is still pending.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "terminal/screen/grid.h"
#include "terminal/screen/tests/grid_test_support.h"

namespace talvenrik {
namespace {

using grid_test::coloured;
using grid_test::rowText;
using grid_test::writeText;

const uint8_t* bytesOf(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

class GridAsciiTest : public ::testing::Test {
 protected:
  void SetUp() override { grid.allocate(4, 20); }
  const GridRow& entry(int32_t row) { return *grid.rowEntry(0, row); }
  // Leaves changeCount alone, so a test that watches it has to save the value first.
  void clearDamage() {
    grid.dirty = 0;
    for (int32_t r = 0; r < grid.rows; ++r) grid.rowDirty[r] = 0;
  }
  Grid grid;
};

TEST_F(GridAsciiTest, BlankRenditionKeepsTheRowCompactAndReturnsItsLength) {
  EXPECT_EQ(grid.writeAsciiSpan(1, 3, defaultBlankCell, 5, bytesOf("hello")), 8);
  EXPECT_EQ(entry(1).compact, 1);
  EXPECT_EQ(rowText(grid, 1), "...hello............");
  EXPECT_EQ(grid.rowDirty[1], 1);
  EXPECT_EQ(grid.rowLength(1), 8);
  EXPECT_EQ(grid.rowLength(99), 0);
}

TEST_F(GridAsciiTest, RewritingTheSameCellsMarksNothing) {
  Cell red = coloured(0, 1);
  // The blank style takes the compact path and the red one the path through cells; both must
  // notice that nothing changed.
  for (const Cell& style : {defaultBlankCell, red}) {
    grid.writeAsciiSpan(2, 0, style, 4, bytesOf("same"));
    clearDamage();
    const uint64_t changes = grid.changeCount;
    grid.writeAsciiSpan(2, 0, style, 4, bytesOf("same"));
    EXPECT_EQ(grid.changeCount, changes);
    EXPECT_EQ(grid.dirty, 0);
    EXPECT_EQ(grid.rowDirty[2], 0);
    grid.writeAsciiSpan(2, 1, style, 2, bytesOf("AM"));
    EXPECT_EQ(grid.rowDirty[2], 1);
    EXPECT_EQ(rowText(grid, 2).substr(0, 4), "sAMe");
  }
}

TEST_F(GridAsciiTest, StyledRunsExpandTheRowAndCarryTheStyle) {
  writeText(grid, 0, 0, "compact");
  // The '?' must not show up: the run's bytes replace the style's code point.
  Cell style = coloured('?', 3);
  style.linkId = 9;
  style.flags = CellFlag::Bold;
  // The result is the row's length, not the end of the run: the run ends at column 5, but
  // "compact" reaches 7.
  EXPECT_EQ(grid.writeAsciiSpan(0, 2, style, 3, bytesOf("XYZ")), 7);
  EXPECT_EQ(entry(0).compact, 0);
  EXPECT_EQ(rowText(grid, 0), "coXYZct.............");
  const Cell written = grid.readCell(0, 3).cell;
  EXPECT_EQ(written.codePoint, uint32_t{'Y'});
  EXPECT_EQ(written.background, 3);
  EXPECT_EQ(written.linkId, 9);
  EXPECT_EQ(written.flags, CellFlag::Bold);
  EXPECT_EQ(grid.readCell(0, 1).cell, coloured('o', ColorDefault));
}

TEST_F(GridAsciiTest, ClipsAtBothEnds) {
  // Starting at -2 drops "ab", and the remaining three letters fill columns 0 to 2.
  EXPECT_EQ(grid.writeAsciiSpan(0, -2, defaultBlankCell, 5, bytesOf("abcde")), 3);
  EXPECT_EQ(rowText(grid, 0).substr(0, 4), "cde.");
  EXPECT_EQ(grid.writeAsciiSpan(1, 17, coloured(0, 2), 6, bytesOf("uvwxyz")), 20);
  EXPECT_EQ(rowText(grid, 1).substr(16), ".uvw");
  // This run ends left of column 0 and the next starts past the last column; both just return the
  // row's length of 20.
  EXPECT_EQ(grid.writeAsciiSpan(1, -9, defaultBlankCell, 5, bytesOf("abcde")), 20);
  EXPECT_EQ(grid.writeAsciiSpan(1, 20, defaultBlankCell, 1, bytesOf("a")), 20);
}

TEST_F(GridAsciiTest, SourceBytesInsideTheRowsOwnStorageAreCopiedFirst) {
  writeText(grid, 0, 0, "hello");
  ASSERT_EQ(entry(0).compact, 1);
  // Points into the compact row's own storage, where its text bytes lie.
  const auto* stored = reinterpret_cast<const uint8_t*>(grid.rowStorage[0][grid.physicalRow(0, 0)]);
  // A styled write must expand the row, which would overwrite the source.
  grid.writeAsciiSpan(0, 5, coloured(0, 2), 5, stored);
  EXPECT_EQ(rowText(grid, 0), "hellohello..........");
  EXPECT_EQ(grid.readCell(0, 7).cell.background, 2);
}

TEST_F(GridAsciiTest, WritesOverAPendingErase) {
  // Coloured runs make these rows of cells, which lets the scrolls below defer their erase.
  grid.writeAsciiSpan(0, 0, coloured(0, 5), 20, bytesOf("aaaaaaaaaaaaaaaaaaaa"));
  grid.writeAsciiSpan(1, 0, coloured(0, 5), 20, bytesOf("bbbbbbbbbbbbbbbbbbbb"));
  // The top row is recycled as the new bottom row with its erase deferred.
  grid.scrollUpOne(grid.blankCell, true);
  ASSERT_EQ(grid.pendingErase[0].row, grid.physicalRow(0, 3));
  grid.writeAsciiSpan(3, 4, coloured(0, 6), 3, bytesOf("xyz"));
  EXPECT_EQ(rowText(grid, 3), "....xyz.............");
  // -1 means no erase is pending: the write settled it, and the cells on both sides of the run
  // read blank.
  EXPECT_EQ(grid.pendingErase[0].row, -1);
  EXPECT_EQ(grid.readCell(3, 0).cell, grid.blankCell);
  EXPECT_EQ(grid.readCell(3, 10).cell, grid.blankCell);
  EXPECT_EQ(grid.rowLength(3), 7);

  // A wholly erased row takes a blank-rendition run compactly.
  grid.scrollUpOne(grid.blankCell, true);
  grid.writeAsciiSpan(3, 0, defaultBlankCell, 2, bytesOf("ok"));
  EXPECT_EQ(entry(3).compact, 1);
  EXPECT_EQ(rowText(grid, 3), "ok..................");
}

TEST_F(GridAsciiTest, BlinkingAndSizedStylesAreNoted) {
  Cell blink = defaultBlankCell;
  blink.flags = CellFlag::Blink;
  grid.clock = 42;
  grid.writeAsciiSpan(0, 0, blink, 2, bytesOf("hi"));
  EXPECT_EQ(grid.blinkSeen, 1);
  EXPECT_EQ(grid.blinkStamp, 42u);
  Cell sized = defaultBlankCell;
  sized.setTextSizeSlot(3);
  grid.writeAsciiSpan(1, 0, sized, 2, bytesOf("hi"));
  EXPECT_EQ(grid.sizedSeen, 1);
}

}  // namespace
}  // namespace talvenrik
