/*
 * Keeps images and the placements that show them in two fixed arrays, where a zero `used` marks a
 * free record. Placements name their image by id, not by slot index, so measuring or clipping one
 * starts with a linear findImage. Adding an image takes or evicts a slot, fills it, enforces the
 * byte budget, places it and refreshes `shown`, in that order. Eviction goes by lowest `sequence`
 * and spares protected images as long as it can. Lookups answer -1 for nothing found and
 * releaseImage ignores -1, so the two chain without a test. `placementCount` is kept by hand
 * beside the records.
 */
#include "terminal/graphics/image_store.h"

#include <algorithm>
#include <cmath>

namespace talvenrik {

// Frame 0 needs its `present` flag like the others, but its bytes come from the slot;
// addInlineImage leaves frames[0].pixels empty.
const uint8_t* ImageSlot::framePixels(int32_t k) const noexcept {
  if (k < 0 || k >= kImageFrames || !frames[k].present) return nullptr;
  return k == 0 ? pixels.get() : frames[k].pixels.get();
}

// Falls back to the root pixels when the current frame is absent, so the result is null only if
// the root has none either.
const uint8_t* ImageSlot::shownPixels() const noexcept {
  const uint8_t* current = framePixels(currentFrame);
  return current != nullptr ? current : pixels.get();
}

uint64_t ImageSlot::totalBytes() const noexcept {
  uint64_t total = byteSize;
  // Starts at 1 because `byteSize` already counts frame 0. A root of 20000 bytes with two more
  // frames of that size gives 60000.
  for (int32_t k = 1; k < kImageFrames; ++k) {
    if (frames[k].present) total += frames[k].byteSize;
  }
  return total;
}

int32_t ImageStore::findImage(uint32_t imageId) const noexcept {
  for (int32_t i = 0; i < kImageSlots; ++i) {
    if (slots[i].used && slots[i].imageId == imageId) return i;
  }
  return -1;
}

int32_t ImageStore::findImageFor(bool hasImageId, uint32_t imageId, bool hasImageNumber, uint32_t imageNumber,
                                 bool hasPlacementId, int32_t placementId) const noexcept {
  // The first key given decides alone: an id that matches nothing returns -1 even if a number or
  // placement id came with it.
  if (hasImageId) return findImage(imageId);
  if (hasImageNumber) {
    for (int32_t i = 0; i < kImageSlots; ++i) {
      if (slots[i].used && slots[i].imageNumber == imageNumber) return i;
    }
    return -1;
  }
  if (hasPlacementId) {
    for (const Placement& p : placements) {
      if (p.used && p.hasPlacementId && p.placementId == placementId) return findImage(p.imageId);
    }
  }
  return -1;
}

uint32_t ImageStore::takeAutoId() noexcept {
  // The counter keeps 31 bits, so the ids run 0x80000001 upwards and wrap
  // within the automatic half.
  nextAutoId = static_cast<int32_t>((static_cast<uint32_t>(nextAutoId) + 1) & 0x7FFFFFFFu);
  // Zero is skipped: after 0x7FFFFFFF the mask gives 0, which becomes 1, so 0xFFFFFFFF is followed
  // by 0x80000001.
  if (nextAutoId == 0) nextAutoId = 1;
  return kAutoImageIdBit | static_cast<uint32_t>(nextAutoId);
}

void ImageStore::releaseImage(int32_t slot) noexcept {
  if (slot < 0 || slot >= kImageSlots) return;
  // Assigning an empty slot frees the root and frame buffers through their owners, so pointers got
  // from framePixels or shownPixels dangle afterwards.
  slots[slot] = ImageSlot{};
}

void ImageStore::releaseUnplaced(const uint32_t* ids, int32_t count) noexcept {
  for (int32_t i = 0; i < count; ++i) {
    // Only placement records count here, so a virtual placement alone does not keep an image. For
    // an id listed twice the second lookup finds nothing and the release is a no-op.
    if (!isPlaced(ids[i])) releaseImage(findImage(ids[i]));
  }
}

void ImageStore::clear() noexcept {
  for (ImageSlot& slot : slots) slot = ImageSlot{};
  for (Placement& placement : placements) placement = Placement{};
  placementCount = 0;
}

bool ImageStore::isPlaced(uint32_t imageId) const noexcept {
  return std::any_of(std::begin(placements), std::end(placements),
                     [imageId](const Placement& p) { return p.used && p.imageId == imageId; });
}

bool ImageStore::refreshShown(int32_t slot) noexcept {
  if (slot < 0 || slot >= kImageSlots || !slots[slot].used) return false;
  ImageSlot& s = slots[slot];
  // `shown` is a stored answer that redrawIfShown reads without recounting, so it must be
  // refreshed after placements change.
  s.shown = (s.hasVirtualPlacement || isPlaced(s.imageId)) ? 1 : 0;
  return s.shown != 0;
}

void ImageStore::refreshAllShown() noexcept {
  for (int32_t i = 0; i < kImageSlots; ++i) (void)refreshShown(i);
}

bool ImageStore::redrawIfShown(int32_t slot) const noexcept {
  return slot >= 0 && slot < kImageSlots && slots[slot].used && slots[slot].shown;
}

int32_t ImageStore::placementRows(const Placement& p, const ImageScreenView& view) const noexcept {
  const int32_t index = findImage(p.imageId);
  if (index < 0) return 1;
  const ImageSlot& image = slots[index];
  const bool derived = p.sourceWidth == 0 || p.sourceHeight == 0;
  const int64_t sourceWidth = p.sourceWidth != 0 ? p.sourceWidth : int64_t{image.width} - p.sourceX;
  const int64_t sourceHeight = p.sourceHeight != 0 ? p.sourceHeight : int64_t{image.height} - p.sourceY;
  // A side left at 0 runs from the corner to the image's edge and may come out empty if the corner
  // lies outside. Returning here also keeps the division below from meeting a zero width.
  if (derived && (sourceWidth <= 0 || sourceHeight <= 0)) return 1;
  double shown = static_cast<double>(sourceHeight);
  if (p.columns != 0) {
    // A given column count scales the height by the same factor as the width. A 100×50 source over
    // 10 columns of 8 pixels is 80 wide and so 40 high, which is 3 rows of 16 after rounding up.
    shown = static_cast<double>(sourceHeight) * (static_cast<double>(p.columns) * view.cellW()) / static_cast<double>(sourceWidth);
  }
  const double rows = std::ceil((p.cellOffsetY + shown) / view.cellH());
  return static_cast<int32_t>(std::clamp(rows, 1.0, 65535.0));
}

void ImageStore::removePlacement(int32_t index) noexcept {
  if (index < 0 || index >= kImagePlacements || !placements[index].used) return;
  // The id is read before the record is zeroed, and isPlaced runs after it, so that only the other
  // placements can keep the image.
  const uint32_t imageId = placements[index].imageId;
  placements[index] = Placement{};
  placementCount = std::max(placementCount - 1, 0);
  if (!isPlaced(imageId)) releaseImage(findImage(imageId));
}

int32_t ImageStore::dropPlacementsOf(uint32_t imageId) noexcept {
  int32_t dropped = 0;
  for (Placement& p : placements) {
    if (p.used && p.imageId == imageId) {
      p = Placement{};
      ++dropped;
    }
  }
  // The images and their `shown` flags are left alone here; evictOne and enforceBudget release the
  // slot right after this call.
  placementCount = std::max(placementCount - dropped, 0);
  return dropped;
}

void ImageStore::scrollPlacements(int32_t n, const ImageScreenView& view) noexcept {
  if (n <= 0 || placementCount == 0) return;
  for (int32_t i = 0; i < kImagePlacements; ++i) {
    Placement& p = placements[i];
    if (!p.used || p.screen != view.activeScreen) continue;
    // Computed in 64 bits, as a large `n` would overflow narrower types; a row below -32768 could
    // not be stored in the int16 field and is dropped.
    const int64_t row = int64_t{p.row} - n;
    if (row < -32768) {
      removePlacement(i);
      continue;
    }
    const int64_t covered = p.rows != 0 ? p.rows : placementRows(p, view);
    // A placement stays while its last row is still in the history. With 100 scrollback lines and
    // 3 rows covered, row -102 stays (-99 > -100) and row -103 goes.
    if (row + covered > -int64_t{view.scrollbackLines}) {
      p.row = static_cast<int16_t>(row);
    } else {
      removePlacement(i);
    }
  }
}

namespace {

bool protects(const ImageStore& store, const Placement& p, uint32_t imageId, const ImageScreenView& view) {
  if (!p.used || p.imageId != imageId) return false;
  if (view.protectAll) return true;
  const int32_t covered = p.rows != 0 ? p.rows : store.placementRows(p, view);
  // True when at least one covered row is on the screen: 3 rows starting at -3 end at row -1 and
  // protect nothing, while starting at -2 they reach row 0.
  return p.row < view.rows && p.row + covered > 0;
}

bool isProtected(const ImageStore& store, const ImageSlot& slot, const ImageScreenView& view) {
  if (slot.hasVirtualPlacement) return true;
  return std::any_of(std::begin(store.placements), std::end(store.placements),
                     [&](const Placement& p) { return protects(store, p, slot.imageId, view); });
}

// The oldest used slot (ties to the lower index) other than `spare`, among
// the unprotected ones only when `onlyUnprotected`.
int32_t oldestSlot(const ImageStore& store, int32_t spare, bool onlyUnprotected, const ImageScreenView& view) {
  int32_t best = -1;
  for (int32_t i = 0; i < kImageSlots; ++i) {
    const ImageSlot& slot = store.slots[i];
    if (!slot.used || i == spare) continue;
    if (onlyUnprotected && isProtected(store, slot, view)) continue;
    // The strict comparison is what leaves a tie with the lower index.
    if (best < 0 || slot.sequence < store.slots[best].sequence) best = i;
  }
  return best;
}

}  // namespace

int32_t ImageStore::evictOne(const ImageScreenView& view) noexcept {
  // A `spare` of -1 equals no index, so every used slot is a candidate.
  const int32_t victim = oldestSlot(*this, -1, true, view);
  if (victim < 0) return -1;
  (void)dropPlacementsOf(slots[victim].imageId);
  // Comes after the placements are dropped, because releasing zeroes the slot and with it the id
  // they are found by.
  releaseImage(victim);
  return victim;
}

void ImageStore::enforceBudget(int32_t spare, const ImageScreenView& view) noexcept {
  for (;;) {
    // The total is summed afresh each round, and each round either returns or empties one slot, so
    // the loop ends. Five images of 64 MiB make 320 MiB; one eviction brings them to 256 MiB,
    // which just meets the default budget.
    uint64_t total = 0;
    for (const ImageSlot& slot : slots) {
      if (slot.used) total += slot.totalBytes();
    }
    if (total <= byteBudget) return;
    int32_t victim = oldestSlot(*this, spare, true, view);
    // Protected images go only when no unprotected one is left. If `spare` alone remains, the loop
    // gives up even over budget.
    if (victim < 0) victim = oldestSlot(*this, spare, false, view);
    if (victim < 0) return;
    (void)dropPlacementsOf(slots[victim].imageId);
    releaseImage(victim);
  }
}

int32_t ImageStore::freePlacement() const noexcept {
  for (int32_t i = 0; i < kImagePlacements; ++i) {
    if (!placements[i].used) return i;
  }
  return -1;
}

int32_t ImageStore::freeSlot() const noexcept {
  for (int32_t i = 0; i < kImageSlots; ++i) {
    if (!slots[i].used) return i;
  }
  return -1;
}

void ImageStore::clampSource(Placement& p) const noexcept {
  const int32_t index = findImage(p.imageId);
  if (index < 0) return;
  const ImageSlot& image = slots[index];
  // A stored record requires the rectangle's corner inside the image and its
  // sides within what is left of it.
  const uint16_t width = std::max<uint16_t>(image.width, 1);
  const uint16_t height = std::max<uint16_t>(image.height, 1);
  // The corner is clamped first because the sides depend on it: in an image 100 wide, x 120 with
  // width 50 becomes x 99 with width 1. A side of 0 stays 0 and keeps its meaning of reaching the
  // edge.
  p.sourceX = std::min<uint16_t>(p.sourceX, static_cast<uint16_t>(width - 1));
  p.sourceY = std::min<uint16_t>(p.sourceY, static_cast<uint16_t>(height - 1));
  p.sourceWidth = std::min<uint16_t>(p.sourceWidth, static_cast<uint16_t>(width - p.sourceX));
  p.sourceHeight = std::min<uint16_t>(p.sourceHeight, static_cast<uint16_t>(height - p.sourceY));
}

bool ImageStore::addInlineImage(PixelBuffer& pixels, int32_t width, int32_t height, int32_t columns, int32_t rows,
                                uint64_t displaySize, int32_t cursorColumn, int32_t cursorRow,
                                const ImageScreenView& view, bool& redraw) noexcept {
  if (!pixels || width < 1 || height < 1) return false;
  // Every stored image keeps to the geometry a pane record can carry.
  const ImageGeometry geometry = isValidImageGeometry(32, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  if (!geometry.ok) return false;
  int32_t index = freeSlot();
  // Evicts only after the arguments have passed, so refused pixels cost no stored image.
  if (index < 0) index = evictOne(view);
  if (index < 0) return false;

  ImageSlot& slot = slots[index];
  slot = ImageSlot{};
  slot.used = 1;
  slot.imageId = takeAutoId();
  slot.width = static_cast<uint16_t>(width);
  slot.height = static_cast<uint16_t>(height);
  slot.format = 32;
  slot.byteSize = static_cast<uint32_t>(geometry.byteSize);
  // Every refusal returns before this move, which is how the caller keeps its pixels on false.
  slot.pixels = std::move(pixels);
  slot.frameCount = 1;
  slot.frames[0].present = 1;
  slot.frames[0].byteSize = slot.byteSize;
  slot.sequence = ++storeSequence;
  // The new image has no placement yet and so no protection; passing its index keeps it from being
  // evicted. Running this before freePlacement also lets records freed by eviction be reused.
  enforceBudget(index, view);

  const int32_t record = freePlacement();
  // With all placement records taken the image is still stored, unplaced and not shown, and the
  // call succeeds.
  if (record >= 0) {
    Placement& p = placements[record];
    p = Placement{};
    p.used = 1;
    p.imageId = slot.imageId;
    p.column = static_cast<int16_t>(cursorColumn);
    p.row = static_cast<int16_t>(cursorRow);
    p.columns = static_cast<uint16_t>(columns);
    p.rows = static_cast<uint16_t>(rows);
    p.screen = view.activeScreen;
    // `displaySize` packs the width in the low 32 bits and the height in the high 32. Both are
    // stored or neither, and clamping keeps 65536 from being cut to 0.
    const uint32_t displayWidth = static_cast<uint32_t>(displaySize);
    const uint32_t displayHeight = static_cast<uint32_t>(displaySize >> 32);
    if (displayWidth > 0 && displayHeight > 0) {
      p.displayWidth = static_cast<uint16_t>(std::min<uint32_t>(displayWidth, 65535));
      p.displayHeight = static_cast<uint16_t>(std::min<uint32_t>(displayHeight, 65535));
    }
    ++placementCount;
  }
  if (refreshShown(index)) redraw = true;
  return true;
}

bool ImageStore::checkInvariants() const noexcept {
  int32_t used = 0;
  uint64_t total = 0;
  for (const Placement& p : placements) used += p.used ? 1 : 0;
  if (used != placementCount) return false;
  for (int32_t i = 0; i < kImageSlots; ++i) {
    const ImageSlot& slot = slots[i];
    if (!slot.used) continue;
    // findImage returns the lowest match, so the later of two slots sharing an id fails here.
    if (findImage(slot.imageId) != i) return false;
    if (slot.frameCount < 1 || slot.frameCount > kImageFrames || slot.currentFrame >= slot.frameCount) return false;
    const ImageGeometry geometry = isValidImageGeometry(static_cast<uint32_t>(slot.format), slot.width, slot.height);
    if (!geometry.ok || geometry.byteSize != slot.byteSize || !slot.pixels) return false;
    for (int32_t k = 0; k < kImageFrames; ++k) {
      const ImageFrame& frame = slot.frames[k];
      if ((frame.present != 0) != (k < slot.frameCount)) return false;
      // Frame 0 is excused from owning pixels, since the slot's own were checked above.
      if (frame.present && (frame.byteSize != slot.byteSize || (k > 0 && !frame.pixels))) return false;
    }
    const bool shown = slot.hasVirtualPlacement || isPlaced(slot.imageId);
    if ((slot.shown != 0) != shown) return false;
    if (slot.sequence > storeSequence || slot.version > contentVersion) return false;
    total += slot.totalBytes();
  }
  for (const Placement& p : placements) {
    if (!p.used) continue;
    const int32_t index = findImage(p.imageId);
    if (index < 0) return false;
    const ImageSlot& image = slots[index];
    // The corner tests come first, so the widths and heights left to compare against are at least
    // 1.
    if (p.sourceX >= image.width || p.sourceY >= image.height || p.sourceWidth > image.width - p.sourceX ||
        p.sourceHeight > image.height - p.sourceY || p.cursorPolicy > 1 || p.screen > 1) {
      return false;
    }
  }
  return total <= byteBudget;
}

}  // namespace talvenrik
