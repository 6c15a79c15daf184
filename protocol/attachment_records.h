#pragma once

// The records an attachment leaves behind for a client that may come back
// (AttachmentTable), a binding's sent and unacknowledged batches (SentBatches), and
// the order in which the pane sender serves an attachment's bindings.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/byte_codec.h"
#include "terminal/codec/terminal_snapshot.h"

namespace talvenrik {

// What a client holds of one pane's screen (the frames sent to it and
// acknowledged) with the pane's effect cursor. An attachment record keeps one
// per pane its connections bound, so that a resumed client picks up where it
// was; a binding without a record owns its own.
struct ClientFrameState {
  // A frame (or checkpoint) sent on the pane: its generation, the digest
  // naming the state it leaves as a resuming client names it (the summary's
  // lists, digestTargetLists), and where the region stream stood then.
  struct FrameRecord {
    uint64_t generation = 0;
    U128 digest;
    uint32_t regionEpoch = 0;
    uint64_t regionEndLine = 0;
    uint64_t journalSerial = 0;
    SnapshotSummary summary;
  };
  U128 paneIdentity;
  bool retained = false;
  bool live = false;
  bool hasCursor = false;
  uint64_t savedCursor = 0;
  uint64_t cursor = 0;
  uint64_t sentGeneration = 0;        // the newest frame sent
  SnapshotSummary sentSummary;
  std::optional<FrameRecord> acked;   // the newest frame acknowledged
  std::vector<FrameRecord> framesInFlight;  // oldest first
};

using Identity16 = U128;
using Secret16 = std::array<uint8_t, 16>;

struct AttachmentRecord {
  enum class LinkState : uint8_t { Live = 0, Awaiting = 1 };
  U128 identity;
  U128 issuingHost;
  Secret16 secret{};
  std::string principal;
  std::array<uint8_t, 2> principalBytes{};  // mayDrive, isAgent
  uint8_t clientKind = 0;
  U128 clientIdentity;
  LinkState linkState = LinkState::Live;
  bool admitted = false;
  bool resumable = false;
  uint64_t liveSerial = 0;
  uint64_t awaitingSince = 0;
  Secret16 previousSecret{};
  bool hasPreviousSecret = false;
  uint64_t rotatedForSerial = 0;
  bool rotationPending = false;
  uint64_t claimSerial = 0;
  bool claimed = false;
  std::vector<std::unique_ptr<ClientFrameState>> retainedPanes;

  // Removes and destroys every occurrence of `state`.
  void forgetCursor(const ClientFrameState* state);
  [[nodiscard]] ClientFrameState* findRetained(U128 paneIdentity);
};

// A credential waiting for its client to reconnect. Only the digest of its
// token is kept.
struct ResumeEntry {
  std::string fingerprint;
  uint64_t expiresAtMs = 0;  // monotonic
  uint32_t issuingClient = 0;
  uint8_t scopes = 0;
  bool live = false;
  bool actsForPerson = false;
};

// An attachment identity served under a token: it is forgotten once the
// token is revoked, narrowed below these scopes, or expires.
struct TokenWatchEntry {
  U128 identity;
  uint8_t scopes = 0;
  std::string fingerprint;
  uint64_t expiry = 0;  // unix seconds, 0 never
  bool syncConnection = false;
  // Confirmed against the token store (a sync token's standing never is),
  // still usable for a resume, and acting for a person.
  bool checked = false;
  bool live = true;
  bool actsForPerson = false;
};

// One identity of a handing-over host's chain and the instance it ran as.
struct HostIdentityLink {
  U128 identity;
  uint64_t instance = 0;
};

// Yields the bytes of resume secrets. A draw that fails says so: a secret
// that is not random would let another connection take a record over.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  [[nodiscard]] virtual bool draw(Secret16& out) = 0;
};

// Reads the kernel's random bytes.
class SystemRandomSource final : public RandomSource {
 public:
  [[nodiscard]] bool draw(Secret16& out) override;
};

struct RemovedRecord {
  U128 identity;
  U128 clientIdentity;
  // It waited its grace period out, or its client was sent away: the client
  // can no longer come back for what the host kept under its identity.
  bool expired = false;
};

struct IdentityClaim {
  bool found = false;
  U128 identity;
};

struct AttachmentTable {
  U128 hostIdentity;
  uint64_t gracePeriod = 0;
  std::shared_ptr<RandomSource> randomSource = std::make_shared<SystemRandomSource>();
  uint64_t nextRecordNumber = 1;
  std::vector<U128> previousHosts;
  std::vector<std::unique_ptr<AttachmentRecord>> records;
  std::vector<uint64_t> displacedSerials;
  std::vector<RemovedRecord> removed;
  uint64_t changeCount = 0;
  uint64_t presenceSerial = 0;
  uint64_t expiredCount = 0;

  // A new live record, or none when no secret could be drawn for it.
  [[nodiscard]] AttachmentRecord* createRecord(U128 clientIdentity, uint8_t clientKind, const std::string& principal,
                                               std::array<uint8_t, 2> principalBytes, uint64_t serial,
                                               uint64_t nowMicros, bool admitted);
  [[nodiscard]] AttachmentRecord* findByIdentity(U128 identity) const;
  [[nodiscard]] bool isKnownHost(U128 identity) const;
  [[nodiscard]] IdentityClaim identityClaimedBy(uint64_t serial) const;
  void dropClaims(uint64_t serial);
  void detachRecord(U128 identity, uint64_t serial, uint64_t nowMicros);
  // Removes every awaiting record that waited at least the grace period.
  void expireAwaiting(uint64_t nowMicros);
  void remove(U128 identity);
  // Removes the record as expiry does: its client cannot come back for
  // what the host kept under its identity.
  void forget(U128 identity);
  // Removes every waiting, resumable record of the same client and principal
  // as `fresh` (which stays).
  void supersedeDuplicates(const AttachmentRecord& fresh);
  // Removes the records a previous host issued.
  void removeRecordsFromHost(U128 host);

  [[nodiscard]] bool recordExpired(const AttachmentRecord& record, uint64_t nowMicros) const;
  [[nodiscard]] static bool sameClientAndPrincipal(const AttachmentRecord& a, const AttachmentRecord& b);

 private:
  template <typename Predicate>
  void removeWhere(Predicate matches, bool expired = false);
};

struct SentBatch {
  uint64_t endMark = 0;
  std::vector<uint8_t> bytes;
};

struct SentBatches {
  std::deque<SentBatch> batches;

  // Removes every batch ending at or before `mark`.
  void dropAcknowledged(uint64_t mark);
};

// The binding numbers to serve: those with work, gathered from the one after
// `lastServed` (wrapping), then in ascending order of bytes already sent (a
// stable sort). `sentBytes[i]` belongs to binding i + 1; an idle binding's
// count is first raised to within one largest frame of the busiest.
[[nodiscard]] std::vector<uint32_t> bindingServiceOrder(std::span<uint64_t> sentBytes,
                                                        std::span<const bool> hasWork, uint32_t lastServed);

}  // namespace talvenrik
