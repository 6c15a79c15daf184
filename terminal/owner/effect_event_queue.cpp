/*
 * Keeps posted events in a linked list, oldest first, with a running count and byte total. Posting
 * removes the queued events that the new one makes stale, then checks the limits, then appends a
 * copy. Events leave singly from the front or as a whole chain, which the taker must free.
 */
#include "terminal/owner/effect_event_queue.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace talvenrik {
namespace {

constexpr auto kCommandKind = static_cast<uint8_t>(EffectEventKind::command);

int64_t xOrZero(const EffectCommand& c) { return c.hasX ? c.x : 0; }

// Whether a queued event is stale once the new one is queued.
bool supersedes(const EffectEvent& fresh, const EffectEvent& queued) {
  if (fresh.kind == static_cast<uint8_t>(EffectEventKind::incomingEnd) ||
      fresh.kind == static_cast<uint8_t>(EffectEventKind::outgoingEnd)) {
    // The end of an exchange drops whatever is queued under its id, of any kind, an earlier end
    // included.
    return queued.transferId == fresh.transferId;
  }
  if (fresh.kind != kCommandKind || queued.kind != kCommandKind) return false;
  const uint8_t letter = fresh.command.type;
  const uint8_t old = queued.command.type;
  if (letter == 'o') {
    if (old != 'o') return false;
    // A withdrawal (x=2) stays until another withdrawal replaces it.
    const bool oldWithdraws = queued.command.hasX && queued.command.x == 2;
    const bool newWithdraws = fresh.command.hasX && fresh.command.x == 2;
    // With x=2 queued, a new x=1 leaves it in place and is appended behind it; a new x=2 replaces
    // it.
    return !oldWithdraws || newWithdraws;
  }
  if (letter == 'A') return old == 'a' || old == 'A';
  // A missing x counts as 0, so an 'a' without x replaces a queued 'a' with x=0 but not one with
  // x=1.
  return old == 'a' && xOrZero(queued.command) == xOrZero(fresh.command);
}

}  // namespace

EffectEventQueue::~EffectEventQueue() { clearEffectEvents(*this); }

bool EffectEventQueue::post(const EffectEvent& event) {
  // Only settings and the ends of exchanges make older events stale; data
  // and requests are appended without a walk over the queue.
  const bool coalesces = event.kind == kCommandKind ||
                         event.kind == static_cast<uint8_t>(EffectEventKind::incomingEnd) ||
                         event.kind == static_cast<uint8_t>(EffectEventKind::outgoingEnd);
  EffectEventNode* previous = nullptr;
  for (EffectEventNode* node = coalesces ? head : nullptr; node != nullptr;) {
    EffectEventNode* next = node->next;
    if (supersedes(event, node->event)) {
      (previous != nullptr ? previous->next : head) = next;
      if (tail == node) tail = previous;
      --count;
      bytes -= node->event.length;
      // Cut off first, as the freeing function follows the links and would take the rest of the
      // queue too.
      node->next = nullptr;
      freeEffectEventChain(node);
    } else {
      previous = node;
    }
    node = next;
  }
  // Stale events are already gone, so their bytes no longer count. The event's own length is
  // tested before the sum, so a huge length cannot wrap it.
  if (count > 0x7FFF || event.length > kEffectEventByteLimit || bytes + event.length > kEffectEventByteLimit) {
    return false;
  }
  // Node and data share one block, so a single free releases both.
  auto* node = static_cast<EffectEventNode*>(std::malloc(sizeof(EffectEventNode) + event.length));
  if (node == nullptr) return false;
  new (node) EffectEventNode{};
  node->event = event;
  auto* copy = reinterpret_cast<uint8_t*>(node + 1);
  if (event.length > 0) std::memcpy(copy, event.data, event.length);
  node->event.data = event.length > 0 ? copy : nullptr;
  (tail != nullptr ? tail->next : head) = node;
  tail = node;
  ++count;
  bytes += event.length;
  // Called last, so the callback finds the new node linked and counted.
  if (notify != nullptr) notify(notifyUserData, count, bytes);
  return true;
}

EffectEventNode* EffectEventQueue::take() noexcept {
  EffectEventNode* chain = head;
  head = nullptr;
  tail = nullptr;
  count = 0;
  bytes = 0;
  return chain;
}

void EffectEventQueue::popFront() noexcept {
  EffectEventNode* node = head;
  if (node == nullptr) return;
  head = node->next;
  if (head == nullptr) tail = nullptr;
  --count;
  bytes -= node->event.length;
  node->next = nullptr;
  freeEffectEventChain(node);
}

void clearEffectEvents(EffectEventQueue& queue) noexcept { freeEffectEventChain(queue.take()); }

void freeEffectEventChain(EffectEventNode* node) noexcept {
  while (node != nullptr) {
    EffectEventNode* next = node->next;
    // The node was built by placement new in malloc memory, so it is destroyed by hand and then
    // freed, not deleted.
    node->~EffectEventNode();
    std::free(node);
    node = next;
  }
}

}  // namespace talvenrik
