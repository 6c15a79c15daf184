#pragma once

// Helpers that take an OSC command's argument text apart in place.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/text_buffer.h"

namespace talvenrik {

// The unread rest of a text; the helpers that take fields advance it.
struct TextCursor {
  uint64_t length = 0;
  const char* bytes = nullptr;

  [[nodiscard]] bool empty() const noexcept { return length == 0; }
  [[nodiscard]] std::string_view rest() const noexcept { return {bytes, static_cast<size_t>(length)}; }
};

// The text up to the next separator, or the whole rest; the cursor moves past
// the separator, or becomes empty when there was none.
[[nodiscard]] std::string_view nextField(TextCursor& cursor, char separator) noexcept;

// The text without leading and trailing white space.
[[nodiscard]] std::string_view trimBlanks(size_t length, const char* text) noexcept;

// The field before the next ";" as a signed decimal (leading white space and
// a sign allowed, reading stops at the first other byte, saturated at 65535,
// 0 without digits); none, with the cursor unmoved, when no ";" follows.
[[nodiscard]] std::optional<int32_t> nextSemicolonInt(TextCursor& cursor) noexcept;

// Whether the text is a non-empty run of ASCII digits whose value fits in 64
// bits and is at most `limit`.
[[nodiscard]] bool isDecimalAtMost(size_t length, const char* text, uint64_t limit) noexcept;

// 0..15 for a hexadecimal digit of either case, -1 otherwise.
[[nodiscard]] int hexDigitValue(uint8_t byte) noexcept;

// After leading blanks, a "?" that ends the text or is followed by ";".
[[nodiscard]] bool isQueryItem(size_t length, const char* text) noexcept;

// Decodes base64 into `out` (at most `limit` bytes). The decoded text must be
// complete UTF-8 without C0 or C1 controls; false otherwise.
[[nodiscard]] bool decodeBase64Text(size_t length, const char* text, size_t limit, TextBuffer& out);

}  // namespace talvenrik
