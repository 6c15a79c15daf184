#pragma once

// The size arguments of inline images ("width" and "height" of OSC 1337
// File=): a dimension parsed from its text, and its size in pixels and cells.

#include <cstdint>

namespace talvenrik {

enum class DimensionKind : uint8_t { Automatic = 0, Cells = 1, Pixels = 2, Percent = 3 };

// A NUL-terminated value as value × 2^32 + kind.
[[nodiscard]] uint64_t parseImageDimension(const char* text) noexcept;
[[nodiscard]] inline DimensionKind dimensionKind(uint64_t packed) noexcept {
  return static_cast<DimensionKind>(packed & 0xFFFFFFFFu);
}
[[nodiscard]] inline uint32_t dimensionValue(uint64_t packed) noexcept { return static_cast<uint32_t>(packed >> 32); }

struct DimensionSize {
  double pixels = 0;
  double cells = 0;
  bool set = false;
};
// `available` is the screen's columns or rows; `cellPixels` the cell's side.
[[nodiscard]] DimensionSize inlineDimensionSize(DimensionKind kind, uint32_t value, int32_t available,
                                                double cellPixels) noexcept;

}  // namespace talvenrik
