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

// Writes the blob without its digest. False, with the writer as it stands,
// for a record that may not travel (null, live, connected, claimed, rotating,
// holding an earlier secret) or a null pane state; overflow only fails the
// writer.
[[nodiscard]] bool encodeHbta(HandoverWriter& writer, const AttachmentTableCopy& copy);

// Reads and checks a whole blob; with `out` (fresh) it also fills it.
[[nodiscard]] BlobReadResult decodeHbta(std::span<const uint8_t> blob, AttachmentTableCopy* out);

}  // namespace talvenrik
