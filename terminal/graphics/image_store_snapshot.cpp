/*
 * Turns live image slots and placements into snapshot records, checks a whole snapshot and writes
 * it out as bytes. Pixels are not written: an image is represented by a digest over its geometry
 * and contents, and each placement repeats the digest of the image it shows. isWellFormed and
 * encode are independent, so a caller that needs a sound snapshot has to run the check itself. The
 * geometry rule defined here is also the one the live store applies to its slots.
 */
#include "terminal/graphics/image_store_snapshot.h"

#include <algorithm>

#include "core/byte_codec.h"
#include "core/sha256.h"

namespace talvenrik {
namespace {

constexpr uint32_t kMaxImageSide = 16384;

// The digest as two u64 of its bytes 0-7 and 8-15, each as stored.
void putDigest(ByteWriter& writer, const ImageDigest& digest) {
  writer.putRaw(std::span<const uint8_t>(digest.data(), digest.size()));
}

bool isFlag(uint8_t value) { return value <= 1; }

}  // namespace

ImageGeometry isValidImageGeometry(uint32_t format, uint32_t width, uint32_t height) noexcept {
  if (format != 24 && format != 32) return {};
  // The sides are tested on their own as well as the product, so a product that wraps for huge
  // sides still cannot pass. 4096×4096 at 32 bits is exactly 64 MiB and allowed; 16384×16384
  // passes the side limit but not the byte limit. `bytes` is returned even when `ok` is false.
  const uint64_t bytes = uint64_t{width} * height * (format / 8);
  const bool ok = width >= 1 && height >= 1 && width <= kMaxImageSide && height <= kMaxImageSide &&
                  bytes <= kMaxImageBytes;
  return {bytes, ok};
}

bool computeImageDigest(uint8_t format, uint32_t width, uint32_t height, std::span<const uint8_t> pixels,
                        ImageDigest& digest) {
  std::vector<uint8_t> label;
  label.reserve(32);  // the label, a byte and two words: one allocation
  ByteWriter writer{label};
  static constexpr char kLabel[] = "Talvenrik.Image";
  // `sizeof` counts the terminating 0, so the label is 16 bytes and the whole prefix 25, within
  // the reserved 32.
  writer.putRaw(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kLabel), sizeof kLabel));  // with its 0
  writer.putU8(format);
  writer.putU32(width);
  writer.putU32(height);
  Sha256Stream stream;
  // The geometry is hashed ahead of the pixels, so the same 18 bytes taken as 2×3 or as 3×2 RGB
  // give different digests. isWellFormed relies on this.
  stream.update(label);
  stream.update(pixels);
  Sha256Digest whole{};
  if (!stream.finish(whole)) return false;
  // Keeps only the leading bytes of the SHA-256 result, as many as ImageDigest holds. On failure
  // `digest` has not been touched.
  std::copy_n(whole.begin(), digest.size(), digest.begin());
  return true;
}

SnapshotImage snapshotImageOf(const ImageSlot& slot, const ImageDigest& digest, uint8_t format, uint32_t width,
                              uint32_t height) noexcept {
  SnapshotImage image;
  image.imageId = slot.imageId;
  image.imageNumber = slot.imageNumber;
  image.digest = digest;
  // Format and sides come from the arguments, not from the slot, and must be the ones the digest
  // was computed with.
  image.format = format;
  image.width = width;
  image.height = height;
  image.slotByte = slot.hasVirtualPlacement;
  // The virtual placement travels with its image. The casts keep the bits of negative values, so
  // -1 becomes 65535. Frames and animation state are not copied.
  image.slotWords[0] = static_cast<uint16_t>(slot.virtualColumns);
  image.slotWords[1] = static_cast<uint16_t>(slot.virtualRows);
  image.slotValue = static_cast<uint32_t>(slot.virtualPlacementId);
  return image;
}

SnapshotPlacement snapshotPlacementOf(const Placement& p, const ImageDigest& digest) noexcept {
  SnapshotPlacement placement;
  placement.digest = digest;
  // Set whatever `p.used` says, so the caller must pass only used placements.
  placement.inUse = 1;
  placement.imageId = p.imageId;
  placement.placementId = static_cast<uint32_t>(p.placementId);
  placement.placementByte = p.hasPlacementId;
  // The order is part of the encoded format, and isWellFormed finds the display size by position,
  // as words 10 and 11.
  const uint16_t words[12] = {static_cast<uint16_t>(p.column), static_cast<uint16_t>(p.row), p.columns,
                              p.rows, p.cellOffsetX, p.cellOffsetY, p.sourceX, p.sourceY, p.sourceWidth,
                              p.sourceHeight, p.displayWidth, p.displayHeight};
  std::copy(std::begin(words), std::end(words), placement.placementWords);
  placement.placementValue = static_cast<uint32_t>(p.zIndex);
  placement.flags[0] = p.cursorPolicy;
  placement.flags[1] = p.screen;
  return placement;
}

bool ImageStore::isWellFormed(const ImageStoreSnapshot& snapshot) noexcept {
  // The counts are checked first because the span and the loops below index by them.
  if (snapshot.generation == 0 || snapshot.imageCount > kImageSlots || snapshot.placementCount > kImagePlacements) {
    return false;
  }
  const std::span<const SnapshotImage> images(snapshot.images, snapshot.imageCount);
  for (size_t i = 0; i < images.size(); ++i) {
    const SnapshotImage& image = images[i];
    if (image.imageId == 0 || !isValidImageGeometry(image.format, image.width, image.height).ok) return false;
    // Comparing with the earlier images covers each pair once. Two ids may share a digest if their
    // geometry agrees, as when the same picture is stored twice.
    for (size_t j = 0; j < i; ++j) {
      if (images[j].imageId == image.imageId) return false;
      // One digest stands for one content, and the geometry is part of it.
      if (images[j].digest == image.digest &&
          (images[j].format != image.format || images[j].width != image.width || images[j].height != image.height)) {
        return false;
      }
    }
  }
  for (uint64_t i = 0; i < snapshot.placementCount; ++i) {
    const SnapshotPlacement& placement = snapshot.placements[i];
    if (placement.inUse == 0 || !isFlag(placement.flags[0]) || !isFlag(placement.flags[1])) return false;
    // A display size is given whole or not at all, matching how addInlineImage sets it.
    if ((placement.placementWords[10] == 0) != (placement.placementWords[11] == 0)) return false;
    const auto image = std::find_if(images.begin(), images.end(),
                                    [&](const SnapshotImage& candidate) { return candidate.imageId == placement.imageId; });
    // The id must name an image in this snapshot and the digest must be that image's, so a
    // placement cannot point at other contents under a reused id.
    if (image == images.end() || image->digest != placement.digest) return false;
  }
  return true;
}

void ImageStore::encode(std::vector<uint8_t>& out, const ImageStoreSnapshot& snapshot) {
  // The clamped counts are both written and looped over, so the count in the output matches the
  // records that follow even when the snapshot's own count is too large.
  const uint64_t images = std::min<uint64_t>(snapshot.imageCount, kImageSlots);
  const uint64_t placements = std::min<uint64_t>(snapshot.placementCount, kImagePlacements);
  ByteWriter writer{out};
  // Reserves for the worst case: 4 bytes of generation and two varints of up to 10 bytes each,
  // plus the records.
  writer.reserve(4 + 2 * 10 + images * kSnapshotImageBytes + placements * kSnapshotPlacementBytes);
  writer.putU32(snapshot.generation);
  writer.putVarint(images);
  for (uint64_t i = 0; i < images; ++i) {
    const SnapshotImage& image = snapshot.images[i];
    writer.putU32(image.imageId);
    writer.putU32(image.imageNumber);
    putDigest(writer, image.digest);
    writer.putU8(image.format);
    writer.putU32(image.width);
    writer.putU32(image.height);
    writer.putU8(image.slotByte);
    writer.putU16(image.slotWords[0]);
    writer.putU16(image.slotWords[1]);
    writer.putU32(image.slotValue);
  }
  writer.putVarint(placements);
  for (uint64_t i = 0; i < placements; ++i) {
    const SnapshotPlacement& placement = snapshot.placements[i];
    // Placement records start with the digest, while image records start with the id. `inUse` is
    // not written, since being listed already implies it.
    putDigest(writer, placement.digest);
    writer.putU32(placement.imageId);
    writer.putU32(placement.placementId);
    writer.putU8(placement.placementByte);
    for (const uint16_t word : placement.placementWords) writer.putU16(word);
    writer.putU32(placement.placementValue);
    writer.putU8(placement.flags[0]);
    writer.putU8(placement.flags[1]);
  }
}

}  // namespace talvenrik
