#pragma once

#include <cstdint>

namespace talvenrik {

// One entry of the X11 colour database: the name in lowercase without spaces.
struct ColourName {
  const char* name;
  uint8_t red;
  uint8_t green;
  uint8_t blue;
};

// A device value of one channel and the light intensity it gives.
struct IntensityEntry {
  uint16_t value;
  double intensity;
};

inline constexpr int32_t kColourNameCount = 677;

// Sorted by byte order of the names (tools/colour_tables generates them).
extern const ColourName kColourNames[kColourNameCount];
// Per-channel intensity tables of the default screen characterisation,
// ascending, from (0, 0.0) to (0xffff, 1.0).
extern const IntensityEntry kRedIntensities[52];
extern const IntensityEntry kGreenIntensities[50];
extern const IntensityEntry kBlueIntensities[51];

}  // namespace talvenrik
