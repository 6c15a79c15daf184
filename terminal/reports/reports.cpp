/*
 * Answers the queries about the terminal's identity, status, cursor position and sound slots, and
 * builds the notices for a resize and a played sound. A handler picks its answer by the first
 * parameter, formats it into a small local buffer or a ReplyBuffer, and hands it to writeReply
 * with a capability kind, by which the reply is allowed or refused. An unknown selector gets no
 * reply. The plain and the DEC cursor reports share one position helper, so they agree on origin
 * mode.
 */
#include <cstdio>
#include <cstring>

#include "core/version.h"
#include "terminal/osc/reply_buffer.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

constexpr uint16_t kIdentity = capabilityKind(TerminalCapability::ReadIdentity);
constexpr uint16_t kStatus = capabilityKind(TerminalCapability::ReadStatus);
constexpr uint16_t kCursor = capabilityKind(TerminalCapability::ReadCursor);
constexpr uint16_t kSize = capabilityKind(TerminalCapability::ReadSize);
constexpr uint16_t kPointer = capabilityKind(TerminalCapability::ReadPointer);
constexpr uint16_t kAcknowledgement = capabilityKind(TerminalCapability::SendAcknowledgement);

// A missing second parameter reads as 0.
int32_t secondParam(const Terminal& t) { return t.sequence.csiParamCount >= 2 ? t.sequence.csiParams[1] : 0; }

// The cursor as the program addresses it: 1-based and, under DECOM,
// relative to the margins.
void cursorReportPosition(const Terminal& t, int32_t& row, int32_t& column) {
  const CursorState& c = *t.activeCursor;
  row = c.row + 1;
  column = c.column + 1;
  if (t.modes.originMode) {
    // With the top margin at index 4, a cursor at index 9 is reported as row 10 - 4 = 6. The
    // column is made relative just when left and right margins are in force.
    row -= c.topMargin;
    if (t.modes.leftRightMarginMode) column -= c.leftMargin;
  }
  // A cursor above or left of the margins would give 0 or less, which is not a valid position, so
  // it is reported as 1.
  if (row < 1) row = 1;
  if (column < 1) column = 1;
}

}  // namespace

void Terminal::primaryDeviceAttributes() {
  // Below level 62 the reply is the fixed one of a VT100 with advanced video; from there on the
  // level leads the feature list.
  if (conformanceLevel < 62) {
    writeReplyText(kIdentity, "\x1b[?1;2c");
    return;
  }
  char text[64];
  std::snprintf(text, sizeof text, "\x1b[?%u;1;2;4;6;7;8;9;15;16;17;18;21;22;28;29c",
                static_cast<unsigned>(conformanceLevel));
  writeReplyText(kIdentity, text);
}

void Terminal::secondaryDeviceAttributes() {
  if (firstParam() != 0) return;
  // Level 65 and levels not listed below keep 64.
  int32_t model = 64;
  switch (conformanceLevel) {
    case 61: model = 0; break;
    case 62: model = 1; break;
    case 63: model = 24; break;
    case 64: model = 41; break;
    default: model = 64; break;
  }
  char text[32];
  std::snprintf(text, sizeof text, "\x1b[>%d;387;0c", model);
  writeReplyText(kIdentity, text);
}

void Terminal::tertiaryDeviceAttributes() {
  if (firstParam() != 0) return;
  writeReplyText(kIdentity, "\x1bP!|4D414352\x1b\\");
}

void Terminal::reportVersion() {
  if (firstParam() != 0) return;
  char text[48];
  // The precision bounds the copy by the version's size, so its text needs no NUL.
  const int n = std::snprintf(text, sizeof text, "\x1bP>|Talvenrik(%.*s)\x1b\\",
                              static_cast<int>(kVersionNumber.size()), kVersionNumber.data());
  writeReply(kIdentity, text, static_cast<size_t>(n));
}

void Terminal::reportStatus() {
  switch (firstParam()) {
    case 5: writeReplyText(kStatus, "\x1b[0n"); return;
    case 6: {
      int32_t row = 0;
      int32_t column = 0;
      cursorReportPosition(*this, row, column);
      char text[32];
      std::snprintf(text, sizeof text, "\x1b[%d;%dR", row, column);
      writeReplyText(kCursor, text);
      return;
    }
    default: return;
  }
}

void Terminal::reportDecStatus() {
  switch (firstParam()) {
    case 5: writeReplyText(kStatus, "\x1b[?0n"); return;
    case 6: {
      int32_t row = 0;
      int32_t column = 0;
      cursorReportPosition(*this, row, column);
      ReplyBuffer reply;
      reply.appendTriple("\x1b[?");
      reply.appendInt(row);
      reply.appendByte(";");
      reply.appendInt(column);
      // The DEC form adds the page, here fixed at 1, to the position that the plain report gives.
      reply.appendTriple(";1R");
      writeReply(kCursor, reply);
      return;
    }
    // 13 means that there is no printer.
    case 15: writeReplyText(kStatus, "\x1b[?13n"); return;
    // The user-defined keys are never locked against the program here.
    case 25: writeReplyText(kStatus, "\x1b[?20n"); return;
    case 26: writeReplyText(kStatus, "\x1b[?27;1;0;0n"); return;
    case 55: writeReplyText(kPointer, "\x1b[?50n"); return;
    case 56: writeReplyText(kPointer, "\x1b[?57;1n"); return;
    case 62: writeReplyText(kStatus, "\x1b[0*{"); return;
    case 63: {
      // The identifier is echoed so that the program can match the reply to its query; the
      // checksum is the fixed 0000.
      int32_t id = secondParam(*this);
      if (id < 0) id = 0;
      char text[32];
      const int n = std::snprintf(text, sizeof text, "\x1bP%d!~0000\x1b\\", id);
      if (n > 0 && n < 31) writeReply(kStatus, text, static_cast<size_t>(n));
      return;
    }
    case 75: writeReplyText(kStatus, "\x1b[?70n"); return;
    case 85: writeReplyText(kStatus, "\x1b[?83n"); return;
    case 996: reportColorScheme(); return;
    case 7410: {
      // Zeroed first, so that without a host the first two fields are 0.
      uint8_t state[3] = {0, 0, 0};
      if (hooks.host != nullptr) hooks.host->audioState(*this, state);
      // With state[0] set, a state[1] of 1 gives 1 and 0 gives 2. With state[0] clear the field is
      // 0 whatever state[1] holds.
      const int32_t first = state[0] == 0 ? 0 : 2 - state[1];
      const int32_t second = state[2];
      uint32_t mask = 0;
      if (soundSamples) {
        for (int32_t i = 0; i < 25; ++i) {
          // Bit i stands for slot i: samples in slots 0 and 3 give 1 + 8 = 9. The 25 bits stay
          // positive in the signed field.
          if (!soundSamples->slots[i].empty()) mask |= uint32_t{1} << i;
        }
      }
      ReplyBuffer reply;
      reply.appendText("\x1b[?7410;");
      reply.appendInt(first);
      reply.appendByte(";");
      reply.appendInt(second);
      reply.appendByte(";");
      reply.appendInt(static_cast<int32_t>(mask));
      reply.appendByte("n");
      writeReply(kStatus, reply);
      return;
    }
    case 7411: {
      // Cut to 16 bits before the search, so 65537 is looked up and echoed as 1.
      const auto id = static_cast<uint16_t>(secondParam(*this));
      int32_t slot = 0;
      if (id != 0 && soundSamples) {
        for (int32_t i = 0; i < 25; ++i) {
          // The id must belong to a filled slot. The first match is reported counted from 1, which
          // leaves 0 for an id that was not found; id 0 is not searched for.
          if (soundSamples->ids[i] == id && !soundSamples->slots[i].empty()) {
            slot = i + 1;
            break;
          }
        }
      }
      ReplyBuffer reply;
      reply.appendText("\x1b[?7411;");
      reply.appendInt(id);
      reply.appendByte(";");
      reply.appendInt(slot);
      reply.appendByte("n");
      writeReply(kStatus, reply);
      return;
    }
    default: return;
  }
}

void Terminal::reportColorScheme() {
  const RgbColour& bg = colours.dynamicColours.background;
  // Green weighs most, then red, then blue, ten parts in all. With 16-bit channels the limit is
  // about half of the full 655350, so pure red at 196605 counts as dark, answered 1, and pure
  // green at 393210 as light, answered 2.
  const uint64_t weight = 3ull * bg.red + 6ull * bg.green + bg.blue;
  writeReplyText(kStatus, weight <= 0x4FFFF ? "\x1b[?997;1n" : "\x1b[?997;2n");
}

void Terminal::reportResize() {
  char text[64];
  // Height comes before width in both pairs: 24 rows of 80 columns with cells 16 high and 8 wide
  // give 48;24;80;384;640.
  std::snprintf(text, sizeof text, "\x1b[48;%d;%d;%d;%dt", rows, columns,
                static_cast<int32_t>(geometry.cellHeightPixels) * rows,
                static_cast<int32_t>(geometry.cellWidthPixels) * columns);
  writeReplyText(kSize, text);
}

// Slot and id are echoed as given, so that the program can tell which sound is meant.
void Terminal::acknowledgeSound(int32_t slot, int32_t id) {
  char text[32];
  std::snprintf(text, sizeof text, "\x1bP%d;0;%d+s\x1b\\", slot, id);
  writeReplyText(kAcknowledgement, text);
}

}  // namespace talvenrik
