/*
 * Runs terminal output through a state machine. executeC1 first offers a byte to the printer,
 * Tektronix and glass-terminal modes, then asks transition for the next state and action, stores
 * that state and lets runAction carry the action out. OSC and plain DCS text gathers in the shared
 * string buffer, sixel data in dcsStream and APC text in apcBuffer, until a terminator dispatches
 * it or CAN or SUB discards it. The collect functions take long string bodies in bulk under the
 * same caps as the per-byte path. Nested tmux output reuses the same Terminal state.
 */
#include "terminal/parser/parser.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "terminal/parser/control_functions.h"
#include "terminal/parser/terminal.h"
#include "core/control_bytes.h"

namespace talvenrik {
namespace {

constexpr uint32_t kReplacementCharacter = 0xFFFD;
constexpr int32_t kApcInitialCapacity = 1024;
constexpr int32_t kStringInitialCapacity = 256;

// Both ground states count, since in either a byte from 0x80 up may be text rather than a control.
bool inGround(int32_t state) { return state == kStateGround || state == kStateVt52Ground; }

// The record every executed control character leaves.
void recordControl(Terminal& t, uint8_t byte) {
  // Replacing the whole record drops the details of the sequence before; kind is 2 for a control
  // and 0 for a string start.
  t.sequence.lastSequence = LastSequence{};
  t.sequence.lastSequence.kind = 2;
  t.sequence.lastSequence.finalByte = byte;
}

void recordStringStart(Terminal& t) {
  t.sequence.lastSequence = LastSequence{};
  t.sequence.lastSequence.kind = 0;
}

// Decoder reset and record, the common start of a control.
void control(Terminal& t, uint8_t byte) {
  // The decoder is reset first, so a character left half received before the control cannot
  // swallow bytes after it.
  t.resetUtf8();
  recordControl(t, byte);
}

// An index ends a shell-integration input zone on the primary screen.
void closePromptZone(Terminal& t) {
  if (t.promptZonePending && t.activeBuffer == 0) Parser::endPromptZone(t);
}

// A pending wrap counts as one column further: column 79 with the wrap pending is noted as 80.
void noteLastColumn(Terminal& t) { t.lastCursorColumn = t.activeCursor->column + t.activeCursor->wrapPending; }

// False while left and right margins are switched off; the reverse index uses it to leave the
// region unscrolled when the cursor stands beside it.
bool outsideHorizontalMargins(const Terminal& t) {
  const CursorState& c = *t.activeCursor;
  return t.modes.leftRightMarginMode && (c.column < c.leftMargin || c.column > c.rightMargin);
}

// The values must be zeroed along with the count, because dcsDigit builds a number on whatever the
// slot holds and nothing else clears slot 0.
void clearDcsCollection(Terminal& t) {
  t.dcsIntermediate = 0;
  t.dcsParamCount = 0;
  t.dcsParamOverflow = 0;
  std::fill(std::begin(t.dcsParams), std::end(t.dcsParams), 0);
}

// The buffers keep their memory for reuse and lose just their length; whether the data will stream
// is settled later, in dcsHook.
void startDcs(Terminal& t) {
  recordStringStart(t);
  clearDcsCollection(t);
  t.sequence.stringLength = 0;
  t.dcsStream.length = 0;
  t.dcsStream.overflow = 0;
}

void startApc(Terminal& t) {
  recordStringStart(t);
  t.apcBuffer.length = 0;
  t.apcBuffer.overflow = 0;
}

// After a long string, the accumulation buffer goes back to its small size so
// that memory does not stay high; a failed shrink keeps the large buffer.
void shrinkStringBuffer(Terminal& t) {
  // The shrink has to come after the handler has read the text, since the realloc cuts the content
  // to 256 bytes.
  if (t.sequence.stringCapacity <= kStringBufferShrinkAbove) return;
  auto* smaller = static_cast<uint8_t*>(std::realloc(t.sequence.stringBuffer, kStringInitialCapacity));
  if (smaller == nullptr) return;
  t.sequence.stringBuffer = smaller;
  t.sequence.stringCapacity = kStringInitialCapacity;
  // The text and its NUL must fit the capacity: 255 bytes still do, 256 do not, and then the text
  // is given up.
  if (t.sequence.stringLength > kStringInitialCapacity - 1) t.sequence.stringLength = 0;
}

// On failure nothing is stored and the length stays, so the text already collected remains valid
// with its NUL.
bool appendStringByte(Terminal& t, uint8_t byte) {
  // Room for the byte and the NUL the dispatchers read.
  if (!t.growStringBuffer(t.sequence.stringLength + 2)) return false;
  t.sequence.stringBuffer[t.sequence.stringLength++] = byte;
  t.sequence.stringBuffer[t.sequence.stringLength] = 0;
  return true;
}

// OSC 52 (clipboard) and 1337 (inline images) carry large payloads; every
// other OSC is bounded at 64 KiB.
int32_t oscLimit(const Terminal& t) {
  int32_t value = 0;
  int32_t digits = 0;
  // Eight digits at most, so value stays below 100 million and cannot overflow.
  const int32_t scan = std::min(t.sequence.stringLength, 8);
  while (digits < scan && t.sequence.stringBuffer[digits] >= '0' && t.sequence.stringBuffer[digits] <= '9') {
    value = value * 10 + (t.sequence.stringBuffer[digits] - '0');
    ++digits;
  }
  // A number not yet followed by another byte gets the small cap: "52" alone is held to 64 KiB,
  // while "52;" has two digits in three bytes and gets the large one.
  if (digits == 0 || digits >= t.sequence.stringLength || value > 100000) return kOscLimit;
  return value == 52 || value == 1337 ? kOscLargeLimit : kOscLimit;
}

void oscByte(Terminal& t, uint8_t byte) {
  // The first byte is not in the buffer yet when it arrives, so it stands for itself.
  const uint8_t first = t.sequence.stringLength > 0 ? t.sequence.stringBuffer[0] : byte;
  if (first == 'P' || first == 'R') {
    // The Linux console palette forms end by themselves, without terminator.
    if (t.sequence.stringLength < 9) (void)appendStringByte(t, byte);
    const bool reset = first == 'R';
    // The P form is complete at eight bytes, as in P1ff0000; with g to m as the second byte it
    // does not end here and waits for a terminator instead.
    const bool set = first == 'P' && t.sequence.stringLength == 8 &&
                     !(t.sequence.stringBuffer[1] >= 'g' && t.sequence.stringBuffer[1] <= 'm');
    if (reset || set) {
      t.dispatchOsc(t.sequence.stringLength, t.sequence.stringBuffer);
      t.sequence.stringLength = 0;
      // executeC1 stored the table's next state before this action ran, so this assignment is the
      // one that lasts.
      t.sequence.parserState = kStateGround;
    }
    return;
  }
  // Bytes beyond the cap are dropped silently; the beginning that was kept is still dispatched at
  // the terminator.
  if (t.sequence.stringLength >= oscLimit(t)) return;
  (void)appendStringByte(t, byte);
}

void oscEnd(Terminal& t, bool endedWithBel) {
  // Without a buffer there is no text to terminate or dispatch, as with an empty OSC before the
  // first allocation.
  if (t.sequence.stringBuffer == nullptr) return;
  t.sequence.stringBuffer[t.sequence.stringLength] = 0;
  // Set for the duration of the dispatch alone, so a handler can tell which terminator the program
  // used and later work does not inherit it.
  t.sequence.oscEndedWithBel = endedWithBel ? 1 : 0;
  t.dispatchOscCommand();
  t.sequence.oscEndedWithBel = 0;
  shrinkStringBuffer(t);
}

// Doubles from the present capacity, or from first for an empty accumulator, up to maximum: 1500
// bytes wanted with first at 1024 gives 2048. On refusal or a failed realloc the accumulator is
// unchanged, and the caller decides what to do with the overflow.
bool growAccumulator(StringAccumulator& a, int64_t needed, int32_t first, int32_t maximum) {
  if (needed <= a.capacity) return true;
  if (needed > maximum) return false;
  // Kept in 64 bits, so the doubling cannot overflow before the cap is applied.
  int64_t capacity = a.capacity > 0 ? a.capacity : first;
  while (capacity < needed) capacity *= 2;
  capacity = std::min<int64_t>(capacity, maximum);
  auto* grown = static_cast<uint8_t*>(std::realloc(a.data, static_cast<size_t>(capacity)));
  if (grown == nullptr) return false;
  a.data = grown;
  a.capacity = static_cast<int32_t>(capacity);
  return true;
}

void apcByte(Terminal& t, uint8_t byte) {
  StringAccumulator& apc = t.apcBuffer;
  // Overflow sticks until the next string start or an abandon, so the tail of an oversized APC is
  // not taken for a new one.
  if (apc.overflow) return;
  if (apc.length >= kApcLimit) {
    // An APC past its limit is lost whole.
    apc.overflow = 1;
    apc.length = 0;
    return;
  }
  // Two extra bytes cover this byte and the NUL; the maximum is one above the limit so that an APC
  // of full length still has its NUL.
  if (!growAccumulator(apc, int64_t{apc.length} + 2, kApcInitialCapacity, kApcLimit + 1)) {
    apc.overflow = 1;
    apc.length = 0;
    return;
  }
  apc.data[apc.length++] = byte;
  apc.data[apc.length] = 0;
}

bool listHolds(const uint8_t* list, int32_t count, uint8_t value) {
  for (int32_t i = 0; i < count; ++i) {
    if (list[i] == value) return true;
  }
  return false;
}

// A refused "G" string ends any transfer in progress.
void resetGraphicsChunk(Terminal& t) {
  // Without this, chunks collected before the refusal would wait for a continuation and mix with a
  // later transfer.
  t.graphicsTransfer.active = false;
  t.graphicsTransfer.releaseChunks();
}

void apcEnd(Terminal& t) {
  StringAccumulator& apc = t.apcBuffer;
  if (!apc.overflow) {
    // An empty APC has kind 0 and passes through the same policy lists.
    const uint8_t kind = apc.length > 0 ? apc.data[0] : 0;
    if (!t.policy.apcDisabled) {
      // A kind on the refused list is refused even if it is also allowed; the allowed list counts
      // only when it has entries.
      const bool refused = listHolds(t.policy.apcRefusedKinds, t.policy.apcRefusedKindCount, kind) ||
                           (t.policy.apcAllowedKindCount > 0 &&
                            !listHolds(t.policy.apcAllowedKinds, t.policy.apcAllowedKindCount, kind));
      if (refused) {
        if (kind == 'G') resetGraphicsChunk(t);
      } else {
        // Reached for any permitted kind, not for G alone.
        handleGraphicsApc(t);
      }
    } else if (kind == 'G' && apc.length > 0) {
      resetGraphicsChunk(t);
    }
  }
  // A buffer above 64 KiB is freed and a smaller one kept for the next APC; the overflow flag is
  // cleared by startApc.
  if (apc.capacity > 0x10000) {
    apc.release();
  } else {
    apc.length = 0;
  }
}

void releaseOrEmptyStream(Terminal& t) {
  if (t.dcsStream.capacity > 0x10000) {
    t.dcsStream.release();
  } else {
    t.dcsStream.length = 0;
    t.dcsStream.overflow = 0;
  }
}

// Sixel bytes go to the stream, which is kept without a NUL; other DCS text goes to the string
// buffer, where the NUL follows it.
void dcsData(Terminal& t, uint8_t byte) {
  if (t.dcsStreaming) {
    StringAccumulator& stream = t.dcsStream;
    if (stream.overflow) return;
    if (!growAccumulator(stream, int64_t{stream.length} + 1, kDcsStreamInitial, kDcsStreamMax)) {
      stream.overflow = 1;
      return;
    }
    stream.data[stream.length++] = byte;
    return;
  }
  // A length of 0xFFFF still admits a byte, so the text holds at most 65536; later bytes mark the
  // overflow and the beginning is kept.
  if (t.sequence.stringLength > 0xFFFF || !appendStringByte(t, byte)) t.dcsDataOverflow = 1;
}

// CAN or SUB inside a string ends it there: whatever it collected goes, so
// that nothing of it outlives the string (a sixel cut short must not leave
// the terminal marked inside a DCS).
void abandonString(Terminal& t, int32_t state) {
  // The state given is the one before the byte, because parserState has already moved on when this
  // runs.
  switch (state) {
    case kStateOscString:
    case kStateOscEscape:
      t.sequence.stringLength = 0;
      shrinkStringBuffer(t);
      return;
    case kStateDcsParam:
    case kStateDcsData:
    case kStateDcsEscape:
      releaseOrEmptyStream(t);
      t.sequence.stringLength = 0;
      clearDcsCollection(t);
      t.dcsStreaming = 0;
      t.dcsHooked = 0;
      t.dcsDataOverflow = 0;
      t.dcsFinal = 0;
      return;
    case kStateApcString:
    case kStateApcEscape:
      if (t.apcBuffer.capacity > 0x10000) {
        t.apcBuffer.release();
      } else {
        t.apcBuffer.length = 0;
      }
      t.apcBuffer.overflow = 0;
      return;
    default: return;  // PM and SOS strings keep nothing, other states are no string
  }
}

// Handles the byte after an ESC inside a DCS. A second ESC stores both, for feedTmuxPassthrough to
// make single again, and the length test leaves room for two bytes under 64 KiB. Any other byte
// drops the string undispatched and runs as the rest of a new escape sequence.
void dcsEscape(Terminal& t, uint8_t byte) {
  if (byte == kEsc) {
    // ESC ESC inside a DCS is data (tmux doubles the ESCs of its payload).
    if (!t.dcsStreaming && t.sequence.stringLength <= 0xFFFE) {
      (void)appendStringByte(t, kEsc);
      (void)appendStringByte(t, kEsc);
    }
    return;
  }
  releaseOrEmptyStream(t);
  t.sequence.stringLength = 0;
  clearDcsCollection(t);
  t.dcsStreaming = 0;
  t.dcsHooked = 0;
  t.dcsFinal = 0;
  // Runs last, as the byte may itself start a string that uses the fields just cleared.
  Parser::executeC1(t, byte);
}

void csiDigit(Terminal& t, uint8_t byte) {
  // A digit after an intermediate is out of order; the marker records that while parsing carries
  // on.
  if (t.sequence.csiIntermediate != 0) t.sequence.csiPrivateMarker = kCsiMarkerInvalid;
  if (t.sequence.csiOverflow) return;
  if (t.sequence.csiParamCount == 0) t.sequence.csiParamCount = 1;
  const int32_t i = t.sequence.csiParamCount - 1;
  // Clearing the bit tells an explicit 0 from an omitted value, both of which are stored as 0.
  t.sequence.csiDefaultMask &= ~(uint32_t{1} << i);
  const int32_t digit = byte - '0';
  int32_t& v = t.sequence.csiParams[i];
  // The test comes before the multiplication, so the value saturates at kCsiParamMax and cannot
  // overflow however many digits arrive.
  v = v > (kCsiParamMax - digit) / 10 ? kCsiParamMax : v * 10 + digit;
}

void csiSeparator(Terminal& t, uint8_t byte) {
  if (t.sequence.csiIntermediate != 0) t.sequence.csiPrivateMarker = kCsiMarkerInvalid;
  // Past the last slot the flag makes csiDigit ignore further digits; the parameters already read
  // stay.
  if (t.sequence.csiParamCount > kMaxParams - 1) {
    t.sequence.csiOverflow = 1;
    return;
  }
  // A separator before any digit stands for an omitted first parameter: in CSI ;5H the count goes
  // from 0 to 2, slot 0 keeps its default bit and 5 lands in slot 1.
  t.sequence.csiParamCount = t.sequence.csiParamCount == 0 ? 2 : t.sequence.csiParamCount + 1;
  const int32_t i = t.sequence.csiParamCount - 1;
  t.sequence.csiParams[i] = 0;
  // The flag belongs to the parameter after the separator: 4:3 marks slot 1, the one holding 3.
  t.sequence.csiSubParamFlags[i] = byte == ':' ? 1 : 0;
}

void dcsCollect(Terminal& t, uint8_t byte) {
  // One intermediate from 0x20 to 0x2F is allowed; a second one, or a marker such as "?", makes
  // the string invalid, and dispatchDcs then runs no handler for it.
  if (t.dcsIntermediate != 0) {
    t.dcsIntermediate = kCsiMarkerInvalid;
  } else {
    t.dcsIntermediate = byte >= 0x20 && byte <= 0x2F ? byte : kCsiMarkerInvalid;
  }
}

void dcsDigit(Terminal& t, uint8_t byte) {
  if (t.dcsIntermediate != 0) {
    t.dcsIntermediate = kCsiMarkerInvalid;
    return;
  }
  if (t.dcsParamOverflow) return;
  if (t.dcsParamCount == 0) t.dcsParamCount = 1;
  const int32_t digit = byte - '0';
  int32_t& v = t.dcsParams[t.dcsParamCount - 1];
  // Saturates the same way as csiDigit, at the DCS maximum.
  v = v > (kDcsParamMax - digit) / 10 ? kDcsParamMax : v * 10 + digit;
}

void dcsSeparator(Terminal& t) {
  if (t.dcsIntermediate != 0) t.dcsIntermediate = kCsiMarkerInvalid;
  if (t.dcsParamCount > kMaxParams - 1) {
    t.dcsParamOverflow = 1;
    return;
  }
  t.dcsParamCount = t.dcsParamCount == 0 ? 2 : t.dcsParamCount + 1;
  t.dcsParams[t.dcsParamCount - 1] = 0;
}

void backspace(Terminal& t, uint8_t byte) {
  t.endAlignedTab();
  control(t, byte);
  CursorState& c = *t.activeCursor;
  if (t.statusLineActive) {
    // The status line has its own column, clamped to the row, and the screen cursor stays where it
    // is.
    t.statusColumn = std::clamp(t.statusColumn + (t.modes.rightToLeft ? 1 : -1), 0, t.columns - 1);
    return;
  }
  if (t.modes.rightToLeft) {
    const int32_t limit = t.rightLimit();
    c.column = c.column > limit ? t.columns - 1 : std::min(c.column + 1, limit);
    c.wrapPending = 0;
    return;
  }
  t.moveBackward(1);
}

void lineFeed(Terminal& t, uint8_t byte) {
  t.endAlignedTab();
  closePromptZone(t);
  control(t, byte);
  CursorState& c = *t.activeCursor;
  // The column is set before noteCursorRow, so that call already finds the cursor at its home
  // column; lastCursorColumn is noted after all the moves.
  if (t.modes.newlineMode) c.column = t.lineHomeColumn();
  t.noteCursorRow();
  if (t.modes.newlineMode && t.modes.rightToLeft) c.column = t.lineHomeColumn();
  noteLastColumn(t);
}

void carriageReturn(Terminal& t, uint8_t byte) {
  t.endAlignedTab();
  t.resetUtf8();
  // On the status line no record is left and the screen cursor is untouched, which is why the
  // reset and the record are separate steps here.
  if (t.statusLineActive) {
    t.statusColumn = t.modes.rightToLeft ? std::max(t.columns - 1, 0) : 0;
    return;
  }
  recordControl(t, byte);
  t.activeCursor->column = t.lineHomeColumn();
  t.activeCursor->wrapPending = 0;
}

void reverseIndex(Terminal& t, uint8_t byte) {
  t.endAlignedTab();
  control(t, byte);
  CursorState& c = *t.activeCursor;
  c.wrapPending = 0;
  // With the top margin at row 5, a cursor on row 5 scrolls the region unless it stands beside the
  // horizontal margins, on row 3 it moves to 2, and on row 0 it stays.
  if (c.row != c.topMargin) {
    if (c.row > 0) --c.row;
  } else if (!outsideHorizontalMargins(t)) {
    t.scrollDown(1);
  }
  noteLastColumn(t);
}

void vt52Command(Terminal& t, uint8_t byte) {
  CursorState& c = *t.activeCursor;
  // -1 means that the command forces no state, and the mode picks the ground state at the end.
  int32_t next = -1;
  switch (byte) {
    case '<':
      t.modes.vt52Mode = 0;
      t.modes.vt52Graphics = 0;
      next = kStateGround;
      break;
    case '=': t.modes.applicationKeypad = 1; break;
    case '>': t.modes.applicationKeypad = 0; break;
    // The four cursor letters stop at the screen edge and do not scroll.
    case 'A': if (c.row > 0) --c.row; break;
    case 'B': if (c.row < t.rows - 1) ++c.row; break;
    case 'C': if (c.column < t.columns - 1) ++c.column; break;
    case 'D': if (c.column > 0) --c.column; break;
    case 'F': t.modes.vt52Graphics = 1; break;
    case 'G': t.modes.vt52Graphics = 0; break;
    case 'H':
      c.row = 0;
      c.column = 0;
      break;
    case 'I':
      c.wrapPending = 0;
      if (c.row == c.topMargin) {
        if (!outsideHorizontalMargins(t)) t.scrollDown(1);
      } else if (c.row > 0) {
        --c.row;
      }
      break;
    case 'J': t.eraseInDisplay(0); break;
    case 'K': t.eraseInLine(0); break;
    case 'Y': next = kStateVt52Row; break;
    case 'Z': t.writeReplyText(capabilityKind(TerminalCapability::ReadIdentity), "\x1b/Z"); break;
    default: break;
  }
  // The mode is read after the switch, and the result replaces the state executeC1 stored. Y is
  // the one letter that does not return to ground, as its row and column bytes follow.
  t.sequence.parserState = next >= 0 ? next : (t.modes.vt52Mode ? kStateVt52Ground : kStateGround);
}

// ESC % final: the character encoding of the output.
void selectEncoding(Terminal& t, uint8_t final) {
  // Other finals leave both the decoder and the record untouched.
  if (final != '8' && final != 'G' && final != '@') return;
  t.sequence.lastSequence = LastSequence{3, 1, 0, 0, 0, final, '%', 0};
  t.sequence.legacyDecoder.setKind(final == '@' ? kLegacyLatin1 : kLegacyUtf8);
  // Drops a character begun under the old encoding, whose remaining bytes would be read by
  // different rules.
  t.resetUtf8();
}

// The end of a string by the 8-bit ST while an 8-bit character set is in
// effect; false when the state holds no string.
bool endStringBy8BitSt(Terminal& t) {
  // The state returns to ground before each dispatch, because a handler may feed further bytes
  // through the parser, as the tmux passthrough does.
  switch (t.sequence.parserState) {
    case kStateOscString:
    case kStateOscEscape:
      t.sequence.parserState = kStateGround;
      oscEnd(t, false);
      return true;
    case kStateDcsParam:
    case kStateDcsData:
    case kStateDcsEscape:
      t.sequence.parserState = kStateGround;
      Parser::dispatchDcs(t);
      return true;
    case kStateApcString:
    case kStateApcEscape:
      t.sequence.parserState = kStateGround;
      apcEnd(t);
      return true;
    case kStatePmString:
    case kStatePmEscape:
    case kStateSosString:
    case kStateSosEscape: t.sequence.parserState = kStateGround; return true;
    default: return false;
  }
}

// The payload is copied out first: feeding it reuses the string buffer.
void feedTmuxPassthrough(Terminal& t) {
  constexpr int32_t kPrefix = 5;
  // The text must be longer than the prefix, so a bare "tmux;" ends here with no payload.
  if (t.sequence.stringBuffer == nullptr || t.sequence.stringLength <= kPrefix ||
      std::memcmp(t.sequence.stringBuffer, "tmux;", kPrefix) != 0) {
    return;
  }
  std::vector<uint8_t> payload;
  payload.reserve(static_cast<size_t>(t.sequence.stringLength - kPrefix));
  for (int32_t i = kPrefix; i < t.sequence.stringLength; ++i) {
    const uint8_t b = t.sequence.stringBuffer[i];
    payload.push_back(b);
    // A pair of ESCs yields one: 1B 1B 5B becomes 1B 5B, while a lone ESC is kept as it is.
    if (b == kEsc && i + 1 < t.sequence.stringLength && t.sequence.stringBuffer[i + 1] == kEsc) ++i;
  }
  t.sequence.stringLength = 0;
  // A payload can hold another passthrough, so the depth limit bounds the recursion through
  // feedPassthrough; a deeper payload is dropped and not logged.
  if (t.tmuxPassthroughDepth >= kMaxPassthroughDepth) return;
  if ((t.modes.logging || t.logSetting) && t.hooks.logSink != nullptr && !payload.empty()) {
    t.hooks.logSink->write(payload.data(), payload.size());
  }
  // A program that asked for ambiguous-width reports hears of a change
  // before the payload that may depend on it.
  if (t.modes.mode7700 && t.modes.ambiguousWidth != t.modes.ambiguousWidthAtMode) {
    // Stored before the report is sent, so that one change of width is reported once.
    t.modes.ambiguousWidthAtMode = t.modes.ambiguousWidth;
    char report[16];
    const int n = std::snprintf(report, sizeof report, "\x1b[%dW", t.modes.ambiguousWidth);
    if (n > 0 && n < static_cast<int>(sizeof report)) {
      t.writeReply(capabilityKind(TerminalCapability::ReadModes), report, static_cast<size_t>(n));
    }
  }
  const int32_t consumed = Parser::feedPassthrough(t, payload.data(), static_cast<int32_t>(payload.size()));
  // The nested output is output like any other chunk: the owner hears of it.
  if (consumed > 0) ++t.screenRevision;
  // Cleared before the callback, so that it cannot find a resolution made before the payload ran.
  t.resolvedPaneNumber = 0;
  t.resolvedTerminal = nullptr;
  if (t.outputCallback != nullptr) t.outputCallback(t.ownerUserData);
  // An empty queue is recognised from the atomic count alone, without a drain.
  if (t.jobQueue && t.jobQueue->pending.load(std::memory_order_acquire) != 0) {
    t.jobQueue->drain([&t](void* job) { t.finishImageJob(job); });
  }
  t.detectSecretPrompt();
}

}  // namespace

void Parser::clearCsi(Terminal& t) noexcept {
  // Parameters are only ever written below the count, so the ones past it
  // are still zero from the last clear; the usual short sequence clears a
  // fixed few with plain stores.
  constexpr int32_t kShortClear = 8;
  if (t.sequence.csiParamCount <= kShortClear) {
    std::memset(t.sequence.csiParams, 0, sizeof(int32_t) * kShortClear);
    std::memset(t.sequence.csiSubParamFlags, 0, kShortClear);
  } else {
    std::memset(t.sequence.csiParams, 0, sizeof t.sequence.csiParams);
    std::memset(t.sequence.csiSubParamFlags, 0, sizeof t.sequence.csiSubParamFlags);
  }
  t.sequence.csiParamCount = 0;
  t.sequence.csiPrivateMarker = 0;
  t.sequence.csiIntermediate = 0;
  // All parameters begin as omitted; csiDigit clears a bit when a digit arrives for that slot.
  t.sequence.csiDefaultMask = 0xFFFFFFFFu;
  t.sequence.csiOverflow = 0;
}

// The checks run in a fixed order: a printer in controller mode takes the byte before the screen
// is touched, then batched damage is flushed, then the Tektronix and glass-terminal modes take the
// byte whole, and only what is left reaches the state machine.
void Parser::executeC1(Terminal& t, uint8_t byte) {
  if (t.printer.printerMode == PrinterMode::controller) {
    (void)t.printerControllerInput(&byte, 1);
    return;
  }
  // No control function may see the screen with damage still batched.
  t.flushPendingScroll();
  t.flushPendingRowDamage();
  if (t.tektronixMode) {
    t.tektronixInput(byte);
    return;
  }
  if (t.emulation >= 3 && t.emulation <= 7) {
    t.glassTerminalInput(byte);
    return;
  }
  const int32_t state = t.sequence.parserState;
  // In ground a high byte is text while a UTF-8 character is open, and with transcoded input 0x80
  // to 0x9F are text as well; otherwise it goes on to the table and can act as an 8-bit control.
  if (inGround(state) && byte >= 0x80) {
    if (t.utf8InSequence() || (t.sequence.transcodedInput && byte <= 0x9F)) {
      t.printByte(byte);
      return;
    }
  } else if (t.sequence.transcodedInput && ((state >= kStateEscape && state <= kStateCsiParam) ||
                                            state == kStateDcsParam || state == kStateEscapePercent)) {
    // Here the C1 controls arrive UTF-8 encoded and mean nothing.
    if (byte == 0xC2 && !t.utf8InSequence()) {
      // C2 leads the two-byte form of U+0080 to U+009F. For C2 9B inside a CSI the C2 is held in
      // the decoder, then 9B completes U+009B, which is dropped with the parser state unchanged.
      uint32_t ignored = 0;
      (void)t.sequence.utf8.feed(byte, ignored);
      return;
    }
    if (t.utf8InSequence()) {
      uint32_t cp = 0;
      const int result = t.sequence.utf8.feed(byte, cp);
      t.resetUtf8();
      // A character outside the C1 range falls through, and its last byte goes to the table like
      // any other.
      if (result == 1 && cp >= 0x80 && cp <= 0x9F) return;
    }
  }
  if (byte < 0x80 && t.utf8InSequence()) {
    // A 7-bit byte cuts the sequence short.
    t.resetUtf8();
    // The character cut short leaves nothing, a mapped byte or U+FFFD; the 7-bit byte itself is
    // then processed as usual.
    switch (t.sequence.pendingByteKind) {
      case 1: break;
      case 2: t.printMappedByte(t.sequence.pendingByte); break;
      default: t.printChar(kReplacementCharacter); break;
    }
  }
  // In UTF-8 text 0x9C can be a continuation byte, so it ends a string here only when a legacy
  // decoder is selected and the input is not transcoded.
  if (byte == 0x9C && !inGround(t.sequence.parserState) && !t.sequence.transcodedInput &&
      t.sequence.legacyDecoder.kind() != 0 && endStringBy8BitSt(t)) {
    return;
  }
  const ParserStep next = transition(state, byte);
  // Stored before the action runs, since actions such as oscByte and vt52Command set a state of
  // their own and others call executeC1 again.
  t.sequence.parserState = next.state;
  // CAN (0x18) and SUB (0x1A), the only bytes equal to 0x1A once bit 1 is set.
  if ((byte | 0x02) == 0x1A) abandonString(t, state);
  runAction(t, next.action, byte);
}

void Parser::runAction(Terminal& t, ParserAction action, uint8_t byte) {
  using A = ParserAction;
  CursorState& c = *t.activeCursor;
  switch (action) {
    case A::none: return;
    case A::print: t.printByte(byte); return;
    case A::bell:
      control(t, byte);
      t.ringBell();
      return;
    case A::enquiry:
      control(t, byte);
      if (t.answerback.size > 1) {
        t.writeReplyText(capabilityKind(TerminalCapability::SendAnswerback), t.answerback.data);
      }
      return;
    case A::backspace: backspace(t, byte); return;
    case A::horizontalTab:
      control(t, byte);
      t.horizontalTab();
      return;
    case A::lineFeed: lineFeed(t, byte); return;
    case A::carriageReturn: carriageReturn(t, byte); return;
    case A::shiftOut:
      control(t, byte);
      t.lockingShift = 1;
      return;
    case A::shiftIn:
      control(t, byte);
      t.lockingShift = 0;
      return;
    case A::escape: t.resetUtf8(); return;
    case A::index:
      t.endAlignedTab();
      control(t, byte);
      t.noteCursorRow();
      return;
    case A::nextLine:
      t.endAlignedTab();
      closePromptZone(t);
      control(t, byte);
      t.noteCursorRow();
      c.column = t.lineHomeColumn();
      noteLastColumn(t);
      return;
    case A::tabSet:
      control(t, byte);
      t.horizontalTabSet();
      return;
    case A::tabJustify:
      recordControl(t, byte);
      t.justifyToNextTab();
      return;
    case A::verticalTabSet:
      control(t, byte);
      t.lineTabSet();
      return;
    case A::reverseIndex: reverseIndex(t, byte); return;
    // The 8-bit introducers reset the UTF-8 decoder themselves; for the forms reached through ESC
    // the escape action does it.
    case A::dcsStart8Bit:
      t.resetUtf8();
      startDcs(t);
      return;
    case A::csiStart8Bit:
      t.resetUtf8();
      clearCsi(t);
      return;
    case A::oscStart8Bit:
      t.resetUtf8();
      recordStringStart(t);
      t.sequence.stringLength = 0;
      return;
    case A::apcStart8Bit:
      t.resetUtf8();
      startApc(t);
      return;
    case A::singleShift2:
      recordControl(t, byte);
      t.singleShift = 2;
      return;
    case A::singleShift3:
      recordControl(t, byte);
      t.singleShift = 3;
      return;
    case A::startGuardedArea:
    case A::endGuardedArea:
      control(t, byte);
      t.protectionFlags |= 0x02;
      if (action == A::startGuardedArea) {
        c.pen.fontBits |= CellBits::Guarded;
      } else {
        c.pen.fontBits = static_cast<uint8_t>(c.pen.fontBits & ~CellBits::Guarded);
      }
      return;
    case A::identify:
      control(t, byte);
      t.primaryDeviceAttributes();
      return;
    case A::csiStart: clearCsi(t); return;
    case A::oscStart:
      recordStringStart(t);
      t.sequence.stringLength = 0;
      return;
    case A::dcsStart: startDcs(t); return;
    case A::apcStart: startApc(t); return;
    case A::designateG0: case A::designateG1: case A::designateG2: case A::designateG3:
      // Relies on designateG0 to designateG3 being consecutive enumerators, which gives 0 to 3.
      t.sequence.designationTarget = static_cast<int32_t>(action) - static_cast<int32_t>(A::designateG0);
      t.sequence.designation96 = 0;
      t.sequence.designationIntermediate = 0;
      return;
    case A::designateG1Of96: case A::designateG2Of96: case A::designateG3Of96:
      // G1..G3: a 96-character set cannot go into G0.
      t.sequence.designationTarget = static_cast<int32_t>(action) - static_cast<int32_t>(A::designateG1Of96) + 1;
      t.sequence.designation96 = 1;
      t.sequence.designationIntermediate = 0;
      return;
    case A::escDispatch: dispatchEsc(t, byte); return;
    case A::csiMarker:
      // A marker must come first: CSI ?25h keeps it, while CSI 2?h becomes invalid because a
      // parameter is already there.
      if (t.sequence.csiParamCount > 0 || t.sequence.csiPrivateMarker != 0 || t.sequence.csiIntermediate != 0) {
        t.sequence.csiPrivateMarker = kCsiMarkerInvalid;
      } else {
        t.sequence.csiPrivateMarker = byte;
      }
      return;
    case A::csiDigit: csiDigit(t, byte); return;
    case A::csiSeparator:
    case A::csiSubSeparator: csiSeparator(t, byte); return;
    case A::csiIntermediate:
      // A second intermediate makes the sequence invalid too; the newest byte is the one stored.
      if (t.sequence.csiIntermediate != 0) t.sequence.csiPrivateMarker = kCsiMarkerInvalid;
      t.sequence.csiIntermediate = byte;
      return;
    case A::csiDispatch: dispatchCsi(t, byte); return;
    case A::oscByte: oscByte(t, byte); return;
    case A::oscEndByBel: oscEnd(t, true); return;
    case A::oscEndBySt: oscEnd(t, false); return;
    case A::oscEndByEscape:
      // An OSC cut by another escape sequence is discarded, whereas apcEndByEscape below still
      // processes its APC; in both cases the byte then runs as part of the new sequence.
      t.sequence.stringLength = 0;
      shrinkStringBuffer(t);
      executeC1(t, byte);
      return;
    case A::dcsCollect: dcsCollect(t, byte); return;
    case A::dcsHook: dcsHook(t, byte); return;
    case A::dcsDigit: dcsDigit(t, byte); return;
    case A::dcsSeparator: dcsSeparator(t); return;
    case A::dcsData: dcsData(t, byte); return;
    case A::stringBell: t.ringBell(); return;
    case A::dcsDispatch: dispatchDcs(t); return;
    case A::dcsEscape: dcsEscape(t, byte); return;
    case A::apcByte: apcByte(t, byte); return;
    case A::apcEnd: apcEnd(t); return;
    case A::apcEndByEscape:
      apcEnd(t);
      executeC1(t, byte);
      return;
    case A::escHash: t.escHash(static_cast<int8_t>(byte)); return;
    case A::designateCharset: t.designateCharset(static_cast<int8_t>(byte)); return;
    case A::designationIntermediate: t.sequence.designationIntermediate = byte; return;
    case A::controlTransmission:
      t.sequence.lastSequence = LastSequence{3, 1, 0, 0, 0, byte, ' ', 0};
      if (byte == 'F') t.eightBitControls = 0;
      if (byte == 'G') t.eightBitControls = 1;
      return;
    // VT52 coordinates are sent with 32 added: "%" is 37 and means row 5. Values outside the
    // screen are clamped to its edge.
    case A::vt52Row: c.row = std::min(std::max(byte - 32, 0), t.rows - 1); return;
    case A::vt52Column: c.column = std::min(std::max(byte - 32, 0), t.columns - 1); return;
    case A::vt52Command: vt52Command(t, byte); return;
    case A::ignoredStringStart:
      t.sequence.lastSequence = LastSequence{};
      t.sequence.lastSequence.kind = 0;
      return;
    case A::executeAfterEscape: executeC1(t, byte); return;
    // U+2592 is the medium shade block, U+2426 a symbol for substitute.
    case A::substitute: t.printChar(t.conformanceLevel == 61 ? 0x2592 : 0x2426); return;
    case A::selectEncoding: selectEncoding(t, byte); return;
  }
}

void Parser::dcsHook(Terminal& t, uint8_t final) {
  t.dcsHooked = 1;
  t.dcsFinal = final;
  // The intermediate goes in the high byte and the final in the low one: $q gives 0x2471 and a
  // bare q gives 0x0071, so the comparison with 'q' below matches only the form without an
  // intermediate.
  uint16_t key = static_cast<uint16_t>(t.dcsIntermediate << 8 | final);
  const bool takesNoParameters = key == ('$' << 8 | 'q') || key == ('+' << 8 | 'p') || key == ('+' << 8 | 'q') ||
                                 key == ('+' << 8 | 'Q');
  if (takesNoParameters && t.dcsParamCount > 0) {
    // Stored as well as put in the key, because dispatchDcs builds its key again from these fields
    // and has to pass over the string.
    t.dcsIntermediate = kCsiMarkerInvalid;
    key = static_cast<uint16_t>(0x7F00 | final);
  }
  t.dcsStreaming = 0;
  if (ControlFunction function = findDcsFunction(key)) {
    if (key == 'q') {
      // From here dcsData and collectDcsRun send the body to the stream, which is emptied first so
      // that nothing of an earlier picture remains.
      t.dcsStreaming = 1;
      releaseOrEmptyStream(t);
      t.sequence.stringLength = 0;
      t.dcsStartCursor = DcsStartCursor{static_cast<int16_t>(t.activeCursor->row),
                                        static_cast<int16_t>(t.activeCursor->column)};
    } else {
      t.sequence.stringLength = 0;
    }
    (void)function;
    return;
  }
  // An unknown key keeps its final as the first byte of the text, so that a
  // tmux passthrough reads "tmux;" from its start.
  t.sequence.stringLength = 0;
  (void)appendStringByte(t, final);
}

void Parser::dispatchDcs(Terminal& t) {
  if (t.dcsIntermediate != kCsiMarkerInvalid) {
    const auto key = static_cast<uint16_t>(t.dcsIntermediate << 8 | t.dcsFinal);
    const uint8_t cls = dcsClassOf(key);
    // The same precedence as for APC kinds: the general switch, then the refused list, then the
    // allowed list if it has entries.
    const bool refused = t.policy.dcsDisabled ||
                         listHolds(t.policy.dcsRefusedClasses, t.policy.dcsRefusedClassCount, cls) ||
                         (t.policy.dcsAllowedClassCount > 0 &&
                          !listHolds(t.policy.dcsAllowedClasses, t.policy.dcsAllowedClassCount, cls));
    if (!refused) {
      if (ControlFunction function = findDcsFunction(key)) {
        if (t.sequence.stringBuffer != nullptr) t.sequence.stringBuffer[t.sequence.stringLength] = 0;
        function(t, static_cast<int8_t>(t.dcsFinal));
      } else {
        // Not a DCS of ours: a tmux passthrough ("tmux;" payload) is fed back
        // as output, its doubled ESCs made single.
        feedTmuxPassthrough(t);
        t.sequence.stringLength = 0;
      }
    }
  }
  // Runs for refused and invalid strings too, so no hook state reaches the next DCS.
  t.dcsStreaming = 0;
  t.dcsHooked = 0;
  t.dcsDataOverflow = 0;
  t.dcsFinal = 0;
  clearDcsCollection(t);
  // A DCS string (a sixel picture, a rectangle fill) may cover marked cells.
  pruneBlocksAfterScreenChange(t);
}

namespace {

// The length of the leading run of string-body bytes the collectors may take
// in bulk: it ends before BEL, CAN, SUB, ESC and, for a raw legacy program,
// 0x9C. Words holding no byte below 0x20 (and no 0x9C when it counts) are
// passed eight at a time.
int32_t stringBodyRun(const uint8_t* bytes, int32_t length, bool rawSt) {
  // A 1 in each byte lane, so multiplying by it repeats a byte value eight times. In the test
  // below, 0x1B minus 0x20 gives 0xFB with its high bit set and is flagged, 0x41 gives 0x21 and is
  // not, and 0xC3 is masked out by ~v.
  constexpr uint64_t kLanes = 0x0101010101010101ULL;
  int32_t i = 0;
  while (length - i >= 8) {
    uint64_t v;
    // Copied rather than read through a cast pointer, as the position need not be aligned to eight
    // bytes.
    std::memcpy(&v, bytes + i, sizeof v);
    // A lane below 0x20: subtracting 0x20 borrows into its high bit while
    // the byte itself had none.
    uint64_t flagged = (v - 0x20 * kLanes) & ~v & (0x80 * kLanes);
    if (rawSt) {
      // The XOR turns a 0x9C lane into zero, and the next line flags zero lanes.
      const uint64_t x = v ^ (0x9C * kLanes);
      flagged |= (x - kLanes) & ~x & (0x80 * kLanes);
    }
    // A hit ends the word loop even when it is a tab or newline, or a lane flagged by its
    // neighbour's borrow; the byte loop then finds the real end and walks the rest singly.
    if (flagged != 0) break;
    i += 8;
  }
  while (i < length) {
    const uint8_t b = bytes[i];
    if (b == 0x07 || b == 0x18 || b == 0x1A || b == kEsc || (rawSt && b == 0x9C)) break;
    ++i;
  }
  return i;
}

// The same condition under which executeC1 takes 0x9C as a terminator; if the two differed, a bulk
// run could swallow the end of a string.
bool rawStringTerminator(const Terminal& t) {
  return t.sequence.legacyDecoder.kind() != 0 && !t.sequence.transcodedInput;
}

}  // namespace

// Returns how many bytes were taken. 0 means that the next byte is a control or terminator, which
// has to go through executeC1.
int32_t Terminal::collectOscRun(const uint8_t* data, int32_t position, int32_t end) {
  Terminal& t = *this;
  if (position >= end) return 0;
  const int32_t n = stringBodyRun(data + position, end - position, rawStringTerminator(t));
  int32_t i = 0;
  // The first bytes decide the cap (OSC 52 and 1337 take more), so they go
  // the per-byte way; a palette form never reaches this collector.
  while (i < n && t.sequence.stringLength < 16) oscByte(t, data[position + i++]);
  if (i == n) return n;
  // Sixteen bytes are stored by now and the number is read from the first eight at most, so the
  // cap no longer changes.
  const int32_t limit = oscLimit(t);
  const int32_t room = std::max(0, std::min(limit - t.sequence.stringLength, n - i));
  // When growth fails the run is lost but still counts as taken, so the caller moves on.
  if (room > 0 && t.growStringBuffer(t.sequence.stringLength + room + 1)) {
    std::memcpy(t.sequence.stringBuffer + t.sequence.stringLength, data + position + i, static_cast<size_t>(room));
    t.sequence.stringLength += room;
    t.sequence.stringBuffer[t.sequence.stringLength] = 0;
  }
  // Bytes over the cap are dropped, as the per-byte road drops them.
  return n;
}

int32_t Terminal::collectDcsRun(const uint8_t* data, int32_t position, int32_t end) {
  Terminal& t = *this;
  if (position >= end) return 0;
  const int32_t n = stringBodyRun(data + position, end - position, rawStringTerminator(t));
  if (n == 0) return 0;
  const uint8_t* from = data + position;
  if (t.dcsStreaming) {
    StringAccumulator& stream = t.dcsStream;
    if (stream.overflow) return n;
    const int64_t wanted = int64_t{stream.length} + n;
    // Takes what still fits: with 10 bytes of space and a run of 100, ten are copied and the
    // overflow is marked.
    const int64_t fits = std::min<int64_t>(wanted, kDcsStreamMax);
    if (fits > stream.length && growAccumulator(stream, fits, kDcsStreamInitial, kDcsStreamMax)) {
      std::memcpy(stream.data + stream.length, from, static_cast<size_t>(fits - stream.length));
      stream.length = static_cast<int32_t>(fits);
    }
    // The second test catches a failed growth, which leaves the length short of fits.
    if (fits < wanted || stream.length < fits) stream.overflow = 1;
    return n;
  }
  // Text is kept while it is at most 64 KiB; a byte beyond marks the overflow.
  const int32_t room = std::max(0, std::min(0x10000 - t.sequence.stringLength, n));
  // With 65530 bytes held and a run of 20 the room is 6: six bytes are copied and the overflow is
  // marked below.
  if (room > 0) {
    if (t.growStringBuffer(t.sequence.stringLength + room + 1)) {
      std::memcpy(t.sequence.stringBuffer + t.sequence.stringLength, from, static_cast<size_t>(room));
      t.sequence.stringLength += room;
      t.sequence.stringBuffer[t.sequence.stringLength] = 0;
    } else {
      t.dcsDataOverflow = 1;
    }
  }
  if (room < n) t.dcsDataOverflow = 1;
  return n;
}

int32_t Parser::collectApcString(Terminal& t, const uint8_t* data, int32_t position, int32_t end) {
  if (position >= end) return 0;
  StringAccumulator& apc = t.apcBuffer;
  // Returning 0 sends the rest of the string through apcByte, which ignores it while the flag is
  // set.
  if (apc.overflow) return 0;
  const int32_t n = stringBodyRun(data + position, end - position, rawStringTerminator(t));
  if (n == 0) return 0;
  const int64_t wanted = int64_t{apc.length} + n;
  // A run is taken whole or not at all, and the extra byte is for the NUL.
  if (wanted > kApcLimit || !growAccumulator(apc, wanted + 1, kApcInitialCapacity, kApcLimit + 1)) {
    // An APC past its limit is lost whole; its remaining bytes go the
    // per-byte way without being stored.
    apc.overflow = 1;
    apc.length = 0;
    return 0;
  }
  std::memcpy(apc.data + apc.length, data + position, static_cast<size_t>(n));
  apc.length = static_cast<int32_t>(wanted);
  apc.data[apc.length] = 0;
  return n;
}

// Size must include the NUL. Capacity doubles from 256, so a request for 1000 gives 1024, and it
// is capped at kStringBufferMax. On failure the old buffer and its text stay valid, and the caller
// drops its bytes.
bool Terminal::growStringBuffer(int32_t size) {
  if (size <= sequence.stringCapacity) return true;
  if (size > kStringBufferMax) return false;
  int64_t capacity = sequence.stringCapacity > 0 ? sequence.stringCapacity : kStringInitialCapacity;
  while (capacity < size) capacity *= 2;
  capacity = std::min<int64_t>(capacity, kStringBufferMax);
  auto* grown = static_cast<uint8_t*>(std::realloc(sequence.stringBuffer, static_cast<size_t>(capacity)));
  if (grown == nullptr) return false;
  // realloc leaves the added space undefined, so it is zeroed here.
  std::memset(grown + sequence.stringCapacity, 0, static_cast<size_t>(capacity - sequence.stringCapacity));
  sequence.stringBuffer = grown;
  sequence.stringCapacity = static_cast<int32_t>(capacity);
  return true;
}

void Terminal::endAlignedTab() noexcept {
  // Without an aligned tab in progress the call changes nothing, and the last cluster keeps its
  // validity.
  if (!alignedTabActive) return;
  alignedTabActive = 0;
  alignedTabLength = 0;
  sequence.lastCluster.valid = 0;
}

}  // namespace talvenrik
