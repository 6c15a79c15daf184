#include "terminal/graphics/image_store.h"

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

}  // namespace talvenrik
