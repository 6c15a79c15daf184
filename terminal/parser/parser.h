#pragma once

#include <cstdint>

namespace talvenrik {

class Terminal;

// Parser states. The numbers are stored in `parserState` and travel in
// terminal snapshots, so they never change.
enum ParserState : int32_t {
  kStateGround = 0,
  kStateEscape = 1,
  kStateEscapeSpace = 2,
  kStateEscapeIgnore = 3,
  kStateEscapeHash = 4,
  kStateDesignate = 5,
  kStateDesignateIntermediate = 6,
  kStateCsiParam = 7,
  kStateOscString = 8,
  kStateOscEscape = 9,
  kStateDcsParam = 10,
  kStateDcsData = 11,
  kStateDcsEscape = 12,
  kStateApcString = 13,
  kStateApcEscape = 14,
  kStateVt52Row = 15,
  kStateVt52Column = 16,
  kStatePmString = 17,
  kStatePmEscape = 18,
  kStateSosString = 19,
  kStateSosEscape = 20,
  kStateVt52Ground = 21,
  kStateVt52Escape = 22,
  kStateEscapePercent = 23,
};

inline constexpr int32_t kParserStateCount = 24;
inline constexpr int32_t kParserActionCount = 70;

// CSI and DCS parameter collection limits.
inline constexpr int32_t kMaxParams = 30;
inline constexpr int32_t kCsiParamMax = 99999;
inline constexpr int32_t kDcsParamMax = 65535;
inline constexpr int32_t kCsiMarkerInvalid = 127;

// Control-string limits.
inline constexpr int32_t kOscLimit = 0x10000;
inline constexpr int32_t kOscLargeLimit = 0x4000000;  // OSC 52 and 1337
inline constexpr int32_t kStringBufferMax = 0x4000000;
inline constexpr int32_t kStringBufferShrinkAbove = 0x10000;
inline constexpr int32_t kApcLimit = 0x4000000;
inline constexpr int32_t kDcsDataLimit = 0x10000;
inline constexpr int32_t kDcsStreamInitial = 0x10000;
inline constexpr int32_t kDcsStreamMax = 0x1000000;

struct ParserStep {
  uint8_t state;
  uint8_t action;
};

// The VT500-style byte parser of a terminal. It keeps no state of its own:
// everything lives in the terminal's members, so a sequence may be split
// across any number of reads and travels in snapshots.
struct Parser {
  // Pure: the next state and the action for a byte in a state. A state out of
  // range behaves as ground with no action.
  [[nodiscard]] static ParserStep transition(int32_t state, uint8_t byte) noexcept;

  // The per-byte step: routing of 8-bit bytes, cut UTF-8 sequences and the
  // 8-bit string terminator, then the transition and its action.
  static void executeC1(Terminal& terminal, uint8_t byte);

  // Runs one action on the terminal with its byte.
  static void runAction(Terminal& terminal, int32_t action, uint8_t byte);

  static void clearCsi(Terminal& terminal) noexcept;
  static void dispatchCsi(Terminal& terminal, uint8_t final);
  static void dispatchEsc(Terminal& terminal, uint8_t final);
  static void dcsHook(Terminal& terminal, uint8_t final);
  static void dispatchDcs(Terminal& terminal);

  // Feeds a chunk of output byte by byte: damage is flushed before any byte
  // that is not plain text, and no further byte is taken once more than 127
  // reply bytes wait, so the owner drains them before the fixed buffer could
  // overflow. It also stops after the byte that ends synchronized output
  // (setting *syncEnded when given), so the owner publishes that frame at
  // once, and after a byte that changes the legacy charset, whose decoder
  // must see the rest. Returns the bytes taken.
  static int64_t feed(Terminal& terminal, const uint8_t* data, int64_t length, uint8_t* syncEnded = nullptr);
};

}  // namespace talvenrik
