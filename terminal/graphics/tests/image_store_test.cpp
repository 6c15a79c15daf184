#include "terminal/graphics/image_store.h"

#include <gtest/gtest.h>

namespace talvenrik {
namespace {

// A store with one 40-pixel-high image in slot 2, shown by two placements.
ImageStore storeWithImage() {
  ImageStore store;
  store.imageSlots[2].used = 1;
  store.imageSlots[2].id = 9;
  store.imageSlots[2].height = 40;
  store.placements[0] = ImagePlacement{1, 0, 3, 0, 2};
  store.placements[5] = ImagePlacement{1, 1, 3, 0, 2};
  store.placementCount = 2;
  return store;
}

TEST(ImageStore, AnImageIsFreedWithItsLastPlacement) {
  ImageStore store = storeWithImage();
  store.removePlacement(0);
  EXPECT_EQ(store.placementCount, 1);
  EXPECT_TRUE(store.imageSlots[2].used);  // the alternate screen still shows it
  store.removePlacement(0);               // already free: nothing changes
  EXPECT_EQ(store.placementCount, 1);
  store.removePlacement(5);
  EXPECT_EQ(store.placementCount, 0);
  EXPECT_FALSE(store.imageSlots[2].used);
}

TEST(ImageStore, PlacementHeightComesFromTheImageAndTheCellHeight) {
  const ImageStore store = storeWithImage();
  struct Case {
    ImagePlacement placement;
    uint16_t cellHeight;
    int32_t rows;
  };
  const Case cases[] = {
      {{1, 0, 0, 0, 2}, 16, 3},  // 40 pixels over 16-pixel cells
      {{1, 0, 0, 0, 2}, 20, 2},
      {{1, 0, 0, 0, 2}, 0, 40},  // no cell height reported counts as 1 pixel
      {{1, 0, 0, 7, 2}, 16, 7},  // the placement's own height wins
      {{1, 0, 0, 0, 3}, 16, 1},  // a missing image
  };
  for (const Case& c : cases) EXPECT_EQ(store.placementHeight(c.placement, c.cellHeight), c.rows);
}

TEST(ImageStore, ScrollingMovesOneScreenAndDropsWhatLeftTheHistory) {
  ImageStore store = storeWithImage();
  store.scrollPlacements(2, 0, 100, 16);
  EXPECT_EQ(store.placements[0].row, 1);
  EXPECT_EQ(store.placements[5].row, 3);  // the other screen stays
  // 3 rows high at row 1: it scrolls wholly past 3 lines of history.
  store.scrollPlacements(7, 0, 3, 16);
  EXPECT_FALSE(store.placements[0].used);
  EXPECT_EQ(store.placementCount, 1);
  EXPECT_TRUE(store.imageSlots[2].used);
  store.clear();
  EXPECT_EQ(store.placementCount, 0);
  EXPECT_FALSE(store.placements[5].used);
  EXPECT_FALSE(store.imageSlots[2].used);
}

}  // namespace
}  // namespace talvenrik
