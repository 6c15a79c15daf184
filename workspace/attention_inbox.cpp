#include "workspace/attention_inbox.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "core/host_helpers.h"
#include "workspace/record_text.h"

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

constexpr std::array<std::string_view, 3> kOccasionWords = {"always", "unfocused", "invisible"};

}  // namespace

JsonValue AttentionEvent::toJson() const {
  JsonValue object;
  object.kind = JsonKind::Object;
  object.addDecimalString("sequence", sequence);
  object.addDecimalString("createdUnixMilliseconds", createdUnixMilliseconds);
  (void)object.addString("paneID", paneID);
  object.addNumber("sessionID", sessionID);
  (void)object.addString("kind", statusID.empty() ? "notification" : "question");
  (void)object.addString("title", title);
  (void)object.addString("body", body);
  (void)object.addString("statusID", statusID);
  (void)object.addString("notificationID", notificationID);
  (void)object.addString("occasion", occasion < kOccasionWords.size() ? kOccasionWords[occasion] : "");
  return object;
}

void AttentionInbox::insert(AttentionEvent event) {
  if (!isHexId(event.paneID) || event.sessionID == 0 || latest == UINT64_MAX) return;
  event.sequence = ++latest;
  if (events.size() >= kAttentionInboxCapacity) {
    droppedThrough = events.front().sequence;
    events.erase(events.begin());
  }
  events.push_back(std::move(event));
  ++changes;
}

void AttentionInbox::retirePane(std::string_view paneID) {
  for (AttentionEvent& event : events) {
    if (event.current && event.paneID == paneID) {
      event.current = false;
      ++changes;
    }
  }
}

namespace {

bool isQuestionEntry(const AttentionStatusEntry& entry) noexcept {
  return entry.state == kAttentionBlockedState && entry.occasion >= 1 && entry.occasion <= kAttentionOccasionLast + 1 &&
         !entry.identity.empty() && entry.identity.size() < kAttentionStatusIdLimit;
}

}  // namespace

void AttentionInbox::add(std::string_view paneID, std::uint32_t sessionID,
                         std::span<const AttentionStatusEntry> previous,
                         std::span<const AttentionStatusEntry> current, std::uint64_t nowMs) {
  if (current.empty()) {
    retirePane(paneID);
    return;
  }
  for (AttentionEvent& event : events) {
    if (!event.current || event.paneID != paneID || event.statusID.empty()) continue;
    const bool stands = std::any_of(current.begin(), current.end(), [&](const AttentionStatusEntry& entry) {
      return isQuestionEntry(entry) && entry.identity == event.statusID;
    });
    if (!stands) {
      event.current = false;
      ++changes;
    }
  }
  for (const AttentionStatusEntry& entry : current) {
    if (!isQuestionEntry(entry)) continue;
    const bool known = std::any_of(previous.begin(), previous.end(), [&](const AttentionStatusEntry& before) {
      return before.identity == entry.identity && before.state == entry.state && before.body == entry.body;
    });
    if (known) continue;
    // A changed question replaces the one it was.
    for (AttentionEvent& event : events) {
      if (event.current && event.paneID == paneID && event.statusID == entry.identity) {
        event.current = false;
        ++changes;
      }
    }
    AttentionEvent added;
    added.createdUnixMilliseconds = nowMs;
    added.paneID = std::string(paneID);
    added.sessionID = sessionID;
    added.title = boundedRecordText(entry.title, kAttentionTitleLimit);
    added.body = boundedRecordText(entry.body, kAttentionBodyLimit);
    added.statusID = entry.identity;
    added.occasion = static_cast<std::uint8_t>(entry.occasion - 1);
    added.current = true;
    insert(std::move(added));
  }
}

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
