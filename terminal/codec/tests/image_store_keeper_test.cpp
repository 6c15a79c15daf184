/*
 * Checks how a keeper turns the image store of a terminal into a snapshot, an encoding and a
 * generation number. Tests write slots and placements straight into the store and then call
 * refresh, which reads them through the keeper's terminal pointer. The first successful refresh
 * gives generation 1; later ones raise it by one when the content differs and leave it alone
 * otherwise. A refresh that fails keeps the former state, and adopt lets a new keeper carry on
 * from a recorded snapshot.
 */
#include "terminal/codec/image_store_keeper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

// Stores an image in a slot the way the store would: pixels of the given
// byte, a fresh version.
void storeImage(Terminal& t, int32_t slotIndex, uint32_t id, int32_t width, int32_t height, uint8_t fill,
                int16_t format = 32) {
  ImageSlot& slot = t.imageStore.slots[slotIndex];
  slot = ImageSlot{};
  slot.used = 1;
  slot.imageId = id;
  slot.width = static_cast<uint16_t>(width);
  slot.height = static_cast<uint16_t>(height);
  slot.format = static_cast<int16_t>(format);
  // format is bits per pixel: 2 × 2 at 32 gives 16 bytes, 3 × 1 at 24 gives 9. The value has to
  // agree with width, height and format, or refresh refuses the slot.
  slot.byteSize = static_cast<uint32_t>(width * height * (format / 8));
  slot.pixels = std::make_unique<uint8_t[]>(slot.byteSize);
  std::memset(slot.pixels.get(), fill, slot.byteSize);
  slot.frameCount = 1;
  slot.frames[0].present = 1;
  slot.frames[0].byteSize = slot.byteSize;
  slot.version = ++t.imageStore.contentVersion;
}

// A placement names its image by id, not by slot, and nothing here checks that such an image
// exists. One of the failure cases below depends on that.
void place(Terminal& t, int32_t index, uint32_t imageId) {
  Placement& p = t.imageStore.placements[index];
  p = Placement{};
  p.used = 1;
  p.imageId = imageId;
  p.row = 2;
  ++t.imageStore.placementCount;
}

// The keeper holds a plain pointer to the terminal. It is declared after the terminal and so is
// destroyed before it.
struct KeeperTest : ::testing::Test {
  std::unique_ptr<Terminal> t = std::make_unique<Terminal>();
  std::unique_ptr<ImageStoreKeeper> keeper = std::make_unique<ImageStoreKeeper>();
  void SetUp() override { keeper->terminal = t.get(); }
};

TEST_F(KeeperTest, AnEmptyStoreIsGenerationOneAndTwoZeroCounts) {
  ASSERT_TRUE(ImageStoreKeeper::refresh(*keeper));
  EXPECT_EQ(keeper->snapshot.generation, 1u);
  EXPECT_EQ(keeper->encoding, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0}));
}

TEST_F(KeeperTest, TheGenerationHoldsWithoutChangeAndRisesByOnePerChangedPixel) {
  storeImage(*t, 3, 77, 2, 2, 0x10);
  place(*t, 0, 77);
  ASSERT_TRUE(ImageStoreKeeper::refresh(*keeper));
  EXPECT_EQ(keeper->snapshot.generation, 1u);
  // The snapshot lists used slots without gaps: slot 3 is image 0 here.
  ASSERT_EQ(keeper->snapshot.imageCount, 1u);
  ASSERT_EQ(keeper->snapshot.placementCount, 1u);
  // A placement in the snapshot carries the digest of the image it shows.
  EXPECT_EQ(keeper->snapshot.placements[0].digest, keeper->snapshot.images[0].digest);
  EXPECT_EQ(keeper->snapshot.placements[0].placementWords[1], 2);
  const std::vector<uint8_t> first = keeper->encoding;

  ASSERT_TRUE(ImageStoreKeeper::refresh(*keeper));
  EXPECT_EQ(keeper->snapshot.generation, 1u);

  // The store gives a slot a new version whenever its pixels change.
  ImageSlot& slot = t->imageStore.slots[3];
  slot.pixels[5] ^= 1;
  slot.version = ++t->imageStore.contentVersion;
  ASSERT_TRUE(ImageStoreKeeper::refresh(*keeper));
  EXPECT_EQ(keeper->snapshot.generation, 2u);
  EXPECT_NE(keeper->encoding, first);

  // A new version over the same pixels hashes again and finds no change.
  slot.version = ++t->imageStore.contentVersion;
  ASSERT_TRUE(ImageStoreKeeper::refresh(*keeper));
  EXPECT_EQ(keeper->snapshot.generation, 2u);
}

// The slots differ in index and image id but not in size, format or pixels, so neither index nor
// id goes into the digest.
TEST_F(KeeperTest, TwoSlotsOfTheSamePixelsShareTheirDigest) {
  storeImage(*t, 0, 1, 3, 1, 0x55, 24);
  storeImage(*t, 9, 2, 3, 1, 0x55, 24);
  ASSERT_TRUE(ImageStoreKeeper::refresh(*keeper));
  ASSERT_EQ(keeper->snapshot.imageCount, 2u);
  EXPECT_EQ(keeper->snapshot.images[0].digest, keeper->snapshot.images[1].digest);
  EXPECT_TRUE(ImageStore::isWellFormed(keeper->snapshot));
}

TEST_F(KeeperTest, AFailedRebuildLeavesTheKeeperAsItWas) {
  storeImage(*t, 0, 1, 2, 2, 0x20);
  ASSERT_TRUE(ImageStoreKeeper::refresh(*keeper));
  const std::vector<uint8_t> before = keeper->encoding;

  struct Case {
    const char* what;
    void (*change)(Terminal&);
  };
  const Case cases[] = {
      {"a placement of no image", [](Terminal& t) { place(t, 4, 99); }},
      {"16-bit pixels", [](Terminal& t) { t.imageStore.slots[0].format = 16; }},
      {"a size the geometry does not give", [](Terminal& t) { t.imageStore.slots[0].byteSize = 15; }},
  };
  for (const Case& c : cases) {
    // Puts the image right and clears the stray placement again, so each case fails for its own
    // reason and not for one left by the case before.
    storeImage(*t, 0, 1, 2, 2, 0x20);
    t->imageStore.placements[4] = Placement{};
    c.change(*t);
    EXPECT_FALSE(ImageStoreKeeper::refresh(*keeper)) << c.what;
    EXPECT_EQ(keeper->snapshot.generation, 1u) << c.what;
    EXPECT_EQ(keeper->encoding, before) << c.what;
  }
}

TEST_F(KeeperTest, TheLastGenerationRefusesAnyChange) {
  storeImage(*t, 0, 1, 1, 1, 0);
  ASSERT_TRUE(ImageStoreKeeper::refresh(*keeper));
  // A refresh without a change needs no new number and still succeeds at the 32-bit maximum. A
  // real change would wrap to 0, the generation of a keeper that has never been refreshed, so it
  // is refused and the old snapshot stays.
  keeper->snapshot.generation = 0xFFFFFFFF;
  ASSERT_TRUE(ImageStoreKeeper::refresh(*keeper));  // nothing changed
  storeImage(*t, 1, 2, 1, 1, 0);
  EXPECT_FALSE(ImageStoreKeeper::refresh(*keeper));
  EXPECT_EQ(keeper->snapshot.imageCount, 1u);
}

TEST_F(KeeperTest, ARecordedSnapshotIsAdoptedOnlyWhenItDescribesTheImages) {
  storeImage(*t, 2, 8, 2, 1, 0x42);
  place(*t, 7, 8);
  ASSERT_TRUE(ImageStoreKeeper::refresh(*keeper));
  auto recorded = std::make_unique<ImageStoreSnapshot>(keeper->snapshot);
  // 41 stands for a count reached earlier. After adopt, a refresh of the unchanged store stays at
  // 41 and does not start again from 1.
  recorded->generation = 41;

  auto fresh = std::make_unique<ImageStoreKeeper>();
  fresh->terminal = t.get();
  ASSERT_TRUE(ImageStoreKeeper::adopt(*fresh, *recorded));
  EXPECT_EQ(fresh->snapshot.generation, 41u);
  EXPECT_EQ(fresh->encoding, keeper->encoding);
  ASSERT_TRUE(ImageStoreKeeper::refresh(*fresh));
  EXPECT_EQ(fresh->snapshot.generation, 41u);

  // The store holds an image 2 pixels wide, so this record no longer describes it. adopt fails and
  // leaves the new keeper as it was created, at generation 0 with no encoding.
  recorded->images[0].width = 1;
  auto other = std::make_unique<ImageStoreKeeper>();
  other->terminal = t.get();
  EXPECT_FALSE(ImageStoreKeeper::adopt(*other, *recorded));
  EXPECT_EQ(other->snapshot.generation, 0u);
  EXPECT_TRUE(other->encoding.empty());
}

}  // namespace
}  // namespace talvenrik
