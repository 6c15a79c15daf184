// A bound client's picture of its pane's images: the published store goes
// out as an image list whenever its version moves, each listed image as a
// header, and its pixels as a bulk transfer once the client wants them and
// the budgets hold them. Pixels never overtake a call's reply.

#include <algorithm>
#include <cstring>
#include <new>

#include "protocol/attachment.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {

void OwnedTerminalDeleter::operator()(Terminal* terminal) const noexcept { delete terminal; }

namespace {

constexpr uint64_t kImageSourcePayload = 29;
// What each image in flight holds of both budgets beyond its pixels.
constexpr uint64_t kImageTransferReserve = 0x20070;
constexpr uint64_t kMaxImagesInFlight = 32;
// Pixels move after checkpoints, workspace records and history chunks.
constexpr uint8_t kImageTransferClass = 5;
constexpr char kNotRetained[] = "an image source could not be retained";

const SnapshotImage* publishedImage(const ImageStoreSnapshot& store, U128 id) {
  for (uint64_t i = 0; i < store.imageCount && i < kImageSlots; ++i) {
    if (imageIdentityOf(store.images[i].digest) == id) return &store.images[i];
  }
  return nullptr;
}

// The same image and geometry as the slot holds.
bool holdsImage(const ImageSourceSlot& slot, const SnapshotImage& image) {
  return slot.imageId == imageIdentityOf(image.digest) && slot.bitsPerPixel == image.format &&
         slot.width == image.width && slot.height == image.height;
}

bool imageListed(const ImageStoreSnapshot& store, const ImageSourceSlot& slot) {
  for (uint64_t i = 0; i < store.imageCount && i < kImageSlots; ++i) {
    if (holdsImage(slot, store.images[i])) return true;
  }
  return false;
}

// Placements equal in where and how they show, whatever their own id.
bool samePlace(const SnapshotPlacement& a, const SnapshotPlacement& b) {
  return std::equal(std::begin(a.placementWords), std::end(a.placementWords), std::begin(b.placementWords)) &&
         a.placementValue == b.placementValue && a.flags[0] == b.flags[0] && a.flags[1] == b.flags[1];
}

// A slot whose image left the store while its pixels are queued is replaced
// in place when its single placement now shows a new image of the same
// size and format that no slot holds yet.
bool replacedInPlace(const ImageStoreSnapshot& store, const ImageSourceSlot& slot,
                     const std::array<ImageSourceSlot, kImageSourceSlots>& slots) {
  if (!slot.placementKnown) return false;
  for (uint64_t p = 0; p < store.placementCount && p < kImagePlacements; ++p) {
    const SnapshotPlacement& placement = store.placements[p];
    if (!samePlace(placement, slot.placement)) continue;
    for (uint64_t i = 0; i < store.imageCount && i < kImageSlots; ++i) {
      const SnapshotImage& image = store.images[i];
      if (image.imageId != placement.imageId || image.width != slot.width || image.height != slot.height ||
          image.format != slot.bitsPerPixel) {
        continue;
      }
      const bool held = std::any_of(slots.begin(), slots.end(),
                                    [&](const ImageSourceSlot& other) { return other.used && holdsImage(other, image); });
      if (!held) return true;
    }
  }
  return false;
}

std::vector<uint8_t> imageSourcePayload(const ImageSourceSlot& slot, uint32_t transferId) {
  std::vector<uint8_t> payload;
  ByteWriter writer{payload};
  writer.putU64(slot.imageId.low);
  writer.putU64(slot.imageId.high);
  writer.putU8(slot.bitsPerPixel);
  writer.putU32(slot.width);
  writer.putU32(slot.height);
  writer.putU32(transferId);
  return payload;
}

}  // namespace

// ------------------------------------------------------------ the pixel table

U128 imageIdentityOf(const ImageDigest& digest) {
  U128 id;
  for (int i = 7; i >= 0; --i) {
    id.low = (id.low << 8) | digest[static_cast<size_t>(i)];
    id.high = (id.high << 8) | digest[static_cast<size_t>(i) + 8];
  }
  return id;
}

void PaneState::publishImages() {
  if (terminal == nullptr) return;
  images.terminal = terminal;
  // A store that cannot be described keeps the last published one.
  (void)ImageStoreKeeper::refresh(images);
}

PanePixels PaneState::imagePixels(U128 imageId) const {
  if (terminal == nullptr) return {};
  for (int32_t i = 0; i < kImageSlots; ++i) {
    const ImageDigestMemo& memo = images.memo[i];
    if (memo.pixels == nullptr || imageIdentityOf(memo.digest) != imageId) continue;
    // The terminal may have moved on since the publication: only pixels it
    // still shows unchanged are the published image's.
    const ImageSlot& slot = terminal->imageStore.slots[i];
    if (slot.used == 0 || slot.shownPixels() != memo.pixels || imageChangeKey(slot) != memo.changeKey) return {};
    return {memo.pixels, memo.byteSize, memo.format, memo.width, memo.height};
  }
  return {};
}

// ------------------------------------------------------------ the sender

bool Attachment::imageFits(const PaneBinding& bound, U128 imageId) const {
  if (!hooks.budgetSource || bound.pane == nullptr) return false;
  if (!openCalls.empty() || queue.replyCount() != 0 || !pendingCalls.empty()) return false;
  uint64_t inFlight = 0;
  for (const PaneBinding& each : paneBindings) {
    for (const ImageSourceSlot& slot : each.imageSlots) {
      if (slot.used && slot.transferId != 0 && queue.hasBulkTransfer(slot.transferId)) ++inFlight;
    }
  }
  if (inFlight >= kMaxImagesInFlight) return false;
  const PaneState& pane = *bound.pane;
  const SnapshotImage* image = publishedImage(pane.images.snapshot, imageId);
  if (image == nullptr) return false;
  const ImageGeometry geometry = isValidImageGeometry(image->format, image->width, image->height);
  if (!geometry.ok) return false;
  // Pixels the terminal replaced since the publication wait for the next one.
  if (pane.imagePixels(imageId).bytes == nullptr) return false;
  const uint64_t need = geometry.byteSize + kImageTransferReserve;
  const OutboundBudget budget = hooks.budgetSource();
  if (budget.client == nullptr || budget.global == nullptr || budget.client == budget.global) return false;
  const uint64_t frame = frameSize(bound.number, kImageSourcePayload) + 4;
  return counterRoom(*budget.client, budget.clientUse) >= frame + need &&
         counterRoom(*budget.global, budget.totalUse) >= frame + need;
}

bool Attachment::paneImagesPending(const PaneBinding& bound) const {
  if (!hooks.budgetSource || bound.pane == nullptr || bound.subscription != 0 || bound.pane->published == 0) {
    return false;
  }
  const PaneState& pane = *bound.pane;
  const ImageStoreSnapshot& store = pane.images.snapshot;
  const uint32_t version = pane.imageStoreVersion();
  if (version != 0 && version != bound.sentStoreVersion) {
    // A new list waits while the pixels of an image replaced in place are
    // still queued, so that the client never sees the new image at the old
    // one's place before the old one's pixels.
    bool examined = false;
    for (const ImageSourceSlot& slot : bound.imageSlots) {
      if (!slot.used || slot.transferId == 0 || !queue.hasBulkTransfer(slot.transferId)) continue;
      if (imageListed(store, slot)) continue;
      examined = true;
      if (!replacedInPlace(store, slot, bound.imageSlots)) return true;
    }
    return !examined;
  }
  for (const ImageSourceSlot& slot : bound.imageSlots) {
    if (!slot.used) continue;
    if (!slot.headerSent || (slot.wanted && imageFits(bound, slot.imageId))) return true;
  }
  return false;
}

void Attachment::wantImage(PaneBinding& bound, U128 imageId) {
  if (bound.pane == nullptr || bound.subscription != 0) return;
  for (ImageSourceSlot& slot : bound.imageSlots) {
    if (!slot.used || slot.imageId != imageId) continue;
    if (slot.transferId != 0 && queue.hasBulkTransfer(slot.transferId)) continue;
    slot.wanted = true;
    return;
  }
}

SendResult Attachment::sendImageSource(PaneBinding& bound, uint64_t now) {
  if (!paneImagesPending(bound)) return {};
  PaneState& pane = *bound.pane;
  const ImageStoreSnapshot& store = pane.images.snapshot;
  const uint32_t ref = bound.number;
  uint64_t bytes = 0;

  if (pane.imageStoreVersion() != bound.sentStoreVersion) {
    std::vector<uint8_t> list;
    ImageStore::encode(list, store);
    const uint64_t size = frameSize(ref, list.size());
    if (!pacer.allows(size, now, pacedBytes())) {
      ++pacerRefusals;
      pacerBlocked = true;
      return {0, true};
    }
    budgetAllows(size);
    // Slots follow the store: images that left it free theirs (and their
    // pixels stop), new ones take the first free slots.
    for (ImageSourceSlot& slot : bound.imageSlots) {
      if (!slot.used || imageListed(store, slot)) continue;
      if (slot.transferId != 0) (void)cancelTransfer(slot.transferId);
      slot = ImageSourceSlot{};
    }
    for (uint64_t i = 0; i < store.imageCount && i < kImageSlots; ++i) {
      const SnapshotImage& image = store.images[i];
      const bool held = std::any_of(bound.imageSlots.begin(), bound.imageSlots.end(),
                                    [&](const ImageSourceSlot& s) { return s.used && holdsImage(s, image); });
      if (held) continue;
      const auto free = std::find_if(bound.imageSlots.begin(), bound.imageSlots.end(),
                                     [](const ImageSourceSlot& s) { return !s.used; });
      if (free == bound.imageSlots.end()) break;  // not tracked
      *free = ImageSourceSlot{};
      free->imageId = imageIdentityOf(image.digest);
      free->bitsPerPixel = image.format;
      free->width = image.width;
      free->height = image.height;
      free->wanted = !bound.initialList;
      free->used = true;
    }
    for (ImageSourceSlot& slot : bound.imageSlots) {
      if (!slot.used) continue;
      uint64_t placements = 0;
      const SnapshotPlacement* only = nullptr;
      for (uint64_t p = 0; p < store.placementCount && p < kImagePlacements; ++p) {
        if (imageIdentityOf(store.placements[p].digest) != slot.imageId) continue;
        ++placements;
        only = &store.placements[p];
      }
      slot.placementKnown = placements == 1;
      slot.placement = placements == 1 ? *only : SnapshotPlacement{};
    }
    bytes += sendFrame(kind(FrameKind::ImageList), ref, list);
    bound.sentStoreVersion = pane.imageStoreVersion();
    bound.initialList = false;
    ++imageListsSent;
  }

  ImageSourceSlot* chosen = nullptr;
  bool withPixels = false;
  for (ImageSourceSlot& slot : bound.imageSlots) {
    if (!slot.used) continue;
    const bool pixels = slot.wanted && imageFits(bound, slot.imageId);
    if (slot.headerSent && !pixels) continue;
    chosen = &slot;
    withPixels = pixels;
    break;
  }
  if (chosen == nullptr) return {bytes, false};
  ImageSourceSlot& slot = *chosen;
  const uint32_t transferId = withPixels ? queue.nextSequence() : 0;
  const std::vector<uint8_t> payload = imageSourcePayload(slot, transferId);
  const uint64_t size = frameSize(ref, payload.size());
  if (!pacer.allows(size, now, pacedBytes())) {
    ++pacerRefusals;
    pacerBlocked = true;
    return {bytes, true};
  }
  bytes += size;
  const uint64_t abandonedBefore = abandonments;
  if (!withPixels) {
    budgetAllows(size);
    if (abandonments != abandonedBefore) return {bytes - size, false};
    (void)queue.pushFrame(kind(FrameKind::ImageSource), ref, payload.data(), payload.size(), 0);
    slot.headerSent = true;
    return {bytes, false};
  }

  budgetAllows(size + 4);
  if (abandonments != abandonedBefore) return {bytes - size, false};
  // The pixels are copied and the copy charged to both budgets until its
  // transfer ends, so that a client that reads slowly holds them, not the
  // terminal.
  const OutboundBudget budget = hooks.budgetSource();
  const SnapshotImage* image = publishedImage(store, slot.imageId);
  const ImageGeometry geometry =
      image != nullptr ? isValidImageGeometry(image->format, image->width, image->height) : ImageGeometry{};
  BudgetCharge charge;
  if (!geometry.ok ||
      !charge.charge(budget.clientCharge, budget.clientUse + size + 4, budget.globalCharge,
                     budget.totalUse + size + 4, geometry.byteSize + kImageTransferReserve)) {
    fail(codeOf(FarewellCode::TransferRefused), kNotRetained);
    return {bytes, true};
  }
  const PanePixels pixels = pane.imagePixels(slot.imageId);
  if (pixels.bytes == nullptr || pixels.size > geometry.byteSize + kImageTransferReserve) {
    charge.release();
    fail(codeOf(FarewellCode::TransferRefused), kNotRetained);
    return {bytes, true};
  }
  std::vector<uint8_t> copy;
  // A refused allocation is a value here, not an exception.
  try {
    copy.assign(pixels.bytes, pixels.bytes + pixels.size);
  } catch (const std::bad_alloc&) {
    charge.release();
    fail(codeOf(FarewellCode::TransferRefused), kNotRetained);
    return {bytes, true};
  }
  auto source = std::make_unique<ChargedBuffer>(std::move(copy), std::move(charge));
  if (!queue.pushSequencedFrameFromSource(kind(FrameKind::ImageSource), ref, payload.data(), payload.size(),
                                          std::move(source), kImageTransferClass)) {
    fail(codeOf(FarewellCode::TransferRefused), kNotRetained);
    return {bytes, true};
  }
  slot.transferId = transferId;
  slot.wanted = false;
  slot.headerSent = true;
  ++imageSourcesSent;
  return {bytes, false};
}

}  // namespace talvenrik
