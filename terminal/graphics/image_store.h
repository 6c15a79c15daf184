#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace talvenrik {

inline constexpr int32_t kImageSlots = 32;
inline constexpr int32_t kImagePlacements = 128;
inline constexpr int32_t kImageFrames = 16;
inline constexpr uint64_t kDefaultImageByteBudget = 268435456;  // 256 MiB
// The most bytes one image's frames may hold together.
inline constexpr uint64_t kMaxImageBytes = 0x4000000;  // 64 MiB
// Automatic image ids carry this bit, so they never meet a program's ids.
inline constexpr uint32_t kAutoImageIdBit = 0x80000000u;

// Pixel storage: plain bytes, allocated without zeroing and without throwing.
using PixelBuffer = std::unique_ptr<uint8_t[]>;
[[nodiscard]] inline PixelBuffer allocatePixels(size_t bytes) noexcept {
  return PixelBuffer(new (std::nothrow) uint8_t[bytes == 0 ? 1 : bytes]);
}

// One frame of an animated image. Frame 0 describes the slot's own pixels
// (the slot keeps them); frames 1 to 15 own theirs.
struct ImageFrame {
  uint8_t present = 0;
  uint8_t negativeGap = 0;  // the gap was given negative
  uint32_t byteSize = 0;
  PixelBuffer pixels;
  int32_t gap = 0;  // milliseconds, never negative
};

// A stored image: pixels of `format` bits each (24 RGB, 32 RGBA not
// premultiplied), rows top to bottom without padding, owned by the slot.
struct ImageSlot {
  uint8_t used = 0;
  uint8_t shown = 0;
  uint32_t imageId = 0;
  uint32_t imageNumber = 0;  // 0 when the program gave none
  uint16_t width = 0;
  uint16_t height = 0;
  int16_t format = 0;
  uint32_t byteSize = 0;  // the root frame's bytes: width × height × format / 8
  PixelBuffer pixels;
  ImageFrame frames[kImageFrames];
  uint16_t frameCount = 0;
  uint16_t currentFrame = 0;
  int32_t animationCounter = 0;
  uint8_t animationState = 0;  // 0 stopped, 1 and 2 running
  uint64_t sequence = 0;
  uint64_t version = 0;
  // A placement kept on the image itself, without a cell position.
  uint8_t hasVirtualPlacement = 0;
  int16_t virtualColumns = 0;
  int16_t virtualRows = 0;
  int32_t virtualPlacementId = 0;

  // The pixels frame k holds (the slot's own for frame 0); null when absent.
  [[nodiscard]] const uint8_t* framePixels(int32_t k) const noexcept;
  // The pixels the image shows now: its current frame's.
  [[nodiscard]] const uint8_t* shownPixels() const noexcept;
  // Root plus every present frame 1..15.
  [[nodiscard]] uint64_t totalBytes() const noexcept;
};

// Where an image is shown. `row` counts from the top of the screen and goes
// negative as the placement scrolls into the scrollback.
struct Placement {
  uint8_t used = 0;
  uint32_t imageId = 0;
  int32_t placementId = 0;
  uint8_t hasPlacementId = 0;
  int16_t column = 0;
  int16_t row = 0;
  uint16_t columns = 0;  // 0: derived from the image
  uint16_t rows = 0;
  uint16_t cellOffsetX = 0;
  uint16_t cellOffsetY = 0;
  uint16_t sourceX = 0;
  uint16_t sourceY = 0;
  uint16_t sourceWidth = 0;  // 0 reaches to the image's edge
  uint16_t sourceHeight = 0;
  uint16_t displayWidth = 0;  // inline images only
  uint16_t displayHeight = 0;
  int32_t zIndex = 0;
  uint8_t cursorPolicy = 0;  // 1 leaves the cursor where it was
  uint8_t screen = 0;        // 0 primary, 1 alternate
};

// What the store needs to know of its terminal's screen; the terminal fills
// it in, since the store lives below the terminal.
struct ImageScreenView {
  int32_t cellWidth = 0;  // pixels; 0 when unknown (taken as 8)
  int32_t cellHeight = 0;  // pixels; 0 when unknown (taken as 16)
  int32_t rows = 24;
  uint8_t activeScreen = 0;
  int32_t scrollbackLines = 0;
  // Private mode 7402: every placement protects its image from eviction.
  bool protectAll = false;

  [[nodiscard]] int32_t cellW() const noexcept { return cellWidth > 0 ? cellWidth : 8; }
  [[nodiscard]] int32_t cellH() const noexcept { return cellHeight > 0 ? cellHeight : 16; }
};

struct ImageStoreSnapshot;

// A terminal's images (at most 32) and the placements (at most 128) that
// show them. Invariants every operation keeps: `placementCount` counts the
// used placements; used slots have distinct ids; a used slot's frames
// 0..frameCount-1 are present with the root's byte size and no other is;
// `shown` is set exactly when a placement or a virtual placement shows the
// image; after anything that adds pixels the used slots hold at most
// `byteBudget` bytes; every slot's sequence and version are at most the
// store's counters.
struct ImageStore {
  ImageSlot slots[kImageSlots];
  Placement placements[kImagePlacements];
  int32_t nextAutoId = 0;
  int32_t placementCount = 0;
  uint64_t byteBudget = kDefaultImageByteBudget;
  uint64_t storeSequence = 0;
  uint64_t contentVersion = 0;

  ImageStore() = default;
  ImageStore(const ImageStore&) = delete;
  ImageStore& operator=(const ImageStore&) = delete;
  ImageStore(ImageStore&&) = default;
  ImageStore& operator=(ImageStore&&) = default;

  // The slot index of the used image with that id; -1 when none.
  [[nodiscard]] int32_t findImage(uint32_t imageId) const noexcept;
  // The slot a command names by id, else by number (lowest slot), else by
  // placement id (first placement's image); -1 when none.
  [[nodiscard]] int32_t findImageFor(bool hasImageId, uint32_t imageId, bool hasImageNumber, uint32_t imageNumber,
                                     bool hasPlacementId, int32_t placementId) const noexcept;
  // The next automatic id (bit 31 set).
  [[nodiscard]] uint32_t takeAutoId() noexcept;

  // Frees a slot's pixels and zeroes it; placements stay.
  void releaseImage(int32_t slot) noexcept;
  // For each id no placement shows, releases the first used slot with it.
  void releaseUnplaced(const uint32_t* ids, int32_t count) noexcept;
  // Releases every slot and placement; counters and budget stay.
  void clear() noexcept;
  // Recomputes `shown`; true when it is set (the screen wants a redraw).
  bool refreshShown(int32_t slot) noexcept;
  void refreshAllShown() noexcept;
  [[nodiscard]] bool redrawIfShown(int32_t slot) const noexcept;
  // Whether any used placement shows the id.
  [[nodiscard]] bool isPlaced(uint32_t imageId) const noexcept;

  // The rows a placement covers, 1..65535 (1 when its image is gone).
  [[nodiscard]] int32_t placementRows(const Placement& placement, const ImageScreenView& view) const noexcept;
  // Removes one placement and frees its image when no other placement
  // shows it (a virtual placement does not keep it).
  void removePlacement(int32_t index) noexcept;
  // Zeroes every placement of the id; returns how many there were.
  int32_t dropPlacementsOf(uint32_t imageId) noexcept;
  // Moves the active screen's placements up by n lines, dropping those
  // scrolled out of the history.
  void scrollPlacements(int32_t n, const ImageScreenView& view) noexcept;
  // Frees the oldest image nothing protects; its slot, or -1 when none.
  int32_t evictOne(const ImageScreenView& view) noexcept;
  // Evicts images (never `spare`) until the budget holds.
  void enforceBudget(int32_t spare, const ImageScreenView& view) noexcept;
  // The first unused placement record; -1 when all are used.
  [[nodiscard]] int32_t freePlacement() const noexcept;
  // The first unused slot; -1 when all are used.
  [[nodiscard]] int32_t freeSlot() const noexcept;
  // Keeps a placement's source rectangle inside its image.
  void clampSource(Placement& placement) const noexcept;

  // Stores RGBA pixels (taken on success) as an automatic-id image and places
  // it at the cursor; false (pixels left with the caller) when refused.
  [[nodiscard]] bool addInlineImage(PixelBuffer& pixels, int32_t width, int32_t height, int32_t columns, int32_t rows,
                                    uint64_t displaySize, int32_t cursorColumn, int32_t cursorRow,
                                    const ImageScreenView& view, bool& redraw) noexcept;

  // Whether every invariant above holds (for tests and checks).
  [[nodiscard]] bool checkInvariants() const noexcept;

  // The checks a snapshot of a store must pass before anyone relies on it.
  [[nodiscard]] static bool isWellFormed(const ImageStoreSnapshot& snapshot) noexcept;
  // Appends a snapshot's bytes; it checks nothing.
  static void encode(std::vector<uint8_t>& out, const ImageStoreSnapshot& snapshot);
};

// The byte size of an image of that geometry, which is allowed for 24 or 32
// bits per pixel, sides of 1 to 16384 pixels and at most 64 MiB in all.
struct ImageGeometry {
  uint64_t byteSize = 0;
  bool ok = false;
};
[[nodiscard]] ImageGeometry isValidImageGeometry(uint32_t format, uint32_t width, uint32_t height) noexcept;

}  // namespace talvenrik
