#pragma once

// The HBTG blob: the host-wide values that are neither access, workspace nor
// consent state. The settings (as an embedded settings record), the texts the
// host keeps about its environment, the default terminal size, the event log
// ring, the attention inbox with the state of its file, and the service
// loop's bookkeeping.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "config/settings.h"
#include "handover/host_tables/host_table_pieces.h"
#include "rpc/event_log.h"
#include "workspace/attention_inbox.h"

namespace talvenrik {

inline constexpr uint64_t kHbtgCap = 0x200000;
inline constexpr uint64_t kHbtgSettingsRecordCap = 0x100000;
inline constexpr BlobTag kHbtgTag = {'H', 'B', 'T', 'G'};

// A session queued for the service loop to end, with the identity its pane
// had then: it ends only while the pane still has it.
struct PendingSessionEnd {
  uint32_t session = 0;
  U128 pane;

  bool operator==(const PendingSessionEnd&) const = default;
};

struct GeneralTables {
  Settings settings;  // travels as the embedded settings record
  std::string defaultShell;
  std::string hostName;
  std::string homeDirectory;
  uint32_t defaultColumns = 80;
  uint32_t defaultRows = 24;
  EventLog journal{1};  // the host's ring, copied or read whole
  AttentionInbox inbox;
  uint64_t sessionInventoryRevision = 0;
  std::string inboxPath;
  uint64_t inboxPersistDeadline = 0;  // monotonic ms, 0 none due
  uint64_t inboxWrittenRevision = 0;
  bool inboxPersistent = false;
  uint64_t deliveredEventCount = 0;
  uint64_t nextCompactionTime = 0;  // monotonic ms
  uint32_t lastCompactedSession = 0;
  std::vector<uint32_t> workspacesToRecheck;
  std::vector<PendingSessionEnd> pendingSessionEnds;
  bool hadSession = false;
};

// Writes the blob without its digest, the settings as the given record's
// bytes; failure is the writer's flag.
void encodeHbtg(HandoverWriter& writer, const GeneralTables& tables, std::span<const uint8_t> settingsRecord);

// A host keeps 4096 journal events of up to 2048 bytes of text each, more
// than the blob's cap: empties the texts of the oldest events, oldest first,
// until the blob with this settings record fits the cap. The events
// themselves, their numbers and the ring stay whole. The number of events
// whose texts were left out.
[[nodiscard]] std::size_t fitHbtgCap(GeneralTables& tables, std::span<const uint8_t> settingsRecord);

struct HbtgReadResult {
  BlobReadResult result;
  // On success: the embedded settings record, a view into the blob.
  std::span<const uint8_t> settingsRecord;
};

// Reads and checks a whole blob; with `out` (fresh) it also fills every
// member but the settings, which the caller decodes from the record.
[[nodiscard]] HbtgReadResult decodeHbtg(std::span<const uint8_t> blob, GeneralTables* out);

}  // namespace talvenrik
