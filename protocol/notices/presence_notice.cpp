// The presence notice: which attachments share this attachment's panes,
// whose size governs each and who drives it, and which entry is its own.
// Built when the attachment table or a pane's size owner or driver changed;
// the same list twice is not sent again.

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

  std::vector<U128> panes;
  for (const PaneBinding& bound : paneBindings) {
    if (bound.pane != nullptr) panes.push_back(bound.paneIdentity);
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
  for (const AttachmentRecord* record : sharing) {
    PresenceEntry entry;
    entry.identity = record->identity;
    entry.flags[0] = record->principalBytes[0] != 0 ? 1 : 0;
    entry.flags[1] = record->clientKind;
    entry.flags[2] = static_cast<uint8_t>(record->linkState);
    const auto names = [&](const std::optional<U128> PaneBinding::*field) {
      return std::any_of(paneBindings.begin(), paneBindings.end(), [&](const PaneBinding& bound) {
        return bound.pane != nullptr && bound.*field == record->identity;
      });
    };
    entry.further[0] = names(&PaneBinding::sizeOwnerSent) ? 1 : 0;
    entry.further[1] = names(&PaneBinding::driverSent) ? 1 : 0;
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
  if (!notice.encodedSize().ok) {
    // Descriptions go first; a list that still cannot travel ends the connection.
    for (PresenceEntry& entry : notice.entries) entry.detail.reset();
    if (!notice.encodedSize().ok) {
      fail(codeOf(FarewellCode::TooLarge), {});
      return {};
    }
  }
  presenceRevision = table.changeCount;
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
