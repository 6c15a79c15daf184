#pragma once

// Applying one key of a [[themes]], [[profiles]] or [keys] block to its entry.
// None of these report anything: a key they do not know, or a value of the
// wrong kind, is ignored.

#include <array>
#include <string_view>

#include "config/settings.h"
#include "config/toml_value.h"

namespace talvenrik {

// The scripts a [[font.language_fallbacks]] entry may name.
inline constexpr std::array<std::string_view, 19> knownFallbackScripts = {
    "han",     "kana",       "hangul",  "cyrillic", "greek",   "arabic", "hebrew",
    "devanagari", "bengali", "gurmukhi", "thai",    "lao",     "khmer",  "myanmar",
    "emoji",   "symbols",    "math",    "latin",    "other"};

void readThemeTable(ThemeEntry& theme, std::string_view key, const TomlValue& value);

// Sets the slot from "#RRGGBB" or "#RRGGBBAA" (white space anywhere is
// ignored); anything else leaves it as it was.
void parseThemeColor(std::string_view text, ColorSlot& slot);

void readProfileKey(ProfileEntry& profile, std::string_view key, const TomlValue& value);

// The chord unquoted when it is a valid quoted string, else as written.
[[nodiscard]] KeyBinding buildKeyBinding(std::string_view key, const TomlValue& value);

}  // namespace talvenrik
