#pragma once

// UTF-8 primitives for the print path, the record codecs and the request
// handlers: a one-byte-at-a-time decoder, a whole-string check and a cut that
// never splits a sequence.

#include <cstddef>
#include <cstdint>
#include <string>

namespace talvenrik {

namespace utf8_detail {

// What a lead byte starts: continuation bytes to come, the range of the
// first of them, the payload bits of the lead and the least value.
struct Lead {
  uint8_t expected;  // 0: not a lead byte
  uint8_t low;
  uint8_t high;
  uint8_t mask;
  uint32_t minimum;
};
constexpr Lead leadOf(unsigned byte) noexcept {
  if (byte >= 0xC2 && byte <= 0xDF) return {1, 0x80, 0xBF, 0x1F, 0x80};
  // After E0 shorter forms would be overlong; after ED come the surrogates.
  if (byte >= 0xE0 && byte <= 0xEF) {
    return {2, byte == 0xE0 ? uint8_t{0xA0} : uint8_t{0x80},
            byte == 0xED ? uint8_t{0x9F} : uint8_t{0xBF}, 0x0F, 0x800};
  }
  // After F0 shorter forms would be overlong; after F4 lies U+110000.
  if (byte >= 0xF0 && byte <= 0xF4) {
    return {3, byte == 0xF0 ? uint8_t{0x90} : uint8_t{0x80},
            byte == 0xF4 ? uint8_t{0x8F} : uint8_t{0xBF}, 0x07, 0x10000};
  }
  return {0, 0x80, 0xBF, 0, 0};  // a stray continuation byte, C0, C1 or F5..FF
}
struct LeadTable {
  Lead entries[256];
  constexpr LeadTable() : entries() {
    for (unsigned b = 0; b < 256; ++b) entries[b] = leadOf(b);
  }
};
inline constexpr LeadTable kLeads{};

}  // namespace utf8_detail

// Incremental decoder. A value-initialised decoder (or one after reset()) is in
// the start state. Belongs to one owner and one thread.
struct Utf8Decoder {
  uint32_t codePoint = 0;   // bits gathered so far
  uint32_t minimum = 0;     // smallest value the sequence may encode (refuses overlong forms)
  uint8_t expected = 0;     // continuation bytes still to come
  uint8_t low = 0x80;       // range allowed for the next continuation byte
  uint8_t high = 0xBF;

  enum : int { kNeedMore = 0, kCodePoint = 1, kMalformed = 2 };

  void reset() noexcept { *this = Utf8Decoder{}; }

  // Takes one byte. Returns kNeedMore, kCodePoint (with `out` written) or
  // kMalformed (the decoder is back at the start). A byte that breaks a
  // sequence is not taken as the start of a new one: the caller decides
  // whether to feed it again.
  [[nodiscard]] int feed(uint8_t byte, uint32_t& out) noexcept {
    // One test for the common case: nothing pending and an ASCII byte.
    if ((expected | (byte & 0x80)) == 0) [[likely]] {
      out = byte;
      return kCodePoint;
    }
    return expected == 0 ? start(byte) : next(byte, out);
  }

 private:
  int start(uint8_t byte) noexcept {
    const utf8_detail::Lead& lead = utf8_detail::kLeads.entries[byte];
    if (lead.expected == 0) return kMalformed;
    codePoint = byte & lead.mask;
    minimum = lead.minimum;
    expected = lead.expected;
    low = lead.low;
    high = lead.high;
    return kNeedMore;
  }

  int next(uint8_t byte, uint32_t& out) noexcept {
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
    // The bounds after E0, ED, F0 and F4 already exclude overlong forms,
    // surrogates and values past U+10FFFF; the test stays as the last word.
    if (value < least || (value >= 0xD800 && value <= 0xDFFF) || value >= 0x110000) {
      return kMalformed;
    }
    out = value;
    return kCodePoint;
  }
};

// True when the whole string is well-formed UTF-8 (no overlong form, no
// surrogate, nothing above U+10FFFF, no sequence cut short). Empty is valid.
[[nodiscard]] bool isValidUtf8(const uint8_t* bytes, size_t length) noexcept;

// The largest length not above `limit` that does not cut a sequence of the
// `length` bytes in two; `length` itself when the limit reaches it.
[[nodiscard]] size_t truncateUtf8(size_t length, const uint8_t* bytes, size_t limit) noexcept;

// Shortens `text` in place to at most `limit` bytes without cutting a
// character in two; a text within the limit is left as it is.
void clampText(std::string& text, size_t limit);

}  // namespace talvenrik
