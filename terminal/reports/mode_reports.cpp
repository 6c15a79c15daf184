// The answers to the queries of modes, keyboard settings, page size and the
// cursor's presentation state, so that a program can restore them later.

#include <algorithm>
#include <cstdio>

#include "terminal/osc/reply_buffer.h"
#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

constexpr uint16_t kStatus = capabilityKind(TerminalCapability::ReadStatus);
constexpr uint16_t kCursor = capabilityKind(TerminalCapability::ReadCursor);
constexpr uint16_t kSize = capabilityKind(TerminalCapability::ReadSize);
constexpr uint16_t kScreenText = capabilityKind(TerminalCapability::ReadScreenText);
constexpr uint16_t kModes = capabilityKind(TerminalCapability::ReadModes);
constexpr uint16_t kGraphics = capabilityKind(TerminalCapability::ReadGraphicsSupport);

// Below this level the mode and displayed extent queries get no reply.
constexpr uint8_t kModeReportLevel = 63;
constexpr int32_t kTabReportArea = 4104;

// Gives the DECRQM values: 0 unknown, 1 set, 2 reset, 4 permanently reset. Mode 3 is known but has
// no state here, so it reads as reset.
int32_t ansiModeValue(const Terminal& t, int32_t mode) {
  auto flag = [](uint8_t v) { return v ? 1 : 2; };
  switch (mode) {
    case 2: return flag(t.modes.keyboardLocked);
    case 4: return flag(t.modes.insertMode);
    case 12: return flag(t.modes.sendReceive);
    case 20: return flag(t.modes.newlineMode);
    case 3: return 2;
    case 1: case 5: case 7: case 10: case 11:
    case 13: case 14: case 15: case 16: case 17: case 18: case 19: return 4;
    default: return 0;
  }
}

// "\033[" [?] mode ";" value "$y"
void reportMode(Terminal& t, bool dec, int32_t mode, int32_t value) {
  ReplyBuffer reply;
  reply.appendPair("\x1b[");
  if (dec) reply.appendByte("?");
  reply.appendInt(mode);
  reply.appendByte(";");
  reply.appendInt(value);
  reply.appendPair("$y");
  t.writeReply(kModes, reply);
}

// "\033[>" key ";" value final, 255 written as 65535.
void reportKeyResource(Terminal& t, int32_t resource, int32_t value, const char (&final)[2]) {
  // The value goes out as passed in; reportModifyKeys replaces 255 before it calls.
  ReplyBuffer reply;
  reply.appendTriple("\x1b[>");
  reply.appendInt(resource);
  reply.appendByte(";");
  reply.appendInt(value);
  reply.appendByte(final);
  t.writeReply(kModes, reply);
}

// The modes of DECRQTSR's mask, bit by bit: DEC private modes, then the ANSI
// modes (negative here).
constexpr int32_t kTerminalStateModes[16] = {1, 4, 5, 6, 7, 8, 25, 42, 45, 66, 67, 69, -2, -4, -12, -20};

// Bit n stands for entry n of the table above. With just DEC modes 7 and 25 set, bits 4 and 6 give
// 16 + 64 = 80.
uint32_t terminalStateMask(const Terminal& t) {
  uint32_t mask = 0;
  for (int32_t bit = 0; bit < 16; ++bit) {
    const int32_t mode = kTerminalStateModes[bit];
    const int32_t value = mode > 0 ? t.modeValue(mode) : ansiModeValue(t, -mode);
    // 3 means permanently set, so it counts as set like 1.
    if (value == 1 || value == 3) mask |= uint32_t{1} << bit;
  }
  return mask;
}

// The designator characters of the charset ids 1..20.
constexpr char kDesignators[] = "0ARKYEHC4=ZQA<>BFHLM";

// Ids start at 1, so id 1 gives "0" and id 2 gives "A". An id outside the table is reported as
// "B", the designator of ASCII.
char designatorOf(int32_t id) { return id >= 1 && id <= 20 ? kDesignators[id - 1] : 'B'; }
// Tells the 96-character sets from the 94-character ones. The designator alone is not enough: ids
// 2 and 13 both give "A", and ids 7 and 18 both give "H".
bool holds96(int32_t id) { return id == 13 || (id >= 16 && id <= 20); }

}  // namespace

void Terminal::reportAnsiMode() {
  if (conformanceLevel < kModeReportLevel) return;
  const int32_t mode = firstParam();
  reportMode(*this, false, mode, ansiModeValue(*this, mode));
}

void Terminal::reportDecMode() {
  if (conformanceLevel < kModeReportLevel) return;
  const int32_t mode = firstParam();
  reportMode(*this, true, mode, modeValue(mode));
}

void Terminal::reportUserPreferredSet() {
  // The digit before "!u" gives the size of the set: 0 for the 94 characters of DEC Supplemental,
  // 1 for the 96 of Latin-1.
  writeReplyText(kStatus, modes.upssIsDecSupplemental ? "\x1bP0!u%5\x1b\\" : "\x1bP1!uA\x1b\\");
}

void Terminal::reportKeyboardFlags() {
  ReplyBuffer reply;
  reply.appendTriple("\x1b[?");
  // The two screens keep separate flags, and the ones of the screen in use are reported.
  reply.appendInt(keyboardFlags[activeBuffer != 0 ? 1 : 0]);
  reply.appendByte("u");
  writeReply(kModes, reply);
}

void Terminal::reportModifyKeys() {
  // A query without parameters still goes through the loop once. Each parameter gets its own
  // reply.
  const int32_t count = std::max(1, std::min(sequence.csiParamCount, kMaxParams));
  for (int32_t i = 0; i < count; ++i) {
    if (!paramHadDigits(i)) {
      reportKeyResource(*this, 65535, 65535, "m");
      continue;
    }
    const int32_t resource = sequence.csiParams[i];
    int32_t value = 65535;
    // Resource 5 reads as 0 whatever is stored. An unknown resource, or one at level 255, keeps
    // the 65535 set above; the range test must come before the array is indexed.
    if (resource == 5) {
      value = 0;
    } else if (resource >= 0 && resource <= 7 && modifyKeys[resource] != 255) {
      value = modifyKeys[resource];
    }
    reportKeyResource(*this, resource, value, "m");
  }
}

void Terminal::reportFormatKeys() {
  // There is no minimum of one here, so a query without parameters gets no reply.
  const int32_t count = std::min(sequence.csiParamCount, kMaxParams);
  for (int32_t i = 0; i < count; ++i) {
    const int32_t resource = sequence.csiParams[i];
    reportKeyResource(*this, resource, resource >= 0 && resource <= 7 ? formatKeys[resource] : 65535, "f");
  }
}

void Terminal::reportColourStack() {
  ReplyBuffer reply;
  reply.appendTriple("\x1b[?");
  reply.appendInt(colourStackDepth);
  reply.appendByte(";");
  reply.appendInt(colourStackMax);
  reply.appendPair("#Q");
  writeReply(kStatus, reply);
}

void Terminal::reportDisplayedExtent() {
  if (conformanceLevel < kModeReportLevel) return;
  ReplyBuffer reply;
  reply.appendPair("\x1b[");
  reply.appendInt(rows);
  reply.appendByte(";");
  reply.appendInt(columns);
  reply.appendText(";1;1;1\"w");
  writeReply(kSize, reply);
}

void Terminal::reportTerminalState() {
  if (firstParam() != 1) return;
  const CursorState& c = *activeCursor;
  char text[96];
  // The fields are the fixed 1, the conformance level, 2 or 1 for 8-bit or 7-bit controls, the
  // mode mask, then the top, bottom, left and right margins counted from 1. Without left and right
  // margin mode the full width is given, whatever margins are stored.
  const int n = std::snprintf(text, sizeof text, "\x1bP1$s%u;%u;%d;%u;%d;%d;%d;%d\x1b\\", 1u,
                              static_cast<unsigned>(conformanceLevel), eightBitControls ? 2 : 1,
                              static_cast<unsigned>(terminalStateMask(*this)), c.topMargin + 1, c.bottomMargin + 1,
                              modes.leftRightMarginMode ? c.leftMargin + 1 : 1,
                              modes.leftRightMarginMode ? c.rightMargin + 1 : columns);
  // A cut-off text would lack its terminator, so it is dropped instead of sent.
  if (n > 0 && n < static_cast<int>(sizeof text)) writeReply(kModes, text, static_cast<size_t>(n));
}

void Terminal::reportGraphicsAttributes() {
  // The second field of a reply is the status: 0 success, 1 bad item, 2 bad action, 3 failure.
  // Nothing is stored here, so a request to set a value changes nothing.
  if (sequence.csiParamCount != 3) return;
  const int32_t item = sequence.csiParams[0];
  const int32_t action = sequence.csiParams[1];
  char text[48];
  if (item == 0) {
    std::snprintf(text, sizeof text, "\x1b[?%d;1S", item);
  } else if (action == 0) {
    if (item == 1 || item == 2) {
      std::snprintf(text, sizeof text, "\x1b[?%d;2S", item);
    } else {
      std::snprintf(text, sizeof text, "\x1b[?%d;1S", item);
    }
  } else if (item == 1) {
    // Item 1 is the number of colour registers; setting or resetting it also answers with the
    // fixed 256.
    std::snprintf(text, sizeof text, action <= 4 ? "\x1b[?1;0;256S" : "\x1b[?1;2S");
  } else if (item == 2) {
    // Item 2 is the sixel area. Reading the current or the largest size gives 1000 by 1000, while
    // resetting or setting it reports failure.
    if (action == 1 || action == 4) {
      std::snprintf(text, sizeof text, "\x1b[?2;0;%d;%dS", 1000, 1000);
    } else {
      std::snprintf(text, sizeof text, action == 2 || action == 3 ? "\x1b[?2;3S" : "\x1b[?2;2S");
    }
  } else {
    std::snprintf(text, sizeof text, "\x1b[?%d;1S", item);
  }
  writeReplyText(kGraphics, text);
}

void Terminal::reportPresentationState() {
  switch (firstParam()) {
    case 1: reportCursorInformation(); return;
    case 2: reportTabStops(); return;
    default: return;
  }
}

void Terminal::reportCursorInformation() {
  const CursorState& c = *activeCursor;
  const uint16_t flags = c.pen.flags;
  // The base 0x40 turns the bits into a printable character: bold with underline is 0x43, sent as
  // "C". The three values below are built in the same way.
  const int rendition = 0x40 | ((flags & CellFlag::Bold) ? 1 : 0) | ((flags & CellFlag::Underline) ? 2 : 0) |
                        ((flags & CellFlag::Blink) ? 4 : 0) | ((flags & CellFlag::Inverse) ? 8 : 0);
  const int protection = 0x40 | ((flags & CellFlag::Protected) ? 1 : 0);
  const int cursorFlags = 0x40 | (modes.originMode ? 1 : 0) | (singleShift == 2 ? 2 : 0) | (singleShift == 3 ? 4 : 0) |
                          (c.wrapPending ? 8 : 0);
  int sizes = 0x40;
  for (int32_t g = 0; g < 4; ++g) {
    // Bit g belongs to set Gg, so a 96-character set in G2 adds 4.
    if (holds96(charsetDesignation[g])) sizes |= 1 << g;
  }
  char text[96];
  // Row and column are counted from the screen's corner even in origin mode, which has its own
  // flag in the report. The 1 after them is the page. A right locking shift of 0 is reported as 2,
  // meaning G2.
  const int n = std::snprintf(text, sizeof text, "\x1bP1$u%d;%d;1;%c;%c;%c;%d;%d;%c;%c%c%c%c\x1b\\", c.row + 1,
                              c.column + 1, rendition, protection, cursorFlags, lockingShift,
                              rightLockingShift == 0 ? 2 : rightLockingShift, sizes,
                              designatorOf(charsetDesignation[0]), designatorOf(charsetDesignation[1]),
                              designatorOf(charsetDesignation[2]), designatorOf(charsetDesignation[3]));
  if (n > 0 && n < static_cast<int>(sizeof text)) writeReply(kCursor, text, static_cast<size_t>(n));
}

// Lists the stops counted from 1 with "/" between them: stops at indexes 8 and 16 give "9/17".
// Without stops the list is empty but the report is still sent.
void Terminal::reportTabStops() {
  char text[kTabReportArea];
  int32_t n = std::snprintf(text, sizeof text, "\x1bP2$u");
  bool first = true;
  for (int32_t column = 0; column < columns; ++column) {
    if (!tabStops.test(column)) continue;
    const int written = std::snprintf(text + n, sizeof text - static_cast<size_t>(n), first ? "%d" : "/%d",
                                      column + 1);
    // A result that reaches the end of the area was cut short, so no report is sent rather than a
    // partial list.
    if (written < 0 || n + written >= kTabReportArea) return;
    n += written;
    first = false;
  }
  // Keeps room for the two bytes of the terminator. They are written without a NUL, as the length
  // is passed along.
  if (n + 2 >= kTabReportArea) return;
  text[n++] = '\x1b';
  text[n++] = '\\';
  (void)writeLongReply(kScreenText, text, static_cast<size_t>(n));
}

}  // namespace talvenrik
