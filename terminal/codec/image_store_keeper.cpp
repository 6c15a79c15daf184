/*
 * Turns the terminal's image slots and placements into a snapshot with its byte encoding, and
 * replaces what a keeper holds only once everything has succeeded. Both entry points run the same
 * rebuild into a scratch result: refresh passes the keeper's memos so that unchanged pixels are
 * not hashed again, while adopt passes empty ones so that every shown image is hashed. Encodings
 * are compared with the generation set to 1, so a different generation alone does not count as a
 * change.
 */
#include "terminal/codec/image_store_keeper.h"

#include <algorithm>
#include <memory>

#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

// A rebuild's result before it replaces anything in the keeper.
struct Rebuild {
  ImageDigestMemo memo[kImageSlots];
  ImageStoreSnapshot snapshot;
  std::vector<uint8_t> encoding;
};

// The byte size of the pixels a slot shows now.
uint64_t shownByteSize(const ImageSlot& slot) {
  if (slot.frameCount > 1 && slot.currentFrame < slot.frameCount && slot.currentFrame < kImageFrames) {
    const ImageFrame& frame = slot.frames[slot.currentFrame];
    if (frame.present && frame.pixels) return frame.byteSize;
  }
  return slot.byteSize;
}

// Stops at the first image or placement it cannot describe. `out` may then be half filled, so a
// caller has to drop it on false.
bool rebuild(const ImageStore& store, const ImageDigestMemo (&previous)[kImageSlots], Rebuild& out) {
  ImageStoreSnapshot& snapshot = out.snapshot;
  snapshot.generation = 1;
  for (int32_t i = 0; i < kImageSlots; ++i) {
    const ImageSlot& slot = store.slots[i];
    ImageDigestMemo& memo = out.memo[i];
    memo = ImageDigestMemo{};
    const uint8_t* pixels = slot.used ? slot.shownPixels() : nullptr;
    // The memo was cleared just before, so pixels that appear in this slot later cannot match what
    // it showed earlier.
    if (pixels == nullptr) continue;
    if (slot.format != 24 && slot.format != 32) return false;
    const uint64_t byteSize = shownByteSize(slot);
    const uint64_t changeKey = imageChangeKey(slot);
    const ImageDigestMemo& kept = previous[i];
    // The address alone is not enough, because an allocator can hand out the same address for new
    // pixels.
    const bool unchanged = kept.pixels == pixels && kept.changeKey == changeKey && kept.byteSize == byteSize;
    if (unchanged) {
      memo = kept;
    } else {
      memo.pixels = pixels;
      memo.changeKey = changeKey;
      memo.byteSize = byteSize;
      memo.format = static_cast<uint8_t>(slot.format);
      memo.width = static_cast<uint32_t>(slot.width);
      memo.height = static_cast<uint32_t>(slot.height);
    }
    const ImageGeometry geometry = isValidImageGeometry(memo.format, memo.width, memo.height);
    // Checked before hashing, since the digest reads byteSize bytes from the pixels. A kept memo
    // goes through the same check.
    if (!geometry.ok || geometry.byteSize != byteSize) return false;
    if (!unchanged && !computeImageDigest(memo.format, memo.width, memo.height, {pixels, byteSize}, memo.digest)) {
      return false;
    }
    snapshot.images[snapshot.imageCount++] = snapshotImageOf(slot, memo.digest, memo.format, memo.width, memo.height);
  }
  const std::span<const SnapshotImage> images(snapshot.images, snapshot.imageCount);
  for (const Placement& placement : store.placements) {
    if (!placement.used) continue;
    const auto image = std::find_if(images.begin(), images.end(),
                                    [&](const SnapshotImage& candidate) { return candidate.imageId == placement.imageId; });
    if (image == images.end()) return false;
    snapshot.placements[snapshot.placementCount++] = snapshotPlacementOf(placement, image->digest);
  }
  if (!ImageStore::isWellFormed(snapshot)) return false;
  ImageStore::encode(out.encoding, snapshot);
  return true;
}

}  // namespace

uint64_t imageChangeKey(const ImageSlot& slot) noexcept {
  // Going through unsigned types stops a negative value from spreading its sign bits over the
  // whole key. With format 32, version 0, frame 1, height 2 and width 3 the key is 0x30000200120.
  return static_cast<uint64_t>(static_cast<uint16_t>(slot.format)) ^ (slot.version * 0x9E3779B97F4A7C15ull) ^
         ((uint64_t{slot.currentFrame} << 8) & 0xFFF00) ^ (static_cast<uint64_t>(static_cast<uint32_t>(slot.height)) << 20) ^
         (static_cast<uint64_t>(static_cast<uint32_t>(slot.width)) << 40);
}

bool ImageStoreKeeper::refresh(ImageStoreKeeper& keeper) {
  if (keeper.terminal == nullptr) return false;
  // About 13 KiB: kept off the stack.
  const auto fresh = std::make_unique<Rebuild>();
  if (!rebuild(keeper.terminal->imageStore, keeper.memo, *fresh)) return false;
  if (fresh->encoding == keeper.encoding) {
    // The memos are taken even though the description is the same: the pixels may have moved or
    // got a new version, and the old memos would force another hash on each refresh.
    std::copy(std::begin(fresh->memo), std::end(fresh->memo), std::begin(keeper.memo));
    return true;
  }
  // Tested before the first write to the keeper. One more step would wrap to 0, the value that
  // stands for no rebuild yet.
  if (keeper.snapshot.generation == 0xFFFFFFFFu) return false;
  fresh->snapshot.generation = keeper.snapshot.generation + 1;
  keeper.snapshot = fresh->snapshot;
  std::copy(std::begin(fresh->memo), std::end(fresh->memo), std::begin(keeper.memo));
  keeper.encoding = std::move(fresh->encoding);
  return true;
}

bool ImageStoreKeeper::adopt(ImageStoreKeeper& keeper, const ImageStoreSnapshot& recorded) {
  if (keeper.terminal == nullptr) return false;
  static constexpr ImageDigestMemo kNoMemo[kImageSlots] = {};
  const auto scratch = std::make_unique<Rebuild>();
  if (!rebuild(keeper.terminal->imageStore, kNoMemo, *scratch)) return false;
  // The scratch encoding was made with generation 1, so the copy needs the same number for the
  // bytes to be comparable. The keeper later takes `recorded` itself, with its own generation.
  const auto asFirst = std::make_unique<ImageStoreSnapshot>(recorded);
  asFirst->generation = 1;
  std::vector<uint8_t> recordedEncoding;
  ImageStore::encode(recordedEncoding, *asFirst);
  if (recordedEncoding != scratch->encoding) return false;
  std::copy(std::begin(scratch->memo), std::end(scratch->memo), std::begin(keeper.memo));
  keeper.snapshot = recorded;
  keeper.encoding = std::move(scratch->encoding);
  return true;
}

}  // namespace talvenrik
