// The tmux control-mode reader: recognising the start of control mode,
// cutting its lines, decoding %output data and reading notifications; and
// the terminal's delivery of the decoded bytes to the terminal of each pane.

#include "terminal/parser/tmux_control_parser.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

constexpr char kDcsEntry[] = "\033P1000p";
constexpr char kBeginPrefix[] = "%begin ";
constexpr uint8_t kEntryLength = 7;
// Both prefixes share one length, which feedByte uses to end either match and to size the copy
// into the line buffer; changing one prefix has to fail here first. The 1 taken off is the
// terminating zero.
static_assert(sizeof kDcsEntry - 1 == kEntryLength && sizeof kBeginPrefix - 1 == kEntryLength);

// The line machine's states.
enum TmuxLineState : uint32_t {
  collecting = 0,
  expectPane = 1,
  paneDigits = 2,
  outputData = 4,
  afterBackslash = 5,
  oneOctal = 6,
  twoOctal = 7,
  extendedHeader = 8,
  afterColon = 9,
};

bool isOctal(uint8_t b) { return b >= '0' && b <= '7'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// substr cuts its count to the text's length, so a text shorter than the prefix compares unequal
// instead of being read past its end.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The prefix followed by a digit.
bool startsWithThenDigit(std::string_view text, std::string_view prefix) {
  // The size is tested first because the last test reads the byte just after the prefix.
  return text.size() > prefix.size() && startsWith(text, prefix) && isDigit(text[prefix.size()]);
}

// Reads decimal digits at `at`, clamped; false when there is none.
bool readTmuxNumber(std::string_view text, size_t& at, uint32_t& value) {
  const size_t start = at;
  uint64_t v = 0;
  while (at < text.size() && isDigit(text[at])) {
    // Clamping after each digit keeps the 64-bit product from overflowing however long the digits
    // run. `at` still moves past all of them, so the caller finds the text after the number.
    v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(text[at] - '0'), kTmuxNumberLimit);
    ++at;
  }
  value = static_cast<uint32_t>(v);
  return at > start;
}

// The number after the given marker ('@' first, or the first '%').
bool numberAfter(std::string_view rest, char marker, bool markerFirst, size_t& at, uint32_t& value) {
  size_t mark = 0;
  if (markerFirst) {
    if (rest.empty() || rest[0] != marker) return false;
  } else {
    // Text before the marker is skipped: in "@1 %4" the '%' is at 3, reading starts at 4, and the
    // value is 4 with `at` left at 5.
    mark = rest.find(marker);
    if (mark == std::string_view::npos) return false;
  }
  at = mark + 1;
  return readTmuxNumber(rest, at, value);
}

// The "time number" pair at the start of a block line's arguments, cut to
// the tag's room.
std::string_view blockTagOf(std::string_view arguments) {
  const size_t first = arguments.find(' ');
  // For "1 2 3" the spaces are at 1 and 3, so the tag is "1 2". The npos test matters because npos
  // + 1 wraps to 0 and would search from the start again. Opening and closing lines are cut alike,
  // so long pairs still compare equal.
  const size_t second = first == std::string_view::npos ? first : arguments.find(' ', first + 1);
  return arguments.substr(0, std::min(second, kTmuxBlockTagLimit));
}

}  // namespace

// Called in state 0, where delivery goes to this terminal's own parser. It also keeps atLineStart,
// which decides whether a following '%' may begin an entry, so held bytes that turn out to be
// plain text must come through here too.
void TmuxControlParser::passThrough(uint8_t byte, Terminal& terminal) {
  terminal.deliverControlModeEvent(byte);
  atLineStart = byte == '\n' ? 1 : 0;
}

// Brings the reader back to state 0 without calling a hook. Setting atLineStart lets a "%begin "
// that follows directly be recognised; the enable flags and hooks stay, so control mode can start
// again.
void TmuxControlParser::endControlMode() noexcept {
  controlState = 0;
  enteredByDcs = 0;
  escapeHeld = 0;
  blockDepth = 0;
  lineState = collecting;
  lineLength = 0;
  atLineStart = 1;
}

// In state 0 this looks for one of two entries, holding matched bytes back until the match
// completes or fails. In the other states it watches for the ESC backslash that closes a DCS entry
// and gives the remaining bytes to lineByte. Matches carry over between calls, so an entry may be
// split across chunks.
void TmuxControlParser::feedByte(uint8_t byte, Terminal& terminal) {
  if (controlState == 0) {
    if (!(recognizeStart && recognizeStartAllowed)) {
      passThrough(byte, terminal);
      return;
    }
    if (dcsMatch != 0) {
      if (byte == static_cast<uint8_t>(kDcsEntry[dcsMatch])) {
        if (++dcsMatch == kEntryLength) {
          dcsMatch = 0;
          controlState = 1;
          blockDepth = 0;
          enteredByDcs = 1;
          lineState = collecting;
          lineLength = 0;
          if (hooks.onControlModeStart != nullptr) hooks.onControlModeStart(hooks.startUser);
        }
        return;
      }
      const uint8_t held = dcsMatch;
      dcsMatch = 0;
      // A failed match gives back what it held, in order, and then the current byte is examined
      // afresh below. For ESC P1000x six bytes are released and x follows; for ESC ESC the second
      // one starts a new match.
      for (uint8_t i = 0; i < held; ++i) passThrough(static_cast<uint8_t>(kDcsEntry[i]), terminal);
    }
    if (beginMatch != 0) {
      if (byte == static_cast<uint8_t>(kBeginPrefix[beginMatch])) {
        if (++beginMatch == kEntryLength) {
          beginMatch = 0;
          controlState = 1;
          blockDepth = 0;
          enteredByDcs = 0;
          lineState = collecting;
          // The matched text is needed again: notification must see the whole "%begin 1 2 3" line
          // to open the block, so collecting goes on from index 7.
          std::memcpy(line, kBeginPrefix, kEntryLength);
          lineLength = kEntryLength;
          if (hooks.onControlModeStart != nullptr) hooks.onControlModeStart(hooks.startUser);
        }
        return;
      }
      const uint8_t held = beginMatch;
      beginMatch = 0;
      // Releasing these bytes clears atLineStart, so in "%%begin " the second '%' does not start
      // another match.
      for (uint8_t i = 0; i < held; ++i) passThrough(static_cast<uint8_t>(kBeginPrefix[i]), terminal);
    }
    // An ESC may start an entry anywhere in a line, while "%begin " counts only at a line's start.
    // The first byte is held here, not delivered, since the next one decides.
    if (byte == 0x1B) {
      dcsMatch = 1;
    } else if (byte == '%' && atLineStart) {
      beginMatch = 1;
    } else {
      passThrough(byte, terminal);
    }
    return;
  }
  // An ESC alone decides nothing, so it is held until the next byte, even when that arrives in a
  // later call. This applies only to a DCS entry; one made by "%begin " is ended by an exit
  // notification.
  if (enteredByDcs && escapeHeld) {
    escapeHeld = 0;
    if (byte == '\\') {
      endControlMode();
      return;
    }
    if (lineLength < kTmuxLineLimit) line[lineLength++] = 0x1B;
  }
  if (enteredByDcs && byte == 0x1B) {
    escapeHeld = 1;
    return;
  }
  lineByte(byte, terminal);
}

void TmuxControlParser::lineByte(uint8_t byte, Terminal& terminal) {
  switch (lineState) {
    case collecting: {
      if (lineLength < kTmuxLineLimit) {
        line[lineLength++] = static_cast<char>(byte);
        const std::string_view held(line, static_cast<size_t>(lineLength));
        // Compared after each stored byte, and against the whole line, so it matches only at a
        // line's start. Leaving the buffer at this point lets pane data stream through without
        // being bound by the line limit.
        if (held == "%output " || held == "%extended-output ") {
          // 17 is the length of "%extended-output "; the other prefix has 8.
          extendedOutput = held.size() == 17 ? 1 : 0;
          lineLength = 0;
          paneNumber = 0;
          lineState = expectPane;
          return;
        }
      }
      // Outside the room test, so that a line too long for the buffer still ends at its newline.
      if (byte == '\n') notification(*this);
      return;
    }
    case expectPane:
    case paneDigits:
    case extendedHeader:
      // A newline inside the header drops the line with nothing delivered, and collecting starts
      // on the next one.
      if (byte == '\n') {
        lineState = collecting;
      } else if (lineState == expectPane && byte == '%') {
        lineState = paneDigits;
      } else if (lineState == paneDigits && byte >= '0' && byte <= '9') {
        // The clamp keeps the next multiplication by ten within 32 bits.
        paneNumber = std::min<uint32_t>(paneNumber * 10 + (byte - '0'), kTmuxNumberLimit);
      } else if (lineState == paneDigits && byte == ' ') {
        // The pane takes effect only once a space ends its digits, before the first data byte,
        // because delivery reads outputPane.
        outputPane = paneNumber;
        lineState = extendedOutput ? extendedHeader : outputData;
      } else if (lineState == extendedHeader && byte == ':') {
        // For extended output the fields between the pane and the colon are skipped unread.
        lineState = afterColon;
      }
      return;
    case afterColon:
      // One space after the colon belongs to the header. Another byte is already data and goes
      // through the decoder, so a backslash there still begins an escape.
      if (byte == ' ') {
        lineState = outputData;
      } else if (byte == '\n') {
        lineState = collecting;
      } else {
        lineState = outputData;
        deliverOutputByte(*this, byte, terminal);
      }
      return;
    case outputData:
    case afterBackslash:
    case oneOctal:
    case twoOctal:
      deliverOutputByte(*this, byte, terminal);
      return;
    default:
      lineState = collecting;
      return;
  }
}

// Undoes the octal escaping of output data one byte at a time. The progress of an escape lives in
// lineState and octalValue, so it may be split between chunks. For \033 the value goes 0, 3, 27,
// and ESC is delivered.
void TmuxControlParser::deliverOutputByte(TmuxControlParser& p, uint8_t byte, Terminal& terminal) {
  switch (p.lineState) {
    case outputData:
      if (byte == '\n') {
        p.lineState = collecting;
        p.lineLength = 0;
      } else if (byte == '\\') {
        p.lineState = afterBackslash;
      } else if (byte != '\r') {
        terminal.deliverControlModeEvent(byte);
      }
      return;
    case afterBackslash:
      if (byte == '\\') {
        terminal.deliverControlModeEvent('\\');
        p.lineState = outputData;
      } else if (isOctal(byte)) {
        p.octalValue = byte - '0';
        p.lineState = oneOctal;
      } else if (byte == '\n') {
        terminal.deliverControlModeEvent('\\');
        p.lineState = collecting;
        p.lineLength = 0;
      } else {
        terminal.deliverControlModeEvent('\\');
        terminal.deliverControlModeEvent(byte);
        p.lineState = outputData;
      }
      return;
    case oneOctal:
      if (isOctal(byte)) {
        p.octalValue = p.octalValue * 8 + (byte - '0');
        p.lineState = twoOctal;
        return;
      }
      terminal.deliverControlModeEvent('\\');
      terminal.deliverControlModeEvent(static_cast<uint8_t>('0' + p.octalValue));
      // The state is set before the call below, so the byte that broke the escape is treated as
      // ordinary data: a newline ends the line and a backslash starts a new escape. The call goes
      // only one level deep.
      p.lineState = outputData;
      deliverOutputByte(p, byte, terminal);
      return;
    case twoOctal:
      if (isOctal(byte)) {
        // Three octal digits can reach 511, so the value is cut to a byte: \777 gives 255.
        terminal.deliverControlModeEvent(static_cast<uint8_t>((p.octalValue * 8 + (byte - '0')) & 0xFF));
        p.lineState = outputData;
        return;
      }
      terminal.deliverControlModeEvent('\\');
      // The two digits are rebuilt from the value: for \12 it is 10, and 10 / 8 and 10 % 8 give
      // back 1 and 2.
      terminal.deliverControlModeEvent(static_cast<uint8_t>('0' + p.octalValue / 8));
      terminal.deliverControlModeEvent(static_cast<uint8_t>('0' + p.octalValue % 8));
      p.lineState = outputData;
      deliverOutputByte(p, byte, terminal);
      return;
    default:
      p.lineState = collecting;
      return;
  }
}

void TmuxControlParser::feed(const uint8_t* bytes, size_t count, Terminal& terminal) {
  size_t at = 0;
  while (at < count) {
    // Plain output data is handed over as whole runs instead of byte by byte. A held ESC rules
    // that out, since feedByte must judge the byte after it. The test is repeated on each pass
    // because feedByte can change the state.
    if (controlState != 0 && lineState == outputData && !escapeHeld) {
      size_t end = at;
      // A DCS-entered mode must see each ESC itself.
      while (end < count && bytes[end] != '\r' && bytes[end] != '\n' && bytes[end] != '\\' &&
             !(enteredByDcs && bytes[end] == 0x1B)) {
        ++end;
      }
      if (end > at) {
        // Set only when the newline directly follows the run within this chunk.
        const uint8_t endsLine = end < count && bytes[end] == '\n' ? 1 : 0;
        terminal.deliverControlModeRun(bytes + at, end - at, endsLine);
        at = end;
        continue;
      }
    }
    feedByte(bytes[at++], terminal);
  }
}

// Acts on one collected line. Inside a block the line is either the block's end, a nesting line or
// content; outside it is a notification chosen by its prefix, and an unknown one is ignored.
void TmuxControlParser::notification(TmuxControlParser& p) {
  size_t length = static_cast<size_t>(p.lineLength);
  if (length > 0 && p.line[length - 1] == '\n') --length;
  if (length > 0 && p.line[length - 1] == '\r') --length;
  const std::string_view text(p.line, length);
  const TmuxControlHooks& h = p.hooks;
  // Reset before the hooks run, while `text` still points into the line buffer. A hook that wants
  // to keep its text has to copy it, as the next line overwrites it.
  p.lineLength = 0;
  if (p.controlState == 2) {
    const bool ends = startsWithThenDigit(text, "%end ");
    if (ends || startsWithThenDigit(text, "%error ")) {
      const std::string_view own(p.blockTag, p.blockTagLength);
      // The block's own pair is compared before the depth is looked at, so with tag "1 1" and an
      // open "%begin 9 9 9", "%end 1 1 1" closes everything. The 5 and 7 are the lengths of the
      // two prefixes.
      if (blockTagOf(text.substr(ends ? 5 : 7)) == own) {
        p.blockDepth = 0;
        p.controlState = 1;
        if (h.onBlockEnd != nullptr) h.onBlockEnd(h.user);
      } else if (p.blockDepth > 1) {
        --p.blockDepth;
      } else if (h.onBlockLine != nullptr) {
        h.onBlockLine(h.user, text.size(), text.data());
      }
    } else if (startsWithThenDigit(text, "%begin ")) {
      if (p.blockDepth < kTmuxBlockDepthLimit) ++p.blockDepth;
    } else if (h.onBlockLine != nullptr) {
      h.onBlockLine(h.user, text.size(), text.data());
    }
    return;
  }
  if (text.size() >= 8 && startsWithThenDigit(text, "%begin ")) {
    p.controlState = 2;
    p.blockDepth = 1;
    const std::string_view tag = blockTagOf(text.substr(7));
    p.blockTagLength = static_cast<uint8_t>(tag.size());
    // blockTagOf has already cut the tag to the buffer's limit, so the copy fits; "%begin 1 2 3"
    // stores "1 2".
    std::memcpy(p.blockTag, tag.data(), tag.size());
    return;
  }
  uint32_t number = 0;
  size_t at = 0;
  auto restAfter = [&text](std::string_view prefix) { return text.substr(prefix.size()); };
  if (startsWith(text, "%exit") || startsWith(text, "%client-detached") ||
      startsWith(text, "%client-session-changed ")) {
    if (h.onControlModeExit != nullptr) h.onControlModeExit(h.user);
    p.blockDepth = 0;
    // After a DCS entry the mode stays on until its terminator arrives, so the terminator is not
    // printed as text.
    if (!p.enteredByDcs) p.endControlMode();
  } else if (startsWith(text, "%session-changed ")) {
    if (h.onSessionChanged != nullptr) h.onSessionChanged(h.user);
  } else if (startsWith(text, "%session-renamed ")) {
    std::string_view rest = restAfter("%session-renamed ");
    if (!rest.empty() && rest[0] == '$') {
      // Skips the session id and one space: "$1 work" leaves "work".
      size_t i = 1;
      while (i < rest.size() && isDigit(rest[i])) ++i;
      if (i < rest.size() && rest[i] == ' ') ++i;
      rest = rest.substr(i);
    } else if (!rest.empty() && rest[0] == ' ') {
      rest = rest.substr(1);
    }
    if (h.onSessionRenamed != nullptr) h.onSessionRenamed(h.user, rest.size(), rest.data());
  } else if (startsWith(text, "%window-pane-changed ")) {
    if (numberAfter(restAfter("%window-pane-changed "), '%', false, at, number)) p.outputPane = number;
  } else if (startsWith(text, "%window-add ")) {
    if (numberAfter(restAfter("%window-add "), '@', true, at, number) && h.onWindowAdd != nullptr) {
      h.onWindowAdd(h.user, number);
    }
  } else if (startsWith(text, "%window-close ") || startsWith(text, "%unlinked-window-close ")) {
    // Two prefixes of different length share this branch, so the arguments are found by the first
    // space, which both prefixes contain.
    const std::string_view rest = text.substr(text.find(' ') + 1);
    if (numberAfter(rest, '@', true, at, number) && h.onWindowClose != nullptr) h.onWindowClose(h.user, number);
  } else if (startsWith(text, "%window-renamed ")) {
    const std::string_view rest = restAfter("%window-renamed ");
    if (numberAfter(rest, '@', true, at, number)) {
      // Only one space is skipped; the rest is the name, with its inner spaces kept.
      if (at < rest.size() && rest[at] == ' ') ++at;
      if (h.onWindowRenamed != nullptr) h.onWindowRenamed(h.user, number, rest.size() - at, rest.data() + at);
    }
  } else if (startsWith(text, "%layout-change ")) {
    const std::string_view rest = restAfter("%layout-change ");
    if (numberAfter(rest, '@', true, at, number)) {
      if (at < rest.size() && rest[at] == ' ') ++at;
      // Takes the first layout field only. When no space follows, the count becomes very large and
      // substr cuts it to the end of the text.
      const std::string_view layout = rest.substr(at, rest.find(' ', at) - at);
      if (h.onLayoutChange != nullptr) h.onLayoutChange(h.user, number, layout.size(), layout.data());
    }
  } else if (startsWith(text, "%pause ")) {
    if (numberAfter(restAfter("%pause "), '%', false, at, number) && h.onPause != nullptr) h.onPause(h.user, number);
  } else if (startsWith(text, "%pane-mode-changed ")) {
    if (numberAfter(restAfter("%pane-mode-changed "), '%', false, at, number) && h.onPaneModeChanged != nullptr) {
      h.onPaneModeChanged(h.user, number);
    }
  }
}

// Delivers one byte, to this terminal outside control mode or without a resolver, and otherwise to
// the terminal of outputPane. The last answer is cached with its pane number, so a change of pane
// asks again.
void Terminal::deliverControlModeEvent(uint8_t byte) {
  if (controlModeParser.controlState == 0 || paneResolver == nullptr) {
    Parser::step(*this, byte, 0);
    return;
  }
  const uint32_t pane = controlModeParser.outputPane;
  Terminal* target = resolvedTerminal != nullptr && resolvedPaneNumber == pane ? resolvedTerminal : nullptr;
  if (target == nullptr) {
    resolvedPaneNumber = 0;
    resolvedTerminal = nullptr;
    target = paneResolver(ownerUserData, pane, nullptr, 0, 0);
    // With no terminal, or this one, the byte is dropped and nothing is cached, so the next byte
    // asks once more.
    if (target == nullptr || target == this) return;
    resolvedPaneNumber = pane;
    resolvedTerminal = target;
  }
  Parser::step(*target, byte, 0);
}

void Terminal::deliverControlModeRun(const uint8_t* data, size_t length, uint8_t endsLine) {
  if (length == 0) return;
  const auto count = static_cast<int32_t>(length);
  if (controlModeParser.controlState == 0) {
    (void)Parser::feedNested(*this, data, count);
    return;
  }
  if (paneResolver == nullptr) {
    for (size_t i = 0; i < length; ++i) Parser::step(*this, data[i], 0);
    return;
  }
  const uint32_t pane = controlModeParser.outputPane;
  if (resolvedTerminal != nullptr && resolvedPaneNumber == pane) {
    if (resolvedTerminal != this) (void)Parser::feedNested(*resolvedTerminal, data, count);
    return;
  }
  resolvedPaneNumber = 0;
  resolvedTerminal = nullptr;
  // Unlike the single-byte path, the resolver is shown the whole run and whether it ends the line.
  Terminal* target = paneResolver(ownerUserData, pane, data, length, endsLine);
  if (target != nullptr && target != this) {
    resolvedPaneNumber = pane;
    resolvedTerminal = target;
    (void)Parser::feedNested(*target, data, count);
    return;
  }
  // The state was not 0 on entry, so this holds only if it changed during the resolver call; the
  // run is then this terminal's own text.
  if (target == this && controlModeParser.controlState == 0) (void)Parser::feedNested(*this, data, count);
}

}  // namespace talvenrik
