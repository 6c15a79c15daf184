#pragma once

// The HBTA blob: the attachment table a host hands to its successor, so that
// clients that are away may resume there. Who the host is (with the hosts it
// took over earlier and their instance numbers), every attachment record that
// waits for its client with the saved pane states of its bound panes, and the
// token standing of those records.

#include <cstdint>
#include <span>
#include <vector>

#include "handover/host_tables/host_table_pieces.h"
#include "protocol/attachment_records.h"

namespace talvenrik {

inline constexpr uint64_t kHbtaCap = 0x400000;
inline constexpr BlobTag kHbtaTag = {'H', 'B', 'T', 'A'};

// What one blob may hold in all, over every record in it. The reader refuses
// a blob past any of these, so the writer's side cuts to them first
// (fitHbtaBounds): both take the numbers from here.
struct HbtaBounds {
  uint64_t earlierIdentities = 8;
  uint64_t instances = 9;
  uint64_t attachments = 256;
  uint64_t paneStates = 1024;      // saved pane states of all records
  uint64_t framesInFlight = 1024;  // of all saved pane states
  uint64_t u64Values = kCursorBlockU64Values;
  uint64_t u32Values = kCursorBlockU32Values;
  uint64_t textBytes = 65536;  // principals and token fingerprints together
};
inline constexpr HbtaBounds kHbtaBounds{};

// What the blob carries. In `table`: the host identity, the change count
// (the blob's revision), the presence serial (its second counter), the
// earlier host identities and the carried records, each awaiting its client.
// `instances` holds one link per earlier identity, in order, then the
// current host's; `tokenRecords` the token standing of carried records.
struct AttachmentTableCopy {
  AttachmentTable table;
  std::vector<TokenWatchEntry> tokenRecords;
  std::vector<HostIdentityLink> instances;
};

// A deep copy of the records a successor may keep: resumable and admitted
// ones. Each copy awaits its client with no connection, no claim, no pending
// rotation and no earlier secret; a record that was live waits from
// `nowMicros`, one already waiting keeps its own time. Instances and token
// records are left for the caller.
[[nodiscard]] AttachmentTableCopy copyAttachmentTable(const AttachmentTable& table, uint64_t nowMicros);

// The standing of the carried records holds together: no record twice, no
// pane twice in one record, every "token:" record with exactly the token
// record of its fingerprint (drive matching the token's scopes, a person's
// record backed by a person's token), and no token record without its
// record. Both sides run it on the copy.
[[nodiscard]] bool checkTokenEntries(const AttachmentTableCopy& copy);

// Makes the copy fit the blob's bounds and its cap (digest counted): while
// it does not, the record that has waited longest goes, with its token
// record (of equal times, the one earlier in the table). A live client's
// record waits from the offer, so the lost ones go first. Returns how many
// records went; the others keep their order.
std::size_t fitHbtaBounds(AttachmentTableCopy& copy);

// Writes the blob without its digest. False, with the writer as it stands,
// for a record that may not travel (null, live, connected, claimed, rotating,
// holding an earlier secret) or a null pane state; overflow only fails the
// writer.
[[nodiscard]] bool encodeHbta(HandoverWriter& writer, const AttachmentTableCopy& copy);

// Reads and checks a whole blob; with `out` (fresh) it also fills it.
[[nodiscard]] BlobReadResult decodeHbta(std::span<const uint8_t> blob, AttachmentTableCopy* out);

}  // namespace talvenrik
