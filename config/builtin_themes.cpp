/*
 * Turns the built-in themes text into palettes and gives them one numbering together with the
 * user's themes. builtinThemes sends the text through readConfigToml and then each named entry
 * through buildThemePalette; registrySet does this at first use and keeps the result, so palette
 * and name pointers into it stay good. Indexes count the built-in palettes first and the user
 * theme list after them. builtinTheme resolves such an index, and findBuiltinTheme walks the same
 * order to find a name.
 */
#include "config/builtin_themes.h"

#include <cstring>
#include <limits>
#include <sstream>

#include "config/config_reader.h"
#include "config/config_text.h"
#include "config/user_theme_list.h"

namespace talvenrik {

namespace {

// A slot counts as a whole: when it is not set, its channel values are ignored and `unset` is
// taken, alpha included.
PaletteColor colorOf(const ColorSlot& slot, PaletteColor unset) {
  return slot.set ? PaletteColor{slot.red, slot.green, slot.blue, slot.alpha} : unset;
}

const BuiltinThemeSet& registrySet() {
  // Built once, safely when several threads come at once, and kept.
  static const BuiltinThemeSet set = builtinThemes();
  return set;
}

}  // namespace

// The palette keeps the pointer `name` and not a copy of the text, so the string behind it must
// outlive the palette.
ThemePalette buildThemePalette(const ThemeEntry& theme, const char* name) {
  ThemePalette palette;
  palette.name = name;
  for (std::size_t i = 0; i < palette.ansi.size(); ++i) {
    palette.ansi[i] = colorOf(theme.ansi[i], {0, 0, 0, 255});
  }
  palette.fg = colorOf(theme.fg, {255, 255, 255, 255});
  palette.bg = colorOf(theme.bg, {0, 0, 0, 255});
  // Red goes into the lowest byte and alpha into the highest: e0, e4, ec with alpha ff becomes
  // 0xffece4e0. The channels are widened to unsigned before the shifts, because a large alpha
  // shifted by 24 would not fit a signed int.
  palette.cursor = theme.cursor.set ? static_cast<int32_t>(uint32_t{theme.cursor.red} |
                                                           uint32_t{theme.cursor.green} << 8 |
                                                           uint32_t{theme.cursor.blue} << 16 |
                                                           uint32_t{theme.cursor.alpha} << 24)
                                    : -1;
  // This tests whether the entry says anything at all, so an explicit false is honoured and not
  // replaced by the guess from the background.
  if (theme.is_dark) {
    palette.is_dark = *theme.is_dark;
  } else if (!theme.bg.set) {
    palette.is_dark = true;
  } else {
    // The weights add up to 10000, so the limit is a brightness of 128 out of 255, scaled by
    // 10000. Background #15171c gives 229358 and is dark; #f4f5f8 gives 2450040 and is light. A
    // grey of exactly 128 reaches 1280000 and counts as light.
    palette.is_dark = 2126 * theme.bg.red + 7152 * theme.bg.green + 722 * theme.bg.blue < 1280000;
  }
  palette.background_opacity = theme.background_opacity;
  palette.default_background_opacity = theme.default_background_opacity;
  palette.blur_radius = theme.blur_radius;
  palette.text_vibrancy = theme.text_vibrancy;
  palette.text_contrast = theme.text_contrast;
  palette.background_vibrancy = theme.background_vibrancy;
  palette.system_colors = theme.system_colors;
  palette.terminal_marks = theme.terminal_marks;
  palette.failed = theme.failed;
  palette.blocked = theme.blocked;
  palette.attention = theme.attention;
  palette.done = theme.done;
  palette.working = theme.working;
  palette.neutral = theme.neutral;
  palette.progress = theme.progress;
  return palette;
}

BuiltinThemeSet builtinThemes() {
  // A Settings of its own, used only for its themes; whatever diagnostics the reading leaves in it
  // are dropped with it.
  Settings settings;
  std::istringstream input{std::string(builtinThemesText())};
  readConfigToml(input, settings);

  BuiltinThemeSet set;
  // The names are gathered in a pass of their own because a growing vector moves its strings, and
  // a short string's characters can move with it, which would leave earlier c_str() pointers
  // dangling.
  for (const ThemeEntry& theme : settings.themes) {
    if (!theme.name.empty()) set.names.push_back(theme.name);
  }
  // Both lists are complete before any palette takes a name pointer.
  set.palettes.reserve(set.names.size());
  // Counts named themes only, in step with the first pass. Both loops must skip the same entries,
  // or palettes would carry their neighbours' names.
  std::size_t next = 0;
  for (const ThemeEntry& theme : settings.themes) {
    if (theme.name.empty()) continue;
    set.palettes.push_back(buildThemePalette(theme, set.names[next].c_str()));
    ++next;
  }
  // Returning by move keeps the name pointers good: a moved vector hands over its storage, and the
  // strings stay where they are.
  return set;
}

// The sum is formed as size_t and capped, so the count can never turn negative for callers that
// take an int32_t.
int32_t builtinThemeCount() {
  const std::size_t count = registrySet().palettes.size() + userThemeList().size();
  return count > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())
             ? std::numeric_limits<int32_t>::max()
             : static_cast<int32_t>(count);
}

// With the 35 built-in themes, index 34 is the last of them and index 35 is the first user theme,
// at position 0 of its list. The caller gets a pointer into the registry or the user list and does
// not own it.
const ThemePalette* builtinTheme(int32_t index) {
  if (index < 0 || index >= builtinThemeCount()) return nullptr;
  const std::vector<ThemePalette>& builtins = registrySet().palettes;
  const auto at = static_cast<std::size_t>(index);
  if (at < builtins.size()) return &builtins[at];
  return &userThemeList()[at - builtins.size()].palette;
}

// Two full passes make an exact match win over an earlier one that differs in case. Within a pass
// the lowest index wins, so a built-in theme comes before a user theme spelled the same way.
int32_t findBuiltinTheme(const char* name) {
  const int32_t count = builtinThemeCount();
  if (name == nullptr || count == 0) return -1;
  for (int32_t i = 0; i < count; ++i) {
    if (std::strcmp(builtinTheme(i)->name, name) == 0) return i;
  }
  for (int32_t i = 0; i < count; ++i) {
    if (equalsIgnoreCase(builtinTheme(i)->name, name)) return i;
  }
  return -1;
}

}  // namespace talvenrik
