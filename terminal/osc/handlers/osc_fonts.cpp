// Font requests: OSC 50 (names, sizes and the cursor-shape extension) and
// the size-only OSC 7770 and OSC 7777, forwarded to the owner or queued for
// it, and the queries answered from what the owner reported.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "terminal/graphics/color_spec.h"
#include "terminal/osc/reply_buffer.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {


// Handles font names and sizes for OSC 50, 7770 and 7777. Changes go through requestFont, which
// asks permission and then calls the host or, without one, adds to a bounded queue that
// takeFontRequests empties. A size reset follows the same two routes but asks permission itself.
// Queries are answered from the values stored in policy.fonts, with the last requested name as the
// fallback for the font name.
bool isSizeNumber(std::string_view text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  int points = 0;
  for (char c : text) {
    if (c == '.') {
      if (++points > 1) return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

}  // namespace

// Returns false when the name is too long, a size is not finite or the queue is full. The count
// and serial advance only after the name is stored, so a failed copy leaves no half-filled request
// in the counted range.
bool Terminal::queueFontRequest(std::string_view name, double size, double sizeChange, bool reset) {
  FontState& f = policy.fonts;
  if (name.size() > kFontNameLimit || !std::isfinite(size) || !std::isfinite(sizeChange)) return false;
  if (f.requestCount >= kFontRequestLimit || f.requestSerial == UINT64_MAX) return false;
  FontRequest& r = f.requests[f.requestCount];
  if (name.empty()) {
    r.name = TextBuffer{};
  } else if (!r.name.assign(name.size(), name.data()).ok) {
    return false;
  }
  r.size = size;
  r.sizeChange = sizeChange;
  r.reset = reset;
  r.serial = ++f.requestSerial;
  ++f.requestCount;
  f.requestPending = 1;
  return true;
}

// Clears the requests and returns how many there were, so their contents must be read beforehand.
// The serial is left alone and keeps rising across batches.
int32_t Terminal::takeFontRequests() {
  FontState& f = policy.fonts;
  const int32_t taken = f.requestCount;
  for (int32_t i = 0; i < taken; ++i) f.requests[i] = FontRequest{};
  f.requestCount = 0;
  f.requestPending = 0;
  return taken;
}

// The result tells the caller whether the request was accepted; oscFont stores the name only then.
bool Terminal::requestFont(std::string_view name, double size, double sizeChange) {
  const bool allowed =
      isOscAllowed(capabilityKind(TerminalCapability::SetFont), static_cast<int32_t>(name.size()), name.data());
  if (!allowed) return false;
  if (hooks.host != nullptr) return hooks.host->fontChange(name.size(), name.data(), size, sizeChange);
  return queueFontRequest(name, size, sizeChange, false);
}

void Terminal::oscFont(int64_t length, const char* text) {
  const std::string_view all(text, static_cast<size_t>(std::max<int64_t>(length, 0)));
  if (all.size() > 11 && all.starts_with("CursorShape=")) {
    // The prefix has 12 characters, so exactly one digit from 0 to 2 may follow.
    if (all.size() != 13 || all[12] < '0' || all[12] > '2') return;
    if (!isOscAllowed(capabilityKind(TerminalCapability::SetCursorShape), 0, nullptr)) return;
    static constexpr uint8_t kSteady[] = {2, 6, 4};
    // An odd style stays odd: with style 3 active, shape 1 gives 6 - 1 = 5.
    cursorStyle = static_cast<uint8_t>(kSteady[all[12] - '0'] - (cursorStyle % 2 == 1 ? 1 : 0));
    return;
  }
  if (all == "?" || all.starts_with("?;")) {
    // The name reported by the owner is preferred; the last one requested stands in until there is
    // a report.
    const TextBuffer& shown = policy.fonts.reportedName.size > 1 ? policy.fonts.reportedName : policy.fontName;
    const std::string_view name = shown.text();
    std::string reply = "\x1b]50;";
    // A control byte left in the name could end the reply early, so the name is filtered first.
    reply += stripReportControls(reinterpret_cast<const uint8_t*>(name.data()), name.size());
    const Terminator end = oscTerminator();
    reply.append(end.bytes, end.length);
    writeReply(capabilityKind(TerminalCapability::ReadStatus), reply.data(), reply.size());
    return;
  }
  if (all.starts_with("#")) {
    const std::string_view number = all.substr(1);
    const std::optional<double> value = parseDecimalNumber(number.size(), number.data());
    if (!value) return;
    // A leading sign makes the number a change: "#14" asks for size 14, "#-1" for one less than
    // now.
    const bool change = !number.empty() && (number[0] == '+' || number[0] == '-');
    (void)(change ? requestFont({}, 0, *value) : requestFont({}, *value, 0));
    return;
  }
  std::string_view name = all;
  double size = 0;
  // "Mono:size=12" splits into the name "Mono" and size 12. If the number does not parse, the
  // whole text stays the name and the size stays 0.
  if (const size_t at = all.find(":size="); at != std::string_view::npos) {
    const std::string_view number = all.substr(at + 6);
    if (const std::optional<double> value = parseDecimalNumber(number.size(), number.data())) {
      name = all.substr(0, at);
      size = *value > 0 ? *value : 0;
    }
  }
  if (!requestFont(name, size, 0)) return;
  const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
  (void)policy.fontName.assign(truncateUtf8(name.size(), bytes, kFontNameLimit), bytes);
  // Ties the stored name to the latest serial, which the request above has just raised if it was
  // queued.
  policy.fonts.fontNameSerial = policy.fonts.requestSerial;
}

void Terminal::oscFontSize(int64_t length, const char* text, int32_t number) {
  const std::string_view all(text, static_cast<size_t>(std::max<int64_t>(length, 0)));
  if (all == "?") {
    const double size = policy.fonts.reportedSize;
    // Written as a negation so that NaN is rejected along with zero and negative sizes.
    if (!(size > 0) || !std::isfinite(size)) return;
    char digits[32];
    // to_chars writes no terminating null, so the length is taken from the returned pointer.
    const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, size);
    ReplyBuffer reply;
    reply.appendText("\x1b]");
    reply.appendInt(number);
    reply.appendByte(";");
    reply.appendBytes(static_cast<size_t>(written.ptr - digits), digits);
    const Terminator end = oscTerminator();
    reply.appendBytes(end.length, end.bytes);
    writeReply(capabilityKind(TerminalCapability::ReadStatus), reply);
    return;
  }
  // An empty text resets the size. It does not pass through requestFont, so it asks for the
  // permission here.
  if (all.empty()) {
    if (!isOscAllowed(capabilityKind(TerminalCapability::SetFont), 0, nullptr)) return;
    if (hooks.host != nullptr) {
      hooks.host->fontSizeReset();
    } else {
      (void)queueFontRequest({}, 0, 0, true);
    }
    return;
  }
  const bool change = all[0] == '+' || all[0] == '-';
  const std::string_view digits = change ? all.substr(1) : all;
  // A sign and 15 digits, or 16 digits alone, is the longest accepted text. The check runs on what
  // follows the sign, so "+-2" fails.
  if (digits.empty() || digits.size() > (change ? 15u : 16u) || !isSizeNumber(digits)) return;
  const std::optional<double> value = parseDecimalNumber(digits.size(), digits.data());
  if (!value) return;
  if (change) {
    // A change of zero is ignored, as is an absolute size of zero; "-2" is passed on as a change
    // of -2.
    if (*value != 0) (void)requestFont({}, 0, all[0] == '-' ? -*value : *value);
  } else if (*value > 0) {
    (void)requestFont({}, *value, 0);
  }
}

}  // namespace talvenrik
