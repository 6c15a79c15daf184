#pragma once

// Small text functions of the configuration reader, shared with the parts
// that interpret setting words. All are pure: no state, safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace talvenrik {

// A copy without leading and trailing space, tab, LF, VT, FF and CR.
[[nodiscard]] std::string trimText(std::string_view text);

// Same length and equal bytes once 'A'..'Z' are lowered.
[[nodiscard]] bool equalsIgnoreCase(std::string_view text, std::string_view word) noexcept;

// The text, without its '-', '_', '.' and ' ' bytes and with ASCII letters
// lowered, equals `word` (given in lower case), so "Replacement-Char" names
// the word "replacementchar".
[[nodiscard]] bool themeNameMatches(std::string_view text, std::string_view word) noexcept;

// A code point written in hex, optionally as U+XXXX; at most 10FFFF.
[[nodiscard]] std::optional<uint32_t> parseCodepoint(std::string_view text) noexcept;

// "first-last" or a single code point; the last must not be below the first.
[[nodiscard]] std::optional<std::pair<uint32_t, uint32_t>> parseCodepointRange(
    std::string_view text) noexcept;

// "auto", "system", "regional" or "custom", ignoring ASCII case.
[[nodiscard]] bool isKnownFallbackMode(std::string_view text) noexcept;

// 0xRRGGBB from six hex digits, optionally after '#', with spaces and tabs
// around; anything else gives `fallback`.
[[nodiscard]] uint32_t parseHexColor(std::string_view text, uint32_t fallback) noexcept;

// At most `maxLength` bytes, no NUL, well-formed UTF-8.
[[nodiscard]] bool isNulFreeUtf8(std::size_t maxLength, std::string_view text) noexcept;

// An RFC 6901 reference token: '~' as "~0", '/' as "~1".
[[nodiscard]] std::string escapeJsonPointer(std::string_view text);

struct TomlString {
  std::string text;
  // Just past the closing quote.
  std::size_t end = 0;
};

// The double-quoted string that starts at `start`, unescaped, or nothing when
// there is no quote there, no closing quote, or a bad \u or \U escape.
[[nodiscard]] std::optional<TomlString> parseTomlString(std::string_view text, std::size_t start);

}  // namespace talvenrik
