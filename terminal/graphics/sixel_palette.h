#pragma once

#include <cstdint>

namespace talvenrik {

// The sixel colour registers: 256 entries of red, green, blue bytes.
struct SixelPalette {
  uint8_t entries[256][3];
};
static_assert(sizeof(SixelPalette) == 768);

// The VT340's default registers 0 to 15; every other register black.
void setVt340Palette(SixelPalette& palette) noexcept;

}  // namespace talvenrik
