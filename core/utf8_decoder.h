#pragma once

#include <cstdint>

namespace talvenrik {

// Incremental UTF-8 decoder: one byte at a time, refusing overlong forms,
// surrogates and values past U+10FFFF. A zeroed state with the bounds
// 0x80..0xBF is the start state.
struct Utf8Decoder {
  uint32_t codePoint = 0;
  uint32_t minimum = 0;
  uint8_t remaining = 0;  // continuation bytes still expected
  uint8_t low = 0x80;
  uint8_t high = 0xBF;

  // 0 more bytes needed, 1 a code point was written, 2 malformed (the state
  // is back at the start and the byte was not taken as a new start).
  uint8_t feed(uint8_t byte, uint32_t& out) noexcept {
    if (remaining > 0) {
      if (byte < low || byte > high) {
        *this = Utf8Decoder{};
        return 2;
      }
      low = 0x80;
      high = 0xBF;
      codePoint = (codePoint << 6) | (byte & 0x3Fu);
      if (--remaining > 0) return 0;
      const uint32_t value = codePoint;
      const uint32_t least = minimum;
      *this = Utf8Decoder{};
      if (value < least || (value >= 0xD800 && value <= 0xDFFF) || value >= 0x110000) return 2;
      out = value;
      return 1;
    }
    if (byte < 0x80) {
      out = byte;
      return 1;
    }
    if (byte >= 0xC2 && byte <= 0xDF) {
      codePoint = byte & 0x1Fu;
      minimum = 0x80;
      remaining = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      codePoint = byte & 0x0Fu;
      minimum = 0x800;
      remaining = 2;
      if (byte == 0xE0) low = 0xA0;
      if (byte == 0xED) high = 0x9F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      codePoint = byte & 0x07u;
      minimum = 0x10000;
      remaining = 3;
      if (byte == 0xF0) low = 0x90;
      if (byte == 0xF4) high = 0x8F;
    } else {
      return 2;
    }
    return 0;
  }
};

}  // namespace talvenrik
