#include "core/utf8.h"

#include <simdjson.h>

namespace talvenrik {

int Utf8Decoder::start(uint8_t byte) noexcept {
  if (byte >= 0xC2 && byte <= 0xDF) {
    codePoint = byte & 0x1Fu;
    minimum = 0x80;
    expected = 1;
  } else if (byte >= 0xE0 && byte <= 0xEF) {
    codePoint = byte & 0x0Fu;
    minimum = 0x800;
    expected = 2;
    if (byte == 0xE0) low = 0xA0;   // shorter forms are overlong
    if (byte == 0xED) high = 0x9F;  // U+D800..U+DFFF are surrogates
  } else if (byte >= 0xF0 && byte <= 0xF4) {
    codePoint = byte & 0x07u;
    minimum = 0x10000;
    expected = 3;
    if (byte == 0xF0) low = 0x90;
    if (byte == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return kMalformed;  // a stray continuation byte, C0, C1 or F5..FF
  }
  return kNeedMore;
}

int Utf8Decoder::next(uint8_t byte, uint32_t& out) noexcept {
  if (byte < low || byte > high) {
    reset();
    return kMalformed;
  }
  low = 0x80;
  high = 0xBF;
  codePoint = (codePoint << 6) | (byte & 0x3Fu);
  if (--expected > 0) return kNeedMore;
  const uint32_t value = codePoint;
  const uint32_t least = minimum;
  reset();
  if (value < least || (value >= 0xD800 && value <= 0xDFFF) || value >= 0x110000) {
    return kMalformed;
  }
  out = value;
  return kCodePoint;
}

bool isValidUtf8(const uint8_t* bytes, size_t length) noexcept {
  // The lead-byte bounds and continuation ranges of Utf8Decoder, checked many
  // bytes at a time.
  return length == 0 || simdjson::validate_utf8(reinterpret_cast<const char*>(bytes), length);
}

size_t truncateUtf8(size_t length, const uint8_t* bytes, size_t limit) noexcept {
  if (limit >= length) return length;
  size_t cut = limit;
  while (cut > 0 && (bytes[cut] & 0xC0) == 0x80) --cut;
  if (cut == 0 && (bytes[0] & 0xC0) == 0x80) return 0;
  // bytes[cut] starts a sequence (or is ASCII, or is past continuation bytes
  // that had no lead); the sequence that ends just before it may be short.
  size_t lead = cut;
  for (size_t back = 1; back <= 4 && back <= cut; ++back) {
    const uint8_t b = bytes[cut - back];
    if ((b & 0xC0) != 0x80) {
      lead = cut - back;
      break;
    }
  }
  if (lead == cut) return cut;
  const uint8_t b = bytes[lead];
  const size_t announced = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  return cut - lead < announced ? lead : cut;
}

}  // namespace talvenrik
