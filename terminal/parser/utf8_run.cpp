/*
 * Decodes two-, three- and four-byte UTF-8 characters in one forward pass, picking the form by the
 * lead byte. Both counters advance after a character has passed its checks, so any stop leaves the
 * consumed count at the first byte of the refused character, where another decoder can resume. A
 * null buffer gives zero for both.
 */
#include "terminal/parser/utf8_run.h"


namespace talvenrik {

namespace {

constexpr bool isContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

int32_t decodeUtf8Run(const uint8_t* bytes, int32_t length, uint32_t* out, int32_t maxCodePoints,
                      int32_t* consumedOut) noexcept {
  int32_t i = 0;
  int32_t n = 0;
  if (bytes && out) {
    while (n < maxCodePoints && i < length) {
      const uint8_t lead = bytes[i];
      // Runs of three-byte characters (CJK, kana, Hangul) are the bulk of
      // non-ASCII output; their test comes first and needs no table.
      if (lead >= 0xE0 && lead <= 0xEF) {
        if (length - i < 3) break;
        const uint8_t b1 = bytes[i + 1];
        const uint8_t b2 = bytes[i + 2];
        if (!isContinuation(b1) || !isContinuation(b2)) break;
        const uint32_t cp = (uint32_t{lead & 0x0Fu} << 12) | (uint32_t{b1 & 0x3Fu} << 6) | (b2 & 0x3Fu);
        // E0 9F BF would give 0x7FF, an overlong form, and ED A0 80 the surrogate 0xD800.
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) break;
        out[n++] = cp;
        i += 3;
      } else if (lead >= 0xC2 && lead <= 0xDF) {
        if (length - i < 2 || !isContinuation(bytes[i + 1])) break;
        // No range test is needed, since the lowest lead, C2, already gives 0x80.
        out[n++] = (uint32_t{lead & 0x1Fu} << 6) | (bytes[i + 1] & 0x3Fu);
        i += 2;
      } else if (lead >= 0xF0 && lead <= 0xF4) {
        if (length - i < 4) break;
        const uint8_t b1 = bytes[i + 1];
        const uint8_t b2 = bytes[i + 2];
        const uint8_t b3 = bytes[i + 3];
        if (!isContinuation(b1) || !isContinuation(b2) || !isContinuation(b3)) break;
        const uint32_t cp = (uint32_t{lead & 0x07u} << 18) | (uint32_t{b1 & 0x3Fu} << 12) |
                            (uint32_t{b2 & 0x3Fu} << 6) | (b3 & 0x3Fu);
        // F4 90 80 80 would give 0x110000.
        if (cp < 0x10000 || cp > 0x10FFFF) break;
        out[n++] = cp;
        i += 4;
      } else {
        break;
      }
    }
  }
  if (consumedOut) *consumedOut = i;
  return n;
}

}  // namespace talvenrik
