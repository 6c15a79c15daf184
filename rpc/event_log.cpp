#include "rpc/event_log.h"

#include <algorithm>

namespace talvenrik {

namespace {

bool isEmptySlot(const EventLogEntry& slot) noexcept {
  return slot.sequence == 0 && slot.kind == 0 && slot.session == 0 && slot.pane == 0 &&
         slot.code == kEventCodeNone && slot.state == 0 && slot.flag == 0 && slot.value == 0 &&
         slot.text.empty() && slot.detail.empty();
}

}  // namespace

EventLog::EventLog(std::size_t capacity) : slots(std::max<std::size_t>(capacity, 1)) {}

bool isWellFormedEventRing(const EventLog& ring, std::size_t expectedCapacity) noexcept {
  const std::uint64_t capacity = ring.slots.size();
  if (expectedCapacity == 0 || capacity != expectedCapacity) return false;
  if (ring.head >= capacity || ring.used > capacity) return false;
  if (ring.nextSequence == 0 || ring.nextSequence == UINT64_MAX) return false;
  if (ring.used != std::min(ring.nextSequence - 1, capacity)) return false;
  if (ring.used < capacity && ring.head != 0) return false;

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
