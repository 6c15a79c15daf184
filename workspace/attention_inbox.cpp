/*
 * Keeps a bounded, numbered list of the moments at which panes need a person, and writes each one
 * as JSON. Comparing a pane's previous and current status entries retires questions that no longer
 * stand and inserts new ones. Insertion assigns the sequence numbers and drops the oldest event
 * when the list is full. Retired events stay in the list with their current flag cleared, and a
 * counter is raised on each change. A separate check tells whether a whole inbox obeys the rules
 * that insertion maintains.
 */
#include "workspace/attention_inbox.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "core/host_helpers.h"
#include "workspace/record_text.h"

namespace talvenrik {

namespace {

// Stricter than insert, which tests only pane and session. The text limits are therefore up to
// whoever fills the event; add keeps them through boundedRecordText and isQuestionEntry.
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

// Indexed by an event's occasion, so the order must follow the codes 0, 1 and 2.
constexpr std::array<std::string_view, 3> kOccasionWords = {"always", "unfocused", "invisible"};

}  // namespace

JsonValue AttentionEvent::toJson() const {
  JsonValue object;
  object.kind = JsonKind::Object;
  // The 64-bit values go out as decimal strings because many JSON readers hold numbers as doubles,
  // which are exact only up to 2^53.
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
  // Stopping at the largest value keeps the sequence from wrapping to 0 and breaking the rising
  // order.
  if (!isHexId(event.paneID) || event.sessionID == 0 || latest == UINT64_MAX) return;
  event.sequence = ++latest;
  // With events 1 to 256 held, the next gets 257, droppedThrough becomes 1 and 2 to 257 remain.
  if (events.size() >= kAttentionInboxCapacity) {
    droppedThrough = events.front().sequence;
    events.erase(events.begin());
  }
  events.push_back(std::move(event));
  ++changes;
}

void AttentionInbox::retireQuestions(std::string_view paneID) {
  for (AttentionEvent& event : events) {
    if (event.current && event.paneID == paneID && !event.statusID.empty()) {
      event.current = false;
      ++changes;
    }
  }
}

namespace {

// A status entry that asks a person something: blocked on a permission, an
// answer or a sign-in, with an identity a question event can name.
bool isQuestionEntry(const AttentionStatusEntry& entry) noexcept {
  // An entry's occasion, 1 to 3, says what it waits for; it is a different scale from an event's
  // occasion, 0 to 2.
  return entry.state == kAttentionBlockedState && entry.occasion >= 1 && entry.occasion <= 3 &&
         !entry.identity.empty() && entry.identity.size() <= kAttentionStatusIdLimit;
}

// Leaves out the identity tests of isQuestionEntry, since it is applied to entries already found
// by identity.
bool asks(const AttentionStatusEntry& entry) noexcept {
  return entry.state == kAttentionBlockedState && entry.occasion >= 1 && entry.occasion <= 3;
}

// The first entry with that identity, as the inbox looks entries up.
const AttentionStatusEntry* firstWithIdentity(std::span<const AttentionStatusEntry> entries, std::string_view identity) {
  for (const AttentionStatusEntry& entry : entries) {
    if (entry.identity == identity) return &entry;
  }
  return nullptr;
}

}  // namespace

void AttentionInbox::add(std::string_view paneID, std::uint32_t sessionID,
                         std::span<const AttentionStatusEntry> previous,
                         std::span<const AttentionStatusEntry> current, std::uint64_t nowMs) {
  // A standing question stays only while its entry still asks the same:
  // the same title and text as the event shows.
  for (AttentionEvent& event : events) {
    if (!event.current || event.paneID != paneID || event.statusID.empty()) continue;
    const AttentionStatusEntry* entry = firstWithIdentity(current, event.statusID);
    // The event holds bounded texts, so the entry's are bounded the same way before comparing. A
    // raw title of 300 bytes could never equal a stored one of at most 192.
    const bool stands = entry != nullptr && asks(*entry) &&
                        boundedRecordText(entry->title, kAttentionTitleLimit) == event.title &&
                        boundedRecordText(entry->body, kAttentionBodyLimit) == event.body;
    if (!stands) {
      event.current = false;
      ++changes;
    }
  }
  for (const AttentionStatusEntry& entry : current) {
    if (!isQuestionEntry(entry)) continue;
    const std::string title = boundedRecordText(entry.title, kAttentionTitleLimit);
    const std::string body = boundedRecordText(entry.body, kAttentionBodyLimit);
    const AttentionStatusEntry* before = firstWithIdentity(previous, entry.identity);
    // An entry that asked the same before raises no event, even if its question has since been
    // retired, so a dismissed question does not return on every update. A change of occasion alone
    // does count: the first pass leaves the old event standing, and the loop below retires it.
    if (before != nullptr && asks(*before) && before->occasion == entry.occasion &&
        boundedRecordText(before->title, kAttentionTitleLimit) == title &&
        boundedRecordText(before->body, kAttentionBodyLimit) == body) {
      continue;
    }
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
    added.title = title;
    added.body = body;
    added.statusID = entry.identity;
    // A question is surfaced whatever the window's state.
    added.occasion = 0;
    added.current = true;
    insert(std::move(added));
  }
}

bool isWellFormedIdTable(const AttentionInbox& inbox) noexcept {
  if (inbox.epoch == 0 || inbox.events.size() > kAttentionInboxCapacity) return false;
  // A change counter at its maximum is refused because the next change would wrap it to 0.
  if (inbox.droppedThrough > inbox.latest || inbox.changes == UINT64_MAX) return false;
  std::uint64_t previous = inbox.droppedThrough;
  for (const AttentionEvent& event : inbox.events) {
    if (event.sequence <= previous || event.sequence > inbox.latest) return false;
    if (!isWellFormedEvent(event)) return false;
    previous = event.sequence;
  }
  // With droppedThrough 4 and latest 7, events 5, 6, 7 pass, while 5, 6 fail because the newest is
  // missing.
  return previous == inbox.latest;
}

}  // namespace talvenrik
