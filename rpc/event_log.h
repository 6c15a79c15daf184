#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvenrik {

// The slot count the daemon builds its event log with.
inline constexpr std::size_t kEventLogCapacity = 4096;
// The code of an event that carries no exit status or other code.
inline constexpr std::int32_t kEventCodeNone = INT32_MIN;
// Kinds 1 to 12 are recorded; kind 0 exists only in the gap entries built for
// one subscriber, never in the log.
inline constexpr std::uint8_t kEventKindLast = 12;
inline constexpr std::uint8_t kEventStateLast = 5;
// Texts are cut to this many bytes when they are recorded.
inline constexpr std::size_t kEventTextLimit = 1024;

// What an event reports; the numbers travel in notices and handovers.
enum class EventKind : std::uint8_t {
  Gap = 0,              // built for one subscriber: entries it missed
  SessionAdded = 1,
  SessionEnded = 2,
  ClientItemsWaiting = 3,
  Status = 4,           // a status entry appeared, changed or went away
  CommandFinished = 5,
  Bell = 6,
  TitleChanged = 7,
  ForegroundChanged = 8,
  Request = 9,          // a client asked to attach to or end a session
  Granted = 10,         // a person's question ended with the request carried out
  NotGranted = 11,
  CommandStarted = 12,
};

[[nodiscard]] constexpr std::uint8_t eventKindByte(EventKind kind) noexcept {
  return static_cast<std::uint8_t>(kind);
}

// One event as callers hand it to the log and as the log keeps it. A default
// entry is the empty slot: everything zero or empty, the code none.
struct EventLogEntry {
  std::uint64_t sequence = 0;  // given by the log when recorded
  std::uint8_t kind = 0;
  std::uint32_t session = 0;   // 0 for none
  std::uint32_t pane = 0;      // 0 for none
  std::int32_t code = kEventCodeNone;
  std::uint8_t state = 0;      // a status entry's state for kind 4, else 0
  std::uint8_t flag = 0;
  std::uint64_t value = 0;
  std::string text;
  std::string detail;
};

// The field order keeps a slot at 104 bytes; the daemon holds 4096 of them.
static_assert(sizeof(EventLogEntry) == 104, "an event log slot is 104 bytes");

// The retained ring of numbered events. Entries are numbered from 1 and the
// counter never goes back; once the ring is full, the next event overwrites
// the oldest.
struct EventLog {
  // A ring of `capacity` empty slots (one when 0 is asked for).
  explicit EventLog(std::size_t capacity);

  std::vector<EventLogEntry> slots;
  std::uint64_t head = 0;          // index of the oldest held entry
  std::uint64_t used = 0;          // number of held entries
  std::uint64_t nextSequence = 1;  // the number the next event gets
};

// Cuts `text` to at most kEventTextLimit bytes without splitting a UTF-8
// character: back from the limit while the byte at the cut continues one.
void cutEventText(std::string& text);

// The ring after `entry` went in: it takes the next sequence number and, once
// the ring is full, the oldest slot. Texts are cut by cutEventText.
void appendEventEntry(EventLog& ring, EventLogEntry entry);

// The sequence of the oldest held entry, 0 when the ring holds none.
[[nodiscard]] std::uint64_t oldestEventSequence(const EventLog& ring) noexcept;

// Notice type 2, form 1: the wire form in which one entry reaches a
// subscriber. Empty when the entry cannot be sent: a kind above 12, a state
// above 5, a sequence of 0 outside a gap entry, or 65536 bytes or more.
[[nodiscard]] std::vector<std::uint8_t> encodeEventNotice(const EventLogEntry& entry);

// True when `ring` could have been built by recording events into a ring of
// `expectedCapacity` slots: the sizes and indices agree with the counter, the
// held entries carry consecutive numbers ending just below it, their kinds,
// states and texts are in range, and every other slot is empty. A handed-over
// ring is taken only when this holds.
[[nodiscard]] bool isWellFormedEventRing(const EventLog& ring, std::size_t expectedCapacity) noexcept;

}  // namespace talvenrik
