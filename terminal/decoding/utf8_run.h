#pragma once

#include <cstdint>

namespace talvenrik {

// One character of a non-ASCII run: the bytes of the well-formed non-ASCII
// character at the start of `bytes` (length > 0), with its code point in *cp;
// 0 where decodeUtf8Run would stop.
[[nodiscard]] inline int32_t decodeUtf8Character(const uint8_t* bytes, int32_t length, uint32_t* cp) noexcept {
  const uint32_t lead = bytes[0];
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (length < 3) return 0;
    const uint32_t b1 = bytes[1];
    const uint32_t b2 = bytes[2];
    if (((b1 | (b2 << 8)) & 0xC0C0) != 0x8080) return 0;
    const uint32_t value = ((lead & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
    if (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *cp = value;
    return 3;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    if (length < 2 || (bytes[1] & 0xC0) != 0x80) return 0;
    *cp = ((lead & 0x1F) << 6) | (bytes[1] & 0x3Fu);
    return 2;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (length < 4) return 0;
    const uint32_t b1 = bytes[1];
    const uint32_t b2 = bytes[2];
    const uint32_t b3 = bytes[3];
    if (((b1 | (b2 << 8) | (b3 << 16)) & 0xC0C0C0) != 0x808080) return 0;
    const uint32_t value = ((lead & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((b2 & 0x3F) << 6) | (b3 & 0x3F);
    if (value < 0x10000 || value > 0x10FFFF) return 0;
    *cp = value;
    return 4;
  }
  return 0;
}

// Below this much room, or this many bytes of non-ASCII text, a call to the
// validator costs more than the checks it saves; and it is tried only once a
// run has gone this many characters.
inline constexpr int32_t kUtf8BulkAfter = 16;
inline constexpr int32_t kUtf8BulkRoom = 48;
inline constexpr int32_t kUtf8BulkBytes = 96;

// Whether a stretch of non-ASCII text that has gone `decoded` characters,
// with room for `room` more and `left` bytes after it, is tried on the bulk
// road: only once, as it reaches kUtf8BulkAfter characters.
[[nodiscard]] constexpr bool utf8BulkWorthTrying(int32_t decoded, int32_t room, int32_t left) noexcept {
  return decoded == kUtf8BulkAfter && room >= kUtf8BulkRoom && left >= kUtf8BulkBytes;
}

// The bulk road of decodeUtf8Run: the extent of bytes with the high bit set
// at the start of `bytes` (within twice the room left), cut back to its last
// complete sequence, validated in one call and converted without
// per-character checks into `out` after its first `filled` code points.
// Answers the code points added, 0 when the extent is shorter than
// kUtf8BulkBytes or not valid UTF-8 as a whole.
[[nodiscard]] int32_t decodeUtf8Bulk(const uint8_t* bytes, int32_t length, uint32_t* out, int32_t filled,
                                     int32_t maxCodePoints, int32_t* consumedOut) noexcept;

// Decodes the run of non-ASCII UTF-8 characters at the start of `bytes` into
// at most maxCodePoints code points and returns their number; *consumedOut
// receives the bytes they used. Decoding stops at the first byte below 0xC2
// (ASCII, a stray continuation, an overlong lead), at an invalid or
// incomplete sequence (left for the parser's per-byte road), or when the
// room is full. Overlong forms, surrogates and values above U+10FFFF are
// refused.
[[nodiscard]] inline int32_t decodeUtf8Run(const uint8_t* bytes, int32_t length, uint32_t* out,
                                           int32_t maxCodePoints, int32_t* consumedOut) noexcept {
  int32_t i = 0;
  int32_t n = 0;
  if (bytes && out) {
    while (n < maxCodePoints && i < length) {
      // A run still going after kUtf8BulkAfter characters, with room for
      // kUtf8BulkRoom more, is likely long: the rest of it is tried in one
      // call. Short runs (a word) never pay for the try.
      if (utf8BulkWorthTrying(n, maxCodePoints - n, length - i)) {
        int32_t used = 0;
        const int32_t got = decodeUtf8Bulk(bytes + i, length - i, out, n, maxCodePoints, &used);
        if (got > 0) {
          n += got;
          i += used;
          break;
        }
      }
      const int32_t used = decodeUtf8Character(bytes + i, length - i, out + n);
      if (used == 0) break;
      ++n;
      i += used;
    }
  }
  if (consumedOut) *consumedOut = i;
  return n;
}

// The number of bytes of a scalar value's UTF-8 form.
[[nodiscard]] constexpr int32_t utf8Length(uint32_t cp) noexcept {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

}  // namespace talvenrik
