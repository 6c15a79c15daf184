#pragma once

// The host tables of a handover on the daemon's two sides: the offer a
// predecessor builds from its tables (the "HBTT" container of four checked
// blobs), and the successor's taking of that offer into a staging object
// that nothing of the daemon sees until the handover is installed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/handover/handover_staging.h"
#include "handover/host_tables/attachment_blob.h"
#include "handover/host_tables/workspace_tables.h"

namespace talvenrik {

class Daemon;

// A step of the offer or the take that went through; any other result is
// the status byte that stopped it.
inline constexpr uint16_t kHandoverStepDone = 256;

// The container's fixed bytes (version, tag, four lengths, digest) and its
// cap, which the successor applies as well.
inline constexpr uint64_t kOfferFixedBytes = 38;
inline constexpr uint64_t kOfferLimit = 0x1000000;

// An offer built, or the code that stopped it: 0 a blob needs a newer
// reader, 1 a table cannot be said (a writer or a check refused it, a
// workspace slot is empty), 2 too large, 3 a digest mismatch on reading
// back, 4 out of memory, 5 the daemon is not ready to hand over.
struct HandoverOfferResult {
  bool ok = false;
  uint8_t code = 0;
  // When refused: the blob ("HBTA", "HBTW", "HBTC", "HBTG", or "HBTT" for
  // the container; empty when the host was not at rest) and what in it
  // refused, for the log.
  std::string_view blob;
  std::string rule;
  std::unique_ptr<uint8_t[]> data;
  uint64_t size = 0;
  // Records of lost clients left out, the longest waiting first, because
  // the successor's attachment table could not hold them all.
  std::size_t recordsLeftBehind = 0;
  // What the tables left out to fit the successor's readers, one line each
  // (fitHbtwAllowances, fitHbtgCap).
  std::vector<std::string> leftOut;

  [[nodiscard]] std::span<const uint8_t> bytes() const { return {data.get(), size}; }
};

// The offer of the daemon's host tables; the daemon is only read.
// `nowMicros` is when attachments that were live start waiting.
[[nodiscard]] HandoverOfferResult encodeHandoverOffer(const Daemon& daemon, uint64_t nowMicros);

// The taken host tables, or the status that refused them: 0 a newer
// version, 1 malformed or inconsistent, 2 over a limit, 3 a digest
// mismatch, 4 out of memory, 5 not takeable here.
struct HostTablesTake {
  std::unique_ptr<HostTables> tables;
  uint8_t status = 0;
  bool ok = false;
  // When refused: the part that refused ("HBTW", "the store paths", ...)
  // and the rule it broke, for the log and the running host's.
  std::string rule;
};

// Takes an offer into a fresh staging object. The daemon must hold no
// workspace, session or client; `socketPath` is the predecessor's socket,
// beside which this host's token store must lie and whose layouts store and
// background inbox the tables must name; `paneInstances` are the instance
// numbers the taken panes' identities name, which the chain of earlier
// hosts keeps when it is cut. Nothing of the daemon changes.
[[nodiscard]] HostTablesTake takeHandoverTables(Daemon& daemon, std::span<const uint8_t> bytes, U128 oldHostIdentity,
                                                uint64_t nowMicros, uint64_t wallSeconds, std::string_view socketPath,
                                                std::span<const uint64_t> paneInstances = {});

// Makes the set and queue the empty request table's: at most `bound` keys in
// both, each one that may travel, none twice in the set. False, with the
// table left empty, otherwise.
[[nodiscard]] bool installRequestTable(PendingCapabilityQuestions& table, std::vector<CapabilityKey> requestSet,
                                       std::vector<CapabilityKey> requestQueue, std::size_t bound);

// Whether an attachment's saved state of a pane may travel with it: it is
// retained, and its effect cursor is set only when the pane travels too. A
// pane that ended leaves such a state behind in an attachment that waits
// for its client; the offer leaves out what the successor would refuse by
// this very rule.
[[nodiscard]] constexpr bool paneStateMayTravel(bool retained, bool cursorSet, bool paneTravels) {
  return retained && (paneTravels || !cursorSet);
}

// The attachment table as the offer carries it: the attachments that may
// wait for their clients, each with the saved pane states that may travel
// (paneStateMayTravel, a pane travelling while one of the daemon's sessions
// holds it), the instance of each host identity (the earlier ones, then
// this host's) and the token standing of the records carried.
[[nodiscard]] AttachmentTableCopy copyHandoverAttachments(const Daemon& daemon, uint64_t nowMicros);

// The daemon's workspace tables as the offer carries them; none when a
// workspace slot is empty.
[[nodiscard]] std::optional<WorkspaceTables> copyWorkspaceTables(const Daemon& daemon);

// Rebuilds the taken workspaces on a fresh allocator loaded with the taken
// counters and moves the rest of the tables into `staged`. The tables must
// have passed WorkspaceTables::validate. kHandoverStepDone, or 1 (an entry
// that cannot be rebuilt, a number drawn, a label or tag refused) or 4, with
// what failed in `rule` when one is given.
[[nodiscard]] uint16_t stageHandedOverWorkspaces(WorkspaceTables& tables, StagedWorkspaces& staged,
                                                 std::string* rule = nullptr);

}  // namespace talvenrik
