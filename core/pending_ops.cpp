/*
 * Keeps two fixed-size slot arrays, one for filed requests and one for operations with deadlines.
 * add files a request and returns an index and generation, which complete later checks before
 * running its handler; find and expire work on the operation slots, which owners fill through
 * operations(). add, complete and expire share the busy_ flag, held while handlers run, so a
 * nested call to them is refused.
 */
#include "core/pending_ops.h"

#include <new>
#include <utility>

namespace talvenrik {

namespace {

constexpr PendingStatus ok() { return {0, 1}; }
constexpr PendingStatus refused(std::uint8_t code) { return {code, 0}; }

// Marks the table busy for one operation, so a handler that calls back into
// the table is refused instead of corrupting it.
class BusyGuard {
 public:
  // Create this only after testing busy_: the destructor clears the flag unconditionally, so a
  // nested guard would unlock the outer operation early.
  explicit BusyGuard(bool& busy) noexcept : busy_(busy) { busy_ = true; }
  ~BusyGuard() { busy_ = false; }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

 private:
  bool& busy_;
};

}  // namespace

std::unique_ptr<PendingOpTable> PendingOpTable::create(std::uint64_t owner, std::size_t requestSlots,
                                                       std::size_t operationSlots) {
  std::unique_ptr<PendingOpTable> table(new (std::nothrow) PendingOpTable());
  if (!table) return nullptr;
  table->owner_ = owner;
  // A count of 0 leaves the array null and its stored count 0, so the scans over it do nothing.
  if (requestSlots > 0) {
    table->requests_.reset(new (std::nothrow) PendingRequestSlot[requestSlots]);
    if (!table->requests_) return nullptr;
    table->requestCount_ = requestSlots;
  }
  if (operationSlots > 0) {
    table->operations_.reset(new (std::nothrow) PendingOperation[operationSlots]);
    if (!table->operations_) return nullptr;
    table->operationCount_ = operationSlots;
  }
  return table;
}

PendingAdded PendingOpTable::add(const PendingRequest& request, PendingStartHandler& start) {
  if (busy_) return {refused(kPendingBusy)};
  BusyGuard guard(busy_);
  if (request.first < 1) return {refused(kPendingBadRequest)};
  if (requestCount_ == 0) return {refused(kPendingNoSlot)};

  std::size_t freeSlot = requestCount_;
  // The scan continues past the first free slot, because a request with the same key may sit in a
  // later one.
  for (std::size_t i = 0; i < requestCount_; ++i) {
    const PendingRequestSlot& slot = requests_[i];
    if (slot.generation == 0) {
      if (freeSlot == requestCount_) freeSlot = i;
      continue;
    }
    if (slot.request.sameKey(request)) {
      if (slot.request == request) return {ok(), static_cast<std::uint32_t>(i), slot.generation};
      return {refused(kPendingConflict)};
    }
  }
  if (freeSlot == requestCount_) return {refused(kPendingNoSlot)};
  if (nextGeneration_ == 0) return {refused(kPendingGenerationsSpent)};

  // Only now, with a place and a generation assured, may the work begin.
  const PendingStatus started = start.start(request);
  // A refused start leaves both the slot and the generation unused for the next request.
  if (!started.ok) return {started};

  PendingRequestSlot& slot = requests_[freeSlot];
  slot.request = request;
  // Generations are numbered across the whole table, so a reused slot gets a new one and old
  // handles to it turn stale.
  slot.generation = nextGeneration_;
  ++nextGeneration_;  // after the largest value it becomes 0: exhausted
  return {ok(), static_cast<std::uint32_t>(freeSlot), slot.generation};
}

PendingStatus PendingOpTable::complete(std::uint32_t index, std::uint64_t generation,
                                       PendingCompleteHandler& handler) {
  if (busy_) return refused(kPendingBusy);
  // Free slots hold generation 0, so without the first test a zero generation would match one.
  if (generation == 0 || index >= requestCount_ || requests_[index].generation != generation) {
    return refused(kPendingStale);
  }
  BusyGuard guard(busy_);
  const std::uint16_t result = handler.complete(requests_[index]);
  // For example, 0x0100 is ok, while 0x0006 is refused with code 6.
  if ((result >> 8) != 0) return ok();
  return refused(static_cast<std::uint8_t>(result & 0xFF));
}

// Does not test busy_, so it also answers while a handler runs. The returned pointer refers to the
// table's own slot.
PendingFound PendingOpTable::find(const PendingHandle& handle, const PendingKey& key) {
  if ((handle.first == 0 && handle.second == 0) || handle.owner == 0 || handle.owner != owner_) {
    return {refused(kPendingStale)};
  }
  for (std::size_t i = 0; i < operationCount_; ++i) {
    PendingOperation& operation = operations_[i];
    if (!operation.inUse || !(operation.handle == handle)) continue;
    if (operation.key == key) return {ok(), &operation};
    return {refused(kPendingConflict)};
  }
  // No match is not an error: the status is ok and the operation stays null.
  return {ok()};
}

PendingStatus PendingOpTable::expire(std::uint64_t now) {
  if (busy_) return refused(kPendingBusy);
  // A repeated time is accepted; only an earlier one is refused.
  if (now < lastExpiry_) return refused(kPendingClockBackwards);
  BusyGuard guard(busy_);
  lastExpiry_ = now;
  for (std::size_t i = 0; i < operationCount_; ++i) {
    PendingOperation& operation = operations_[i];
    // A deadline equal to now counts as passed.
    if (!operation.inUse || operation.state != kPendingWaiting || operation.deadline > now) continue;
    // The state changes before the callback runs, so later passes skip this operation. The slot
    // stays in use, and find can still return it until its owner clears it.
    operation.state = kPendingExpired;
    // Taken out of the slot first, so that it can run only once.
    std::unique_ptr<PendingCompletion> completion = std::move(operation.completion);
    if (completion) completion->expire(now);
  }
  return ok();
}

}  // namespace talvenrik
