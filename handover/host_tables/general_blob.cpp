/*
 * Writes, trims and reads the HBTG blob, in which position alone tells what a value is. encodeHbtg
 * lays the fields down in a fixed order and HbtgReader takes them in the same order, so a field
 * added on one side must be added at the same place on the other. fitHbtgCap encodes once only to
 * measure, then empties journal texts, so it has to run before the encoding that is kept. The
 * reader's methods share one ByteReader, whose ok flag stops them, and a separate over-limit flag
 * that decodeHbtg passes on for the final status.
 */
#include "handover/host_tables/general_blob.h"

#include <algorithm>

#include "core/host_helpers.h"

namespace talvenrik {

namespace {

constexpr uint64_t kJournalSlotLimit = 4096;
constexpr uint64_t kQueuedEntryLimit = 256;
// The least bytes of a journal slot, an inbox event, a queued session end.
constexpr uint64_t kJournalSlotBytes = 39;
// Two u64, five text lengths, the session and two single bytes: 16 + 20 + 4 + 2 = 42. The texts
// count as empty, so this is a floor for the count check and not the size of a valid event.
constexpr uint64_t kInboxEventBytes = 42;
constexpr uint64_t kSessionEndBytes = 20;
constexpr uint64_t kPaneIdLength = 32;

// A count that does not fit a u32 fails the writer instead of being cut to its low 32 bits. The
// result lets a caller skip the elements that would have followed.
bool writeGeneralCount(HandoverWriter& writer, uint64_t count) {
  if (count > UINT32_MAX) {
    writer.failed = true;
    return false;
  }
  writer.writeU32(static_cast<uint32_t>(count));
  return true;
}

}  // namespace

// t.settings is not looked at: the settings travel only as settingsRecord. Pass the record that
// fitHbtgCap was given, or its measure was of a different blob.
void encodeHbtg(HandoverWriter& writer, const GeneralTables& t, std::span<const uint8_t> settingsRecord) {
  writeBlobHead(writer, kHbtgTag);
  if (writeGeneralCount(writer, settingsRecord.size())) writer.writeBytes(settingsRecord.data(), settingsRecord.size());
  writer.writeString(t.defaultShell);
  writer.writeString(t.hostName);
  writer.writeString(t.homeDirectory);
  writer.writeU32(t.defaultColumns);
  writer.writeU32(t.defaultRows);
  // The slots go out in storage order, unused ones included, with head and used beside them, so
  // neither side has to turn the ring.
  writeGeneralCount(writer, t.journal.slots.size());
  writeGeneralCount(writer, t.journal.head);
  writeGeneralCount(writer, t.journal.used);
  writer.writeU64(t.journal.nextSequence);
  for (const EventLogEntry& slot : t.journal.slots) {
    writer.writeU64(slot.sequence);
    writer.writeBytes(slot.kind);
    writer.writeU32(slot.session);
    writer.writeU32(slot.pane);
    // The signed code travels as its 32 bits: -1 goes out as 0xFFFFFFFF and the reader's cast
    // makes it -1 again.
    writer.writeU32(static_cast<uint32_t>(slot.code));
    writer.writeBytes(slot.state);
    writer.writeBytes(slot.flag);
    writer.writeU64(slot.value);
    writer.writeString(slot.text);
    writer.writeString(slot.detail);
  }
  writer.writeU64(t.inbox.epoch);
  writer.writeU64(t.inbox.latest);
  writer.writeU64(t.inbox.droppedThrough);
  writer.writeU64(t.inbox.changes);
  writeGeneralCount(writer, t.inbox.events.size());
  for (const AttentionEvent& event : t.inbox.events) {
    writer.writeU64(event.sequence);
    writer.writeU64(event.createdUnixMilliseconds);
    writer.writeString(event.paneID);
    writer.writeU32(event.sessionID);
    writer.writeString(event.title);
    writer.writeString(event.body);
    writer.writeString(event.statusID);
    writer.writeString(event.notificationID);
    writer.writeBytes(event.occasion);
    writer.writeBytes(static_cast<uint8_t>(event.current ? 1 : 0));
  }
  writer.writeU64(t.sessionInventoryRevision);
  writer.writeString(t.inboxPath);
  writer.writeU64(t.inboxPersistDeadline);
  writer.writeU64(t.inboxWrittenRevision);
  writer.writeBytes(static_cast<uint8_t>(t.inboxPersistent ? 1 : 0));
  writer.writeU64(t.deliveredEventCount);
  writer.writeU64(t.nextCompactionTime);
  writer.writeU32(t.lastCompactedSession);
  if (writeGeneralCount(writer, t.workspacesToRecheck.size())) {
    for (const uint32_t workspace : t.workspacesToRecheck) writer.writeU32(workspace);
  }
  if (writeGeneralCount(writer, t.pendingSessionEnds.size())) {
    for (const PendingSessionEnd& end : t.pendingSessionEnds) {
      writer.writeU32(end.session);
      writer.writeU64(end.pane.low);
      writer.writeU64(end.pane.high);
    }
  }
  writer.writeBytes(static_cast<uint8_t>(t.hadSession ? 1 : 0));
}

namespace {

// Reads the blob after its head. Every text is bounded by its own cap and
// by the bytes left; the blob's cap bounds them all together.
class HbtgReader {
 public:
  HbtgReader(ByteReader& reader, GeneralTables* out) : r_(reader), out_(out) {}

  void run();
  [[nodiscard]] bool overLimit() const { return overLimit_; }
  [[nodiscard]] std::span<const uint8_t> settingsRecord() const { return settings_; }

 private:
  // Marks the input malformed. The over-limit flag is separate and stays as it was.
  void refuse() { r_.ok = false; }
  // A u32 length of at most `cap` bytes (more sets the over-limit flag), then
  // the bytes, stored into `out` when given.
  void text(std::string* out, uint64_t cap) {
    // The budget is made anew for each text, so a long one takes nothing from the next one's cap.
    // overLimit_ is set here but never cleared, so later reads cannot hide it.
    ReadBudget budget{cap, false};
    const std::span<const uint8_t> bytes = r_.readSizedBytes(budget);
    if (budget.overLimit) overLimit_ = true;
    if (r_.ok && out != nullptr) out->assign(bytes.begin(), bytes.end());
  }
  bool flag(bool* out) {
    const uint8_t byte = r_.readU8();
    if (byte > 1) refuse();
    if (out != nullptr) *out = byte == 1;
    return r_.ok;
  }
  uint32_t count(uint64_t limit, uint64_t elementSize) { return r_.readCount(limit, elementSize, overLimit_); }
  template <typename T>
  T* keep(T& member) {
    // Null on a check-only run, so that a text is read and bounded but not copied.
    return out_ != nullptr ? &member : nullptr;
  }

  void readJournal(GeneralTables& t);
  void readInbox(GeneralTables& t);
  void readBookkeeping(GeneralTables& t);

  ByteReader& r_;
  GeneralTables* out_;
  bool overLimit_ = false;
  std::span<const uint8_t> settings_;
};

void HbtgReader::run() {
  GeneralTables scratch;
  // A check-only run fills the scratch tables instead, so the scalar reads and the checks on them
  // are the same in both modes.
  GeneralTables& t = out_ != nullptr ? *out_ : scratch;
  ReadBudget settingsBudget{kHbtgSettingsRecordCap, false};
  settings_ = r_.readSizedBytes(settingsBudget);
  if (settingsBudget.overLimit) overLimit_ = true;
  constexpr uint64_t kUncapped = UINT64_MAX;
  text(keep(t.defaultShell), kUncapped);
  text(keep(t.hostName), kUncapped);
  text(keep(t.homeDirectory), kUncapped);
  t.defaultColumns = r_.readU32();
  t.defaultRows = r_.readU32();
  if (!r_.ok) return;
  // Both dimensions must lie in 1 to 1024; the journal is not read otherwise.
  if (t.defaultColumns < 1 || t.defaultColumns > 1024 || t.defaultRows < 1 || t.defaultRows > 1024) return refuse();
  readJournal(t);
  readInbox(t);
  readBookkeeping(t);
}

void HbtgReader::readJournal(GeneralTables& t) {
  const uint32_t slots = count(kJournalSlotLimit, kJournalSlotBytes);
  EventLog& ring = t.journal;
  ring.head = r_.readU32();
  ring.used = r_.readU32();
  ring.nextSequence = r_.readU64();
  if (!r_.ok) return;
  // nextSequence - 1 events have been numbered so far, so used must be that number or, once the
  // ring is full, the slot count. A ring that is not yet full must begin at slot 0.
  if (slots == 0 || ring.head >= slots || ring.nextSequence == 0 ||
      ring.used != std::min<uint64_t>(ring.nextSequence - 1, slots) || (ring.used < slots && ring.head != 0)) {
    return refuse();
  }
  // The tables build their journal with a size of its own; clearing it leaves exactly the slots
  // pushed below.
  ring.slots.clear();
  if (out_ != nullptr) ring.slots.reserve(slots);
  // The number of the oldest event still held: nextSequence 7 with 4 used gives 3.
  const uint64_t first = ring.nextSequence - ring.used;
  for (uint32_t i = 0; i < slots && r_.ok; ++i) {
    EventLogEntry slot;
    slot.sequence = r_.readU64();
    slot.kind = r_.readU8();
    slot.session = r_.readU32();
    slot.pane = r_.readU32();
    slot.code = static_cast<int32_t>(r_.readU32());
    slot.state = r_.readU8();
    slot.flag = r_.readU8();
    slot.value = r_.readU64();
    // Stored even on a check-only run, because an unused slot is checked below for empty texts.
    text(&slot.text, kEventTextLimit);
    text(&slot.detail, kEventTextLimit);
    if (!r_.ok) return;
    if (slot.kind > kEventKindLast || slot.state > kEventStateLast || slot.flag > 1) return refuse();
    // How far the slot lies from the oldest event. With 4 slots, head 2 and first 3, slot 2 is at
    // position 0 and must hold event 3, while slot 1 is at (1 + 4 - 2) % 4 = 3 and must hold event
    // 6. Positions from used onwards must be blank.
    const uint64_t position = (i + slots - ring.head) % slots;
    if (position < ring.used) {
      if (slot.kind == 0 || slot.sequence != first + position) return refuse();
    } else if (slot.sequence != 0 || slot.kind != 0 || slot.session != 0 || slot.pane != 0 ||
               slot.code != kEventCodeNone || slot.state != 0 || slot.flag != 0 || slot.value != 0 ||
               !slot.text.empty() || !slot.detail.empty()) {
      return refuse();
    }
    if (out_ != nullptr) ring.slots.push_back(std::move(slot));
  }
}

void HbtgReader::readInbox(GeneralTables& t) {
  AttentionInbox& inbox = t.inbox;
  inbox.epoch = r_.readU64();
  inbox.latest = r_.readU64();
  inbox.droppedThrough = r_.readU64();
  inbox.changes = r_.readU64();
  if (!r_.ok) return;
  if (inbox.epoch == 0 || inbox.droppedThrough > inbox.latest || inbox.changes == UINT64_MAX) return refuse();
  const uint32_t events = count(kAttentionInboxCapacity, kInboxEventBytes);
  if (out_ != nullptr) inbox.events.reserve(events);
  // Sequences must rise strictly from droppedThrough. Gaps are allowed: with droppedThrough 5 and
  // latest 9, events 6, 8, 9 pass.
  uint64_t previous = inbox.droppedThrough;
  for (uint32_t i = 0; i < events && r_.ok; ++i) {
    AttentionEvent event;
    event.sequence = r_.readU64();
    event.createdUnixMilliseconds = r_.readU64();
    text(&event.paneID, kPaneIdLength);
    event.sessionID = r_.readU32();
    text(&event.title, kAttentionTitleLimit);
    text(&event.body, kAttentionBodyLimit);
    text(&event.statusID, kAttentionStatusIdLimit);
    text(&event.notificationID, kAttentionNotificationIdLimit);
    event.occasion = r_.readU8();
    if (!flag(&event.current)) return;
    if (event.sequence <= previous || event.sequence > inbox.latest || event.paneID.size() != kPaneIdLength ||
        !isHexId(event.paneID) || event.sessionID == 0 || (!event.statusID.empty() && !event.notificationID.empty()) ||
        event.occasion > kAttentionOccasionLast) {
      return refuse();
    }
    previous = event.sequence;
    if (out_ != nullptr) inbox.events.push_back(std::move(event));
  }
  // The newest event must be latest itself. With no events this means that droppedThrough equals
  // latest.
  if (r_.ok && previous != inbox.latest) refuse();
}

void HbtgReader::readBookkeeping(GeneralTables& t) {
  t.sessionInventoryRevision = r_.readU64();
  // A host that never held a session has revision 0; only the spent
  // counter is refused.
  if (r_.ok && t.sessionInventoryRevision == UINT64_MAX) return refuse();
  text(keep(t.inboxPath), UINT64_MAX);
  t.inboxPersistDeadline = r_.readU64();
  t.inboxWrittenRevision = r_.readU64();
  if (!flag(&t.inboxPersistent)) return;
  t.deliveredEventCount = r_.readU64();
  t.nextCompactionTime = r_.readU64();
  t.lastCompactedSession = r_.readU32();
  const uint32_t rechecks = count(kQueuedEntryLimit, 4);
  for (uint32_t i = 0; i < rechecks && r_.ok; ++i) {
    const uint32_t workspace = r_.readU32();
    // Zero is no workspace number here, and the check waits for a successful read so that only a
    // real value is judged.
    if (r_.ok && workspace == 0) return refuse();
    if (r_.ok && out_ != nullptr) t.workspacesToRecheck.push_back(workspace);
  }
  const uint32_t ends = count(kQueuedEntryLimit, kSessionEndBytes);
  for (uint32_t i = 0; i < ends && r_.ok; ++i) {
    PendingSessionEnd end;
    end.session = r_.readU32();
    end.pane.low = r_.readU64();
    end.pane.high = r_.readU64();
    if (r_.ok && (end.session == 0 || end.pane.isZero())) return refuse();
    if (r_.ok && out_ != nullptr) t.pendingSessionEnds.push_back(end);
  }
  (void)flag(&t.hadSession);
}

}  // namespace

// Each text keeps its u32 length when emptied, so a cleared event shrinks the blob by exactly its
// text bytes and one measuring pass is enough. If the blob is 3000 bytes over and the oldest
// events hold 2000 each, two are emptied.
std::size_t fitHbtgCap(GeneralTables& tables, std::span<const uint8_t> settingsRecord) {
  HandoverWriter sizing{.limit = UINT64_MAX};
  encodeHbtg(sizing, tables, settingsRecord);
  // The digest follows the body.
  uint64_t total = sizing.length + 16;
  EventLog& ring = tables.journal;
  std::size_t emptied = 0;
  // Starts at head, the oldest event, and stops once the total fits or the used slots run out.
  for (uint64_t i = 0; total > kHbtgCap && i < ring.used && !ring.slots.empty(); ++i) {
    EventLogEntry& slot = ring.slots[(ring.head + i) % ring.slots.size()];
    // An event without texts frees nothing and is not counted as emptied.
    if (slot.text.empty() && slot.detail.empty()) continue;
    total -= slot.text.size() + slot.detail.size();
    slot.text.clear();
    slot.detail.clear();
    ++emptied;
  }
  return emptied;
}

// out is filled while reading, before the final status is known, so its contents count only on
// success. It must be fresh because the event and queue vectors are appended to. The returned
// settings record points into blob, which has to outlive it.
HbtgReadResult decodeHbtg(std::span<const uint8_t> blob, GeneralTables* out) {
  if (blob.size() > kHbtgCap) return {{kStateRecordTooLarge}, {}};
  ByteReader reader(blob);
  if (const std::optional<uint8_t> refused = readBlobHead(reader, kHbtgTag)) return {{*refused}, {}};
  HbtgReader body(reader, out);
  body.run();
  const BlobReadResult result = finishBlobRead(reader, blob, body.overLimit());
  return {result, result.ok() ? body.settingsRecord() : std::span<const uint8_t>{}};
}

}  // namespace talvenrik
