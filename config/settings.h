#pragma once

// The settings record and the entries of its lists. Plain data only: the
// record codec in core/ reads and writes these types without linking the
// configuration library.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvenrik {

// An optional colour of a theme. A slot the configuration did not give keeps
// its bytes (alpha 255) with `set` false; the bytes still travel in records.
struct ColorSlot {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  uint8_t alpha = 255;
  bool set = false;

  bool operator==(const ColorSlot&) const = default;
};

// One [[themes]] block.
struct ThemeEntry {
  std::string name;
  std::optional<bool> is_dark;
  std::optional<double> background_opacity;
  std::optional<double> default_background_opacity;
  std::optional<double> blur_radius;
  std::optional<bool> text_vibrancy;
  std::optional<bool> text_contrast;
  std::optional<bool> background_vibrancy;
  bool system_colors = false;
  // palette 0, primary 1, secondary 2, tertiary 3.
  int32_t terminal_marks = 0;
  std::array<ColorSlot, 16> ansi{};
  ColorSlot fg;
  ColorSlot bg;
  ColorSlot cursor;
  // The status colours, set by the keys "status_" + field name.
  ColorSlot failed;
  ColorSlot blocked;
  ColorSlot attention;
  ColorSlot done;
  ColorSlot working;
  ColorSlot neutral;
  ColorSlot progress;

  bool operator==(const ThemeEntry&) const = default;
};

// One [[tags]] block.
struct TagRule {
  std::string name;
  std::string color;
  std::string match_host;
  std::string match_profile;
  std::string prominence;
  std::string icon;
  std::string icon_weight;

  bool operator==(const TagRule&) const = default;
};

// One line of a [keys] table: the chord and what it does.
struct KeyBinding {
  std::string key;
  std::string action;

  bool operator==(const KeyBinding&) const = default;
};

enum class ProfileScope : int32_t { plain = 0, synced = 1, ephemeral = 2 };

// One [[profiles]] block, and the override part of a platform section.
struct ProfileEntry {
  std::string name;
  std::optional<std::string> parent;
  std::optional<ProfileScope> scope;
  std::optional<std::string> theme;
  std::optional<std::string> font_family;
  std::optional<std::string> font_fallback;
  std::optional<double> font_size;
  std::optional<double> line_spacing;
  std::optional<double> padding_left;
  std::optional<double> padding_right;
  std::optional<double> padding_top;
  std::optional<double> padding_bottom;
  std::optional<bool> hide_title_bar;
  std::optional<std::string> startup_host;
  std::optional<std::string> process_exit;

  bool operator==(const ProfileEntry&) const = default;
};

// What a configuration text set. Every member starts unset or empty; the
// parts that use the record apply their own defaults to what stays unset.
struct Settings {
  // [terminal] scrollback_lines: the scrollback limit each new terminal gets.
  std::optional<int32_t> scrollback_lines;
  std::vector<TagRule> tagRules;
  std::vector<ThemeEntry> themes;
  std::vector<KeyBinding> keyBindings;
  std::vector<ProfileEntry> profiles;

  bool operator==(const Settings&) const = default;
};

}  // namespace talvenrik
