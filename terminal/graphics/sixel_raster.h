#pragma once

#include <cstdint>

#include "terminal/graphics/sixel_palette.h"

namespace talvenrik {

// The painting state of one sixel decoding: an indexed raster (one colour
// register a pixel, row after row), an optional mask of painted pixels, the
// position and the extents painted so far.
struct SixelRaster {
  uint8_t* pixels = nullptr;
  uint8_t* paintedMask = nullptr;  // present when unpainted pixels stay transparent
  uint16_t width = 0;
  uint16_t height = 0;
  SixelPalette palette{};
  int32_t x = 0;
  int32_t bandTop = 0;
  uint8_t colour = 0;
  int32_t maxX = 0;
  int32_t maxRow = 0;
  uint8_t clipped = 0;

  // Paints `bits` (bit 0 the band's top row) `count` times from `x` on and
  // moves past them; returns the new `x`.
  int32_t advance(uint8_t bits, int32_t count) noexcept;
};

}  // namespace talvenrik
