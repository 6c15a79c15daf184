#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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

// True when `ring` could have been built by recording events into a ring of
// `expectedCapacity` slots: the sizes and indices agree with the counter, the
// held entries carry consecutive numbers ending just below it, their kinds,
// states and texts are in range, and every other slot is empty. A handed-over
// ring is taken only when this holds.
[[nodiscard]] bool isWellFormedEventRing(const EventLog& ring, std::size_t expectedCapacity) noexcept;

}  // namespace talvenrik
