#include "workspace/attention_inbox.h"

#include "core/host_helpers.h"

namespace talvenrik {

namespace {

bool isWellFormedEvent(const AttentionEvent& event) noexcept {
  if (!isHexId(event.paneID) || event.sessionID == 0) return false;
  if (event.title.size() > kAttentionTitleLimit || event.body.size() > kAttentionBodyLimit ||
      event.statusID.size() > kAttentionStatusIdLimit ||
      event.notificationID.size() > kAttentionNotificationIdLimit) {
    return false;
  }
  if (!event.statusID.empty() && !event.notificationID.empty()) return false;
  return event.occasion <= kAttentionOccasionLast;
}

}  // namespace

bool isWellFormedIdTable(const AttentionInbox& inbox) noexcept {
  if (inbox.epoch == 0 || inbox.events.size() > kAttentionInboxCapacity) return false;
  if (inbox.droppedThrough > inbox.latest || inbox.changes == UINT64_MAX) return false;
  std::uint64_t previous = inbox.droppedThrough;
  for (const AttentionEvent& event : inbox.events) {
    if (event.sequence <= previous || event.sequence > inbox.latest) return false;
    if (!isWellFormedEvent(event)) return false;
    previous = event.sequence;
  }
  return previous == inbox.latest;
}

}  // namespace talvenrik
