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

// What the parser does with a byte besides changing state. The transition
// table is built from these and `Parser::runAction` switches on them; the
// escape forms of the C1 controls run the action of their 8-bit byte.
enum class ParserAction : uint8_t {
  none = 0,                   // ignore the byte
  print = 1,                  // a printable byte or UTF-8 lead
  bell = 2,                   // BEL
  enquiry = 3,                // ENQ: the answerback message
  backspace = 4,              // BS
  horizontalTab = 5,          // HT
  lineFeed = 6,               // LF, VT, FF
  carriageReturn = 7,         // CR
  shiftOut = 8,               // SO: G1 into GL
  shiftIn = 9,                // SI: G0 into GL
  escape = 10,                // ESC starts a sequence
  index = 11,                 // IND
  nextLine = 12,              // NEL
  tabSet = 13,                // HTS
  tabJustify = 14,            // HTJ
  verticalTabSet = 15,        // VTS
  reverseIndex = 16,          // RI
  dcsStart8Bit = 17,          // 8-bit DCS
  csiStart8Bit = 18,          // 8-bit CSI
  oscStart8Bit = 19,          // 8-bit OSC
  apcStart8Bit = 20,          // 8-bit APC
  singleShift2 = 21,          // SS2
  singleShift3 = 22,          // SS3
  startGuardedArea = 23,      // SPA
  endGuardedArea = 24,        // EPA
  identify = 25,              // DECID / SCI
  csiStart = 26,              // ESC [
  oscStart = 27,              // ESC ]
  dcsStart = 28,              // ESC P
  apcStart = 29,              // ESC _
  designateG0 = 30,           // ESC ( .. ESC +: a 94-character set into G0..G3
  designateG1 = 31,
  designateG2 = 32,
  designateG3 = 33,
  designateG1Of96 = 34,       // ESC - .. ESC /: a 96-character set into G1..G3
  designateG2Of96 = 35,
  designateG3Of96 = 36,
  escDispatch = 37,           // an ESC final (and an 8-bit byte without a meaning)
  csiMarker = 38,             // a private marker '<' .. '?'
  csiDigit = 39,
  csiSeparator = 40,          // ';'
  csiSubSeparator = 41,       // ':'
  csiIntermediate = 42,
  csiDispatch = 43,
  oscByte = 44,
  oscEndByBel = 45,
  oscEndBySt = 46,
  oscEndByEscape = 47,        // ESC and a byte other than '\': the OSC is dropped
  dcsCollect = 48,            // a DCS intermediate or marker
  dcsHook = 49,               // the DCS final byte
  dcsDigit = 50,
  dcsSeparator = 51,
  dcsData = 52,
  stringBell = 53,            // BEL inside DCS and PM bodies rings and goes on
  dcsDispatch = 54,
  dcsEscape = 55,             // ESC inside a DCS body and the byte after it
  apcByte = 56,
  apcEnd = 57,
  apcEndByEscape = 58,        // ESC and a byte other than '\': the APC ends, the byte runs
  escHash = 59,               // ESC # final
  designateCharset = 60,      // the final of a designation
  designationIntermediate = 61,
  controlTransmission = 62,   // ESC SP F / ESC SP G: S7C1T, S8C1T
  vt52Row = 63,               // ESC Y row byte
  vt52Column = 64,            // ESC Y column byte
  vt52Command = 65,
  ignoredStringStart = 66,    // SOS and PM bodies are skipped
  executeAfterEscape = 67,    // ESC ending a PM: the byte after it runs
  substitute = 68,            // SUB: the error character
  selectEncoding = 69,        // ESC % final (DOCS)
};

inline constexpr int32_t kParserActionCount = 70;
static_assert(static_cast<int32_t>(ParserAction::selectEncoding) + 1 == kParserActionCount);

// CSI and DCS parameter collection limits.
inline constexpr int32_t kMaxParams = 30;
// tmux passthrough strings nest at most this deep; deeper ones are dropped.
inline constexpr int32_t kMaxPassthroughDepth = 4;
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
  ParserAction action;
};
static_assert(sizeof(ParserStep) == 2);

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
  static void runAction(Terminal& terminal, ParserAction action, uint8_t byte);

  static void clearCsi(Terminal& terminal) noexcept;
  static void dispatchCsi(Terminal& terminal, uint8_t final);
  // A CSI with no private marker and no intermediate: dispatchCsi hands
  // these on, and the byte loops call it straight for a whole sequence they
  // took from ground, where neither can be.
  static void dispatchPlainCsi(Terminal& terminal, uint8_t final);
  static void dispatchEsc(Terminal& terminal, uint8_t final);
  static void dcsHook(Terminal& terminal, uint8_t final);
  static void dispatchDcs(Terminal& terminal);

  // The per-byte step with the hint that more output follows at once (a
  // printed character then keeps its row damage pending).
  static void step(Terminal& terminal, uint8_t byte, int hint);

  // Ends a prompt-mark zone (at a line feed): the pen leaves the zone and
  // both zone flags clear.
  static void endPromptZone(Terminal& terminal);

  // --- Byte loops ---
  // Each takes a chunk and returns the bytes consumed; a return short of the
  // length is an early stop, and the caller feeds the rest later. All state
  // lives in the terminal, so a sequence may be cut anywhere.
  //
  // Program output from the read loop: the fast prefix of the chunk (up to
  // its last line feed or complete CSI), then the rest through the general
  // loop. Stops when synchronized output ends (*syncEnded = 1) or once more
  // than 127 reply bytes wait, so the owner drains them first.
  static int32_t feed(Terminal& terminal, const uint8_t* data, int32_t length, uint8_t* syncEnded = nullptr);
  // The general loop: any chunk, with the same stops.
  static int32_t feedControlAware(Terminal& terminal, const uint8_t* data, int32_t length,
                                  uint8_t* syncEnded = nullptr);
  // The nested twins for tmux passthrough payloads: they never stop for
  // replies or synchronized output, only when the legacy decoder changes.
  static int32_t feedNestedFast(Terminal& terminal, const uint8_t* data, int32_t length);
  static int32_t feedNested(Terminal& terminal, const uint8_t* data, int32_t length);
  // A tmux passthrough payload, decoded first when a legacy decoder is set.
  static int32_t feedPassthrough(Terminal& terminal, const uint8_t* data, int32_t length);
  // Appends an APC body from `position` up to its terminator in bulk; the
  // bytes taken (0 when the first byte ends the body or the buffer refused).
  static int32_t collectApcString(Terminal& terminal, const uint8_t* data, int32_t position, int32_t end);

  // --- Fast-path questions ---
  // The index of the last line feed or complete CSI final byte of a chunk,
  // where the fast loop may stop; 0 when there is none or the chunk holds
  // 0x94 or may hold ESC T or ESC % (an ESC, or the chunk's start, then only
  // controls, intermediates, DEL or 8-bit bytes before the "T", or among them
  // the "%"; a chunk with "T" or "%" and more than 32 escape sequences counts
  // as holding them): cancel and coding sequences are never split off.
  [[nodiscard]] static int32_t fastPrefixEnd(const uint8_t* data, int32_t length) noexcept;
  // Continues the CSI collection over a run of parameter bytes '0'..';'
  // exactly as the per-byte actions would; returns the bytes consumed.
  static int32_t collectCsiParameters(Terminal& terminal, const uint8_t* data, int32_t position, int32_t end);
  // Whether the character at a UTF-8 lead byte must take the cluster writer.
  [[nodiscard]] static bool needsClusterPath(Terminal& terminal, const uint8_t* data, int32_t position,
                                             int32_t end);
  // The cheap pre-test on the lead (and second) byte.
  [[nodiscard]] static bool mayStartCluster(const uint8_t* data, int32_t position, int32_t end) noexcept;

  // --- Run writers ---
  // Each writes the run at `position` into the cursor row and returns the
  // bytes consumed, 0 when it declines and the one-character road must take
  // the byte. The fast forms run over a prefix that ends on a boundary; the
  // checked forms leave the last character of a run to the one-character
  // road unless the byte after it shows that output continues.
  static int32_t writeAsciiRun(Terminal& terminal, const uint8_t* data, int32_t position, int32_t end);
  static int32_t writeAsciiRunChecked(Terminal& terminal, const uint8_t* data, int32_t position, int32_t end);
  static int32_t writeCombiningRun(Terminal& terminal, const uint8_t* data, int32_t position, int32_t end);
  static int32_t writeCombiningRunChecked(Terminal& terminal, const uint8_t* data, int32_t position, int32_t end);
  static int32_t writeUnicodeRun(Terminal& terminal, const uint8_t* data, int32_t position, int32_t end);
  static int32_t writeUnicodeRunChecked(Terminal& terminal, const uint8_t* data, int32_t position, int32_t end);
  static int32_t writeClusterRun(Terminal& terminal, const uint8_t* data, int32_t position, int32_t end);
  static int32_t writeClusterRunChecked(Terminal& terminal, const uint8_t* data, int32_t position, int32_t end);

  // The common preconditions of the run writers at the cursor (resetting the
  // row-trigger mark when it names the cursor row).
  [[nodiscard]] static bool canTakeFastRun(Terminal& terminal);
  // The 95 code points of bytes 0x20..0x7E through designated set `set`, or
  // none when a run cannot use that set (some character is not narrow).
  [[nodiscard]] static const uint32_t* charsetRunTable(const Terminal& terminal, int32_t set);
};

}  // namespace talvenrik
