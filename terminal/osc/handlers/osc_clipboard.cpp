// OSC 52: clipboard writes (whole or in pieces) handed to the owner, and
// reads answered by the session's read mode.

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "core/base64.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

// Carries out OSC 52 commands: a list of Pc characters names the clipboards, and the rest either
// queries their text or brings base64 to store. clipboardCommand checks the list, then answers a
// query by the read mode or decodes the data for writeClipboard, which consults the policy before
// the owner gets the bytes. A write sent in pieces is kept in clipboardPieces from one command to
// the next until a piece without the closing '!' ends it. A read the owner answers later is marked
// in clipboardRead, which OSC 5522 reads share, so one can be pending at a time.
constexpr size_t kSelectionTextLimit = 15;
// 341 characters hold 85 whole groups of four, which decode to 255 bytes, so texts up to this
// length fit the fixed 256-byte buffer.
constexpr size_t kSmallPayload = 341;

// The selection number of a Pc character, -1 for none.
constexpr int32_t selectionOf(char c) {
  switch (c) {
    case 'c': return 0;
    case 'p': return 1;
    case 'q': return 2;
    case 's': return 3;
    default: return c >= '0' && c <= '7' ? 4 + (c - '0') : -1;
  }
}
static_assert(selectionOf('s') == 3 && selectionOf('0') == 4 && selectionOf('7') == 11 && selectionOf('x') == -1);

bool isBase64Byte(char c) {
  return c == '+' || c == '/' || c == '=' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

void Terminal::oscClipboard(int64_t length, const char* text) { clipboardCommand(length, text); }

void Terminal::clipboardCommand(int64_t length, const char* text) {
  if (!clipboardSwitches.enabled || length <= 0) return;
  std::string_view rest(text, static_cast<size_t>(length));
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  const size_t split = rest.find(';');
  if (rest.empty() || split == std::string_view::npos) return;
  std::string_view selection = rest.substr(0, std::min(split, kSelectionTextLimit));
  selection = selection.substr(0, selection.find('\0'));
  // An empty Pc means "s0", numbers 3 and 4: ";YWJj" writes "abc" to both, while a query reads
  // just the first, 3.
  if (selection.empty()) selection = "s0";
  const std::string_view data = rest.substr(split + 1);
  ClipboardPieces& pieces = clipboardPieces;
  const auto cancelPieces = [&pieces] {
    pieces.text = ByteBuffer{};
    pieces.inProgress = 0;
    pieces.overflow = 0;
  };
  // One unknown character refuses the whole command and also drops the pieces collected so far; a
  // command without ';' has already returned above and leaves them alone.
  if (!std::all_of(selection.begin(), selection.end(), [](char c) { return selectionOf(c) >= 0; })) {
    cancelPieces();
    return;
  }

  if (data == "?") {
    cancelPieces();
    if (hooks.clipboardHook == nullptr) return;
    const int32_t number = selectionOf(selection[0]);
    switch (clipboardSwitches.readMode) {
      case 0: requestClipboardRead(number, selection, true); return;
      case 1: {
        if (hooks.clipboardHook->defersDirectRead()) {
          requestClipboardRead(number, selection, false);
          return;
        }
        std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kClipboardBase64Limit]);
        if (!buffer) {
          replyEmptyClipboard(selection);
          return;
        }
        const int64_t read = hooks.clipboardHook->readClipboardText(number, buffer.get(), kClipboardBase64Limit);
        // A negative count ends the query with no reply, while zero goes on to a reply without
        // text.
        if (read < 0) return;
        // Clamped to the buffer size, so a larger count from the hook cannot make the encoder read
        // past the end.
        const auto count = static_cast<size_t>(std::min<int64_t>(read, kClipboardBase64Limit));
        const Terminator end = oscTerminator();
        const size_t encoded = base64EncodedLength(count);
        const size_t total = 5 + selection.size() + 1 + encoded + end.length;
        std::unique_ptr<char[]> reply(new (std::nothrow) char[total]);
        if (!reply) {
          replyEmptyClipboard(selection);
          return;
        }
        size_t n = 0;
        std::memcpy(reply.get(), "\x1b]52;", 5);
        n += 5;
        std::memcpy(reply.get() + n, selection.data(), selection.size());
        n += selection.size();
        reply[n++] = ';';
        // A negative result counts as zero; cast to size_t it would move n far outside the reply.
        n += static_cast<size_t>(std::max(base64Encode(buffer.get(), count, reply.get() + n, encoded), 0));
        std::memcpy(reply.get() + n, end.bytes, end.length);
        n += end.length;
        if (!writeLongReply(capabilityKind(TerminalCapability::ReadClipboard), reply.get(), n)) {
          replyEmptyClipboard(selection);
        }
        return;
      }
      case 2: replyEmptyClipboard(selection); return;
      default: return;
    }
  }

  if (clipboardSwitches.writeMode == 1 || hooks.clipboardHook == nullptr) {
    cancelPieces();
    return;
  }
  // "YWJj!" is a piece with more to follow. A lone "!" is not, because a base64 byte must stand
  // before the mark.
  const bool piece = data.size() >= 2 && data.back() == '!' && isBase64Byte(data[data.size() - 2]);
  const auto decodeAndWrite = [this](std::string_view pc, std::string_view base64) {
    if (base64.size() > static_cast<size_t>(kClipboardBase64Limit)) return;
    // Above the small size, 400 characters get 400 / 4 * 3 + 4 = 304 bytes for the 300 they decode
    // to.
    const size_t capacity = base64.size() <= kSmallPayload ? 256 : base64.size() / 4 * 3 + 4;
    std::unique_ptr<uint8_t[]> decoded(new (std::nothrow) uint8_t[capacity]);
    if (!decoded) return;
    const int32_t n = base64Decode(base64.size(), base64.data(), decoded.get(), capacity);
    // Text that does not decode still reaches writeClipboard, as a write of zero bytes.
    writeClipboard(pc, decoded.get(), n > 0 ? static_cast<size_t>(n) : 0);
  };
  if (!pieces.inProgress && !piece) {
    decodeAndWrite(selection, data);
    return;
  }
  const std::string_view remembered(pieces.selection, pieces.selectionLength);
  // The Pc text itself is compared, so "cp" and "pc" count as different transfers, and a change of
  // selection discards the earlier pieces and starts anew.
  if (!pieces.inProgress || remembered != selection) {
    cancelPieces();
    pieces.inProgress = 1;
    std::memcpy(pieces.selection, selection.data(), selection.size());
    pieces.selectionLength = static_cast<uint8_t>(selection.size());
  }
  const std::string_view part = piece ? data.substr(0, data.size() - 1) : data;
  // Overflow sticks: the text is released at once and later pieces are ignored, yet the transfer
  // stays in progress so that its tail is not mistaken for a fresh write.
  if (!pieces.overflow && !part.empty() && !pieces.text.append(part.size(), part.data(), kClipboardBase64Limit)) {
    pieces.overflow = 1;
    pieces.text = ByteBuffer{};
  }
  if (piece) return;
  // "c;YWJj!" followed by "c;ZGVm" decodes "YWJjZGVm" to "abcdef". After an overflow nothing is
  // written at all.
  if (!pieces.overflow) {
    decodeAndWrite({pieces.selection, pieces.selectionLength},
                   {pieces.text.data != nullptr ? pieces.text.data : "", static_cast<size_t>(pieces.text.length)});
  }
  cancelPieces();
}

void Terminal::writeClipboard(std::string_view selectionText, const uint8_t* data, size_t length) {
  // selectionOf yields 0 to 11, and repeats are left out, so twelve slots are enough: "ccp"
  // becomes 0, 1.
  int32_t selections[12];
  int32_t count = 0;
  for (char c : selectionText) {
    const int32_t number = selectionOf(c);
    if (number >= 0 && std::find(selections, selections + count, number) == selections + count) {
      selections[count++] = number;
    }
  }
  if (count == 0) selections[count++] = 0;
  if (!clipboardSwitches.enabled || clipboardSwitches.writeMode == 1 || hooks.clipboardHook == nullptr) return;
  // Answer 1 writes now, 2 hands the write to the policy hook, and other answers drop it. Without
  // a hook, only policy level 0 may write.
  if (hooks.policyHook != nullptr) {
    const int32_t answer = hooks.policyHook->allow(capabilityKind(TerminalCapability::WriteClipboard),
                                                   hooks.policyLevel, count, selections);
    if (answer == 2) {
      hooks.policyHook->deferClipboardWrite(hooks.policyLevel, selections, count, data, length);
      return;
    }
    if (answer != 1) return;
  } else if (hooks.policyLevel != 0) {
    return;
  }
  for (int32_t i = 0; i < count; ++i) hooks.clipboardHook->setClipboardText(selections[i], data, length);
}

void Terminal::replyEmptyClipboard(std::string_view selectionText) {
  const std::string_view pc = selectionText.substr(0, kSelectionTextLimit);
  const Terminator end = oscTerminator();
  // The introducer, 15 selection characters and ';' take 21 bytes, which leaves 11 for the
  // terminator.
  char reply[32];
  size_t n = 0;
  std::memcpy(reply, "\x1b]52;", 5);
  n += 5;
  std::memcpy(reply + n, pc.data(), pc.size());
  n += pc.size();
  reply[n++] = ';';
  std::memcpy(reply + n, end.bytes, end.length);
  n += end.length;
  writeReply(capabilityKind(TerminalCapability::ReadClipboard), reply, n);
}

void Terminal::requestClipboardRead(int32_t selection, std::string_view selectionText, bool ask) {
  ClipboardReadState& read = clipboardRead;
  if (!read.pending && hooks.clipboardHook != nullptr) {
    // Marked pending before the owner is called and taken back if it refuses. A query that comes
    // while another read is pending gets the empty reply.
    read.pending = 1;
    read.endedWithBel = sequence.oscEndedWithBel;
    read.selection = static_cast<uint8_t>(selection);
    // Zero lengths keep the id and types of an earlier OSC 5522 read from being taken as part of
    // this one.
    read.idLength = 0;
    read.mediaTypesLength = 0;
    ClipboardReadRequest request;
    request.selection = selection;
    request.selectionText = selectionText.data();
    request.selectionTextLength = selectionText.size();
    request.ask = ask;
    if (hooks.clipboardHook->requestClipboardRead(request)) return;
    read.pending = 0;
  }
  replyEmptyClipboard(selectionText);
}

}  // namespace talvenrik
