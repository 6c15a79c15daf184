#include "terminal/decoding/legacy_charset_decoder.h"

#include <algorithm>
#include <cstring>

namespace talvenrik {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

// The length of the leading run of bytes below 0x80, at most `limit`.
int32_t asciiPrefix(const uint8_t* bytes, int32_t limit) {
  int32_t i = 0;
  while (limit - i >= 8) {
    uint64_t v;
    std::memcpy(&v, bytes + i, sizeof v);
    const uint64_t high = v & 0x8080808080808080ULL;
    if (high != 0) return i + (__builtin_ctzll(high) >> 3);
    i += 8;
  }
  while (i < limit && bytes[i] < 0x80) ++i;
  return i;
}

// Appends the UTF-8 form of a code point when it fits; a value no scalar
// can have is written as U+FFFD.
bool put(uint8_t* out, int32_t& written, uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  const int32_t n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  if (kLegacyDecodeCapacity - written < n) return false;
  uint8_t* p = out + written;
  switch (n) {
    case 1:
      p[0] = static_cast<uint8_t>(cp);
      break;
    case 2:
      p[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
      p[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      break;
    case 3:
      p[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
      p[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      p[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      break;
    default:
      p[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
      p[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
      p[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      p[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  }
  written += n;
  return true;
}

}  // namespace

int32_t LegacyCharsetDecoder::decode(const uint8_t* source, int32_t sourceLength, uint8_t* out,
                                     int32_t* consumedOut) noexcept {
  int32_t in = 0;
  int32_t written = 0;
  if (!source || !out || sourceLength <= 0) {
    if (consumedOut) *consumedOut = 0;
    return 0;
  }
  if (state.kind == kLegacyUtf8) {
    written = std::min(sourceLength, kLegacyDecodeCapacity);
    std::memcpy(out, source, static_cast<size_t>(written));
    if (consumedOut) *consumedOut = written;
    return written;
  }
  while (in < sourceLength) {
    if (state.pending == 0) {
      const int32_t run = asciiPrefix(source + in, std::min(sourceLength - in, kLegacyDecodeCapacity - written));
      std::memcpy(out + written, source + in, static_cast<size_t>(run));
      in += run;
      written += run;
      if (in == sourceLength || written == kLegacyDecodeCapacity) break;
    }
    const uint8_t byte = source[in];
    const bool wasOpen = state.pending != 0;
    // Restored when the byte's output does not fit: the byte is fed again
    // next call, and a completed pair must still find its lead then.
    const LegacyDecoderState before = state;
    uint32_t cp = 0;
    const int result = translateCharset(state, byte, cp);
    if (result == kCharsetCodePoint) {
      if (!put(out, written, cp)) {
        state = before;
        break;
      }
    } else if (result == kCharsetInvalid) {
      if (!put(out, written, kReplacement)) {
        state = before;
        break;
      }
      if (wasOpen) {
        // The byte that broke the sequence may begin the next character.
        // If its output does not fit, the state is already back at the
        // start, so feeding it again gives that output without a second
        // U+FFFD.
        const int again = translateCharset(state, byte, cp);
        if (again == kCharsetCodePoint && !put(out, written, cp)) break;
        if (again == kCharsetInvalid && !put(out, written, kReplacement)) break;
      }
    }
    ++in;
  }
  if (consumedOut) *consumedOut = in;
  return written;
}

}  // namespace talvenrik
