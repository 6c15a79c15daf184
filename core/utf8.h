#pragma once

// UTF-8 primitives for the print path, the record codecs and the request
// handlers: a one-byte-at-a-time decoder, a whole-string check and a cut that
// never splits a sequence.

#include <cstddef>
#include <cstdint>

namespace talvenrik {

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
    if (expected == 0) {
      if (byte < 0x80) {
        out = byte;
        return kCodePoint;
      }
      return start(byte);
    }
    return next(byte, out);
  }

 private:
  int start(uint8_t byte) noexcept;
  int next(uint8_t byte, uint32_t& out) noexcept;
};

// True when the whole string is well-formed UTF-8 (no overlong form, no
// surrogate, nothing above U+10FFFF, no sequence cut short). Empty is valid.
[[nodiscard]] bool isValidUtf8(const uint8_t* bytes, size_t length) noexcept;

// The largest length not above `limit` that does not cut a sequence of the
// `length` bytes in two; `length` itself when the limit reaches it.
[[nodiscard]] size_t truncateUtf8(size_t length, const uint8_t* bytes, size_t limit) noexcept;

}  // namespace talvenrik
