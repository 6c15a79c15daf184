// OSC 0, 1 and 2 (with the dtterm forms), and the identity and cell-metric
// queries OSC 702 and OSC 776.

#include <algorithm>
#include <string>

#include "core/utf8.h"
#include "terminal/osc/osc_arguments.h"
#include "terminal/osc/reply_buffer.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

constexpr size_t kTitleLimit = 4096;
constexpr char kVersionText[] = "0.2.0";

// Hex pairs when every digit is one, else the text as it came.
std::string titleBytes(int64_t length, const char* text, bool hexMode) {
  const auto n = static_cast<size_t>(length);
  // Empty or odd-length text cannot be hex pairs and is used as it came.
  if (hexMode && n > 0 && n % 2 == 0) {
    std::string decoded;
    decoded.reserve(n / 2);
    bool clean = true;
    for (size_t i = 0; i < n && clean; i += 2) {
      const int high = hexDigitValue(static_cast<uint8_t>(text[i]));
      const int low = hexDigitValue(static_cast<uint8_t>(text[i + 1]));
      clean = high >= 0 && low >= 0;
      // On a bad digit this byte is meaningless, but the cleared flag discards the whole buffer:
      // "4869" becomes "Hi", while "48zz" stays "48zz".
      decoded.push_back(static_cast<char>(high * 16 + low));
    }
    if (clean) return decoded;
  }
  return std::string(text, n);
}

void assignCut(TextBuffer& target, const std::string& text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = truncateUtf8(text.size(), bytes, kTitleLimit);
  (void)target.assign(n, bytes);
}

}  // namespace

// The value of `which` is the caller's own code: 0 sets the icon name, 1 the window title, 2 both.
void Terminal::oscTitle(int64_t length, const char* text, int32_t which) {
  std::string title = titleBytes(length, text, (titleModes & 1) != 0);
  // Runs after the hex decoding, so control characters hidden in hex pairs go too. The unsigned
  // cast keeps UTF-8 bytes from 0x80 up, which could otherwise compare as negative.
  std::erase_if(title, [](char c) { return static_cast<uint8_t>(c) < 32 || c == 127; });
  if (which == 0 || which == 2) assignCut(iconName, title);
  if (which == 1 || which == 2) {
    automaticTitleState = 0;
    assignCut(windowTitle, title);
    titleChanged = 1;
    titleOwnerGroup = 0;  // a new title belongs to whoever set it
  }
}

void Terminal::oscIdentity(int64_t length, const char* text) {
  if (length != 1 || text[0] != '?') return;
  ReplyBuffer reply;
  reply.appendText("\x1b]702;rxvt-unicode;talvenrik;");
  // Takes the characters at positions 0 and 2 of the version, "0" and "2", which works only while
  // both numbers have one digit.
  reply.appendBytes(1, kVersionText);
  reply.appendByte(";");
  reply.appendBytes(1, kVersionText + 2);
  reply.appendPair("\x1b\\");
  if (!reply.overflow) writeReply(capabilityKind(TerminalCapability::ReadIdentity), reply.bytes, reply.length);
}

void Terminal::oscCellMetrics(int64_t length, const char* text) {
  if (length != 1 || text[0] != '?') return;
  if (!policy.allowWindowOps || !isOscAllowed(capabilityKind(TerminalCapability::ReadWindowPosition), 0, nullptr))
    return;
  const int32_t width = geometry.cellWidthPixels != 0 ? geometry.cellWidthPixels : 8;
  int32_t height = 16;
  int32_t baseline = 14;
  if (geometry.cellHeightPixels != 0) {
    height = geometry.cellHeightPixels;
    // Keeps the default ratio of 14 to 16, rounded to nearest: a height of 20 gives 288 / 16 = 18.
    baseline = (height * 14 + 8) / 16;
  }
  // Known font metrics replace that estimate. Height 20, ascent 12 and line height 16 give 248 /
  // 16 = 15.
  if (geometry.fontAscent != 0 && geometry.fontLineHeight != 0)
    baseline = (height * geometry.fontAscent + geometry.fontLineHeight / 2) / geometry.fontLineHeight;
  ReplyBuffer reply;
  reply.appendText("\x1b]776;");
  reply.appendInt(width);
  reply.appendByte(";");
  reply.appendInt(height);
  reply.appendByte(";");
  // An ascent larger than the line height would put the baseline below the cell, so it is held
  // within 0 and the height.
  reply.appendInt(std::clamp(baseline, 0, height));
  const Terminator end = oscTerminator();
  reply.appendBytes(end.length, end.bytes);
  if (!reply.overflow) writeReply(capabilityKind(TerminalCapability::ReadWindowPosition), reply.bytes, reply.length);
}

}  // namespace talvenrik
