#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_value.h"

namespace talvenrik {

// The inbox keeps at most this many events; older ones are dropped.
inline constexpr std::size_t kAttentionInboxCapacity = 256;
// Byte limits of an event's texts.
inline constexpr std::size_t kAttentionTitleLimit = 192;
inline constexpr std::size_t kAttentionBodyLimit = 2048;
inline constexpr std::size_t kAttentionStatusIdLimit = 128;
inline constexpr std::size_t kAttentionNotificationIdLimit = 32;
// When a client should surface an event: 0 always, 1 unfocused, 2 invisible.
inline constexpr std::uint8_t kAttentionOccasionLast = 2;

// A moment at which a pane needs a person: a question a program asks (it has
// a statusID) or a notification it sent (it may have a notificationID).
struct AttentionEvent {
  std::uint64_t sequence = 0;  // given by the inbox; the first event gets 1
  std::uint64_t createdUnixMilliseconds = 0;
  std::string paneID;          // 32 lowercase hexadecimal digits
  std::uint32_t sessionID = 0; // never 0 in an inbox
  std::string title;
  std::string body;
  std::string statusID;
  std::string notificationID;
  std::uint8_t occasion = 0;
  bool current = false;        // the event still stands

  // The event as a JSON object: sequence, createdUnixMilliseconds, paneID,
  // sessionID, kind, title, body, statusID, notificationID, occasion (the
  // journal writer appends "current").
  [[nodiscard]] JsonValue toJson() const;
};

// A handed-over inbox is bounded by the storage its events take: 256 of these.
static_assert(sizeof(AttentionEvent) == 192, "an attention event is 192 bytes");

// One status entry of a pane as the inbox weighs it. A question is an entry
// in the blocked state whose occasion (1 permission, 2 question, 3 sign-in)
// says what it waits for.
struct AttentionStatusEntry {
  std::string identity;
  std::string source;
  std::string title;
  std::string body;
  std::uint8_t state = 0;
  std::uint8_t occasion = 0;

  bool operator==(const AttentionStatusEntry&) const = default;
};

inline constexpr std::uint8_t kAttentionBlockedState = 4;

// The daemon's background inbox, written as the event journal and carried
// across a handover.
struct AttentionInbox {
  std::uint64_t epoch = 0;           // which inbox a client's cursor belongs to
  std::uint64_t latest = 0;          // sequence of the newest event ever inserted
  std::uint64_t droppedThrough = 0;  // sequence of the newest event dropped
  std::uint64_t changes = 0;         // raised on every insertion and retirement
  std::vector<AttentionEvent> events;  // sequence order

  // Gives the event the next sequence and appends it, dropping the oldest when
  // 256 are held; an event with a malformed pane identity or session 0, or
  // arriving once the sequence space is spent, is ignored.
  void insert(AttentionEvent event);

  // Clears `current` on every standing question of the pane; its
  // notifications keep standing.
  void retireQuestions(std::string_view paneID);

  // Brings the pane's questions in line with its status entries: a standing
  // question of the pane stops standing unless the first current entry with
  // its identity still asks with the same title and text, and each asking
  // entry that `previous` did not already ask the same way (same kind,
  // title and text) becomes a new event, created at `nowMs`, which replaces
  // any standing one of that identity. Notifications are left as they are.
  void add(std::string_view paneID, std::uint32_t sessionID, std::span<const AttentionStatusEntry> previous,
           std::span<const AttentionStatusEntry> current, std::uint64_t nowMs);
};

// True when `inbox` is one the daemon could hold: it has an epoch, at most 256
// events, a change counter that has not run out, event sequences that rise
// strictly from just above droppedThrough up to exactly latest (droppedThrough
// equal to latest when there are none), and events whose identity, session,
// texts and occasion are in range, none both a question and a tagged
// notification. A handed-over inbox is taken only when this holds.
[[nodiscard]] bool isWellFormedIdTable(const AttentionInbox& inbox) noexcept;

}  // namespace talvenrik
