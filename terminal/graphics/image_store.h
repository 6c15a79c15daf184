#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace talvenrik {

inline constexpr int32_t kImageSlots = 32;
inline constexpr int32_t kImagePlacements = 128;
inline constexpr uint64_t kDefaultImageMemoryLimit = 268435456;  // 256 MiB

// A stored image: RGBA pixels owned by the slot.
struct ImageSlot {
  std::unique_ptr<uint8_t[]> pixels;
  uint32_t id = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint64_t bytes = 0;
  uint64_t clock = 0;  // the store's clock when the image was stored
  uint8_t used = 0;
};

// Where an image is shown. Rows below 0 lie in the scrollback, -1 being the
// newest scrollback line.
struct ImagePlacement {
  uint8_t used = 0;
  uint8_t screen = 0;  // 0 primary, 1 alternate
  int16_t row = 0;
  uint16_t heightRows = 0;  // 0 = take it from the image
  int32_t imageSlot = -1;
};

// A block of text placed over the grid; one list per screen.
struct PlacedBlock {
  uint32_t id = 0;
  int32_t row = 0;
  int32_t column = 0;
  int32_t heightRows = 0;
  int32_t widthColumns = 0;
  uint8_t kind = 0;

  // Takes the block at `index` off a screen's list, moving later entries down.
  static void remove(std::vector<PlacedBlock>& blocks, size_t index);
};

// The state of the block placement under way.
struct BlockPlacementState {
  uint32_t nextId = 0;
  int32_t pending = 0;
};

// Continuation state of a graphics command sent in chunks.
struct GraphicsChunk {
  uint8_t* buffer = nullptr;  // malloc'd
  int32_t length = 0;
  int32_t capacity = 0;
  uint8_t continuing = 0;

  GraphicsChunk() = default;
  GraphicsChunk(const GraphicsChunk&) = delete;
  GraphicsChunk& operator=(const GraphicsChunk&) = delete;
  GraphicsChunk(GraphicsChunk&& other) noexcept { *this = std::move(other); }
  GraphicsChunk& operator=(GraphicsChunk&& other) noexcept {
    if (this == &other) return *this;
    release();
    buffer = std::exchange(other.buffer, nullptr);
    length = std::exchange(other.length, 0);
    capacity = std::exchange(other.capacity, 0);
    continuing = std::exchange(other.continuing, 0);
    return *this;
  }
  ~GraphicsChunk();
  void release() noexcept;
};

// A terminal's images and the placements that show them on its screens.
struct ImageStore {
  ImageSlot imageSlots[kImageSlots];
  ImagePlacement placements[kImagePlacements];
  int32_t placementCount = 0;
  uint64_t imageMemoryLimit = kDefaultImageMemoryLimit;
  uint64_t imageClock = 0;

  // Frees every stored image and empties the placements.
  void clear() noexcept;
  // Moves every placement of `screen` up by n rows, dropping those that
  // scrolled past the `scrollbackLimit` lines of retained history.
  void scrollPlacements(int32_t n, uint8_t screen, int32_t scrollbackLimit, uint16_t cellHeightPixels);
  void removePlacement(int32_t index);
  // The rows a placement covers, from its image when its own height is 0; a
  // cell height of 0 (not reported) counts as 1 pixel.
  [[nodiscard]] int32_t placementHeight(const ImagePlacement& placement, uint16_t cellHeightPixels) const;
};

}  // namespace talvenrik
