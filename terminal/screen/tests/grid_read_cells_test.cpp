#include <gtest/gtest.h>

#include "terminal/screen/grid.h"
#include "terminal/screen/tests/grid_test_support.h"

namespace talvenrik {
namespace {

using grid_test::coloured;
using grid_test::writeText;

// A span read at once must show what reading cell by cell shows, whatever
// form the row is kept in.
TEST(GridReadCells, AgreesWithSingleReadsInEveryRowForm) {
  Grid grid;
  grid.allocate(4, 10);
  writeText(grid, 0, 0, "compact");                 // stays compact
  grid.setCell(1, 2, coloured('x', 3));              // expanded
  writeText(grid, 2, 0, "abcdefghij");
  grid.setCell(2, 9, coloured('z', 4));
  grid.scrollUpOne(grid.blankCell, true);            // old row 0 becomes a pending erase
  for (int32_t row = 0; row < 4; ++row) {
    Cell span[10];
    ASSERT_TRUE(grid.readCells(row, 1, 8, span));
    for (int32_t i = 0; i < 8; ++i) EXPECT_EQ(span[i], grid.readCell(row, 1 + i).cell) << row << ":" << i;
  }
  Cell out[4];
  EXPECT_FALSE(grid.readCells(0, 8, 4, out));
  EXPECT_FALSE(grid.readCells(4, 0, 1, out));
}

}  // namespace
}  // namespace talvenrik
