#pragma once

// A terminal's decoder of a program's legacy-encoded output into UTF-8,
// applied before the parser sees the bytes.

#include <cstdint>

#include "core/legacy_charset.h"

namespace talvenrik {

// The room every decode call writes into.
inline constexpr int32_t kLegacyDecodeCapacity = 4096;

// Kinds 1-4 map one byte to one character; with them 0x80..0x9F reach the
// parser as 8-bit controls instead of being decoded.
[[nodiscard]] constexpr bool isSingleByteCharsetKind(uint8_t kind) noexcept {
  return kind >= kLegacyLatin1 && kind <= kLegacyWindows1252;
}
// Kinds 5-9 decode 0x80..0x9F as parts of characters.
[[nodiscard]] constexpr bool isMultiByteCharsetKind(uint8_t kind) noexcept {
  return kind >= kLegacyShiftJis && kind <= kLegacyBig5;
}

struct LegacyCharsetDecoder {
  // The kind, the pending lead, the bytes of an open four-byte sequence and
  // the step reached; an open sequence carries over from call to call.
  LegacyDecoderState state;

  uint8_t kind() const noexcept { return state.kind; }
  // Selects a kind and drops any open sequence.
  void setKind(uint8_t kind) noexcept { state = LegacyDecoderState{kind, 0, 0, 0}; }

  // Converts source bytes into at most kLegacyDecodeCapacity bytes of UTF-8
  // in `out` and returns how many were written; *consumedOut receives the
  // number of source bytes taken. Invalid bytes and sequences become U+FFFD.
  // A full output ends the call early, the untaken byte left for the next
  // call with the decoder as it was before that byte; a call that takes
  // nothing means the caller should stop. Kind 0 passes bytes through.
  [[nodiscard]] int32_t decode(const uint8_t* source, int32_t sourceLength, uint8_t* out,
                               int32_t* consumedOut) noexcept;
};

}  // namespace talvenrik
