#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace talvenrik {

inline constexpr int32_t kImageSlots = 32;
inline constexpr int32_t kImagePlacements = 128;
inline constexpr uint64_t kDefaultImageMemoryLimit = 268435456;  // 256 MiB

inline constexpr int32_t kImageFrames = 16;

// One frame of an animated image. Frame 0 is the image's own pixels, which
// the slot holds; frames 1 to 15 own theirs.
struct ImageFrame {
  uint8_t present = 0;
  uint32_t byteSize = 0;
  std::unique_ptr<uint8_t[]> pixels;
};

// A stored image: pixels of `format` bits each (24 RGB, 32 RGBA), rows top
// to bottom without padding, owned by the slot.
struct ImageSlot {
  std::unique_ptr<uint8_t[]> pixels{};
  uint32_t id = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint64_t bytes = 0;
  uint64_t clock = 0;  // the store's clock when the image was stored
  uint8_t used = 0;
  uint32_t imageNumber = 0;  // the number the program gave, 0 when none
  uint16_t format = 32;
  // Changes whenever the slot's pixels change, so a reader that keeps a
  // digest of them knows when to compute it again.
  uint64_t version = 0;
  ImageFrame frames[kImageFrames]{};
  uint16_t frameCount = 1;
  uint16_t currentFrame = 0;
  // A placement kept on the image itself, without a cell position.
  uint8_t hasVirtualPlacement = 0;
  int16_t virtualColumns = 0;
  int16_t virtualRows = 0;
  int32_t virtualPlacementId = 0;

  // The pixels the image shows now: the current frame's own when it has
  // them, else the image's.
  [[nodiscard]] const uint8_t* shownPixels() const noexcept;
};

// Where an image is shown. Rows below 0 lie in the scrollback, -1 being the
// newest scrollback line.
struct ImagePlacement {
  uint8_t used = 0;
  uint8_t screen = 0;  // 0 primary, 1 alternate
  int16_t row = 0;
  uint16_t heightRows = 0;  // 0 = take it from the image
  int32_t imageSlot = -1;
  uint32_t imageId = 0;
  int32_t placementId = 0;
  uint8_t hasPlacementId = 0;
  int16_t column = 0;
  uint16_t widthColumns = 0;  // 0 = take it from the image
  uint16_t cellOffsetX = 0;
  uint16_t cellOffsetY = 0;
  uint16_t sourceX = 0;
  uint16_t sourceY = 0;
  uint16_t sourceWidth = 0;   // 0 reaches to the image's edge
  uint16_t sourceHeight = 0;
  uint16_t displayWidth = 0;  // inline images only
  uint16_t displayHeight = 0;
  int32_t zIndex = 0;
  uint8_t cursorPolicy = 0;  // 1 leaves the cursor where it was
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

struct ImageStoreSnapshot;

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

  // The checks a snapshot of a store must pass before anyone relies on it.
  [[nodiscard]] static bool isWellFormed(const ImageStoreSnapshot& snapshot) noexcept;
  // Appends a snapshot's bytes; it checks nothing.
  static void encode(std::vector<uint8_t>& out, const ImageStoreSnapshot& snapshot);
};

// The byte size of an image of that geometry, which is ok for 24 or 32 bits
// per pixel, sides of at most 16384 pixels and at most 64 MiB in all.
struct ImageGeometry {
  uint64_t byteSize = 0;
  bool ok = false;
};
[[nodiscard]] ImageGeometry isValidImageGeometry(uint32_t format, uint32_t width, uint32_t height) noexcept;

}  // namespace talvenrik
