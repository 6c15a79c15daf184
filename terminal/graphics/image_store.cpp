#include "terminal/graphics/image_store.h"

#include <algorithm>
#include <cstdlib>

namespace talvenrik {

GraphicsChunk::~GraphicsChunk() { release(); }

void GraphicsChunk::release() noexcept {
  std::free(buffer);
  buffer = nullptr;
  length = 0;
  capacity = 0;
  continuing = 0;
}

void ImageStore::clear() noexcept {
  for (auto& slot : imageSlots) slot = ImageSlot{};
  for (auto& placement : placements) placement = ImagePlacement{};
  placementCount = 0;
}

void ImageStore::removePlacement(int32_t index) {
  if (index < 0 || index >= kImagePlacements || !placements[index].used) return;
  const int32_t slot = placements[index].imageSlot;
  placements[index] = ImagePlacement{};
  placementCount = std::max(placementCount - 1, 0);
  if (slot < 0 || slot >= kImageSlots) return;
  for (const ImagePlacement& other : placements) {
    if (other.used && other.imageSlot == slot) return;
  }
  imageSlots[slot] = ImageSlot{};
}

int32_t ImageStore::placementHeight(const ImagePlacement& placement, uint16_t cellHeightPixels) const {
  if (placement.heightRows != 0) return placement.heightRows;
  const int32_t slot = placement.imageSlot;
  if (slot < 0 || slot >= kImageSlots || !imageSlots[slot].used) return 1;
  const int32_t cell = std::max<int32_t>(cellHeightPixels, 1);
  const int64_t rows = (int64_t{imageSlots[slot].height} + cell - 1) / cell;
  return static_cast<int32_t>(std::clamp<int64_t>(rows, 1, 65535));
}

void ImageStore::scrollPlacements(int32_t n, uint8_t screen, int32_t scrollbackLimit, uint16_t cellHeightPixels) {
  if (n <= 0 || placementCount == 0) return;
  for (int32_t i = 0; i < kImagePlacements; ++i) {
    ImagePlacement& p = placements[i];
    if (!p.used || p.screen != screen) continue;
    const int32_t row = p.row - n;
    if (row < -32768 || row + placementHeight(p, cellHeightPixels) <= -scrollbackLimit) {
      removePlacement(i);
      continue;
    }
    p.row = static_cast<int16_t>(row);
  }
}

}  // namespace talvenrik
