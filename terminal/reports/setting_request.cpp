// DECRQSS: the current value of a setting, answered with the parameters of
// the control function that would set it again.

#include <cstring>
#include <iterator>
#include <string_view>

#include "terminal/osc/reply_buffer.h"
#include "terminal/rendition/sgr_report.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

constexpr uint16_t kReplyKind = capabilityKind(TerminalCapability::ReadCursor);
constexpr char kInvalidAnswer[] = "\x1bP0$r\x1b\\";

// The DECSWBV-style ",~" report: fixed numbers, in groups joined by ";".
constexpr int32_t kWarningBellGroup[] = {7, 8, 6, 48, 5000, 5000, 7, 5000, 20000, 20000, 7, 64};
constexpr int32_t kMarginBellGroup[] = {255, 255, 255, 255};
constexpr int32_t kKeyClickGroup[] = {49, 7, 15, 255};
constexpr int32_t kVolumeGroup[] = {25, 10};

// A number of one or two digits at the start of the text; -1 when there is
// none or more than two.
int32_t leadingNumber(std::string_view& text) {
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  if (n == 0 || n > 2) return -1;
  int32_t value = 0;
  for (size_t i = 0; i < n; ++i) value = value * 10 + (text[i] - '0');
  text.remove_prefix(n);
  return value;
}

int32_t cursorStyleSetting(const Terminal& t) {
  if (t.cursorStyle != 0) return t.cursorStyle;
  const int32_t style = t.cursorShape == 1 ? 4 : t.cursorShape == 2 ? 6 : 2;
  return t.cursorBlinkDefault ? style - 1 : style;
}

// A DECAC or DECATC pair: the answer is invalid unless both are one of the
// sixteen colours.
bool appendColourPair(ReplyBuffer& reply, int32_t item, uint16_t foreground, uint16_t background) {
  if (foreground > 15 || background > 15) return false;
  reply.appendInt(item);
  reply.appendByte(";");
  reply.appendInt(foreground);
  reply.appendByte(";");
  reply.appendInt(background);
  return true;
}

// The parameters of the answer to `request`; false for a request that is not
// known or names an invalid value.
bool appendSetting(const Terminal& t, std::string_view request, ReplyBuffer& reply) {
  const CursorState& c = *t.activeCursor;
  if (request == "m") {
    writeSgrReport(c.pen, reply);
  } else if (request == "r") {
    reply.appendInt(c.topMargin + 1);
    reply.appendByte(";");
    reply.appendInt(c.bottomMargin + 1);
  } else if (request == "s") {
    reply.appendInt(t.modes.leftRightMarginMode ? c.leftMargin + 1 : 1);
    reply.appendByte(";");
    reply.appendInt(t.modes.leftRightMarginMode ? c.rightMargin + 1 : t.columns);
  } else if (request == "t" || request == "*|") {
    reply.appendInt(t.rows);
  } else if (request == " q") {
    reply.appendInt(cursorStyleSetting(t));
  } else if (request == "\"q") {
    reply.appendInt((c.pen.flags & CellFlag::Protected) ? 1 : 0);
  } else if (request == "\"p") {
    reply.appendInt(t.conformanceLevel);
    reply.appendPair(t.eightBitControls ? ";2" : ";1");
  } else if (request == "$|") {
    reply.appendInt(t.columns);
  } else if (request == "$}") {
    reply.appendInt(t.statusLineActive);
  } else if (request == "$~") {
    reply.appendInt(t.statusDisplayType);
  } else if (request == "*x") {
    reply.appendInt(t.modes.attributeChangeExtent == 2 ? 2 : 0);
  } else if (request == ",~") {
    reply.appendColonList(kWarningBellGroup, std::size(kWarningBellGroup));
    reply.appendByte(";");
    reply.appendColonList(kMarginBellGroup, std::size(kMarginBellGroup));
    reply.appendByte(";");
    reply.appendColonList(kKeyClickGroup, std::size(kKeyClickGroup));
    reply.appendByte(";");
    reply.appendColonList(kVolumeGroup, std::size(kVolumeGroup));
  } else if (request == ">t") {
    reply.appendByte(">");
    for (int32_t bit = 0; bit < 4; ++bit) {
      if (bit > 0) reply.appendByte(";");
      reply.appendInt((t.titleModes >> bit) & 1);
    }
    request = "t";
  } else if (request.size() > 1 && request[0] == '>') {
    std::string_view rest = request.substr(1);
    const int32_t n = leadingNumber(rest);
    if (rest == "m" || rest == "f") {
      if (n < 0 || n > 7) return false;
      const uint8_t value = rest == "m" ? t.modifyKeys[n] : t.formatKeys[n];
      reply.appendByte(">");
      reply.appendInt(n);
      reply.appendByte(";");
      reply.appendInt(value == 255 ? 65535 : value);
    } else if (rest == "t") {
      if (n < 0 || n > 3) return false;
      reply.appendByte(">");
      reply.appendInt((t.titleModes >> n) & 1);
    } else {
      return false;
    }
    request = rest;
  } else {
    std::string_view rest = request;
    const int32_t n = leadingNumber(rest);
    if (rest == ",|") {
      if (n != 1 && n != 2) return false;
      const uint16_t* pair = n == 1 ? t.assignedNormalColours : t.assignedFrameColours;
      if (!appendColourPair(reply, n, pair[0], pair[1])) return false;
    } else if (rest == ",}") {
      if (n < 0 || n > 15 || !t.alternateTextColours) return false;
      if (!appendColourPair(reply, n, t.alternateTextColours[2 * n], t.alternateTextColours[2 * n + 1])) {
        return false;
      }
    } else {
      return false;
    }
    request = rest;
  }
  // Every answer closes with the final characters of the request (without
  // the number or ">" that the parameters already carry).
  reply.appendBytes(request.size(), request.data());
  return true;
}

}  // namespace

void Terminal::decrqss() {
  const std::string_view request = dcsData();
  sequence.stringLength = 0;
  if (conformanceLevel < 62 || request.empty()) return;
  ReplyBuffer reply;
  reply.appendText("\x1bP1$r");
  const bool valid = appendSetting(*this, request, reply);
  reply.appendPair("\x1b\\");
  if (!valid || reply.overflow != 0) {
    writeReply(kReplyKind, kInvalidAnswer, sizeof kInvalidAnswer - 1);
    return;
  }
  writeReply(kReplyKind, reply.bytes, reply.length);
}

}  // namespace talvenrik
