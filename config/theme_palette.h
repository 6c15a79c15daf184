#pragma once

// One theme of the theme registry, as sessions use it. Plain data, so that
// the user theme list in core/ can hold palettes without linking the
// configuration library.

#include <array>
#include <cstdint>
#include <optional>

#include "config/settings.h"

namespace talvenrik {

// R, G, B, A.
using PaletteColor = std::array<uint8_t, 4>;

struct ThemePalette {
  // Owned by the set or list that holds the palette.
  const char* name = nullptr;
  std::array<PaletteColor, 16> ansi{};
  PaletteColor fg{255, 255, 255, 255};
  PaletteColor bg{0, 0, 0, 255};
  // R, G, B, A read as one little-endian value (R in the low byte); -1 unset.
  int32_t cursor = -1;
  bool is_dark = true;
  std::optional<double> background_opacity;
  std::optional<double> default_background_opacity;
  std::optional<double> blur_radius;
  std::optional<bool> text_vibrancy;
  std::optional<bool> text_contrast;
  std::optional<bool> background_vibrancy;
  bool system_colors = false;
  int32_t terminal_marks = 0;
  ColorSlot failed;
  ColorSlot blocked;
  ColorSlot attention;
  ColorSlot done;
  ColorSlot working;
  ColorSlot neutral;
  ColorSlot progress;
};

}  // namespace talvenrik
