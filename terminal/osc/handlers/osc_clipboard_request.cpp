// OSC 5522: clipboard reads by media type, type listings, and writes of
// several media types sent as base64 pieces with aliases for their text.

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.h"
#include "core/text_helpers.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

// Handles OSC 5522, where metadata of the form key=value:key=value precedes a base64 payload.
// oscClipboardRequest parses it and branches on the type: a read is answered at once through
// ClipboardReadReply or left pending in clipboardRead, while a write runs over several commands.
// That write opens with "write", gathers "walias" names and "wdata" pieces in clipboardWrite, and
// is handed to the owner as one set when a "wdata" with neither mime nor payload arrives. Errors
// in its pieces go through abortClipboardWrite, which ends the transfer with EINVAL; running out
// of room only marks it failed, and the end reports EIO.
constexpr size_t kMediaTypeLimit = 127;
constexpr size_t kTypeListLimit = 511;
constexpr size_t kRequestedTypesLimit = 255;
// 4096 bytes encode to 5464 characters, which leaves room in the 8192-byte reply for the metadata.
// The size is no multiple of 3, so each full piece carries its own padding and decodes alone.
constexpr size_t kReadPiece = 4096;
// 10920 / 4 * 3 = 8190 bytes; one more group would make 8193 and overrun the decode buffer.
constexpr size_t kDecodeRun = 10920;  // whole quanta decoding into 8192 bytes
constexpr int32_t kAliasEntryLimit = 264;

// type and mime are views into the command text and last only as long as it does. The id is a
// filtered copy without a closing NUL, so it must be used together with idLength.
struct ClipboardMetadata {
  std::string_view type;
  std::string_view mime;
  bool hasMime = false;
  uint8_t selection = 0;
  char id[64] = {};
  uint8_t idLength = 0;
  // "name" and "pw" are checked each on its own: a later good value of one
  // must not hide a bad value of the other.
  bool nameValid = true;
  bool passwordValid = true;

  [[nodiscard]] bool valid() const noexcept { return nameValid && passwordValid; }
};

// The id is echoed in replies, so ':' and ';', which separate their fields, and control bytes must
// not get through.
bool isIdByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '_';
}

bool isBase64Alphabet(char c) {
  return c == '+' || c == '/' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool decodes(std::string_view base64) {
  if (base64.size() % 4 != 0) return false;
  // The extra byte gives the decoder a real buffer even when the value is empty.
  std::vector<uint8_t> scratch(base64.size() / 4 * 3 + 1);
  return base64Decode(base64.size(), base64.data(), scratch.data(), scratch.size()) >= 0;
}

ClipboardMetadata parseClipboardMetadata(std::string_view text) {
  ClipboardMetadata m;
  while (!text.empty()) {
    const size_t colon = text.find(':');
    const std::string_view item = text.substr(0, colon);
    text = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
    // Splitting at the first '=' keeps base64 padding in the value: "mime=dGV4dC9wbGFpbg==" yields
    // "dGV4dC9wbGFpbg==".
    const size_t equals = item.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = item.substr(0, equals);
    const std::string_view value = item.substr(equals + 1);
    if (key == "type") {
      m.type = value;
    } else if (key == "mime") {
      m.mime = value;
      m.hasMime = true;
    } else if (key == "loc") {
      // Any value other than "primary", even a misspelt one, selects 0.
      m.selection = value == "primary" ? 1 : 0;
    } else if (key == "id") {
      // A repeated id replaces the earlier one. Characters outside the id set are left out rather
      // than refused, so "a/b" becomes "ab", and those past 64 are dropped.
      m.idLength = 0;
      for (char c : value) {
        if (isIdByte(c) && m.idLength < sizeof m.id) m.id[m.idLength++] = c;
      }
    } else if (key == "name") {
      m.nameValid = decodes(value);
    } else if (key == "pw") {
      m.passwordValid = decodes(value);
    }
  }
  return m;
}

// Decodes a base64 text of at most `limit` decoded bytes; none when its
// length is no multiple of 4 or it does not decode.
std::optional<std::string> decodeLimited(std::string_view base64, size_t limit) {
  if (base64.size() % 4 != 0) return std::nullopt;
  std::string out(limit, '\0');
  const int32_t n = base64Decode(base64.size(), base64.data(), out.data(), limit);
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  return out;
}

// Whether a space-separated list holds the word, letters compared without
// case; empty words of the list are skipped.
bool containsWord(std::string_view list, std::string_view word) {
  while (!list.empty()) {
    const size_t space = list.find(' ');
    const std::string_view item = list.substr(0, space);
    // Without another space the item is the whole remainder, and the emptied list ends the loop.
    // The other word loops here work the same way.
    list = space == std::string_view::npos ? std::string_view() : list.substr(space + 1);
    if (!item.empty() && equalsFolded(item, word)) return true;
  }
  return false;
}

// Builds ESC ]5522;type=read:status=DONE:id=a1 and the terminator, leaving out an empty mime or
// id. A payload that is present but empty still adds its ';', unlike nullopt. Returns -1 and
// leaves the buffer untouched when the reply does not fit.
int64_t formatClipboardReply(char* buffer, size_t capacity, std::string_view terminator, std::string_view type,
                             std::string_view status, std::string_view mime, std::string_view id,
                             std::optional<std::string_view> payload) {
  std::string reply = "\x1b]5522;type=";
  reply.append(type).append(":status=").append(status);
  if (!mime.empty()) reply.append(":mime=").append(mime);
  if (!id.empty()) reply.append(":id=").append(id);
  if (payload) reply.append(";").append(*payload);
  reply.append(terminator);
  if (reply.size() > capacity) return -1;
  std::memcpy(buffer, reply.data(), reply.size());
  return static_cast<int64_t>(reply.size());
}

// The data replies of one read, with the failure that stops them.
struct ClipboardReadReply {
  Terminal& terminal;
  std::string_view id;
  // Once set it stays set: sendData stops its loop and writeStatus writes nothing more, so callers
  // may ignore single results and check at the end.
  bool failed = false;

  void sendData(std::string_view mime, const uint8_t* data, size_t length) {
    char encodedMime[192];
    const int32_t mimeLength = base64Encode(mime.data(), mime.size(), encodedMime, sizeof encodedMime - 1);
    if (mimeLength < 0) {
      failed = true;
      return;
    }
    const Terminal::Terminator end = terminal.oscTerminator();
    char piece[base64EncodedLength(kReadPiece)];
    char reply[8192];
    // 5000 bytes go out as pieces of 4096 and 904. With a length of zero no DATA reply is sent.
    for (size_t offset = 0; offset < length && !failed; offset += kReadPiece) {
      const size_t count = std::min(kReadPiece, length - offset);
      const int32_t n = base64Encode(data + offset, count, piece, sizeof piece);
      const int64_t size = formatClipboardReply(reply, sizeof reply, {end.bytes, end.length}, "read", "DATA",
                                                {encodedMime, static_cast<size_t>(mimeLength)}, id,
                                                std::string_view(piece, static_cast<size_t>(std::max(n, 0))));
      failed = size < 0 || !terminal.writeLongReply(capabilityKind(TerminalCapability::ReadClipboard), reply,
                                                    static_cast<size_t>(size));
    }
  }

  bool writeStatus(std::string_view status) {
    const Terminal::Terminator end = terminal.oscTerminator();
    char reply[128];
    const int64_t size = formatClipboardReply(reply, 127, {end.bytes, end.length}, "read", status, {}, id, std::nullopt);
    if (failed || size < 0 ||
        !terminal.writeLongReply(capabilityKind(TerminalCapability::ReadClipboard), reply, static_cast<size_t>(size))) {
      failed = true;
    }
    return !failed;
  }
};

}  // namespace

void Terminal::replyClipboardStatus(TerminalCapability kind, std::string_view type, std::string_view status,
                                    std::string_view id) {
  const Terminator end = oscTerminator();
  char reply[128];
  // The longest id still fits: with type "write" and status "EINVAL" the reply takes 12 + 5 + 8 +
  // 6 + 4 + 64 = 99 bytes before the terminator.
  const int64_t size = formatClipboardReply(reply, 127, {end.bytes, end.length}, type, status, {}, id, std::nullopt);
  if (size > 0) writeReply(capabilityKind(kind), reply, static_cast<size_t>(size));
}

void Terminal::clearClipboardWrite() { clipboardWrite.clear(); }

void Terminal::abortClipboardWrite() {
  // Copied before the transfer is cleared, because the reply must name the id given when the write
  // began, not the one in the current command.
  const std::string id(clipboardWrite.id, clipboardWrite.idLength);
  clearClipboardWrite();
  replyClipboardStatus(TerminalCapability::WriteClipboard, "write", "EINVAL", id);
}

// A negative length is treated as empty text, and a missing ';' as an empty payload. "read" and
// "write" may come at any time, the other types only while a write is in progress.
void Terminal::oscClipboardRequest(int64_t length, const char* text) {
  if (!clipboardSwitches.enabled) return;
  const std::string_view all(text, static_cast<size_t>(std::max<int64_t>(length, 0)));
  const size_t split = all.find(';');
  const ClipboardMetadata m = parseClipboardMetadata(all.substr(0, split));
  const std::string_view payload = split == std::string_view::npos ? std::string_view() : all.substr(split + 1);
  const std::string_view id(m.id, m.idLength);
  ClipboardWriteTransfer& w = clipboardWrite;

  if (m.type == "read") {
    // A malformed read is dropped without a reply, here and when its type list does not decode; a
    // malformed write gets EINVAL.
    if (!m.valid()) return;
    const std::optional<std::string> words = decodeLimited(payload, kTypeListLimit);
    if (!words) return;
    std::string wanted;
    bool listing = false;
    for (std::string_view rest = *words; !rest.empty();) {
      const size_t space = rest.find(' ');
      const std::string_view word = rest.substr(0, space);
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
      if (word.empty() || containsWord(wanted, word)) continue;
      if (word == ".") listing = true;
      // A word that would exceed the limit is skipped, not the rest of the list: after 200
      // characters a word of 60 is left out, but one of 20 after it still fits. A "." has already
      // set listing by then.
      if (wanted.size() + (wanted.empty() ? 0 : 1) + word.size() > kRequestedTypesLimit) continue;
      if (!wanted.empty()) wanted.push_back(' ');
      wanted.append(word);
    }
    if (wanted.empty()) wanted = "text/plain";
    if (clipboardSwitches.readMode == 2) {
      replyClipboardStatus(TerminalCapability::ReadClipboard, "read", "EPERM", id);
      return;
    }
    // These names come from the last write the owner accepted, so clear() must leave them in place
    // when it ends a transfer.
    const std::string_view lastAliases(w.lastAliases, w.lastAliasesLength);
    // Remembers where the long reply buffer stood before this read, so that finish can take back
    // everything the read added.
    const int32_t mark = replies.longReply.length;
    ClipboardReadReply reply{*this, id};
    const auto finish = [&] {
      if (!reply.writeStatus("DONE") || reply.failed) {
        // A reply that failed halfway is withdrawn whole, and the program sees a single EBUSY
        // instead of an OK with missing data. The minimum keeps a buffer that has since become
        // shorter from being stretched back to the mark.
        replies.longReply.length = std::min(replies.longReply.length, mark);
        if (replies.longReply.data != nullptr) replies.longReply.data[replies.longReply.length] = '\0';
        replyClipboardStatus(TerminalCapability::ReadClipboard, "read", "EBUSY", id);
      }
    };
    // A "." anywhere turns the request into a listing and the other words are not read. It is
    // answered without asking the owner for consent, even in read mode 0, and while another read
    // is pending.
    if (listing) {
      char listed[kTypeListLimit + 1];
      int64_t n = hooks.clipboardHook != nullptr
                      ? hooks.clipboardHook->listClipboardTypes(m.selection, listed, sizeof listed)
                      : -1;
      std::string types;
      if (n >= 0) {
        types.assign(listed, static_cast<size_t>(std::min<int64_t>(n, sizeof listed)));
      } else {
        // When the hook cannot list, or there is none, the answer is plain text plus the aliases
        // of the last accepted write.
        types = "text/plain";
        if (!lastAliases.empty()) types.append(" ").append(lastAliases);
      }
      if (reply.writeStatus("OK")) {
        reply.sendData(".", reinterpret_cast<const uint8_t*>(types.data()), types.size());
      }
      finish();
      return;
    }
    if (hooks.clipboardHook == nullptr) {
      replyClipboardStatus(TerminalCapability::ReadClipboard, "read", "ENOSYS", id);
      return;
    }
    if (clipboardRead.pending) {
      replyClipboardStatus(TerminalCapability::ReadClipboard, "read", "EBUSY", id);
      return;
    }
    if (clipboardSwitches.readMode == 1 && !hooks.clipboardHook->defersDirectRead()) {
      std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kClipboardBase64Limit]);
      if (!buffer) {
        replyClipboardStatus(TerminalCapability::ReadClipboard, "read", "EBUSY", id);
        return;
      }
      char listed[kTypeListLimit + 1];
      // Only the sign matters: it tells whether the hook knows media types. The listed names
      // themselves are not used.
      const bool hookLists = hooks.clipboardHook->listClipboardTypes(m.selection, listed, sizeof listed) >= 0;
      // -1 already means a failed read, so "not read yet" needs a value of its own.
      int64_t textLength = -2;  // not read yet
      // The result can be ignored, since a failure stays in reply.failed, which stops the loop and
      // makes finish withdraw the reply.
      reply.writeStatus("OK");
      for (std::string_view rest = wanted; !rest.empty() && !reply.failed;) {
        const size_t space = rest.find(' ');
        const std::string type(rest.substr(0, space));
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        int64_t n = -1;
        if (hookLists) {
          n = hooks.clipboardHook->readClipboardType(m.selection, type.c_str(), buffer.get(), kClipboardBase64Limit);
          if (n < 0 && sameMediaType(type, "text/plain")) {
            n = hooks.clipboardHook->readClipboardText(m.selection, buffer.get(), kClipboardBase64Limit);
          }
        } else if (sameMediaType(type, "text/plain") || containsWord(lastAliases, type)) {
          // Without typed reads, text/plain and its aliases all share one text. It is read once
          // and stays in the buffer, which nothing else in this branch overwrites.
          if (textLength == -2)
            textLength = hooks.clipboardHook->readClipboardText(m.selection, buffer.get(), kClipboardBase64Limit);
          n = textLength;
        }
        // A type that is empty or cannot be read gets no DATA reply; the program still sees OK and
        // DONE.
        if (n > 0) reply.sendData(type, buffer.get(), static_cast<size_t>(std::min<int64_t>(n, kClipboardBase64Limit)));
      }
      finish();
      return;
    }
    ClipboardReadState& read = clipboardRead;
    read.pending = 1;
    read.endedWithBel = sequence.oscEndedWithBel;
    read.selection = m.selection;
    // The request points at these copies instead of the command text, so the id and types stay in
    // place while the read is pending.
    std::memcpy(read.id, m.id, m.idLength);
    read.idLength = m.idLength;
    std::memcpy(read.mediaTypes, wanted.data(), wanted.size());
    read.mediaTypesLength = static_cast<uint16_t>(wanted.size());
    ClipboardReadRequest request;
    request.selection = m.selection;
    request.id = read.id;
    request.idLength = read.idLength;
    request.mediaTypes = read.mediaTypes;
    request.mediaTypesLength = read.mediaTypesLength;
    // Mode 1 comes this far only when the hook defers direct reads, and then no question is asked.
    request.ask = clipboardSwitches.readMode != 1;
    if (hooks.clipboardHook->requestClipboardRead(request)) return;
    // The owner refused, so the mark must go; otherwise each later read would be answered with
    // EBUSY.
    read.pending = 0;
    replyClipboardStatus(TerminalCapability::ReadClipboard, "read", "EPERM", id);
    return;
  }

  if (m.type == "write") {
    // A new write discards an unfinished one without a reply, even if the new one is then refused.
    clearClipboardWrite();
    if (clipboardSwitches.writeMode == 1) {
      replyClipboardStatus(TerminalCapability::WriteClipboard, "write", "EPERM", id);
      return;
    }
    if (!m.valid()) {
      replyClipboardStatus(TerminalCapability::WriteClipboard, "write", "EINVAL", id);
      return;
    }
    w.inProgress = 1;
    w.selection = m.selection;
    std::memcpy(w.id, m.id, m.idLength);
    w.idLength = m.idLength;
    return;
  }

  // Pieces that arrive after an abort are ignored here, so a broken transfer is reported once and
  // not for each remaining piece.
  if (!w.inProgress) return;
  if (m.type == "walias") {
    if (!m.valid()) return abortClipboardWrite();
    const std::optional<std::string> mime = decodeLimited(m.mime, kMediaTypeLimit);
    const std::optional<std::string> words = decodeLimited(payload, kTypeListLimit);
    if (!mime || !words) return abortClipboardWrite();
    // Aliases for other types are accepted but not kept, since alias entries can only repeat the
    // plain text.
    if (!sameMediaType(*mime, "text/plain")) return;
    for (std::string_view rest = *words; !rest.empty();) {
      const size_t space = rest.find(' ');
      const std::string_view word = rest.substr(0, space);
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
      const std::string_view listed(w.aliases, w.aliasesLength);
      if (word.empty() || word == "text/plain" || word == "." || containsWord(listed, word)) continue;
      const size_t needed = word.size() + (w.aliasesLength > 0 ? 1 : 0);
      // The first name that does not fit ends the list, unlike in a read request, where later
      // words still get a chance.
      if (w.aliasesLength + needed > kClipboardAliasLimit) break;
      if (w.aliasesLength > 0) w.aliases[w.aliasesLength++] = ' ';
      std::memcpy(w.aliases + w.aliasesLength, word.data(), word.size());
      w.aliasesLength = static_cast<uint16_t>(w.aliasesLength + word.size());
    }
    return;
  }
  if (m.type != "wdata") return;
  if (m.hasMime) {
    // After running out of room the data is skipped without a reply until the closing "wdata"
    // reports EIO.
    if (w.failed) return;
    clipboardWriteData(m.mime, payload);
    return;
  }
  if (!payload.empty()) {
    if (!w.failed) abortClipboardWrite();
    return;
  }
  // Leftover characters mean the base64 stopped inside a group of four. Failed transfers had their
  // count set to zero and go on to EIO.
  if (w.carryCount > 0) return abortClipboardWrite();
  const std::string transferId(w.id, w.idLength);
  const char* status = "DONE";
  // The policy sees the selection list as OSC 52 shows it: a count and the
  // selection numbers.
  const int32_t selection = w.selection;
  // Permission is decided once, at the end, and the write mode is checked again because it may
  // have changed since the transfer began. EPERM takes precedence over EIO.
  if (clipboardSwitches.writeMode == 1 ||
      !isOscAllowed(capabilityKind(TerminalCapability::WriteClipboard), 1, &selection)) {
    status = "EPERM";
  } else if (hooks.clipboardHook == nullptr || w.failed) {
    status = "EIO";
  } else {
    std::vector<ClipboardEntry> entries;
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(kAliasEntryLimit));
    const ClipboardWriteEntry* text = nullptr;
    // The first entryCount names match w.entries by index; whatever follows is an alias. The loop
    // that builds the entries relies on this order.
    for (int32_t i = 0; i < w.entryCount; ++i) {
      const ClipboardWriteEntry& e = w.entries[i];
      names.emplace_back(e.mediaType, e.mediaTypeLength);
      if (text == nullptr && sameMediaType(names.back(), "text/plain")) text = &e;
    }
    for (std::string_view rest(w.aliases, w.aliasesLength); !rest.empty();) {
      const size_t space = rest.find(' ');
      const std::string_view alias = rest.substr(0, space);
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
      // An alias that also arrived as a type with its own data keeps that data instead of
      // repeating the text. This happens when the data came before its "walias".
      if (alias.empty() || std::any_of(names.begin(), names.begin() + w.entryCount,
                                       [&](const std::string& n) { return equalsFolded(n, alias); })) {
        continue;
      }
      if (names.size() >= static_cast<size_t>(kAliasEntryLimit)) break;
      names.emplace_back(alias);
    }
    // The name pointers are taken only now that names has stopped growing, as a reallocation would
    // leave them dangling. They and the data pointers are borrowed, so the transfer may be cleared
    // only after setClipboard returns.
    for (size_t i = 0; i < names.size(); ++i) {
      const ClipboardWriteEntry* source = static_cast<int32_t>(i) < w.entryCount ? &w.entries[i] : text;
      const bool has = source != nullptr && source->data.length > 0;
      entries.push_back(ClipboardEntry{names[i].c_str(), has ? reinterpret_cast<const uint8_t*>(source->data.data) : nullptr,
                                       has ? static_cast<size_t>(source->data.length) : 0});
    }
    // An owner that cannot take the entries (too many, or too much data
    // once the aliases repeat the text) has written nothing: the program
    // hears EIO, as for a transfer that ran out of room, never DONE.
    if (hooks.clipboardHook->setClipboard(w.selection, entries.data(), static_cast<int32_t>(entries.size()))) {
      // Replaced only when the owner took the write, so a failed one leaves the aliases of the
      // earlier clipboard content.
      std::memcpy(w.lastAliases, w.aliases, w.aliasesLength);
      w.lastAliasesLength = w.aliasesLength;
    } else {
      status = "EIO";
    }
  }
  clearClipboardWrite();
  replyClipboardStatus(TerminalCapability::WriteClipboard, "write", status, transferId);
}

void Terminal::clipboardWriteData(std::string_view encodedMime, std::string_view payload) {
  ClipboardWriteTransfer& w = clipboardWrite;
  const std::optional<std::string> decodedMime = decodeLimited(encodedMime, kMediaTypeLimit);
  if (!decodedMime) return abortClipboardWrite();
  std::string mime = *decodedMime;
  // Types may alternate, but only between whole groups, since the carried characters belong to the
  // type before. The new type starts with its padding mark cleared.
  if (!equalsFolded(mime, {w.currentType, w.currentTypeLength})) {
    if (w.carryCount > 0) return abortClipboardWrite();
    w.paddingSeen = 0;
  }
  std::memcpy(w.currentType, mime.data(), mime.size());
  w.currentTypeLength = static_cast<uint8_t>(mime.size());
  // A piece with a type but no data just makes that type current and creates no entry.
  if (payload.empty()) return;
  // Padding closes the data of the current type, so anything more for it is an error. The whole
  // payload is checked before any of it is decoded.
  if (w.paddingSeen || !std::all_of(payload.begin(), payload.end(), [](char c) { return isBase64Alphabet(c) || c == '='; })) {
    return abortClipboardWrite();
  }
  // Done after currentType is stored, so later pieces are still compared under the name the
  // program sent, while data for an alias lands in the text/plain entry.
  if (containsWord({w.aliases, w.aliasesLength}, mime)) mime = "text/plain";
  ClipboardWriteEntry* entry = nullptr;
  for (int32_t i = 0; i < w.entryCount; ++i) {
    if (equalsFolded({w.entries[i].mediaType, w.entries[i].mediaTypeLength}, mime)) entry = &w.entries[i];
  }
  // Data under an empty type is decoded and dropped: a nameless entry could
  // not be offered, and it would make the owner refuse the named entries of
  // the same write.
  if (entry == nullptr && !mime.empty()) {
    if (w.entryCount == kClipboardWriteEntries) {
      // A type past what a write holds: the program hears EIO at the end,
      // as for a transfer that ran out of room, never DONE for a write the
      // app would receive cut short.
      w.dropEntries();
      w.failed = 1;
      w.carryCount = 0;
      return;
    }
    entry = &w.entries[w.entryCount++];
    std::memcpy(entry->mediaType, mime.data(), mime.size());
    entry->mediaTypeLength = static_cast<uint8_t>(mime.size());
  }

  // Pieces may be cut anywhere: a carried "YW" and the payload "JjZA" give "YWJjZA", of which
  // "YWJj" decodes to "abc" and "ZA" is carried on.
  std::string quanta(w.carry, w.carryCount);
  quanta.append(payload);
  const size_t whole = quanta.size() / 4 * 4;
  uint8_t decoded[8192];
  for (size_t offset = 0; offset < whole; offset += kDecodeRun) {
    // An earlier run of this payload ended in padding, yet more groups follow.
    if (w.paddingSeen) return abortClipboardWrite();
    const size_t run = std::min(kDecodeRun, whole - offset);
    const int32_t n = base64Decode(run, quanta.data() + offset, decoded, sizeof decoded);
    if (n < 0) return abortClipboardWrite();
    if (quanta[offset + run - 1] == '=') w.paddingSeen = 1;
    if (entry == nullptr) continue;  // an empty type: its data is dropped
    // decodedTotal counts all types of the write together, so many entries cannot exceed the limit
    // that each one alone would respect.
    if (w.decodedTotal + n > kClipboardWriteLimit || !entry->data.append(static_cast<size_t>(n), decoded, kClipboardWriteLimit)) {
      // The carried characters went into this piece: a failed transfer
      // ends as one out of room, not as one cut mid-group.
      w.dropEntries();
      w.failed = 1;
      w.carryCount = 0;
      return;
    }
    w.decodedTotal += n;
  }
  w.carryCount = static_cast<uint8_t>(quanta.size() - whole);
  // Catches characters behind padding that do not fill a group, as in "YQ==YW".
  if (w.carryCount > 0 && w.paddingSeen) return abortClipboardWrite();
  std::memcpy(w.carry, quanta.data() + whole, w.carryCount);
}

}  // namespace talvenrik
