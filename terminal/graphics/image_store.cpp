#include "terminal/graphics/image_store.h"

#include <algorithm>
#include <cstdlib>

#include "terminal/parser/terminal.h"

namespace talvenrik {

GraphicsChunk::~GraphicsChunk() { release(); }

void GraphicsChunk::release() noexcept {
  std::free(buffer);
  buffer = nullptr;
  length = 0;
  capacity = 0;
  continuing = 0;
}

void ImageStore::clear(Terminal& terminal) noexcept {
  for (auto& slot : terminal.imageSlots) slot = ImageSlot{};
  for (auto& placement : terminal.placements) placement = ImagePlacement{};
  terminal.placementCount = 0;
}

void ImageStore::removePlacement(Terminal& terminal, int32_t index) {
  if (index < 0 || index >= kImagePlacements || !terminal.placements[index].used) return;
  const int32_t slot = terminal.placements[index].imageSlot;
  terminal.placements[index] = ImagePlacement{};
  terminal.placementCount = std::max(terminal.placementCount - 1, 0);
  if (slot < 0 || slot >= kImageSlots) return;
  for (const ImagePlacement& other : terminal.placements) {
    if (other.used && other.imageSlot == slot) return;
  }
  terminal.imageSlots[slot] = ImageSlot{};
}

int32_t ImageStore::placementHeight(const Terminal& terminal, const ImagePlacement& placement) {
  if (placement.heightRows != 0) return placement.heightRows;
  const int32_t slot = placement.imageSlot;
  if (slot < 0 || slot >= kImageSlots || !terminal.imageSlots[slot].used) return 1;
  const int32_t cell = std::max<int32_t>(terminal.cellHeightPixels, 1);
  const int64_t rows = (int64_t{terminal.imageSlots[slot].height} + cell - 1) / cell;
  return static_cast<int32_t>(std::clamp<int64_t>(rows, 1, 65535));
}

void ImageStore::scrollPlacements(Terminal& terminal, int32_t n) {
  if (n <= 0 || terminal.placementCount == 0) return;
  for (int32_t i = 0; i < kImagePlacements; ++i) {
    ImagePlacement& p = terminal.placements[i];
    if (!p.used || p.screen != terminal.activeBuffer) continue;
    const int32_t row = p.row - n;
    if (row < -32768 || row + placementHeight(terminal, p) <= -terminal.scrollbackLimit) {
      removePlacement(terminal, i);
      continue;
    }
    p.row = static_cast<int16_t>(row);
  }
}

void PlacedBlock::remove(Terminal& terminal, int screen, size_t index) {
  if (screen < 0 || screen > 1) return;
  std::vector<PlacedBlock>& blocks = terminal.placedBlocks[screen];
  if (index >= blocks.size()) return;
  blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(index));
}

}  // namespace talvenrik
