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

inline constexpr int kParserStateParameters = 30;

// The parser's state as a terminal snapshot carries it: where the state
// machine stands, the record of the last action that REP repeats (its count
// and three code points, then five bytes) and the parameters of the sequence
// being collected.
struct LastActionRecord {
  int32_t state = 0;
  uint32_t numbers[4] = {1, 0, 0, 0};
  uint8_t bytes[5] = {};
  int32_t parameterCount = 0;
  uint32_t parameters[kParserStateParameters] = {};
  uint8_t parameterFlags[kParserStateParameters] = {};

  // Whether a record read from outside is one the parser could hold: a
  // count of 1 to 65535, at most 30 parameters, each below 100000, and flags
  // of 0 or 1.
  [[nodiscard]] static constexpr bool isValid(const LastActionRecord& record) noexcept {
    if (record.numbers[0] < 1 || record.numbers[0] > 65535) return false;
    if (record.parameterCount < 0 || record.parameterCount > kParserStateParameters) return false;
    for (int i = 0; i < kParserStateParameters; ++i) {
      if (record.parameters[i] >= 100000 || record.parameterFlags[i] > 1) return false;
    }
    return true;
  }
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
