#pragma once

#include <cstdint>

#include "core/grapheme.h"

namespace talvenrik {

// What the parser did last: REP and the reports read it.
struct LastSequence {
  uint8_t kind = 0;  // 0 string start, 1 printed character, 2 control, 3 escape sequence
  int32_t count = 1;
  uint32_t codePoint = 0;  // key code point of a printed character
  uint32_t storedCodePoint = 0;
  uint32_t companionCodePoint = 0;
  uint8_t finalByte = 0;  // for a control: the control byte
  uint8_t intermediate1 = 0;
  uint8_t intermediate2 = 0;
};

inline constexpr int kLastClusterCodePoints = 16;

// The last printed grapheme cluster, which joining code points extend. It
// only counts while the cursor still stands where the print left it.
struct LastCluster {
  uint8_t valid = 0;
  int32_t row = 0;
  int32_t column = 0;
  uint8_t buffer = 0;
  uint32_t lastCodePoint = 0;
  GraphemeState state;
  int32_t cursorColumn = 0;
  int32_t cursorRow = 0;
  uint8_t cursorWrapPending = 0;
  uint32_t codePoints[kLastClusterCodePoints] = {};
  int32_t count = 0;
};

}  // namespace talvenrik
