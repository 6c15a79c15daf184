/*
 * Converts the attention inbox to a JSON document and back, and puts that document on disk.
 * Writing goes through text and then toJson, which also settles the revision and deadline the
 * daemon consults before its next attempt. Reading goes through parse, which checks the outer
 * members and hands each event to parseEvent. Reading is all or nothing: a single refused member
 * discards the whole document, so a caller never gets a partly restored inbox.
 */
#include "daemon/events/event_journal.h"

#include <ctime>
#include <utility>
#include <vector>

#include "core/host_helpers.h"
#include "core/json_writer.h"
#include "core/private_files.h"
#include "daemon/daemon.h"

namespace talvenrik {

namespace {

// parse accepts exactly this number, so raising it makes journals already on disk unreadable.
constexpr std::uint32_t kJournalVersion = 1;

struct OccasionWord {
  std::string_view word;
  std::uint8_t value;
};
// A word missing from this table makes parseEvent refuse the event, and with it the whole journal.
constexpr OccasionWord kOccasions[] = {{"always", 0}, {"unfocused", 1}, {"invisible", 2}};

// 64-bit counters travel as decimal strings because a JSON number is held as a double, which is
// exact only up to 2^53. A missing member, another kind and unreadable digits all give the same
// empty result.
std::optional<std::uint64_t> decimalMember(const JsonValue& object, std::string_view name) {
  const JsonValue* member = object.find(name);
  if (member == nullptr || member->kind != JsonKind::String) return std::nullopt;
  return parseDecimalU64(member->string);
}

// A text member of at most `limit` bytes; a missing one reads as empty.
bool textMember(const JsonValue& object, std::string_view name, std::size_t limit, std::string& out) {
  const JsonValue* member = object.find(name);
  if (member == nullptr) {
    out.clear();
    return true;
  }
  // Text over the limit is refused, not shortened; text of exactly `limit` bytes passes.
  if (member->kind != JsonKind::String || member->string.size() > limit) return false;
  out = member->string;
  return true;
}

std::optional<AttentionEvent> parseEvent(const JsonValue& element) {
  if (element.kind != JsonKind::Object) return std::nullopt;
  AttentionEvent event;
  const std::optional<std::uint64_t> sequence = decimalMember(element, "sequence");
  const std::optional<std::uint64_t> created = decimalMember(element, "createdUnixMilliseconds");
  if (!sequence || !created) return std::nullopt;
  event.sequence = *sequence;
  event.createdUnixMilliseconds = *created;

  const JsonValue* pane = element.find("paneID");
  if (pane == nullptr || pane->kind != JsonKind::String || !isHexId(pane->string)) return std::nullopt;
  event.paneID = pane->string;
  const JsonValue* current = element.find("current");
  if (current == nullptr || current->kind != JsonKind::Bool) return std::nullopt;
  event.current = current->boolean;
  const JsonValue* session = element.find("sessionID");
  // The upper bound is the largest 32-bit value, so the cast below cannot lose anything; session 0
  // is refused.
  if (session == nullptr || !isWholeNumberInRange(*session, 1, 4294967295.0)) return std::nullopt;
  event.sessionID = static_cast<std::uint32_t>(session->number);

  const JsonValue* occasion = element.find("occasion");
  if (occasion == nullptr || occasion->kind != JsonKind::String) return std::nullopt;
  bool knownOccasion = false;
  for (const OccasionWord& entry : kOccasions) {
    if (occasion->string == entry.word) {
      event.occasion = entry.value;
      knownOccasion = true;
    }
  }
  if (!knownOccasion) return std::nullopt;

  if (!textMember(element, "title", kAttentionTitleLimit, event.title) ||
      !textMember(element, "body", kAttentionBodyLimit, event.body) ||
      !textMember(element, "statusID", kAttentionStatusIdLimit, event.statusID) ||
      !textMember(element, "notificationID", kAttentionNotificationIdLimit, event.notificationID)) {
    return std::nullopt;
  }
  // An event may name a status or a notification, not both. The kind must agree: a statusID
  // requires "question", and without one, even when both are empty, "notification" is required.
  if (!event.statusID.empty() && !event.notificationID.empty()) return std::nullopt;
  const JsonValue* kind = element.find("kind");
  const std::string_view expected = event.statusID.empty() ? "notification" : "question";
  if (kind == nullptr || kind->kind != JsonKind::String || kind->string != expected) return std::nullopt;
  return event;
}

}  // namespace

std::string EventJournal::text(const AttentionInbox& inbox) {
  JsonValue root;
  root.kind = JsonKind::Object;
  root.addNumber("version", kJournalVersion);
  root.addDecimalString("epoch", inbox.epoch);
  root.addDecimalString("latest", inbox.latest);
  root.addDecimalString("droppedThrough", inbox.droppedThrough);
  JsonValue events;
  events.kind = JsonKind::Array;
  events.elements.reserve(inbox.events.size());
  for (const AttentionEvent& event : inbox.events) {
    // The flag is appended here rather than taken from the event's own rendering, and parseEvent
    // refuses an event without it.
    JsonValue object = event.toJson();
    JsonValue current;
    current.kind = JsonKind::Bool;
    current.boolean = event.current;
    object.members.push_back({"current", std::move(current)});
    events.elements.push_back(std::move(object));
  }
  root.members.push_back({"events", std::move(events)});
  std::string out;
  writeJson(root, out);
  return out;
}

bool EventJournal::toJson(Daemon& daemon) {
  const std::string document = text(daemon.eventRecords.eventJournal);
  // The size is tested first, so an oversized document never replaces the file; it counts as a
  // failed write.
  const bool written =
      document.size() <= kEventJournalLimit &&
      writeSealedFile(daemon.eventRecords.journalPath, reinterpret_cast<const std::uint8_t*>(document.data()),
                      document.size()) == kSealedWriteSynced;
  if (!written) {
    // The persisted revision stays behind, so the journal still counts as changed when the retry
    // comes due.
    daemon.eventRecords.journalPersistDeadline = monotonicMilliseconds() + kJournalRetryMs;
    return false;
  }
  // Recorded only after a synced write. The zero deadline lets the next change arm a new one.
  daemon.eventRecords.journalPersistedRevision = daemon.eventRecords.eventJournal.changes;
  daemon.eventRecords.journalPersistDeadline = 0;
  return true;
}

std::optional<AttentionInbox> EventJournal::parse(std::string_view text) {
  if (text.size() > kEventJournalLimit) return std::nullopt;
  const std::optional<JsonValue> document = parseJson(text);
  if (!document || document->kind != JsonKind::Object) return std::nullopt;
  const JsonValue* version = document->find("version");
  if (version == nullptr || !isWholeNumberInRange(*version, kJournalVersion, kJournalVersion)) return std::nullopt;

  AttentionInbox inbox;
  const std::optional<std::uint64_t> epoch = decimalMember(*document, "epoch");
  const std::optional<std::uint64_t> latest = decimalMember(*document, "latest");
  const std::optional<std::uint64_t> dropped = decimalMember(*document, "droppedThrough");
  // Epoch 0 is refused because refreshHost takes a client's zero to mean that it names no epoch.
  if (!epoch || !latest || !dropped || *epoch == 0 || *latest < *dropped) return std::nullopt;
  const JsonValue* events = document->find("events");
  if (events == nullptr || events->kind != JsonKind::Array || events->elements.size() > kAttentionInboxCapacity) {
    return std::nullopt;
  }
  inbox.epoch = *epoch;
  inbox.latest = *latest;
  inbox.droppedThrough = *dropped;

  // Sequences must rise strictly from droppedThrough but may skip numbers. With droppedThrough 5
  // and latest 8, events 6 and 8 pass, while 5, a second 6 or 9 is refused.
  std::uint64_t previous = *dropped;
  for (const JsonValue& element : events->elements) {
    std::optional<AttentionEvent> event = parseEvent(element);
    if (!event || event->sequence <= previous || event->sequence > *latest) return std::nullopt;
    previous = event->sequence;
    inbox.events.push_back(std::move(*event));
  }
  // The last event must carry latest, so 6 and 7 alone fail in that example; an empty list passes
  // only when latest equals droppedThrough.
  if (previous != *latest) return std::nullopt;
  return inbox;
}

}  // namespace talvenrik
