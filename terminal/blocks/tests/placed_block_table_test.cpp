/*
 * Checks the storage limit of the placed block table and the rules for rectangles within a block.
 * Growing only reserves room, and records come from append.
 */
#include "terminal/blocks/placed_block_table.h"

#include <gtest/gtest.h>

#include <vector>

namespace talvenrik {
namespace {

TEST(PlacedBlockTable, GrowsToTheLimitAndNoFurther) {
  PlacedBlockTable table;
  // The limit is 256 blocks, and a refused request leaves the table usable for the next one.
  EXPECT_EQ(table.grow(257), PlacedBlockTable::kTooMany);
  EXPECT_EQ(table.grow(256), PlacedBlockTable::kDone);
  EXPECT_EQ(table.grow(3), PlacedBlockTable::kDone);  // the capacity already suffices
  EXPECT_GE(table.records.capacity(), 256u);
  PlacedBlock block;
  block.serial = 5;
  EXPECT_EQ(table.append(std::move(block)), PlacedBlockTable::kAppended);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].serial, 5u);
}

// n one-cell rectangles side by side.
std::vector<BlockRect> cells(uint16_t n) {
  // Columns 0 to n - 1 of row 0. In a block 64 columns wide both 32 and 33 of them fit without
  // overlap, so only the limit on their number can refuse the larger set.
  std::vector<BlockRect> rects;
  for (uint16_t i = 0; i < n; ++i) rects.push_back({i, 0, 1, 1});
  return rects;
}

TEST(PlacedBlockTable, RectanglesMustLieInTheBlockApart) {
  const struct {
    const char* what;
    std::vector<BlockRect> rects;
    uint32_t rows, columns;
    bool ok;
  } cases[] = {
      {"none", {}, 2, 10, true},
      {"apart", {{0, 0, 5, 1}, {5, 1, 5, 1}}, 2, 10, true},
      {"overlapping", {{0, 0, 5, 1}, {3, 0, 5, 1}}, 2, 10, false},
      {"wider than the block", {{0, 0, 5, 1}}, 2, 4, false},
      {"below the block", {{0, 2, 1, 1}}, 2, 10, false},
      {"empty", {{0, 0, 0, 1}}, 2, 10, false},
      {"32 apart", cells(32), 1, 64, true},
      {"33 apart", cells(33), 1, 64, false},
  };
  for (const auto& c : cases) {
    // Rows come before columns here, while a rectangle gives column, row, width and height. A
    // right edge equal to the column count still fits: 5 + 5 = 10.
    EXPECT_EQ(validateBlockRects(c.rects.data(), c.rects.size(), c.rows, c.columns), c.ok) << c.what;
  }
}

}  // namespace
}  // namespace talvenrik
