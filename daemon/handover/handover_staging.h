#pragma once

// What a successor stages from a handover before it installs it: the
// handed-over clients' standing, and the workspace side (the shared number
// allocator loaded with the predecessor's counters, the workspaces rebuilt
// from their entries, the kept and published records, the label and tag
// registries, and the small state of the layouts store). Nothing of it is
// the daemon's until the handover is installed.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/byte_codec.h"
#include "handover/host_tables/consent_blob.h"
#include "handover/host_tables/general_blob.h"
#include "protocol/attachment_records.h"
#include "rpc/capability_policy.h"
#include "rpc/event_log.h"
#include "workspace/attention_inbox.h"
#include "workspace/arrangement.h"
#include "workspace/layout_record.h"
#include "workspace/object_identity.h"
#include "workspace/structure_record.h"
#include "workspace/workspace.h"

namespace talvenrik {

// One saved pane cursor of a handed-over attachment.
struct HandedOverCursor {
  U128 attachment;
  U128 pane;
  bool cursorSet = false;
};

struct StagedWorkspaces {
  std::shared_ptr<IdAllocator> allocator;
  uint32_t nextSession = 1;
  uint32_t nextClient = 1;
  uint32_t nextAdministrationRequest = 1;
  std::vector<std::unique_ptr<Workspace>> workspaces;
  std::vector<KeptWorkspaceRecord> keptRecords;
  std::map<uint32_t, StructureRecordSlot> structureRecords;
  LabelRegistry labelRegistry;
  TagRegistry tagRegistry;
  std::string layoutsPath;
  uint64_t hostStateDue = 0;
  uint64_t hostStateLast = 0;
  std::vector<uint8_t> hostStateBytes;
  uint8_t hostStateChanged = 0;
  uint8_t recordsNeedUpkeep = 0;
};

enum class HandedOverAccessStatus : uint8_t {
  NotFresh = 0,         // this host already serves someone
  Malformed = 1,        // the chain, the table or its records do not hold together
  UnboundToken = 2,     // a token holder's record has no binding
  BindingMismatch = 3,  // a binding and its record disagree, or a binding is doubled, orphaned or unconfirmed
  Expired = 4,          // a binding or its token has expired
  TokenWithdrawn = 5,   // the token is gone or no longer grants the binding's scopes
  Taken = 6,
};

// The clocks a handover is judged by: expiries in unix seconds, the
// records' waiting times in the table's microseconds.
struct HandoverClock {
  uint64_t unixSeconds = 0;
  uint64_t micros = 0;
};

// What taking in a handover yields: on success the new attachment table, the
// token bindings to install and the old host's displaced clients.
struct HandedOverAccess {
  HandedOverAccessStatus status = HandedOverAccessStatus::Malformed;
  std::unique_ptr<AttachmentTable> attachments;
  std::vector<TokenWatchEntry> tokenBindings;
  std::vector<uint64_t> displacedSerials;
  // When refused: what broke the status's rule, for the log.
  std::string rule;
};

// What a handing-over host passes of its clients' standing: its attachment
// table, the chain of its host identities (one per accepted identity, in
// order, then its current one), its token bindings, and the records those
// bindings are checked against (a null entry is a record that did not come).
struct HandedOverState {
  AttachmentTable attachments;
  std::vector<HostIdentityLink> identityChain;
  std::vector<TokenWatchEntry> tokenBindings;
  std::vector<std::unique_ptr<AttachmentRecord>> boundRecords;

  HandedOverState() = default;
  // The staging object of takeHandoverTables, whose journal ring has the
  // handed-over journal's capacity and whose inbox its epoch.
  HandedOverState(std::size_t journalCapacity, uint64_t inboxEpoch) : journal(journalCapacity) {
    inbox.epoch = inboxEpoch;
  }

  // Installs the taken grants and capability requests into the empty grant
  // and request tables: at most `bound` requests in the set and the queue
  // together, every key one that may travel, no key twice among the grants
  // or in the set. False, with both tables left empty, otherwise.
  [[nodiscard]] bool adoptGrants(std::vector<CapabilityGrantEntry> grantList, std::vector<CapabilityKey> requestSet,
                                 std::vector<CapabilityKey> requestQueue, std::size_t bound);

  // The rest of the host tables, staged by takeHandoverTables.
  HandedOverAccess access;  // what takeInHandedOverState made of the attachments
  StagedWorkspaces workspaces;
  ConsentTables consent;  // its grants and requests moved into the two tables below
  CapabilityGrants grants;
  PendingCapabilityQuestions requests;
  GeneralTables general;  // its journal and inbox moved into the two below
  EventLog journal{kEventLogCapacity};
  AttentionInbox inbox;
  // For the successor's consistency checks: per attachment and saved pane
  // cursor, the attachment, the pane and whether its cursor was set.
  std::vector<HandedOverCursor> cursorPairs;
  // The instance numbers the identities of the taken panes were made
  // under: the chain of host identities, cut to its limit, keeps them while
  // it can, for an older build that takes only panes its chain names.
  std::vector<uint64_t> paneInstances;
};
// The successor's staging object of a handover's host tables.
using HostTables = HandedOverState;

}  // namespace talvenrik
