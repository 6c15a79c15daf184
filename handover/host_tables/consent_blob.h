#pragma once

// The HBTC blob: the host's consent and capability state handed to its
// successor. The decision table new sessions start from, the capability
// grants, the requests waiting to become questions, the questions put to a
// person, the sync resume entries, the consent entries, two counters and two
// flags.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "handover/host_tables/host_table_pieces.h"
#include "protocol/attachment_records.h"
#include "rpc/capability_policy.h"

namespace talvenrik {

inline constexpr uint64_t kHbtcCap = 0x100000;
inline constexpr BlobTag kHbtcTag = {'H', 'B', 'T', 'C'};

// What a successor's reader takes of each list, and of the texts together
// (every principal, sync resume digest and consent entry). The host keeps
// its own tables within them, and an offer fits what it carries to them.
struct HbtcLimits {
  static constexpr uint64_t kGrants = 256;
  static constexpr uint64_t kRequests = 256;
  static constexpr uint64_t kQuestions = 64;
  static constexpr uint64_t kResumeEntries = 64;
  static constexpr uint64_t kConsentEntries = 256;
  static constexpr uint64_t kTextBytes = 65536;
  // The least bytes a record of each list takes.
  static constexpr uint64_t kGrantBytes = 12;
  static constexpr uint64_t kKeyBytes = 7;
  static constexpr uint64_t kQuestionBytes = 27;
  static constexpr uint64_t kResumeBytes = 18;
  static constexpr uint64_t kTextRecordBytes = 4;
};

// A capability question as it travels: its number, key and session. The
// connection it was put to and its deadline stay with the host that asked.
struct CapabilityQuestionEntry {
  uint32_t number = 0;
  CapabilityKey key;
  uint32_t session = 0;
  uint32_t connection = 0;
  uint64_t expiry = 0;

  bool operator==(const CapabilityQuestionEntry&) const = default;
};

using CapabilityGrantEntry = std::pair<CapabilityKey, CapabilityGrant>;

struct ConsentTables {
  // Level-major, as CapabilityPolicy::decisions: [5 * level + class]. Classes
  // 3 and 4 never hold a decision.
  std::array<std::optional<uint8_t>, kCapabilityLevels * kCapabilityClasses> decisionTable{};
  std::vector<CapabilityGrantEntry> grants;
  std::vector<CapabilityKey> requestSet;
  std::vector<CapabilityKey> requestQueue;
  std::vector<CapabilityQuestionEntry> questions;
  // Only the digest of a sync token ever leaves the host that issued it.
  std::vector<ResumeEntry> syncResumeEntries;
  std::vector<std::string> consentEntries;
  uint32_t nextQuestionNumber = 1;
  uint32_t forwardedRequestCounter = 0;
  bool tokenRequired = false;
  bool activityHistoryDegraded = false;
};

// The contents check both sides run: keys that may travel, no key twice in
// the grants or the request set, grant lifetimes in range (a session grant
// naming its session), questions numbered below the next number and once
// each with their session and nothing else, resume entries with a digest of
// 64 lowercase hexadecimal digits held once, a connection, an expiry and
// scopes below 128, and consent entries non-empty and once each.
[[nodiscard]] bool checkHbtcTables(const ConsentTables& tables);

// Grants for one use go first, then grants for a session: either is asked
// for again after the upgrade. Lasting grants, which the grant file keeps,
// never go: a host holding more than the reader takes is refused instead.
[[nodiscard]] BlobShedding fitHbtcLimits(ConsentTables& tables);

// Writes the blob without its digest; failure is the writer's flag.
void encodeHbtc(HandoverWriter& writer, const ConsentTables& tables);

// Reads and checks a whole blob; with `out` (fresh) it also fills it.
[[nodiscard]] BlobReadResult decodeHbtc(std::span<const uint8_t> blob, ConsentTables* out);

}  // namespace talvenrik
