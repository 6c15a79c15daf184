#pragma once

#include <cstdint>
#include <type_traits>

namespace talvenrik {

// The compiled form of an output trigger's pattern: a fixed-size list of byte
// tests with repeat codes, walked element by element by the row matcher. It
// is a plain value (no pointers), so it can be copied whole into a handover
// record and checked structurally when read back.

// Node types. The compiler produces 0 to 4; the matcher also understands
// kPatternEndOfText, which no pattern text compiles to.
inline constexpr uint8_t kPatternEnd = 0;
inline constexpr uint8_t kPatternLiteral = 1;
inline constexpr uint8_t kPatternAnyByte = 2;
inline constexpr uint8_t kPatternInSet = 3;
inline constexpr uint8_t kPatternNotInSet = 4;
inline constexpr uint8_t kPatternEndOfText = 6;

// Repeat codes ("quantifiers").
inline constexpr uint8_t kRepeatOnce = 0;
inline constexpr uint8_t kRepeatZeroOrMore = 1;  // '*'
inline constexpr uint8_t kRepeatOneOrMore = 2;   // '+'
inline constexpr uint8_t kRepeatZeroOrOne = 3;   // '?'

inline constexpr int32_t kPatternNodeSlots = 128;
// One slot is always left for the end node after the last element.
inline constexpr int32_t kMaxPatternElements = kPatternNodeSlots - 1;

struct PatternNode {
  uint8_t type;
  uint8_t quantifier;
  uint8_t classBits[32];  // bit (b % 8) of byte (b / 8) set when byte b is in the set
  uint8_t character;      // the literal byte
};

struct BytePattern {
  PatternNode nodes[kPatternNodeSlots];
  int32_t nodeCount;      // elements in use; nodes[nodeCount] is the end node
  uint8_t caseFolding;    // fold 'A'..'Z' of the tested byte to 'a'..'z' first
  uint8_t anchoredStart;  // the pattern began with '^': try position 0 only
  uint8_t anchoredEnd;    // the pattern ended with '$': the match must end at the end of the text
  uint8_t valid;          // set by the compiler on success

  // Whether node `node` accepts `byte`, the byte first folded when
  // caseFolding is set. The repeat code is not looked at. A node index
  // outside the pattern, and any node type other than the four byte tests,
  // accepts nothing.
  [[nodiscard]] bool matchesByte(int32_t node, uint8_t byte) const noexcept;

  // Structural soundness, for a pattern that did not come from the compiler
  // (a handover record): valid is set, 0 <= nodeCount < 128, the node at
  // nodeCount is an end node, and every node before it is one of the four
  // byte tests with a repeat code 0 to 3.
  [[nodiscard]] bool isValid() const noexcept;
};

// The row matcher and its caller speak of the same record as a trigger
// pattern.
using TriggerPattern = BytePattern;

static_assert(std::is_trivially_copyable_v<BytePattern> && std::is_standard_layout_v<BytePattern>);

inline constexpr int32_t kMaxTriggers = 64;
inline constexpr int32_t kMaxCharacterClasses = 32;
inline constexpr int32_t kTriggerTextSize = 256;       // 255 bytes and the NUL
inline constexpr int32_t kCharacterClassNameSize = 32;  // 31 bytes and the NUL
inline constexpr uint8_t kMaxTriggerKind = 6;

struct TriggerRecord {
  uint8_t kind;                  // the action, 0 to 6
  char text[kTriggerTextSize];   // NUL-terminated within the field
};

// A session's output triggers and named character classes, compiled. The
// terminal's owner makes it (it is large: about 440 KiB), the terminal refers
// to it, and it travels whole with the terminal in a handover.
struct TriggerTable {
  TriggerRecord triggers[kMaxTriggers];
  BytePattern triggerPatterns[kMaxTriggers];
  int32_t triggerCount;
  char classNames[kMaxCharacterClasses][kCharacterClassNameSize];  // NUL-terminated within each
  BytePattern classPatterns[kMaxCharacterClasses];
  int32_t classCount;

  // Empties the table: both counts 0, every record, name and pattern zeroed.
  void clear() noexcept;

  // Whether a table read back from outside the process can be taken: the
  // counts are within 0..64 and 0..32, and every trigger and class in use
  // has a kind of at most 6, a text or name NUL-terminated within its field
  // and a pattern that passes BytePattern::isValid.
  [[nodiscard]] bool isValid() const noexcept;
};

static_assert(std::is_trivially_copyable_v<TriggerTable> && std::is_standard_layout_v<TriggerTable>);

}  // namespace talvenrik
