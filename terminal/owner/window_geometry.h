#pragma once

#include <cstdint>

namespace talvenrik {

struct PixelSize {
  uint16_t width = 0;
  uint16_t height = 0;
};

// The window the owner shows the terminal in, as it last told the terminal:
// cell and screen sizes in pixels, the font's metrics in font units (0 when
// it gave none), the window's place and whether it is iconified. The owner
// does not tell it again after a program's full reset, so the reset keeps
// the record whole.
struct WindowGeometry {
  uint16_t cellWidthPixels = 0;
  uint16_t cellHeightPixels = 0;
  uint16_t fontLineHeight = 0;
  uint16_t fontAscent = 0;
  PixelSize textAreaPixels;
  uint16_t screenWidthPixels = 0;
  uint16_t screenHeightPixels = 0;
  uint8_t iconified = 0;
  int32_t windowX = 0;
  int32_t windowY = 0;
};

}  // namespace talvenrik
