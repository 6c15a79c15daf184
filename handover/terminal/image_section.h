#pragma once

// Section 5 of a pane's terminal state record: the terminal's image store
// whole, its counters and budget, the 32 image slots with every frame's
// pixels and the 128 placements. The reader copies no pixels; the apply
// copies them once, after every check passed.

#include <cstdint>
#include <span>

#include "handover/records/state_writer.h"
#include "terminal/graphics/image_store.h"

namespace talvenrik {

class Terminal;

struct ImageLimits {
  uint64_t bytes = 0;        // the section record
  uint64_t pixelBudget = 0;  // the largest byte budget a store may carry
};

// The feature bits that keep the image section from being written or read:
// a sequence, a chunked graphics command or an image decode under way.
inline constexpr uint32_t kImageSectionFeatures = 0x181;

struct ImageFrameRecord {
  uint8_t negativeGap = 0;
  uint32_t gap = 0;
  std::span<const uint8_t> pixels;  // byteSize bytes
};

struct ImageSlotRecord {
  uint8_t used = 0;
  uint8_t shown = 0;
  uint32_t imageId = 0;
  uint32_t imageNumber = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t format = 0;
  uint16_t frameCount = 0;
  uint16_t currentFrame = 0;
  uint32_t animationCounter = 0;
  uint8_t animationState = 0;
  uint64_t sequence = 0;
  uint64_t version = 0;
  uint8_t hasVirtualPlacement = 0;
  uint16_t virtualColumns = 0;
  uint16_t virtualRows = 0;
  uint32_t virtualPlacementId = 0;
  ImageFrameRecord frames[kImageFrames];
};

// A store as the section carries it; pixels are views.
struct ImageSectionRecord {
  uint32_t nextAutoId = 0;
  uint32_t placementCount = 0;
  uint64_t byteBudget = 0;
  uint64_t storeSequence = 0;
  uint64_t contentVersion = 0;
  ImageSlotRecord slots[kImageSlots];
  Placement placements[kImagePlacements];
};

struct ImageSectionRead {
  uint8_t status = 0;
  bool ok = false;
};

// Reads and checks the section into `record`, whose pixel views point into
// the section bytes.
[[nodiscard]] ImageSectionRead readImageSection(std::span<const uint8_t> section, const ImageLimits& limits,
                                                ImageSectionRecord& record);

[[nodiscard]] StateRecordBytes encodeImageSection(const Terminal& terminal, const ImageLimits& limits);

// Replaces the terminal's store with the section's: kStateRecordDone, or the
// status with the store left as it was.
[[nodiscard]] uint16_t applyImageSection(Terminal& terminal, std::span<const uint8_t> section,
                                         const ImageLimits& limits);

}  // namespace talvenrik
