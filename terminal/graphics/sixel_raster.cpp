/*
 * Paints one sixel's set bits as horizontal runs over up to six rows, cutting them at the raster's
 * edges and recording in clipped that painted pixels were lost.
 */
#include "terminal/graphics/sixel_raster.h"

#include <algorithm>
#include <cstring>

namespace talvenrik {

int32_t SixelRaster::advance(uint8_t bits, int32_t count) noexcept {
  bits &= 0x3F;
  if (x < 0 || x >= width) {
    if (bits != 0) clipped = 1;
    x = width;
    return x;
  }
  const int32_t room = width - x;
  int32_t run = count;
  int32_t next = x + count;
  // With width 10, x 8 and count 5, two pixels are painted and x stops at 10.
  if (room < count) {
    run = room;
    if (bits != 0) clipped = 1;
    next = width;
  }
  if (bits == 0 || run <= 0) {
    x = next;
    return x;
  }
  for (int32_t i = 0; i < 6; ++i) {
    if ((bits & (1u << i)) == 0) continue;
    const int32_t row = bandTop + i;
    if (row < 0 || row >= height) {
      clipped = 1;
      continue;
    }
    const size_t at = static_cast<size_t>(row) * width + static_cast<size_t>(x);
    std::memset(pixels + at, colour, static_cast<size_t>(run));
    if (paintedMask != nullptr) std::memset(paintedMask + at, 1, static_cast<size_t>(run));
    maxRow = std::max(maxRow, row + 1);
  }
  // Reached with set bits only, so blank sixels move x without widening the extent.
  maxX = std::max(maxX, x + run);
  x = next;
  return x;
}

}  // namespace talvenrik
