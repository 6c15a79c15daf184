/*
 * Pins down the byte layout of an encoded snapshot, the input of the image digest, and the rules
 * that a snapshot and an image's geometry must meet. The layout is compared with bytes spelled out
 * by hand, so a change of field order, width or byte order fails. The rule table applies each
 * row's change to the same valid snapshot. Digests there are made up from a seed, as neither
 * encoding nor the rules have pixels to hash.
 */
#include "terminal/graphics/image_store_snapshot.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/byte_codec.h"
#include "core/sha256.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;

// Consecutive bytes from the seed on, so two seeds give different digests and a byte out of order
// is noticed.
ImageDigest digestOf(uint8_t seed) {
  ImageDigest digest{};
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(seed + i);
  return digest;
}

// Two images and a placement of the second, all within the rules.
ImageStoreSnapshot validSnapshot() {
  ImageStoreSnapshot s;
  s.generation = 3;
  s.images[0] = SnapshotImage{.imageId = 5, .digest = digestOf(1), .format = 24, .width = 2, .height = 1};
  s.images[1] = SnapshotImage{.imageId = 6, .digest = digestOf(40), .format = 32, .width = 4, .height = 4};
  s.imageCount = 2;
  // Id and digest must both be those of images[1]; rows of the rule table break each of them in
  // turn.
  s.placements[0] = SnapshotPlacement{.digest = digestOf(40), .inUse = 1, .imageId = 6};
  s.placementCount = 1;
  return s;
}

TEST(ImageStoreSnapshot, AnEmptyStoreIsItsGenerationAndTwoZeroCounts) {
  ImageStoreSnapshot s;
  s.generation = 0x01020304;
  Bytes bytes = {0xEE};  // appended, not replaced
  ImageStore::encode(bytes, s);
  // The generation goes out low byte first and each zero count takes a single byte. The unused
  // entries of the fixed arrays are not written.
  EXPECT_EQ(bytes, (Bytes{0xEE, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00}));
}

TEST(ImageStoreSnapshot, AnImageTakes42BytesAndAPlacement55InTheirFieldOrder) {
  ImageStoreSnapshot s;
  s.generation = 1;
  s.images[0] = SnapshotImage{.imageId = 0x11223344, .imageNumber = 7, .digest = digestOf(0xA0), .format = 32,
                              .width = 300, .height = 2, .slotByte = 1, .slotWords = {0x0102, 0xFFFF},
                              .slotValue = 0x80000001};
  s.imageCount = 1;
  SnapshotPlacement& p = s.placements[0];
  p = SnapshotPlacement{.digest = digestOf(0xA0), .inUse = 1, .imageId = 0x11223344, .placementId = 9,
                        .placementByte = 1, .placementValue = 0xFFFFFFFE, .flags = {1, 0}};
  // Word i is 0x100 * i + 1, whose bytes are 1 and then i, so a swapped or skipped word changes
  // the output.
  for (uint16_t i = 0; i < 12; ++i) p.placementWords[i] = static_cast<uint16_t>(0x100 * i + 1);
  s.placementCount = 1;
  Bytes bytes;
  ImageStore::encode(bytes, s);
  // Generation, image count, one image, placement count and one placement: 4 + 1 + 42 + 1 + 55 =
  // 103 bytes.
  ASSERT_EQ(bytes.size(), 4 + 1 + kSnapshotImageBytes + 1 + kSnapshotPlacementBytes);

  // Generation 1, an image count of 1, the image id and the image number.
  Bytes expected = {1, 0, 0, 0, 1, 0x44, 0x33, 0x22, 0x11, 7, 0, 0, 0};
  expected.insert(expected.end(), s.images[0].digest.begin(), s.images[0].digest.end());
  // Format 32, width 300 as 0x012C, height 2, the slot's byte, two words and value, low bytes
  // first. The final 1 is already the placement count.
  const Bytes imageTail = {32, 0x2C, 1, 0, 0, 2, 0, 0, 0, 1, 0x02, 0x01, 0xFF, 0xFF, 0x01, 0, 0, 0x80, 1};
  expected.insert(expected.end(), imageTail.begin(), imageTail.end());
  expected.insert(expected.end(), p.digest.begin(), p.digest.end());
  // Image id, placement id 9 and the placement byte. inUse gets no byte of its own; a well-formed
  // snapshot holds only placements in use.
  const Bytes ids = {0x44, 0x33, 0x22, 0x11, 9, 0, 0, 0, 1};
  expected.insert(expected.end(), ids.begin(), ids.end());
  for (uint16_t i = 0; i < 12; ++i) {
    expected.push_back(1);
    expected.push_back(static_cast<uint8_t>(i));
  }
  // The value 0xFFFFFFFE, low byte first, then the two flags.
  const Bytes placementTail = {0xFE, 0xFF, 0xFF, 0xFF, 1, 0};
  expected.insert(expected.end(), placementTail.begin(), placementTail.end());
  EXPECT_EQ(bytes, expected);
}

TEST(ImageStoreSnapshot, TheDigestHashesA25ByteLabelBeforeThePixels) {
  const Bytes pixels = {1, 2, 3, 4, 5, 6};  // 24-bit, 2 x 1
  ImageDigest digest{};
  ASSERT_TRUE(computeImageDigest(24, 2, 1, pixels, digest));

  Bytes input = {'T', 'a', 'l', 'v', 'e', 'n', 'r', 'i', 'k', '.', 'I', 'm', 'a', 'g', 'e', 0};
  const Bytes geometry = {24, 2, 0, 0, 0, 1, 0, 0, 0};
  input.insert(input.end(), geometry.begin(), geometry.end());
  // 16 bytes for the label and its 0, 1 for the format, and 4 each for width and height.
  ASSERT_EQ(input.size(), 25u);
  input.insert(input.end(), pixels.begin(), pixels.end());
  const Sha256Digest whole = sha256(input);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), whole.begin()));

  ImageDigest other{};
  ASSERT_TRUE(computeImageDigest(24, 1, 2, pixels, other));  // same pixels, other shape
  EXPECT_NE(digest, other);
}

TEST(ImageStoreSnapshot, WellFormedness) {
  struct Case {
    const char* what;
    void (*change)(ImageStoreSnapshot&);
    bool ok;
  };
  const Case cases[] = {
      {"as built", [](ImageStoreSnapshot&) {}, true},
      {"generation 0", [](ImageStoreSnapshot& s) { s.generation = 0; }, false},
      {"33 images", [](ImageStoreSnapshot& s) { s.imageCount = 33; }, false},
      {"129 placements", [](ImageStoreSnapshot& s) { s.placementCount = 129; }, false},
      {"image id 0", [](ImageStoreSnapshot& s) { s.images[0].imageId = 0; }, false},
      {"16-bit pixels", [](ImageStoreSnapshot& s) { s.images[0].format = 16; }, false},
      {"a side of 16385", [](ImageStoreSnapshot& s) { s.images[0].width = 16385; }, false},
      {"past 64 MiB", [](ImageStoreSnapshot& s) { s.images[1].width = s.images[1].height = 4097; }, false},
      {"two images of one id", [](ImageStoreSnapshot& s) { s.images[1].imageId = 5; }, false},
      {"one digest, two widths",
       [](ImageStoreSnapshot& s) {
         s.images[1].digest = s.images[0].digest;
         // The placement shows image 6, whose digest has just changed. Rebinding it leaves the
         // clash between the two images as the only broken rule.
         s.placements[0].digest = s.images[0].digest;
       },
       false},
      {"one digest, one geometry",
       [](ImageStoreSnapshot& s) {
         // Two ids may share a digest when the geometry agrees. Copying the whole entry makes it
         // agree, after which the id must be made distinct again.
         s.images[1] = s.images[0];
         s.images[1].imageId = 6;
         s.placements[0].digest = s.images[0].digest;
       },
       true},
      {"a placement not in use", [](ImageStoreSnapshot& s) { s.placements[0].inUse = 0; }, false},
      {"a flag of 2", [](ImageStoreSnapshot& s) { s.placements[0].flags[1] = 2; }, false},
      {"a display width without height", [](ImageStoreSnapshot& s) { s.placements[0].placementWords[10] = 8; }, false},
      {"a display width and height",
       [](ImageStoreSnapshot& s) { s.placements[0].placementWords[10] = s.placements[0].placementWords[11] = 8; },
       true},
      {"a placement of a missing image", [](ImageStoreSnapshot& s) { s.placements[0].imageId = 7; }, false},
      {"a placement with another digest", [](ImageStoreSnapshot& s) { s.placements[0].digest = digestOf(1); }, false},
  };
  for (const Case& c : cases) {
    // A fresh snapshot for each row, so that changes do not add up.
    ImageStoreSnapshot s = validSnapshot();
    c.change(s);
    EXPECT_EQ(ImageStore::isWellFormed(s), c.ok) << c.what;
  }
}

TEST(ImageStoreSnapshot, ImageGeometry) {
  struct Case {
    uint32_t format, width, height;
    bool ok;
    uint64_t bytes;
  };
  // Both limits are inclusive: a side of 16384 passes, and 16384 × 1024 × 4 is exactly 64 MiB. The
  // 24-bit row of 16385 × 1 takes only 49155 bytes and is refused for its side alone.
  const Case cases[] = {
      {24, 2, 1, true, 6},
      {32, 16384, 1024, true, 64u << 20},
      {32, 4096, 4096, true, 64u << 20},
      // Refused sizes still say how large they are; only an unknown depth has none.
      {32, 16384, 1025, false, 16384ull * 1025 * 4},
      {32, 4097, 4097, false, 4097ull * 4097 * 4},
      {24, 16385, 1, false, 49155},
      {8, 1, 1, false, 0},
      {32, 0, 5, false, 0},
  };
  for (const Case& c : cases) {
    const ImageGeometry g = isValidImageGeometry(c.format, c.width, c.height);
    EXPECT_EQ(g.ok, c.ok) << c.format << " " << c.width << "x" << c.height;
    EXPECT_EQ(g.byteSize, c.bytes);
  }
}

}  // namespace
}  // namespace talvenrik
