// The presence notice: which attachments share this attachment's panes,
// whose size governs each and who drives it, and which entry is its own.
// Built when the attachment table or a pane's size owner or driver changed;
// the same list twice is not sent again. The list always travels whole in
// one frame: when it cannot, it is cut to what fits and the own entry's
// description says how many sharers were left out.

#include <algorithm>

#include "protocol/attachment.h"

namespace talvenrik {

namespace {

bool liveAndAdmitted(const AttachmentRecord* record) {
  return record != nullptr && record->linkState == AttachmentRecord::LinkState::Live && record->admitted;
}

std::optional<U128> sizeOwnerOf(const PaneState& pane) {
  const PaneViewerSet& set = pane.viewers;
  if (set.heldSizeMark != 0) return std::nullopt;
  if (set.hasFixedSize && set.fixedOwnerKnown != 0) return set.fixedOwner;
  if (const ViewerEntry* driver = set.pickDriver()) return driver->identity;
  return std::nullopt;
}

// The chosen viewer when its client is live; else the most recently focused
// viewer whose client is.
std::optional<U128> driverOf(const PaneState& pane, const AttachmentTable& table) {
  const PaneViewerSet& set = pane.viewers;
  if (const ViewerEntry* chosen = set.pickDriver(); chosen != nullptr &&
                                                     liveAndAdmitted(table.findByIdentity(chosen->identity))) {
    return chosen->identity;
  }
  std::vector<const ViewerEntry*> focused;
  for (const ViewerEntry& entry : set.viewers) {
    if (entry.focused) focused.push_back(&entry);
  }
  std::stable_sort(focused.begin(), focused.end(),
                   [](const ViewerEntry* a, const ViewerEntry* b) { return a->focusTime > b->focusTime; });
  for (const ViewerEntry* entry : focused) {
    if (liveAndAdmitted(table.findByIdentity(entry->identity))) return entry->identity;
  }
  return std::nullopt;
}

bool retains(const AttachmentRecord& record, U128 pane) {
  return std::any_of(record.retainedPanes.begin(), record.retainedPanes.end(),
                     [&](const std::unique_ptr<ClientFrameState>& held) {
                       return held && held->retained && held->paneIdentity == pane;
                     });
}

// The notice's bytes before its entries: the type, the serial and an entry
// count of at most two bytes.
constexpr uint64_t kNoticeHead = 1 + 8 + 2;

// What the roster's generic bytes hold in a presence entry.
enum PresenceFlag : size_t { kMayDrive = 0, kClientKind = 1, kLinkState = 2 };
enum PresenceRole : size_t { kSizesMyPane = 0, kDrivesMyPane = 1 };

bool sizesOrDrivesMyPane(const PresenceEntry& entry) {
  return entry.further[kSizesMyPane] != 0 || entry.further[kDrivesMyPane] != 0;
}

bool isLive(const PresenceEntry& entry) {
  return entry.flags[kLinkState] == static_cast<uint8_t>(AttachmentRecord::LinkState::Live);
}

// In the own entry's description of a notice cut to fit, the second number
// counts the sharers the notice leaves out.
uint32_t& unlistedSharers(RosterDetail& ownDescription) { return ownDescription.second; }

// What decides which sharers a notice too long for its frame keeps: whoever
// sizes or drives one of the panes, then the live, then the connections
// waiting for a resume, the one lost last first.
uint32_t keepRank(const PresenceEntry& entry) {
  if (sizesOrDrivesMyPane(entry)) return 0;
  return isLive(entry) ? 1 : 2;
}

// Waiting connections alike in all but their identity (one app lost again
// and again on the same panes) tell the person no more than one of them:
// the first of each kind is kept before any second of a kind.
bool alikeWaiting(const PresenceEntry& a, const PresenceEntry& b) {
  return a.flags[kMayDrive] == b.flags[kMayDrive] && a.flags[kClientKind] == b.flags[kClientKind] &&
         a.flags[kLinkState] == b.flags[kLinkState] && a.further[kSizesMyPane] == b.further[kSizesMyPane] &&
         a.further[kDrivesMyPane] == b.further[kDrivesMyPane] && a.label == b.label &&
         a.paneIdentities == b.paneIdentities;
}

// Cuts `notice` (whose entry `self` is the attachment's own) to what one
// frame carries: the descriptions of the others go first, then the sharers
// least worth telling; the own entry's description counts those left out.
void fitPresenceNotice(PresenceNotice& notice, size_t self, const std::vector<const AttachmentRecord*>& records,
                       uint64_t connectionSerial) {
  for (size_t i = 0; i < notice.entries.size(); ++i) {
    if (i != self) notice.entries[i].detail.reset();
  }
  if (notice.encodedSize().ok) return;
  PresenceEntry& own = notice.entries[self];
  if (!own.detail && connectionSerial != 0 && connectionSerial <= UINT32_MAX) {
    // A connection without a description of its own still needs one to
    // carry the count.
    own.detail.emplace();
    own.detail->first = static_cast<uint32_t>(connectionSerial);
    for (const U128 pane : own.paneIdentities) own.detail->panes.push_back({pane, 0});
  }
  uint64_t room = kMaxFramePayload - kNoticeHead;
  if (rosterEntrySize(own) > room && own.detail) {
    own.detail->text2.clear();
    own.detail->text3.clear();
  }
  if (rosterEntrySize(own) > room) own.label.reset();
  room -= std::min(room, rosterEntrySize(own));

  std::vector<size_t> order;
  for (size_t i = 0; i < notice.entries.size(); ++i) {
    if (i != self) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const uint32_t rankA = keepRank(notice.entries[a]);
    const uint32_t rankB = keepRank(notice.entries[b]);
    if (rankA != rankB) return rankA < rankB;
    return rankA == 2 && records[a]->awaitingSince > records[b]->awaitingSince;
  });
  std::vector<bool> kept(notice.entries.size(), false);
  kept[self] = true;
  size_t keptCount = 1;
  std::vector<size_t> keptWaiting;
  const auto keep = [&](size_t i) {
    const uint64_t size = rosterEntrySize(notice.entries[i]);
    if (keptCount >= kMaxRosterEntries || size > room) return;
    kept[i] = true;
    ++keptCount;
    room -= size;
    if (keepRank(notice.entries[i]) == 2) keptWaiting.push_back(i);
  };
  std::vector<size_t> alike;
  for (const size_t i : order) {
    const PresenceEntry& entry = notice.entries[i];
    const bool repeats = keepRank(entry) == 2 && std::any_of(keptWaiting.begin(), keptWaiting.end(), [&](size_t j) {
                           return alikeWaiting(notice.entries[j], entry);
                         });
    if (repeats) {
      alike.push_back(i);
    } else {
      keep(i);
    }
  }
  for (const size_t i : alike) keep(i);

  const auto left = static_cast<uint32_t>(notice.entries.size() - keptCount);
  if (own.detail) unlistedSharers(*own.detail) = left;
  std::vector<PresenceEntry> entries;
  entries.reserve(keptCount);
  for (size_t i = 0; i < notice.entries.size(); ++i) {
    if (kept[i]) entries.push_back(std::move(notice.entries[i]));
  }
  notice.entries = std::move(entries);
}

}  // namespace

PresenceNotice Attachment::buildPresenceNotice() {
  if (state != AttachmentState::Attached || attachmentTable == nullptr || attachmentRecord == nullptr) return {};
  // A connection that never bound a pane (a control connection) shares
  // nothing: it is told nothing until it binds one.
  if (paneBindings.empty()) return {};
  AttachmentTable& table = *attachmentTable;
  bool changed = presencePending || table.changeCount != presenceRevision;
  for (PaneBinding& bound : paneBindings) {
    if (bound.pane == nullptr) continue;
    const std::optional<U128> owner = sizeOwnerOf(*bound.pane);
    const std::optional<U128> driver = driverOf(*bound.pane, table);
    if (owner != bound.sizeOwnerSent || driver != bound.driverSent) {
      bound.sizeOwnerSent = owner;
      bound.driverSent = driver;
      changed = true;
    }
  }
  if (!changed) return {};

  // An entry lists at most 256 panes: past that, the first bound ones.
  std::vector<U128> panes;
  for (const PaneBinding& bound : paneBindings) {
    if (bound.pane == nullptr || panes.size() == kMaxRosterPanes) continue;
    if (std::find(panes.begin(), panes.end(), bound.paneIdentity) == panes.end()) panes.push_back(bound.paneIdentity);
  }
  std::vector<const AttachmentRecord*> sharing;
  for (const std::unique_ptr<AttachmentRecord>& record : table.records) {
    if (!record || !record->admitted) continue;
    if (std::any_of(panes.begin(), panes.end(), [&](U128 pane) { return retains(*record, pane); })) {
      sharing.push_back(record.get());
    }
  }
  if (std::find(sharing.begin(), sharing.end(), attachmentRecord) == sharing.end()) {
    sharing.push_back(attachmentRecord);
  }

  PresenceNotice notice;
  size_t self = 0;
  for (const AttachmentRecord* record : sharing) {
    if (record == attachmentRecord) self = notice.entries.size();
    PresenceEntry entry;
    entry.identity = record->identity;
    entry.flags[kMayDrive] = record->principalBytes[0] != 0 ? 1 : 0;
    entry.flags[kClientKind] = record->clientKind;
    entry.flags[kLinkState] = static_cast<uint8_t>(record->linkState);
    const auto names = [&](const std::optional<U128> PaneBinding::*field) {
      return std::any_of(paneBindings.begin(), paneBindings.end(), [&](const PaneBinding& bound) {
        return bound.pane != nullptr && bound.*field == record->identity;
      });
    };
    entry.further[kSizesMyPane] = names(&PaneBinding::sizeOwnerSent) ? 1 : 0;
    entry.further[kDrivesMyPane] = names(&PaneBinding::driverSent) ? 1 : 0;
    entry.primary = record == attachmentRecord;
    if (role == static_cast<uint8_t>(AttachmentRole::Owner)) entry.label = record->principal;
    for (const U128 pane : panes) {
      if (retains(*record, pane)) entry.paneIdentities.push_back(pane);
    }
    if (hooks.presence && record->linkState == AttachmentRecord::LinkState::Live) {
      entry.detail = hooks.presence(*record, entry.paneIdentities);
    }
    notice.entries.push_back(std::move(entry));
  }
  notice.serial = ++table.presenceSerial;
  if (!notice.encodedSize().ok) fitPresenceNotice(notice, self, sharing, connectionSerial);
  presenceRevision = table.changeCount;
  if (!notice.encodedSize().ok) {
    // Only a table that breaks its own rules (two records of one identity)
    // gets here: the client is told nothing rather than cut for it.
    presencePending = false;
    return {};
  }
  if (presenceSent && *presenceSent == notice.entries) {
    presencePending = false;
    return {};
  }
  presencePending = true;
  notice.ready = true;
  return notice;
}

void Attachment::notePresenceSent(const PresenceNotice& notice) {
  presencePending = false;
  presenceSent = notice.entries;
}

}  // namespace talvenrik
