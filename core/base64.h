#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace talvenrik {

// Standard base64 (RFC 4648 alphabet, '=' padding). Decoding takes the last
// group of two or three characters with or without its padding; padding
// appears only as the last one or two characters of a whole group, and every
// other byte is from the alphabet; any whitespace, line break or other byte,
// and a last group of one character, are refused.

// Decodes `length` characters into `out`. Returns the number of bytes
// written, or -1 for a malformed text, a result longer than `capacity`, or a
// text longer than the largest int32. Bytes before a failure may have been
// written.
[[nodiscard]] int32_t base64Decode(size_t length, const char* text, void* out, size_t capacity) noexcept;

// Encodes `count` bytes into `out` (no NUL is written). Returns the number of
// characters, 4 * ceil(count / 3), or -1 when `capacity` is smaller than that
// or that length would pass the largest int32.
[[nodiscard]] int32_t base64Encode(const void* bytes, size_t count, char* out, size_t capacity) noexcept;

// 4 * ceil(count / 3): the characters base64Encode writes for count bytes.
[[nodiscard]] constexpr size_t base64EncodedLength(size_t count) noexcept {
  return (count / 3 + (count % 3 != 0)) * 4;
}

// The base64 text of the bytes; none when it would pass the largest int32.
[[nodiscard]] std::optional<std::string> base64Text(std::span<const uint8_t> bytes);

}  // namespace talvenrik
