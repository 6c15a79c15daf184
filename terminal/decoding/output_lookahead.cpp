/*
 * Tells whether the bytes at a position go on with ordinary output, reading ahead without
 * consuming anything. Printable ASCII, line ends, well-formed characters from U+00A0, complete CSI
 * sequences and the openings of control strings qualify; a character or CSI sequence cut off by
 * the end does not. The second entry point also accepts a tab, tests the common cases with shared
 * run and decoding helpers, and leaves the rest to the first.
 */
#include "terminal/decoding/output_lookahead.h"

#include "terminal/decoding/printable_run.h"
#include "terminal/decoding/utf8_run.h"
#include "core/control_bytes.h"

namespace talvenrik {

namespace {

// Bounds the scan: 64 parameter bytes and then a final byte are accepted, while with 65 the scan
// stops on a parameter byte and the answer is false.
constexpr int32_t kMaxLookedParameters = 64;

bool isFinal(uint8_t byte) { return byte >= 0x40 && byte <= 0x7E; }
bool isParameter(uint8_t byte) { return byte >= 0x20 && byte <= 0x3F; }
bool isContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// A complete, well-formed UTF-8 character from U+00A0 at the position.
bool startsWideText(const uint8_t* bytes, int32_t position, int32_t end) {
  const uint8_t lead = bytes[position];
  const int32_t left = end - position;
  if (lead >= 0xC2 && lead <= 0xDF) {
    // C2 80 to C2 9F are the controls U+0080 to U+009F, so after C2 the second byte must be at
    // least A0.
    return left >= 2 && isContinuation(bytes[position + 1]) && (lead > 0xC2 || bytes[position + 1] >= 0xA0);
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3 || !isContinuation(bytes[position + 1]) || !isContinuation(bytes[position + 2])) return false;
    const uint8_t second = bytes[position + 1];
    // Rules out overlong forms after E0 and surrogates after ED, such as ED A0 80 for U+D800.
    return !(lead == 0xE0 && second < 0xA0) && !(lead == 0xED && second > 0x9F);
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4) return false;
    for (int32_t k = 1; k < 4; ++k) {
      if (!isContinuation(bytes[position + k])) return false;
    }
    const uint8_t second = bytes[position + 1];
    // Rules out overlong forms after F0 and values above U+10FFFF after F4.
    return !(lead == 0xF0 && second < 0x90) && !(lead == 0xF4 && second > 0x8F);
  }
  return false;
}

}  // namespace

bool continuesOutput(const uint8_t* bytes, int32_t position, int32_t end) noexcept {
  if (!bytes || position < 0 || position >= end) return false;
  const uint8_t byte = bytes[position];
  if ((byte >= 0x20 && byte <= 0x7E) || byte == '\r' || byte == '\n') return true;
  if (byte >= 0xC2) return startsWideText(bytes, position, end);
  if (byte != kEsc || position + 1 >= end) return false;
  const uint8_t next = bytes[position + 1];
  // A control string counts from its two opening bytes; its terminator is not looked for.
  if (next == 'P' || next == 'X' || next == ']' || next == '^' || next == '_') return true;
  if (next != '[') return false;
  int32_t i = position + 2;
  const int32_t parameterEnd = i + kMaxLookedParameters;
  while (i < end && i < parameterEnd && isParameter(bytes[i])) ++i;
  return i < end && isFinal(bytes[i]);
}

bool continuesAfterRun(const uint8_t* bytes, int32_t position, int32_t end) noexcept {
  if (!bytes || position < 0 || position >= end) return false;
  const uint8_t byte = bytes[position];
  if ((byte >= 0x20 && byte <= 0x7E) || byte == '\t' || byte == '\r' || byte == '\n') return true;
  if (byte == kEsc && end - position >= 2 && bytes[position + 1] == '[') {
    // The CSI scan of continuesOutput, done here once.
    const int32_t first = position + 2;
    // Limiting the window to the bytes left keeps the count from reading past `end`.
    const int32_t window = end - first > kMaxLookedParameters ? kMaxLookedParameters : end - first;
    const int32_t i = first + countPrintableRun(bytes + first, window, kCsiParameterMax);
    return i < end && isFinal(bytes[i]);
  }
  if (byte >= 0xC2) {
    // A complete, well-formed character from U+00A0, as continuesOutput asks.
    uint32_t cp = 0;
    return decodeUtf8Character(bytes + position, end - position, &cp) > 0 && cp >= 0xA0;
  }
  return continuesOutput(bytes, position, end);
}

}  // namespace talvenrik
