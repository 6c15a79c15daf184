#pragma once

// The event journal: the daemon's background inbox of attention events as one
// JSON document in "<socket path>.background-events".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "workspace/attention_inbox.h"

namespace talvenrik {

class Daemon;

// A journal larger than this is neither written nor read.
inline constexpr std::size_t kEventJournalLimit = 4194304;
// A failed write is tried again this much later.
inline constexpr std::uint64_t kJournalRetryMs = 30000;

struct EventJournal {
  // The document: version, epoch, latest, droppedThrough, events (each event
  // with "current" appended).
  [[nodiscard]] static std::string text(const AttentionInbox& inbox);

  // Writes the daemon's journal to its journalPath.  True when the file was
  // replaced and its directory synced; otherwise the next attempt is set 30 s
  // ahead and the file keeps its previous content.
  [[nodiscard]] static bool toJson(Daemon& daemon);

  // Reads a journal document back; none when anything about it is refused.
  // Restored events keep their `current` flags as written.
  [[nodiscard]] static std::optional<AttentionInbox> parse(std::string_view text);
};

}  // namespace talvenrik
