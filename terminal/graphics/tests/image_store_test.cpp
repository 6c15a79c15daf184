/*
 * Drives ImageStore by writing image slots and placements straight into its arrays, then runs an
 * operation and looks at what is left. putImage and placeAt do the bookkeeping by hand: sequence
 * and version numbers, the placement count and the shown state. A test that writes a record
 * without them has to keep those in step itself. Images are named by id while results are slot
 * indexes, so the ids used here differ from the slots and a mix-up of the two shows.
 */
#include "terminal/graphics/image_store.h"

#include <gtest/gtest.h>

#include <cstring>

namespace talvenrik {
namespace {

// Fills a slot as a transmit would: RGBA pixels, one frame, the next sequence.
void putImage(ImageStore& store, int32_t slot, uint32_t id, uint16_t width, uint16_t height) {
  ImageSlot& s = store.slots[slot];
  // Start from an empty record, so that nothing of the slot's last image, such as
  // hasVirtualPlacement, carries over when a test fills the same slot again.
  s = ImageSlot{};
  s.used = 1;
  s.imageId = id;
  s.width = width;
  s.height = height;
  s.format = 32;
  // Widening width first keeps the product unsigned: two uint16_t values would be multiplied as
  // int, which 65535 * 65535 overflows. A 10 x 40 image takes 1600 bytes.
  s.byteSize = uint32_t{width} * height * 4;
  s.pixels = allocatePixels(s.byteSize);
  std::memset(s.pixels.get(), 0x11, s.byteSize);
  s.frameCount = 1;
  s.frames[0].present = 1;
  s.frames[0].byteSize = s.byteSize;
  // Later calls get higher sequence numbers, so the order of the putImage calls is the age order
  // the eviction tests rely on.
  s.sequence = ++store.storeSequence;
  s.version = ++store.contentVersion;
}

void placeAt(ImageStore& store, int32_t index, uint32_t id, int16_t row, uint8_t screen = 0) {
  store.placements[index] = Placement{.used = 1, .imageId = id, .row = row, .screen = screen};
  // The index must be free: the count goes up even if a used placement is overwritten, and would
  // then no longer match the array.
  ++store.placementCount;
  store.refreshAllShown();
}

// One 40-pixel-high image in slot 2, shown on both screens.
void storeWithImage(ImageStore& store) {
  putImage(store, 2, 9, 10, 40);
  placeAt(store, 0, 9, 3, 0);
  placeAt(store, 5, 9, 3, 1);
}

TEST(ImageStore, AnImageIsFreedWithItsLastPlacement) {
  ImageStore store;
  storeWithImage(store);
  store.slots[2].hasVirtualPlacement = 1;
  store.removePlacement(0);
  EXPECT_EQ(store.placementCount, 1);
  EXPECT_TRUE(store.slots[2].used);  // the alternate screen still shows it
  store.removePlacement(0);          // already free: nothing changes
  EXPECT_EQ(store.placementCount, 1);
  store.removePlacement(5);  // a virtual placement does not keep it
  EXPECT_EQ(store.placementCount, 0);
  EXPECT_FALSE(store.slots[2].used);
  EXPECT_TRUE(store.checkInvariants());
}

TEST(ImageStore, PlacementRowsComeFromTheImageAndTheCell) {
  ImageStore store;
  storeWithImage(store);
  struct Case {
    const char* what;
    Placement placement;
    int32_t cellHeight;
    int32_t rows;
  };
  // Rows are the shown height over the cell height, rounded up: 40 / 16 gives 3, 40 / 20 gives 2.
  // An offset of 10 makes 50 pixels, so 4 rows; scaling 10 pixels to 16 wide makes the height 64,
  // also 4. With nothing left to show the answer is still 1.
  const Case cases[] = {
      {"40 pixels over 16-pixel cells", {.used = 1, .imageId = 9}, 16, 3},
      {"over 20-pixel cells", {.used = 1, .imageId = 9}, 20, 2},
      {"unknown cell: 16 pixels", {.used = 1, .imageId = 9}, 0, 3},
      {"the offset adds", {.used = 1, .imageId = 9, .cellOffsetY = 10}, 0, 4},
      {"columns scale: 10 px wide to 2 cells of 8", {.used = 1, .imageId = 9, .columns = 2}, 0, 4},
      {"a source below the image's end", {.used = 1, .imageId = 9, .sourceY = 40}, 16, 1},
      {"a missing image", {.used = 1, .imageId = 3}, 16, 1},
  };
  for (const Case& c : cases) {
    ImageScreenView view;
    view.cellHeight = c.cellHeight;
    EXPECT_EQ(store.placementRows(c.placement, view), c.rows) << c.what;
  }
}

TEST(ImageStore, ScrollingMovesTheActiveScreenAndDropsWhatLeftTheHistory) {
  ImageStore store;
  storeWithImage(store);
  ImageScreenView view;
  view.scrollbackLines = 100;
  store.scrollPlacements(2, view);
  EXPECT_EQ(store.placements[0].row, 1);
  EXPECT_EQ(store.placements[5].row, 3);  // the other screen stays
  // 3 rows high at row 1: it scrolls wholly past 3 lines of history.
  view.scrollbackLines = 3;
  // Row 1 - 7 is -6, so the image covers rows -6 to -4, all above the oldest history row, -3.
  store.scrollPlacements(7, view);
  EXPECT_FALSE(store.placements[0].used);
  EXPECT_EQ(store.placementCount, 1);
  EXPECT_TRUE(store.slots[2].used);
  // Only placement 5 is left, and it scrolls only while its own screen is the active one.
  view.activeScreen = 1;
  store.scrollPlacements(40000, view);  // past -32768: gone, and with it the image
  EXPECT_EQ(store.placementCount, 0);
  EXPECT_FALSE(store.slots[2].used);
  EXPECT_TRUE(store.checkInvariants());
}

TEST(ImageStore, EvictionTakesTheOldestUnprotectedImage) {
  ImageStore store;
  for (int32_t i = 0; i < kImageSlots; ++i) putImage(store, i, 100 + i, 2, 2);
  // Oldest is slot 0 but it is visible; slot 1 has a virtual placement;
  // slot 2 is placed in the scrollback only; slot 3 is older than 4.
  placeAt(store, 0, 100, 5);
  store.slots[1].hasVirtualPlacement = 1;
  store.refreshAllShown();
  placeAt(store, 1, 102, -20);
  ImageScreenView view;
  view.rows = 24;
  // Slots 0 and 1 are older but protected. A 2-pixel-high image at row -20 ends above the screen,
  // so slot 2 is the first that may go.
  EXPECT_EQ(store.evictOne(view), 2);  // with its scrollback placement
  EXPECT_EQ(store.placementCount, 1);
  EXPECT_EQ(store.evictOne(view), 3);
  putImage(store, 2, 500, 2, 2);
  placeAt(store, 2, 500, -20);
  view.protectAll = true;  // mode 7402: the scrolled placement protects too
  // Slot 3 is empty by now and the new image in slot 2 has the highest sequence, which leaves slot
  // 4 as the oldest candidate.
  EXPECT_EQ(store.evictOne(view), 4);
  EXPECT_TRUE(store.slots[2].used);
  EXPECT_TRUE(store.checkInvariants());

  ImageStore full;
  for (int32_t i = 0; i < kImageSlots; ++i) {
    putImage(full, i, 1 + i, 2, 2);
    placeAt(full, i, 1 + i, 0);
  }
  EXPECT_EQ(full.evictOne(ImageScreenView{}), -1);
  EXPECT_TRUE(full.checkInvariants());
}

TEST(ImageStore, TheBudgetEvictsOldestFirstAndNeverTheSparedImage) {
  ImageStore store;
  // Room for exactly three 64 x 64 images of 16384 bytes each, 49152 in all.
  store.byteBudget = 3 * 64 * 64 * 4;
  for (int32_t i = 0; i < 3; ++i) putImage(store, i, 10 + i, 64, 64);
  placeAt(store, 0, 10, 0);  // visible: taken only when nothing else is left
  putImage(store, 3, 13, 64, 64);
  // The fourth image makes 65536 bytes. Dropping slot 1, the oldest that is not visible, gets back
  // to 49152, which is within the budget.
  store.enforceBudget(3, ImageScreenView{});
  EXPECT_TRUE(store.slots[0].used);
  EXPECT_FALSE(store.slots[1].used);
  EXPECT_TRUE(store.checkInvariants());

  putImage(store, 1, 14, 128, 64);  // twice the size: two more must go
  // The new image takes 32768 bytes, for 81920 in total, so slots 2 and 3 both go before the
  // visible slot 0 is considered.
  store.enforceBudget(1, ImageScreenView{});
  EXPECT_TRUE(store.slots[1].used);
  EXPECT_FALSE(store.slots[2].used);
  EXPECT_FALSE(store.slots[3].used);
  EXPECT_TRUE(store.slots[0].used);
  EXPECT_TRUE(store.checkInvariants());

  putImage(store, 2, 15, 192, 64);
  // 192 * 64 * 4 is 49152, the whole budget, so the 32768 bytes of slot 1 have to go as well as
  // the visible image.
  store.enforceBudget(2, ImageScreenView{});  // only the visible one is left to take
  EXPECT_FALSE(store.slots[0].used);
  EXPECT_EQ(store.placementCount, 0);
  EXPECT_TRUE(store.checkInvariants());
}

TEST(ImageStore, LookupsByIdNumberAndPlacementId) {
  ImageStore store;
  putImage(store, 4, 7, 1, 1);
  putImage(store, 6, 8, 1, 1);
  store.slots[4].imageNumber = 3;
  store.slots[6].imageNumber = 3;
  store.placements[2] = Placement{.used = 1, .imageId = 8, .placementId = 5, .hasPlacementId = 1};
  // The placement was written without placeAt, so the count is set by hand.
  store.placementCount = 1;
  // The id decides when both are given: number 3 alone would lead to slot 4.
  EXPECT_EQ(store.findImageFor(true, 8, true, 3, false, 0), 6);
  EXPECT_EQ(store.findImageFor(true, 9, false, 0, false, 0), -1);
  EXPECT_EQ(store.findImageFor(false, 0, true, 3, false, 0), 4);  // the lowest slot
  // Placement id 5 belongs to placement 2, whose image id 8 is held by slot 6.
  EXPECT_EQ(store.findImageFor(false, 0, false, 0, true, 5), 6);
  EXPECT_EQ(store.findImageFor(false, 0, false, 0, false, 0), -1);
  EXPECT_EQ(store.takeAutoId(), 0x80000001u);
  EXPECT_EQ(store.takeAutoId(), 0x80000002u);
  const uint32_t ids[] = {7, 8};
  store.releaseUnplaced(ids, 2);
  EXPECT_FALSE(store.slots[4].used);
  EXPECT_TRUE(store.slots[6].used);  // still placed
}

TEST(ImageStore, ASourceRectangleIsKeptInsideItsImage) {
  ImageStore store;
  putImage(store, 0, 1, 10, 6);
  struct Case {
    Placement in;
    uint16_t x, y, w, h;
  };
  // The image is 10 x 6. An origin of 50, 60 is pulled back to the last pixel, 9, 5, and a size of
  // 0 stays 0. From origin 4, 2 an oversized rectangle is cut to 10 - 4 = 6 by 6 - 2 = 4.
  const Case cases[] = {
      {{.imageId = 1, .sourceX = 2, .sourceY = 1, .sourceWidth = 3, .sourceHeight = 2}, 2, 1, 3, 2},
      {{.imageId = 1, .sourceX = 50, .sourceY = 60}, 9, 5, 0, 0},
      {{.imageId = 1, .sourceX = 4, .sourceY = 2, .sourceWidth = 65535, .sourceHeight = 100}, 4, 2, 6, 4},
  };
  for (const Case& c : cases) {
    Placement p = c.in;
    store.clampSource(p);
    EXPECT_EQ(p.sourceX, c.x);
    EXPECT_EQ(p.sourceY, c.y);
    EXPECT_EQ(p.sourceWidth, c.w);
    EXPECT_EQ(p.sourceHeight, c.h);
  }
}

TEST(ImageStore, AnInlineImageTakesAnAutomaticIdAndPlacesAtTheCursor) {
  ImageStore store;
  ImageScreenView view;
  bool redraw = false;
  PixelBuffer pixels = allocatePixels(16 * 32 * 4);
  // The packed size holds the display height in the upper 32 bits and the width in the lower. On
  // success the store takes the pixels over and leaves the caller's buffer empty.
  ASSERT_TRUE(store.addInlineImage(pixels, 16, 32, 2, 2, (uint64_t{32} << 32) | 16, 5, 3, view, redraw));
  EXPECT_FALSE(pixels);
  EXPECT_TRUE(redraw);
  EXPECT_EQ(store.slots[0].imageId, 0x80000001u);
  EXPECT_EQ(store.slots[0].version, 0u);
  EXPECT_EQ(store.placements[0].column, 5);
  EXPECT_EQ(store.placements[0].row, 3);
  EXPECT_EQ(store.placements[0].displayWidth, 16);
  EXPECT_EQ(store.placements[0].displayHeight, 32);
  EXPECT_TRUE(store.checkInvariants());

  // Sides a record cannot carry are refused and the pixels stay.
  for (const auto& [w, h] : {std::pair{16385, 1}, std::pair{4097, 4097}, std::pair{65536, 1}, std::pair{0, 4}}) {
    PixelBuffer big = allocatePixels(4);
    // A width of 65536 would turn into 0 in a 16-bit field, so the sides have to be checked before
    // they are narrowed.
    EXPECT_FALSE(store.addInlineImage(big, w, h, 1, 1, 0, 0, 0, view, redraw)) << w << "x" << h;
    EXPECT_TRUE(big);
  }
  // 32 visible images: nothing can be evicted.
  for (int32_t i = 1; i < kImageSlots; ++i) {
    PixelBuffer one = allocatePixels(4);
    // Slot 0 already holds the first image, so the loop starts at 1 and fills exactly the
    // remaining slots.
    ASSERT_TRUE(store.addInlineImage(one, 1, 1, 1, 1, 0, 0, 0, view, redraw));
  }
  PixelBuffer extra = allocatePixels(4);
  EXPECT_FALSE(store.addInlineImage(extra, 1, 1, 1, 1, 0, 0, 0, view, redraw));
  EXPECT_TRUE(store.checkInvariants());
}

}  // namespace
}  // namespace talvenrik
