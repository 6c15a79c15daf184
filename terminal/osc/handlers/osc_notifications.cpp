// Desktop notifications in their three dialects: OSC 9 (with its directory,
// prompt and progress forms), OSC 777 and the chunked OSC 99.

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/base64.h"
#include "terminal/osc/osc_arguments.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

// An OSC 99 chunk's payload waits at most this long (in ticks of 1/60 s)
// for the rest of its notification.
constexpr uint32_t kPendingLifetime = 1800;
// Base64 turns four characters into three bytes, so 340 characters are 85 groups and give exactly
// the 255 bytes one text field can hold.
constexpr size_t kBase64ChunkLimit = 340;

enum class PayloadType : uint8_t { Title, Body, Close, Query, Unknown };

// The defaults describe a chunk without metadata: a plain-text title that is complete at once. The
// identifier has no terminator when all 32 bytes are in use, so read it together with
// identifierLength.
struct NotificationMetadata {
  bool done = true;
  bool base64 = false;
  char identifier[32] = {};
  uint8_t identifierLength = 0;
  bool hasOccasion = false;
  uint8_t occasion = 0;
  PayloadType type = PayloadType::Title;
};

// Other bytes are dropped from an identifier. The query reply echoes the identifier, and an ESC,
// ":" or ";" inside it would break that reply apart.
bool isIdentifierByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '_';
}

// Reads "x=value" items separated by colons. Items of another shape and unknown keys are skipped,
// and a repeated key takes its last value. For example "i=a1:d=0:p=body" yields identifier "a1",
// an unfinished chunk and a body payload.
NotificationMetadata parseNotificationMetadata(std::string_view text) {
  NotificationMetadata m;
  TextCursor cursor{text.size(), text.data()};
  while (!cursor.empty()) {
    const std::string_view item = nextField(cursor, ':');
    if (item.size() < 2 || item[1] != '=') continue;
    const std::string_view value = item.substr(2);
    switch (item[0]) {
      // Only a plain "0" keeps the notification open; an empty or odd value completes it.
      case 'd': m.done = value != "0"; break;
      case 'e': m.base64 = value == "1"; break;
      case 'i':
        // Starting again from zero makes a repeated "i" replace the earlier identifier rather than
        // extend it. Accepted bytes past the 32nd are dropped.
        m.identifierLength = 0;
        for (char c : value) {
          if (isIdentifierByte(c) && m.identifierLength < sizeof m.identifier) m.identifier[m.identifierLength++] = c;
        }
        break;
      case 'o':
        m.hasOccasion = true;
        m.occasion = value == "unfocused" ? 1 : value == "invisible" ? 2 : 0;
        break;
      case 'p':
        m.type = value == "title"   ? PayloadType::Title
                 : value == "body"  ? PayloadType::Body
                 : value == "close" ? PayloadType::Close
                 : value == "?"     ? PayloadType::Query
                                    : PayloadType::Unknown;
        break;
      default: break;
    }
  }
  return m;
}

// Appends within the field's 255 bytes.
void appendField(char* field, uint8_t& length, const void* bytes, size_t count) {
  // The length stays at or below the limit, so this subtraction cannot wrap and the new length
  // still fits in uint8_t. Text beyond the room left is cut off.
  const size_t room = kNotificationTextLimit - length;
  const size_t n = std::min(count, room);
  if (n > 0) std::memcpy(field + length, bytes, n);
  length = static_cast<uint8_t>(length + n);
}

void appendPayload(char* field, uint8_t& length, std::string_view payload, bool base64) {
  if (!base64) {
    appendField(field, length, payload.data(), payload.size());
    return;
  }
  // Each chunk is decoded by itself, so an encoder must not split a group of four characters
  // across two chunks. The cut keeps the result within the decoded array.
  const std::string_view cut = payload.substr(0, kBase64ChunkLimit);
  uint8_t decoded[kBase64ChunkLimit];
  const int32_t n = base64Decode(cut.size(), cut.data(), decoded, sizeof decoded);
  if (n > 0) appendField(field, length, decoded, static_cast<size_t>(n));
}

}  // namespace

void Terminal::postNotification(std::string_view title, std::string_view body, std::string_view identifier,
                                uint8_t occasion) {
  if (!isOscAllowed(capabilityKind(TerminalCapability::PostNotification), 0, nullptr)) return;
  title = title.substr(0, kNotificationTextLimit);
  body = body.substr(0, kNotificationTextLimit);
  (void)notificationTitle.assign(title.size(), reinterpret_cast<const uint8_t*>(title.data()));
  (void)notificationBody.assign(body.size(), reinterpret_cast<const uint8_t*>(body.data()));
  notificationPending = 1;
  ++notificationState.notificationsPosted;
  // The stored texts, the pending flag and the counter are updated before this test, so they
  // change even when no hook is installed.
  if (hooks.notifyHook == nullptr) return;
  // The record borrows the caller's bytes, here partly from local variables, so its pointers hold
  // only for the duration of the call.
  const NotificationRecord record{title.data(),      title.size(),      body.data(), body.size(),
                                  identifier.data(), identifier.size(), occasion};
  hooks.notifyHook->notifyRecord(record);
}

// The text is matched against the special forms first, and whatever matches none of them becomes
// the body of a notification without a title.
void Terminal::oscNotify(int64_t length, const char* text) {
  const std::string_view all(text, static_cast<size_t>(std::max<int64_t>(length, 0)));
  if (all.empty() || all == "9") return;
  if (all.starts_with("9;")) {
    if (!isOscAllowed(capabilityKind(TerminalCapability::SetWorkingDirectory), 0, nullptr)) return;
    std::string_view directory = all.substr(2);
    // Quotes go only as a pair. The size test keeps a lone quote character from counting as both
    // the opening and the closing one.
    if (directory.size() > 1 && directory.front() == '"' && directory.back() == '"') {
      directory = directory.substr(1, directory.size() - 2);
    }
    setReportedDirectory(static_cast<int64_t>(directory.size()), directory.data());
    tellDirectoryChanged();
    return;
  }
  if (all == "12" || all.starts_with("12;")) {
    if (activeBuffer == 0) {
      markCursorRow(PromptMark::PromptStart);
      // The row is counted from the oldest scrollback line: with 100 lines of history and the
      // cursor on row 5, the mark is 105. Only buffer 0 records it.
      promptMarkRow = scrollbackCount + activeCursor->row;
    }
    shellIntegrationState.promptSeen = 1;
    dropActiveStatuses();
    return;
  }
  if (all.starts_with("4;")) {
    setProgressFromOsc9(all.substr(2));
    return;
  }
  postNotification({}, all, {}, 0);
}

void Terminal::oscNotifyCommand(int64_t length, const char* text) {
  const std::string_view all(text, static_cast<size_t>(std::max<int64_t>(length, 0)));
  if (!all.starts_with("notify;")) {
    if (hooks.oscFallbackHook != nullptr) hooks.oscFallbackHook->unhandledOsc(777, all.size(), text);
    return;
  }
  // Only the first ";" after "notify;" separates, so "notify;Build;a;b" has the title "Build" and
  // the body "a;b". Without one, the whole rest is the title.
  const std::string_view rest = all.substr(7);
  if (rest.empty()) return;
  const size_t split = rest.find(';');
  const std::string_view title = rest.substr(0, split);
  const std::string_view body = split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);
  if (title.empty() && body.empty()) return;
  postNotification(title, body, {}, 0);
}

// Chunks with the same identifier are merged in notificationState.pending until one arrives that
// is done. Text without any ";" is all payload and uses the default metadata, so it posts at once
// as a title.
void Terminal::oscNotification(int64_t length, const char* text) {
  const std::string_view all(text, static_cast<size_t>(std::max<int64_t>(length, 0)));
  const size_t split = all.find(';');
  const std::string_view metadataText = split == std::string_view::npos ? std::string_view() : all.substr(0, split);
  const std::string_view payload = split == std::string_view::npos ? all : all.substr(split + 1);
  const NotificationMetadata m = parseNotificationMetadata(metadataText);
  const std::string_view identifier(m.identifier, m.identifierLength);

  if (split != std::string_view::npos && m.type == PayloadType::Query) {
    std::string reply = "\x1b]99;i=";
    reply.append(identifier);
    reply.append(":p=?;p=title,body:o=always,unfocused,invisible\x1b\\");
    writeReply(capabilityKind(TerminalCapability::ReadStatus), reinterpret_cast<const uint8_t*>(reply.data()),
               reply.size());
    return;
  }

  NotificationState& n = notificationState;
  // Closes the gap by shifting later entries down, which keeps the list in order; the eviction at
  // index 0 relies on that.
  const auto removeAt = [&n](int index) {
    std::move(&n.pending[index + 1], &n.pending[n.pendingCount], &n.pending[index]);
    --n.pendingCount;
  };
  if (const std::optional<uint32_t> now = ownerValue()) {
    // Expiry runs before the lookup so that a late chunk cannot join an outdated entry. Going
    // backwards keeps the indexes still to be visited valid after a removal, and the unsigned
    // difference stays right when the tick counter wraps.
    for (int i = n.pendingCount - 1; i >= 0; --i) {
      if (n.pending[i].startedValid && *now - n.pending[i].started > kPendingLifetime) removeAt(i);
    }
  }
  int found = -1;
  for (int i = 0; i < n.pendingCount; ++i) {
    // An empty identifier matches too, so chunks sent without one share a single entry.
    if (std::string_view(n.pending[i].identifier, n.pending[i].identifierLength) == identifier) {
      found = i;
      break;
    }
  }
  if (m.type == PayloadType::Close) {
    if (found >= 0) removeAt(found);
    return;
  }
  if (m.type != PayloadType::Title && m.type != PayloadType::Body) return;

  PendingNotification entry;
  if (found >= 0) {
    // The entry leaves the list while it is worked on and goes back at the end if unfinished, so
    // the front holds the one untouched longest. Its start time is kept, so the lifetime runs from
    // the first chunk.
    entry = n.pending[found];
    removeAt(found);
  } else {
    std::memcpy(entry.identifier, m.identifier, m.identifierLength);
    entry.identifierLength = m.identifierLength;
    if (const std::optional<uint32_t> now = ownerValue()) {
      entry.started = *now;
      entry.startedValid = 1;
    }
  }
  if (m.hasOccasion) {
    entry.occasion = m.occasion;
    entry.hasOccasion = 1;
  }
  if (m.type == PayloadType::Title) {
    appendPayload(entry.title, entry.titleLength, payload, m.base64);
  } else {
    appendPayload(entry.body, entry.bodyLength, payload, m.base64);
  }

  if (m.done) {
    if (entry.titleLength > 0 || entry.bodyLength > 0) {
      postNotification({entry.title, entry.titleLength}, {entry.body, entry.bodyLength},
                       {entry.identifier, entry.identifierLength}, entry.occasion);
    }
    return;
  }
  // A full list gives up its front entry to make room. A continued entry was removed above, so it
  // does not push another out.
  if (n.pendingCount == std::size(n.pending)) removeAt(0);
  n.pending[n.pendingCount++] = entry;
}

}  // namespace talvenrik
