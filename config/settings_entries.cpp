/*
 * Turns one key and its parsed TOML value into a change on a theme or profile entry, or into a key
 * binding. The two table readers work by elimination: they compare the key with known names in
 * turn and stop at the first match, so a value of the wrong kind never falls through to a later
 * case. Theme colours, whether single strings or list elements, go through parseThemeColor, which
 * writes its slot only after the whole text has passed. Nothing is kept between calls except in
 * the entry itself.
 */
#include "config/settings_entries.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "config/config_text.h"

namespace talvenrik {

namespace {

// Integers count as numbers too, so `font_size = 13` and `font_size = 13.0` store the same double.
std::optional<double> numberOf(const TomlValue& value) {
  if (value.kind == TomlValueKind::integer) return static_cast<double>(value.integer);
  if (value.kind == TomlValueKind::floating) return value.number;
  return std::nullopt;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Ties a key to a member pointer, so a further status colour needs a table row and no new branch
// in readThemeTable.
struct StatusSlot {
  std::string_view key;
  ColorSlot ThemeEntry::*slot;
};

constexpr StatusSlot kStatusSlots[] = {
    {"status_failed", &ThemeEntry::failed},       {"status_blocked", &ThemeEntry::blocked},
    {"status_attention", &ThemeEntry::attention}, {"status_done", &ThemeEntry::done},
    {"status_working", &ThemeEntry::working},     {"status_neutral", &ThemeEntry::neutral},
    {"status_progress", &ThemeEntry::progress},
};

}  // namespace

void parseThemeColor(std::string_view text, ColorSlot& slot) {
  char digits[8];
  std::size_t count = 0;
  bool hash = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') continue;
    if (!hash) {
      if (c != '#') return;
      hash = true;
      continue;
    }
    // The count is tested before the store, so a ninth digit ends the call instead of running past
    // the buffer.
    if (count == 8 || hexDigit(c) < 0) return;
    digits[count++] = c;
  }
  if (!hash || (count != 6 && count != 8)) return;
  // Joins digits 2i and 2i+1 into one byte: for "#DD717A", pair(0) is 13 * 16 + 13 = 221.
  auto pair = [&digits](std::size_t i) {
    return static_cast<uint8_t>(hexDigit(digits[2 * i]) * 16 + hexDigit(digits[2 * i + 1]));
  };
  // Six digits mean opaque, alpha 255. The trailing true marks the slot as set, which tells a
  // chosen black from a colour never given.
  slot = {pair(0), pair(1), pair(2), count == 8 ? pair(3) : uint8_t{255}, true};
}

void readThemeTable(ThemeEntry& theme, std::string_view key, const TomlValue& value) {
  const bool isString = value.kind == TomlValueKind::string;
  if (key == "background_opacity" || key == "default_background_opacity" || key == "blur_radius") {
    const std::optional<double> number = numberOf(value);
    if (!number) return;
    // Out-of-range numbers are pulled to the nearest limit, not dropped: an opacity of 1.5 is
    // stored as 1, a blur radius of 80 as 50.
    const double high = key == "blur_radius" ? 50.0 : 1.0;
    const double clamped = std::clamp(*number, 0.0, high);
    if (key == "background_opacity") {
      theme.background_opacity = clamped;
    } else if (key == "default_background_opacity") {
      theme.default_background_opacity = clamped;
    } else {
      theme.blur_radius = clamped;
    }
    return;
  }
  if (key == "text_vibrancy" || key == "text_contrast" || key == "background_vibrancy" ||
      key == "system_colors") {
    if (value.kind != TomlValueKind::boolean) return;
    if (key == "text_vibrancy") {
      theme.text_vibrancy = value.flag;
    } else if (key == "text_contrast") {
      theme.text_contrast = value.flag;
    } else if (key == "background_vibrancy") {
      theme.background_vibrancy = value.flag;
    } else {
      theme.system_colors = value.flag;
    }
    return;
  }
  if (key == "terminal_marks") {
    if (!isString) return;
    constexpr std::string_view kMarks[] = {"palette", "primary", "secondary", "tertiary"};
    // The position in kMarks is the stored code, so "secondary" gives 2 and the order must not
    // change. An unknown word keeps the earlier code.
    for (int32_t code = 0; code < 4; ++code) {
      if (value.text == kMarks[code]) theme.terminal_marks = code;
    }
    return;
  }
  if (key == "name") {
    if (isString) theme.name = value.text;
    return;
  }
  if (key == "is_dark") {
    if (value.kind == TomlValueKind::boolean) theme.is_dark = value.flag;
    return;
  }
  if (key == "fg" || key == "bg" || key == "cursor") {
    if (!isString) return;
    parseThemeColor(value.text, key == "fg" ? theme.fg : key == "bg" ? theme.bg : theme.cursor);
    return;
  }
  for (const StatusSlot& status : kStatusSlots) {
    if (key == status.key) {
      if (isString) parseThemeColor(value.text, theme.*status.slot);
      return;
    }
  }
  if (key == "ansi") {
    if (value.kind != TomlValueKind::stringArray) return;
    // A short list fills only the first slots and surplus entries are ignored. A malformed colour
    // leaves just its own slot alone.
    const std::size_t count = std::min<std::size_t>(value.texts.size(), theme.ansi.size());
    for (std::size_t i = 0; i < count; ++i) parseThemeColor(value.texts[i], theme.ansi[i]);
    return;
  }
  if (key.size() > 4 && key.substr(0, 4) == "ansi" && isString) {
    const std::string rest(key.substr(4));
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so a stale value would
    // reject a good index.
    errno = 0;
    const unsigned long index = std::strtoul(rest.c_str(), &end, 10);
    // "ansi12" reaches slot 12, "ansi16" fails the range, and "ansi1x" leaves end short of the
    // last character.
    if (errno != 0 || end != rest.c_str() + rest.size() || index > 15) return;
    parseThemeColor(value.text, theme.ansi[index]);
  }
}

void readProfileKey(ProfileEntry& profile, std::string_view key, const TomlValue& value) {
  struct TextKey {
    std::string_view key;
    std::optional<std::string> ProfileEntry::*member;
  };
  static constexpr TextKey kTexts[] = {
      {"parent", &ProfileEntry::parent},
      {"theme", &ProfileEntry::theme},
      {"font_family", &ProfileEntry::font_family},
      {"font_fallback", &ProfileEntry::font_fallback},
      {"startup_host", &ProfileEntry::startup_host},
      {"process_exit", &ProfileEntry::process_exit},
  };
  struct NumberKey {
    std::string_view key;
    std::optional<double> ProfileEntry::*member;
  };
  static constexpr NumberKey kNumbers[] = {
      {"font_size", &ProfileEntry::font_size},
      {"line_spacing", &ProfileEntry::line_spacing},
      {"padding_left", &ProfileEntry::padding_left},
      {"padding_right", &ProfileEntry::padding_right},
      {"padding_top", &ProfileEntry::padding_top},
      {"padding_bottom", &ProfileEntry::padding_bottom},
  };

  const bool isString = value.kind == TomlValueKind::string;
  if (key == "name") {
    if (isString) profile.name = value.text;
    return;
  }
  for (const TextKey& text : kTexts) {
    if (key == text.key) {
      if (isString) profile.*text.member = value.text;
      return;
    }
  }
  if (key == "scope") {
    if (!isString) return;
    // Unlike the other text keys, an unrecognised word is not ignored here: it is stored as plain,
    // replacing any earlier scope.
    profile.scope = value.text == "synced"      ? ProfileScope::synced
                    : value.text == "ephemeral" ? ProfileScope::ephemeral
                                                : ProfileScope::plain;
    return;
  }
  for (const NumberKey& number : kNumbers) {
    if (key == number.key) {
      if (const std::optional<double> n = numberOf(value)) profile.*number.member = *n;
      return;
    }
  }
  if (key == "hide_title_bar" && value.kind == TomlValueKind::boolean) {
    profile.hide_title_bar = value.flag;
  }
}

KeyBinding buildKeyBinding(std::string_view key, const TomlValue& value) {
  KeyBinding binding;
  std::optional<TomlString> unquoted;
  // front() needs a non-empty view, hence the order of the two tests. An empty key gives an empty
  // chord.
  if (!key.empty() && key.front() == '"') unquoted = parseTomlString(key, 0);
  binding.key = unquoted ? std::move(unquoted->text) : std::string(key);
  binding.action = value.text;
  return binding;
}

}  // namespace talvenrik
