#pragma once

#include <cstdint>

namespace talvenrik {

// Decodes the run of non-ASCII UTF-8 characters at the start of `bytes` into
// at most maxCodePoints code points and returns their number; *consumedOut
// receives the bytes they used. Decoding stops at the first byte below 0xC2
// (ASCII, a stray continuation, an overlong lead), at an invalid or
// incomplete sequence (left for the parser's per-byte road), or when the
// room is full. Overlong forms, surrogates and values above U+10FFFF are
// refused.
[[nodiscard]] int32_t decodeUtf8Run(const uint8_t* bytes, int32_t length, uint32_t* out, int32_t maxCodePoints,
                                    int32_t* consumedOut) noexcept;

// The number of bytes of a scalar value's UTF-8 form.
[[nodiscard]] constexpr int32_t utf8Length(uint32_t cp) noexcept {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

}  // namespace talvenrik
