// OSC 1337: the extended commands, each named by the word its text begins
// with: reports of the cell size and of variables, marks, the working
// directory and remote host, user variables, the badge, inline images,
// attention and focus, the cursor shape, colour presets and a clipboard copy.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "core/utf8.h"
#include "terminal/blocks/typography_facts.h"
#include "terminal/osc/reply_buffer.h"
#include "terminal/graphics/image_decode.h"
#include "terminal/graphics/inline_image.h"
#include "terminal/graphics/handlers/graphics_actions.h"

namespace talvenrik {
namespace {

// Matches the start of an OSC 1337 text against fixed words and hands the rest to a helper, to the
// terminal or to its host. Base64 payloads are decoded into buffers whose size is bounded by the
// input or by a fixed limit. The badge and the user variables stay in extendedCommands, where a
// later ReportVariable can read the variables back. Permission is asked before most changes, while
// replies carry their capability into writeReply.
constexpr size_t kInlineDecodeLimit = 134221824;

// The result is a view into the caller's bytes, so callers copy it into a string when they keep
// it.
std::string_view cutUtf8(std::string_view text, size_t limit) {
  return text.substr(0, truncateUtf8(text.size(), reinterpret_cast<const uint8_t*>(text.data()), limit));
}

// Base64 into a string of at most `capacity` bytes; false when malformed.
bool decodeText(std::string_view text, size_t capacity, std::string& out) {
  // The decoder writes straight into the string, so it is grown first and shrunk to the real
  // length afterwards. On failure it keeps its full capacity of meaningless bytes, and callers
  // must discard it.
  out.resize(capacity);
  const int32_t n = base64Decode(text.size(), text.data(), out.data(), capacity);
  if (n < 0) return false;
  out.resize(static_cast<size_t>(n));
  return true;
}

// Appends the terminator last, after the complete body; the capability goes with the reply to
// writeReply.
void writeReplyWithTerminator(Terminal& t, TerminalCapability kind, std::string reply) {
  const Terminal::Terminator end = t.oscTerminator();
  reply.append(end.bytes, end.length);
  t.writeReply(capabilityKind(kind), reply.data(), reply.size());
}

// Decodes the requested name, collects its value and sends only the value back, in Base64. An
// unknown name or an unset user variable still gets a reply, with an empty value.
void reportVariable(Terminal& t, std::string_view encoded) {
  std::string name;
  if (!decodeText(encoded, 133, name) || name.empty()) return;
  // The prefix is optional: "session.columns" and "columns" are the same request.
  if (name.starts_with("session.")) name.erase(0, 8);
  std::string value;
  TerminalCapability kind = TerminalCapability::ReadStatus;
  const bool windowOps = t.policy.allowWindowOps != 0;
  if (name == "columns" || name == "rows") {
    // With window operations off there is no reply at all, unlike the empty reply for an unknown
    // name.
    if (!windowOps) return;
    value = std::to_string(name == "rows" ? t.rows : t.columns);
    kind = TerminalCapability::ReadSize;
  } else if (name == "name" || name == "terminalWindowName" || name == "terminalIconName") {
    if (!windowOps) return;
    value = name == "terminalIconName" ? t.iconName.text() : t.windowTitle.text();
    // Only "name" has a fallback; the window title and the icon name are reported empty when they
    // are empty.
    if (name == "name" && value.empty()) value = "Talvenrik";
    kind = TerminalCapability::ReadTitle;
  } else if (name == "path") {
    value = t.shellIntegrationState.workingDirectory.text();
  } else if (name.starts_with("user.")) {
    const std::string_view wanted = std::string_view(name).substr(5);
    for (const UserVariable& v : t.extendedCommands.userVariables) {
      if (v.inUse && v.name == wanted) {
        value = v.value;
        break;
      }
    }
  }
  const size_t encodedLength = base64EncodedLength(value.size());
  // 5464 Base64 characters carry at most 4098 bytes; a longer value gets no reply instead of a
  // shortened one.
  if (encodedLength > 5464) return;
  std::string reply = "\x1b]1337;ReportVariable=";
  // Remembers where the prefix ends, so that the encoder can write into the reply without a second
  // buffer.
  const size_t at = reply.size();
  reply.resize(at + encodedLength);
  if (base64Encode(value.data(), value.size(), reply.data() + at, encodedLength) < 0) return;
  writeReplyWithTerminator(t, kind, std::move(reply));
}

// Takes NAME=BASE64 and splits at the first equals sign, so padding stays in the value: "a=Zm8="
// gives the name "a" and the data "Zm8=".
void setUserVariable(Terminal& t, std::string_view rest) {
  const size_t equals = rest.find('=');
  if (equals == std::string_view::npos || equals == 0) return;
  // Cut before the search, so names that differ only past the limit share one slot.
  const std::string name(cutUtf8(rest.substr(0, equals), kUserVariableNameLimit));
  const std::string_view encoded = rest.substr(equals + 1);
  UserVariable* variables = t.extendedCommands.userVariables;
  UserVariable* end = variables + kUserVariableSlots;
  UserVariable* same = std::find_if(variables, end, [&](const UserVariable& v) { return v.inUse && v.name == name; });
  // An empty value removes the variable; for a name that has no slot it does nothing.
  if (encoded.empty()) {
    if (same != end) *same = UserVariable{};
    return;
  }
  std::string value;
  // The extra four bytes cover an unfinished last group: 10 characters can carry 7 bytes, and the
  // capacity is 2 * 3 + 4 = 10. Malformed data returns here, before any slot is touched, so the
  // old value survives.
  if (!decodeText(encoded, (encoded.size() / 4) * 3 + 4, value)) return;
  value = std::string(cutUtf8(value, kUserVariableValueLimit));
  // A free slot is looked for only when the name has none, which keeps each name in a single slot.
  if (same == end) same = std::find_if(variables, end, [](const UserVariable& v) { return !v.inUse; });
  if (same == end) return;  // all 32 in use
  same->name = name;
  same->value = std::move(value);
  same->inUse = 1;
}

void setBadge(Terminal& t, std::string_view encoded) {
  std::string decoded;
  // 348 is a multiple of four, so cutting there does not split a Base64 group; it decodes to at
  // most 261 bytes, within the 264 given.
  if (!decodeText(encoded.substr(0, 348), 264, decoded)) return;
  // The cast matters where char is signed: without it, UTF-8 bytes above 127 would be negative,
  // compare below 32 and be erased.
  std::erase_if(decoded, [](char c) { return static_cast<uint8_t>(c) < 32 || c == 127; });
  const std::string badge(cutUtf8(decoded, kBadgeLimit));
  ExtendedCommandState& state = t.extendedCommands;
  // Repeating the same badge neither raises the generation nor notifies the host.
  if (badge == state.badge) return;
  state.badge = badge;
  ++state.badgeGeneration;
  if (t.hooks.host != nullptr) t.hooks.host->statusChanged();
}

// The raw argument texts, turned into numbers later; an empty string means that the argument was
// not given.
struct InlineArguments {
  std::string width;
  std::string height;
  std::string preserveAspectRatio;
};

// Splits at semicolons, then at the first equals sign. "width=50%;inline=1" sets the width and
// ignores the other key; items without an equals sign are skipped, and a repeated key keeps its
// last value.
InlineArguments parseInlineArguments(std::string_view arguments) {
  InlineArguments out;
  while (!arguments.empty()) {
    const size_t semicolon = arguments.find(';');
    const std::string_view item = arguments.substr(0, semicolon);
    arguments = semicolon == std::string_view::npos ? std::string_view() : arguments.substr(semicolon + 1);
    const size_t equals = item.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = item.substr(0, equals);
    const std::string_view value = item.substr(equals + 1);
    if (key == "width") out.width = value.substr(0, 23);
    if (key == "height") out.height = value.substr(0, 23);
    if (key == "preserveAspectRatio") out.preserveAspectRatio = value.substr(0, 7);
  }
  return out;
}

// Decodes the file, works out a box in cells and in pixels, adds the image to the store and then
// places it at the cursor. A failure at any step before placing returns without a reply.
void showInlineFile(Terminal& t, std::string_view rest) {
  const size_t colon = rest.find(':');
  // The first colon separates arguments from data, and both the colon and some data are required.
  if (colon == std::string_view::npos || colon + 1 == rest.size()) return;
  const InlineArguments arguments = parseInlineArguments(rest.substr(0, colon));
  const std::string_view encoded = rest.substr(colon + 1);
  const size_t capacity = encoded.size() / 4 * 3 + 4;
  // Tested before allocating, so the sender cannot make the terminal reserve more than the limit.
  if (capacity > kInlineDecodeLimit) return;
  PixelBuffer file = allocatePixels(capacity);
  if (!file) return;
  const int32_t fileLength = base64Decode(encoded.size(), encoded.data(), file.get(), capacity);
  if (fileLength < 1) return;
  // Always RGBA, whatever the file held: the store reads four bytes a pixel.
  DecodedImage image = decodeInlineImage(file.get(), static_cast<size_t>(fileLength));
  file.reset();
  if (!image.ok || !image.pixels) return;

  const ImageScreenView view = t.imageScreenView();
  const double cw = view.cellW();
  const double ch = view.cellH();
  const double iw = image.width;
  const double ih = image.height;
  const uint64_t widthArgument = parseImageDimension(arguments.width.c_str());
  const uint64_t heightArgument = parseImageDimension(arguments.height.c_str());
  const DimensionKind widthKind = dimensionKind(widthArgument);
  const DimensionKind heightKind = dimensionKind(heightArgument);
  const DimensionSize ws = inlineDimensionSize(widthKind, dimensionValue(widthArgument), t.columns, cw);
  const DimensionSize hs = inlineDimensionSize(heightKind, dimensionValue(heightArgument), t.rows, ch);
  double columns = 0, rows = 0, targetWidth = 0, targetHeight = 0;
  // With neither size given the image keeps its own pixels: 100 x 50 in 8 x 16 cells covers 13
  // columns and 4 rows.
  if (!ws.set && !hs.set) {
    columns = std::ceil(iw / cw);
    rows = std::ceil(ih / ch);
    targetWidth = iw;
    targetHeight = ih;
  } else if (!hs.set) {
    columns = ws.cells;
    targetWidth = ws.pixels;
    // The height follows the image's proportions: a width of 80 pixels for a 100 x 50 image gives
    // 40 pixels, which is 3 rows of 16.
    targetHeight = targetWidth * ih / iw;
    rows = std::ceil(targetHeight / ch);
  } else if (!ws.set) {
    rows = hs.cells;
    targetHeight = hs.pixels;
    targetWidth = targetHeight * iw / ih;
    // Columns are rounded to the nearest here, whereas derived rows are rounded up: 98 pixels over
    // cells of 8 gives 12.
    columns = std::round(targetWidth / cw);
  } else {
    columns = ws.cells;
    targetWidth = ws.pixels;
    rows = hs.cells;
    targetHeight = hs.pixels;
  }
  // Even a tiny image occupies one cell each way.
  columns = std::max(columns, 1.0);
  rows = std::max(rows, 1.0);
  bool fitted = false;
  // Counts the columns from the cursor to the right edge: with 80 columns and the cursor at 70
  // there is room for 10.
  const double room = std::max(t.columns - t.activeCursor->column, 1);
  if (columns > room) {
    // Rows shrink in step with columns: 40 x 20 cells in a room of 10 becomes 10 x 5.
    rows = std::max(std::floor(rows * room / columns), 1.0);
    columns = room;
    fitted = true;
  }
  // Comes after the width fit and can only reduce the columns, so the image still fits the room.
  // 20 columns by 510 rows becomes 10 by 255.
  if (rows > 255) {
    columns = std::max(std::floor(columns * 255 / rows), 1.0);
    rows = 255;
    fitted = true;
  }
  if (fitted) {
    // The pixel target must follow the reduced box, or the image would be drawn at its earlier
    // size.
    targetWidth = columns * cw;
    targetHeight = rows * ch;
  }
  columns = std::min(columns, 65535.0);
  // Only a value that begins with 0 turns this off; a missing argument keeps the proportions.
  const bool keepAspect = arguments.preserveAspectRatio.empty() || arguments.preserveAspectRatio[0] != '0';
  int32_t cellColumns = 0, cellRows = 0;
  uint64_t display = 0;
  // An exact pixel size is worked out when no size was given, when one was given in pixels or when
  // the box was reduced. Otherwise the store gets cell counts alone, and display stays 0.
  if ((!ws.set && !hs.set) || widthKind == DimensionKind::Pixels || heightKind == DimensionKind::Pixels || fitted) {
    if (keepAspect) {
      // The smaller scale fits both ways: 100 x 50 in a target of 80 x 80 scales by 0.8 to 80 x
      // 40.
      const double scale = std::min(targetWidth / iw, targetHeight / ih);
      targetWidth = iw * scale;
      targetHeight = ih * scale;
    }
    const auto displayWidth = static_cast<uint64_t>(std::clamp(std::round(targetWidth), 1.0, 65535.0));
    const auto displayHeight = static_cast<uint64_t>(std::clamp(std::round(targetHeight), 1.0, 65535.0));
    // Width goes in the low 32 bits and height in the high 32.
    display = displayWidth | (displayHeight << 32);
    cellColumns = static_cast<int32_t>(columns);
    cellRows = static_cast<int32_t>(rows);
  } else {
    // Zero marks a dimension that was not specified.
    cellColumns = ws.set ? static_cast<int32_t>(columns) : 0;
    cellRows = hs.set ? static_cast<int32_t>(rows) : 0;
    if (ws.set && hs.set && keepAspect) {
      // Compares the two aspect ratios by cross-multiplying, then keeps the side that limits the
      // image. For 100 x 50 in 10 x 10 cells of 8 x 16, 4000 <= 16000, so the columns stay and the
      // rows become 0.
      if (ih * columns * cw <= rows * ch * iw) {
        cellRows = 0;
      } else {
        cellColumns = 0;
      }
    }
  }
  bool redraw = false;
  if (!t.imageStore.addInlineImage(image.pixels, image.width, image.height, cellColumns, cellRows, display,
                                   t.activeCursor->column, t.activeCursor->row, view, redraw)) {
    return;  // the pixels go with `image`
  }
  if (redraw) t.requestFullRedraw();
  // Placement uses the worked-out box, not cellColumns and cellRows, since either of those may be
  // 0.
  const uint64_t packed = static_cast<uint32_t>(static_cast<int32_t>(columns)) |
                          (static_cast<uint64_t>(static_cast<uint32_t>(rows)) << 32);
  placeInline(t, packed, 0);
}

// Changes the shape but keeps the blinking: odd styles and 0 count as blinking, other even ones as
// steady. Shape 1 with style 3 active gives 5. Only the first character is read.
void setCursorShape(Terminal& t, std::string_view value) {
  if (value.empty()) return;
  const bool blinking = t.cursorStyle == 0 || t.cursorStyle % 2 == 1;
  uint8_t steady = 0;
  switch (value[0]) {
    case '0': steady = 2; break;
    case '1': steady = 6; break;
    case '2': steady = 4; break;
    default: return;
  }
  t.cursorStyle = static_cast<uint8_t>(blinking ? steady - 1 : steady);
}

// Uses the clipboard hook without testing it, so the caller must have checked that it is not null.
void copyToClipboard(Terminal& t, std::string_view encoded) {
  if (encoded.size() > 1048576) return;
  // Up to 341 characters decode to at most 255 bytes, so 256 is enough for short texts.
  const size_t capacity = encoded.size() < 342 ? 256 : encoded.size() / 4 * 3 + 4;
  std::string bytes;
  if (!decodeText(encoded, capacity, bytes)) return;
  t.hooks.clipboardHook->setClipboardText(0, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// A 64ths-of-a-pixel size as an exact decimal: 1000/64 is 15.625.
void appendSixtyFourths(ReplyBuffer& reply, uint32_t value) {
  reply.appendInt(static_cast<int32_t>(value / 64));
  const uint32_t fraction = value % 64;
  if (fraction == 0) return;
  reply.appendByte(".");
  // fraction / 64 has at most six decimal digits: fraction × 10^6 / 64.
  uint32_t scaled = fraction * 15625;
  // Filled from the right so that leading zeros survive: a fraction of 1 gives 015625.
  char digits[6];
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + scaled % 10);
    scaled /= 10;
  }
  // The fraction is not zero here, so trimming trailing zeros stops at a real digit: 625000
  // becomes 625.
  size_t n = 6;
  while (digits[n - 1] == '0') --n;
  reply.appendBytes(n, digits);
}

// The cell size of the client that drives this pane, as its typography facts
// give it in 64ths of a pixel; the default 8 x 16 cell where it gives none.
void reportCellSize(Terminal& t) {
  const TypographyFacts* facts = t.blockLayouts.facts.get();
  // Each dimension falls back on its own, so a known height can be paired with the default width.
  const uint32_t height = facts != nullptr && facts->cellHeight != 0 ? facts->cellHeight : 16 * 64;
  const uint32_t width = facts != nullptr && facts->cellWidth != 0 ? facts->cellWidth : 8 * 64;
  ReplyBuffer reply;
  reply.appendText("\x1b]1337;ReportCellSize=");
  // Height is sent before width.
  appendSixtyFourths(reply, height);
  reply.appendByte(";");
  appendSixtyFourths(reply, width);
  const Terminal::Terminator end = t.oscTerminator();
  reply.appendBytes(end.length, end.bytes);
  // A reply that did not fit its buffer is dropped, not sent cut short.
  if (!reply.overflow) t.writeReply(capabilityKind(TerminalCapability::ReadWindowPosition), reply.bytes, reply.length);
}

}  // namespace

// Exact words are compared whole and the others by prefix, with the first match winning; an
// unknown word does nothing.
void Terminal::oscItermCommand(int64_t length, const char* text) {
  const std::string_view all(text, static_cast<size_t>(std::max<int64_t>(length, 0)));
  auto allowed = [this](TerminalCapability kind) { return isOscAllowed(capabilityKind(kind), 0, nullptr); };
  // Sets rest only on a match, so the branches can share one variable.
  auto after = [&all](std::string_view prefix, std::string_view& rest) {
    if (!all.starts_with(prefix)) return false;
    rest = all.substr(prefix.size());
    return true;
  };
  std::string_view rest;
  if (all == "ReportCellSize") {
    if (!policy.allowWindowOps) return;
    reportCellSize(*this);
  } else if (after("ReportVariable=", rest)) {
    reportVariable(*this, rest);
  } else if (all == "SetMark") {
    // Marks are set only while buffer 0 is active and a grid exists.
    if (activeBuffer == 0 && grid) markCursorRow(0x01);
  } else if (after("CurrentDir=", rest)) {
    // Permission comes first, and the change is announced only after the new directory is stored.
    if (!allowed(TerminalCapability::SetWorkingDirectory)) return;
    setReportedDirectory(static_cast<int64_t>(rest.size()), rest.data());
    tellDirectoryChanged();
  } else if (after("RemoteHost=", rest)) {
    if (!allowed(TerminalCapability::SetHostName)) return;
    const std::string_view host = cutUtf8(rest, 1024);
    (void)shellIntegrationState.remoteHost.assign(host.size(), host.data());
  } else if (after("SetBadgeFormat=", rest)) {
    setBadge(*this, rest);
  } else if (after("SetUserVar=", rest)) {
    if (allowed(TerminalCapability::SetSessionVariable)) setUserVariable(*this, rest);
  } else if (after("File=", rest)) {
    showInlineFile(*this, rest);
  } else if (after("RequestAttention=", rest)) {
    // "no" gives 2 and "once" gives 0; any other text, even an empty one, gives 1.
    const int32_t mode = rest == "no" ? 2 : rest == "once" ? 0 : 1;
    if (hooks.host != nullptr && allowed(TerminalCapability::DemandAttention)) hooks.host->requestAttention(mode);
  } else if (after("CursorShape=", rest)) {
    if (allowed(TerminalCapability::SetCursorShape)) setCursorShape(*this, rest);
  } else if (all == "StealFocus") {
    if (hooks.host != nullptr && allowed(TerminalCapability::TakeFocus)) hooks.host->stealFocus();
  } else if (after("SetColors=preset=", rest)) {
    if (policy.allowColorOps && hooks.host != nullptr && allowed(TerminalCapability::SetColoursSecond)) {
      hooks.host->applyColorPreset(rest.size(), rest.data());
    }
  } else if (after("Copy=:", rest)) {
    // Tests the hook here because copyToClipboard calls it unconditionally; a write mode of 1
    // blocks the copy.
    if (clipboardSwitches.enabled != 0 && clipboardSwitches.writeMode != 1 && hooks.clipboardHook != nullptr &&
        allowed(TerminalCapability::WriteClipboard)) {
      copyToClipboard(*this, rest);
    }
  }
}

}  // namespace talvenrik
