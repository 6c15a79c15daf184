/*
 * Checks that an image store survives being encoded into a section and rebuilt in another
 * terminal, and that the encoder refuses a store that breaks its own rules. Stores are filled
 * directly by putImage and place, or through the parser with a kitty graphics sequence. Round
 * trips apply the record to an empty terminal and encode again, expecting the same bytes.
 * StoreRules starts from one valid image and breaks it in one way per case.
 */
#include "handover/terminal/image_section.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/base64.h"
#include "handover/terminal/tests/section_test_support.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

using section_test::Bytes;
using section_test::bytesOf;
using section_test::feedOutput;

// The second value caps the store's budget: the 0x10000001 used in StoreRules is one above it and
// is refused as too large.
constexpr ImageLimits kHandoverImages{0x4000000, 0x10000000};

// Puts a 2x2 RGB image with two frames into slot `slot` of the store.
void putImage(ImageStore& store, int slot, uint32_t id) {
  // A 2x2 image at 3 bytes a pixel is 12 bytes a frame. Frame 0 gets no buffer of its own because
  // its pixels are the slot's; frame 1 owns a separate one. Both count towards the budget, 24
  // bytes in all, so a budget of 23 is refused.
  ImageSlot& s = store.slots[slot];
  s.used = 1;
  s.imageId = id;
  s.width = 2;
  s.height = 2;
  s.format = 24;
  s.byteSize = 12;
  s.pixels = allocatePixels(12);
  for (int i = 0; i < 12; ++i) s.pixels[i] = static_cast<uint8_t>(id + i);
  s.frameCount = 2;
  s.frames[0].present = 1;
  s.frames[0].byteSize = 12;
  s.frames[1].present = 1;
  s.frames[1].byteSize = 12;
  s.frames[1].gap = 40;
  s.frames[1].pixels = allocatePixels(12);
  for (int i = 0; i < 12; ++i) s.frames[1].pixels[i] = static_cast<uint8_t>(0xF0 - i);
  s.sequence = 1;
  s.version = 1;
  store.storeSequence = 2;
  store.contentVersion = 2;
}

void place(ImageStore& store, int index, uint32_t id) {
  Placement& p = store.placements[index];
  p.used = 1;
  p.imageId = id;
  p.column = 3;
  p.row = -2;
  p.sourceWidth = 2;
  // The count must equal the number of used placements, or the encoder refuses the store as
  // malformed.
  ++store.placementCount;
}

TEST(ImageSection, EncodesRebuildsAndEncodesToTheSameBytes) {
  Terminal t;
  putImage(t.imageStore, 3, 17);
  place(t.imageStore, 5, 17);
  t.imageStore.slots[3].shown = 1;
  const StateRecordBytes record = encodeImageSection(t, kHandoverImages);
  ASSERT_TRUE(record.ok) << int(record.status);
  Terminal rebuilt;
  ASSERT_EQ(applyImageSection(rebuilt, record.bytes(), kHandoverImages), kStateRecordDone);
  // Images and placements keep their indexes, so the rebuilt store is looked up at the same slot 3
  // and placement 5.
  const ImageSlot& slot = rebuilt.imageStore.slots[3];
  ASSERT_EQ(slot.used, 1);
  EXPECT_EQ(slot.framePixels(0)[11], 17 + 11);
  EXPECT_EQ(slot.framePixels(1)[0], 0xF0);
  EXPECT_EQ(rebuilt.imageStore.placements[5].row, -2);
  EXPECT_TRUE(rebuilt.imageStore.checkInvariants());
  const StateRecordBytes again = encodeImageSection(rebuilt, kHandoverImages);
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(bytesOf(again), bytesOf(record));
  section_test::expectEveryDamageRefused(bytesOf(record), [](std::span<const uint8_t> bytes) -> uint16_t {
    // A new record for each damaged copy keeps one read from leaving anything behind for the next.
    auto scratch = std::make_unique<ImageSectionRecord>();
    const ImageSectionRead read = readImageSection(bytes, kHandoverImages, *scratch);
    return read.ok ? kStateRecordDone : read.status;
  });
}

TEST(ImageSection, AKittyImageFromProgramOutputTravels) {
  Terminal t;
  const uint8_t pixels[12] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9};
  char encoded[32] = {};
  ASSERT_EQ(base64Encode(pixels, sizeof pixels, encoded, sizeof encoded), 16);
  // Twelve bytes encode to 16 base64 characters without padding, and the zero-filled buffer ends
  // the string after them. The action T both stores and displays the image, so a placement is made
  // too.
  feedOutput(t, std::string("\x1b_Ga=T,f=24,s=2,v=2,i=5;") + encoded + "\x1b\\");
  ASSERT_GE(t.imageStore.findImage(5), 0);
  const StateRecordBytes record = encodeImageSection(t, kHandoverImages);
  ASSERT_TRUE(record.ok) << int(record.status);
  Terminal rebuilt;
  ASSERT_EQ(applyImageSection(rebuilt, record.bytes(), kHandoverImages), kStateRecordDone);
  EXPECT_EQ(bytesOf(encodeImageSection(rebuilt, kHandoverImages)), bytesOf(record));
}

TEST(ImageSection, NoImagesIsTheHeaderAndOneByteASlotAndAPlacement) {
  Terminal t;
  const StateRecordBytes record = encodeImageSection(t, kHandoverImages);
  ASSERT_TRUE(record.ok);
  // The header takes 34 bytes, 32 slots and 128 placements take one each, and the digest takes 16:
  // 210 in all.
  EXPECT_EQ(record.size, 34u + 32u + 128u + 16u);
  for (size_t i = 34; i < 34 + 32 + 128; ++i) ASSERT_EQ(record.data[i], 0) << i;
}

TEST(ImageSection, StoreRules) {
  struct Case {
    const char* name;
    void (*change)(ImageStore&);
    uint8_t status;
  };
  const Case cases[] = {
      {"two slots with one id", [](ImageStore& s) { putImage(s, 4, 17); }, kStateRecordMalformed},
      {"a placement of no image", [](ImageStore& s) { place(s, 0, 99); }, kStateRecordMalformed},
      {"display width without height",
       [](ImageStore& s) {
         // place keeps the count right and names a stored image, so the display size, given only a
         // height, is the one thing wrong.
         place(s, 0, 17);
         s.placements[0].displayHeight = 5;
       },
       kStateRecordMalformed},
      {"a frame past 64 MiB",
       [](ImageStore& s) {
         s.slots[3].width = 16384;
         s.slots[3].height = 16384;
         s.slots[3].format = 32;
       },
       kStateRecordMalformed},
      {"over the store's budget", [](ImageStore& s) { s.byteBudget = 23; }, kStateRecordMalformed},
      {"a budget over the limit", [](ImageStore& s) { s.byteBudget = 0x10000001; }, kStateRecordTooLarge},
      {"placement count off", [](ImageStore& s) { s.placementCount = 1; }, kStateRecordMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal t;
    putImage(t.imageStore, 3, 17);
    c.change(t.imageStore);
    const StateRecordBytes record = encodeImageSection(t, kHandoverImages);
    EXPECT_FALSE(record.ok);
    EXPECT_EQ(record.status, c.status);
  }
}

}  // namespace
}  // namespace talvenrik
