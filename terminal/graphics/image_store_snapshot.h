#pragma once

// A pixel-free description of a terminal's images and placements, for
// records, handovers and clients: images are known by a digest of their
// content, and placements by the digest of the image they show.

#include <array>
#include <cstdint>
#include <span>

#include "terminal/graphics/image_store.h"

namespace talvenrik {

using ImageDigest = std::array<uint8_t, 16>;

struct SnapshotImage {
  uint32_t imageId = 0;
  uint32_t imageNumber = 0;
  ImageDigest digest{};
  uint8_t format = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  // The slot's virtual placement, as the store keeps it.
  uint8_t slotByte = 0;
  uint16_t slotWords[2] = {};
  uint32_t slotValue = 0;

  friend bool operator==(const SnapshotImage&, const SnapshotImage&) = default;
};

struct SnapshotPlacement {
  ImageDigest digest{};
  uint8_t inUse = 0;
  uint32_t imageId = 0;
  uint32_t placementId = 0;
  uint8_t placementByte = 0;
  // Column, row, the eight size, offset and source fields, then the display
  // width and height, in the store's order.
  uint16_t placementWords[12] = {};
  uint32_t placementValue = 0;
  uint8_t flags[2] = {};

  friend bool operator==(const SnapshotPlacement&, const SnapshotPlacement&) = default;
};

// A fixed-size value, so a keeper takes one whole by copying.
struct ImageStoreSnapshot {
  uint32_t generation = 0;
  SnapshotImage images[kImageSlots];
  uint64_t imageCount = 0;
  SnapshotPlacement placements[kImagePlacements];
  uint64_t placementCount = 0;

  friend bool operator==(const ImageStoreSnapshot&, const ImageStoreSnapshot&) = default;
};

inline constexpr uint64_t kSnapshotImageBytes = 42;
inline constexpr uint64_t kSnapshotPlacementBytes = 55;

// The first 16 bytes of the SHA-256 of the label "Talvenrik.Image", a 0 byte,
// the format byte and the width and height as u32, followed by the pixels.
// False when the hash could not be had.
[[nodiscard]] bool computeImageDigest(uint8_t format, uint32_t width, uint32_t height,
                                      std::span<const uint8_t> pixels, ImageDigest& digest);

// The snapshot entry of a used slot, with its digest and geometry given.
[[nodiscard]] SnapshotImage snapshotImageOf(const ImageSlot& slot, const ImageDigest& digest, uint8_t format,
                                            uint32_t width, uint32_t height) noexcept;
// The snapshot entry of a used placement, bound to its image's digest.
[[nodiscard]] SnapshotPlacement snapshotPlacementOf(const Placement& placement,
                                                    const ImageDigest& digest) noexcept;

}  // namespace talvenrik
