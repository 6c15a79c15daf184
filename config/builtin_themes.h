#pragma once

// The themes the host carries and the registry that numbers them, followed
// by the user's themes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "config/theme_palette.h"

namespace talvenrik {

// The built-in themes as a configuration text.
[[nodiscard]] std::string_view builtinThemesText();

struct BuiltinThemeSet {
  std::vector<std::string> names;
  // Palette i's name points into names[i].
  std::vector<ThemePalette> palettes;

  BuiltinThemeSet() = default;
  // The palettes point into `names`; a copy would point into the original.
  BuiltinThemeSet(const BuiltinThemeSet&) = delete;
  BuiltinThemeSet& operator=(const BuiltinThemeSet&) = delete;
  BuiltinThemeSet(BuiltinThemeSet&&) = default;
  BuiltinThemeSet& operator=(BuiltinThemeSet&&) = default;
};

// A theme entry as a palette: unset colours black (ansi, bg) or white (fg),
// no cursor colour; dark unless said otherwise or the background is light.
[[nodiscard]] ThemePalette buildThemePalette(const ThemeEntry& theme, const char* name);

// Reads the built-in themes text into a fresh set.
[[nodiscard]] BuiltinThemeSet builtinThemes();

// Built-in themes plus the user theme list.
[[nodiscard]] int32_t builtinThemeCount();

// The palette at `index`, or nullptr when it is negative or not below the count.
[[nodiscard]] const ThemePalette* builtinTheme(int32_t index);

// The first theme named exactly `name`, else the first named so ignoring
// ASCII case; -1 when there is none.
[[nodiscard]] int32_t findBuiltinTheme(const char* name);

}  // namespace talvenrik
