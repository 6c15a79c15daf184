/*
 * Keeps numbered events in a fixed ring, turns single entries into notice bytes and checks a whole
 * ring for consistency. Recording stamps the next sequence number and cuts both texts, then fills
 * free slots first and later overwrites the oldest entry. The check works out from the counter
 * what recording would have left behind, so a change to how entries are stored must be matched
 * there.
 */
#include "rpc/event_log.h"

#include <algorithm>
#include <utility>

#include "core/byte_codec.h"
#include "workspace/record_text.h"

namespace talvenrik {

namespace {

// A field added to EventLogEntry must be tested here too, or leftovers in unused slots would pass
// the ring check.
bool isEmptySlot(const EventLogEntry& slot) noexcept {
  return slot.sequence == 0 && slot.kind == 0 && slot.session == 0 && slot.pane == 0 &&
         slot.code == kEventCodeNone && slot.state == 0 && slot.flag == 0 && slot.value == 0 &&
         slot.text.empty() && slot.detail.empty();
}

}  // namespace

EventLog::EventLog(std::size_t capacity) : slots(std::max<std::size_t>(capacity, 1)) {}

void cutEventText(std::string& text) {
  if (text.size() <= kEventTextLimit) return;
  // A three-byte character starting at byte 1023 continues at 1024, so the cut moves back to 1023
  // and the character is dropped whole.
  std::size_t cut = kEventTextLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
}

void appendEventEntry(EventLog& ring, EventLogEntry entry) {
  const std::uint64_t capacity = ring.slots.size();
  entry.sequence = ring.nextSequence++;
  cutEventText(entry.text);
  cutEventText(entry.detail);
  if (ring.used < capacity) {
    ring.slots[(ring.head + ring.used) % capacity] = std::move(entry);
    ++ring.used;
  } else {
    // With 4 slots, the fifth event lands in slot 0 and head moves to 1, which holds sequence 2.
    ring.slots[ring.head] = std::move(entry);
    ring.head = (ring.head + 1) % capacity;
  }
}

std::uint64_t oldestEventSequence(const EventLog& ring) noexcept {
  return ring.used == 0 ? 0 : ring.slots[ring.head].sequence;
}

std::vector<std::uint8_t> encodeEventNotice(const EventLogEntry& entry) {
  std::vector<std::uint8_t> payload;
  if (entry.kind > kEventKindLast || entry.state > kEventStateLast ||
      (entry.sequence == 0 && entry.kind != eventKindByte(EventKind::Gap))) {
    return payload;
  }
  ByteWriter writer{payload};
  writer.putVarint(2);
  writer.putVarint(1);
  writer.putU64(entry.sequence);
  writer.putU8(entry.kind);
  writer.putU32(entry.session);
  writer.putU32(entry.pane);
  const auto code = static_cast<std::int64_t>(entry.code);
  // Folds the sign into the lowest bit so that small negative codes stay short: 1 becomes 2, -1
  // becomes 1. Doubling kEventCodeNone would overflow 32 bits, hence the widening.
  writer.putVarint(static_cast<std::uint64_t>(code * 2) ^ static_cast<std::uint64_t>(code >> 31));
  writer.putU8(entry.state);
  writer.putU8(entry.flag);
  writer.putU64(entry.value);
  for (const std::string* text : {&entry.text, &entry.detail}) {
    // A text is cut before its repair and again after it, since one bad
    // byte grows into three.
    writer.putString(boundedRecordText(std::string_view(*text).substr(0, kEventTextLimit), kEventTextLimit));
  }
  if (payload.size() >= 65536) payload.clear();
  return payload;
}

bool isWellFormedEventRing(const EventLog& ring, std::size_t expectedCapacity) noexcept {
  const std::uint64_t capacity = ring.slots.size();
  if (expectedCapacity == 0 || capacity != expectedCapacity) return false;
  if (ring.head >= capacity || ring.used > capacity) return false;
  if (ring.nextSequence == 0 || ring.nextSequence == UINT64_MAX) return false;
  if (ring.used != std::min(ring.nextSequence - 1, capacity)) return false;
  if (ring.used < capacity && ring.head != 0) return false;

  // Cannot wrap, since used is at most nextSequence - 1 by now. With 4 slots and a counter of 7,
  // the held entries must run from 3 to 6.
  const std::uint64_t firstSequence = ring.nextSequence - ring.used;
  for (std::uint64_t position = 0; position < capacity; ++position) {
    const EventLogEntry& slot = ring.slots[(ring.head + position) % capacity];
    if (position >= ring.used) {
      if (!isEmptySlot(slot)) return false;
      continue;
    }
    if (slot.sequence != firstSequence + position) return false;
    if (slot.kind == 0 || slot.kind > kEventKindLast || slot.state > kEventStateLast) return false;
    if (slot.text.size() > kEventTextLimit || slot.detail.size() > kEventTextLimit) return false;
  }
  return true;
}

}  // namespace talvenrik
