#pragma once

#include <cstddef>
#include <cstdint>

namespace talvenrik {

// One colour as three 16-bit channels; an 8-bit level v is held as v * 257.
struct RgbColour {
  uint16_t red = 0;
  uint16_t green = 0;
  uint16_t blue = 0;

  friend bool operator==(const RgbColour&, const RgbColour&) = default;
};

inline constexpr int32_t kPaletteSize = 256;
inline constexpr int32_t kSpecialColourCount = 5;

// The default foreground, background and cursor colours (OSC 10, 11, 12).
struct DynamicColours {
  RgbColour foreground;
  RgbColour background;
  RgbColour cursor;

  friend bool operator==(const DynamicColours&, const DynamicColours&) = default;
};

// One complete colour state of a terminal: the terminal keeps a current and a
// default set, and its colour stack saves whole sets.
struct ColourSet {
  RgbColour palette[kPaletteSize];
  DynamicColours dynamicColours;
  // One byte per palette entry that travels with the entry's colour; 255
  // while a program has set the entry directly.
  uint8_t tags[kPaletteSize];
  RgbColour special[kSpecialColourCount];  // OSC 5 and OSC 4 indices from 256
  uint8_t specialSet[kSpecialColourCount];

  friend bool operator==(const ColourSet&, const ColourSet&) = default;
};

// 1845 bytes of content; only the tail pads to the channel alignment.
static_assert(offsetof(ColourSet, specialSet) + kSpecialColourCount == 1845);

// The built-in colours every terminal starts from: the xterm 16, the 6x6x6
// cube, the grey ramp, and the host's default text, background and cursor.
void buildDefaultPalette256(ColourSet& out) noexcept;

}  // namespace talvenrik
