#include "protocol/attachment_records.h"

#include <algorithm>

namespace talvenrik {

namespace {

// The most one frame (a bulk chunk with its header) moves at once.
constexpr uint64_t kLargestFrame = 65544;

void removeRecords(AttachmentTable& table, RemovedRecords& owner, auto matches) {
  std::erase_if(table.records, [&](const std::unique_ptr<AttachmentRecord>& record) {
    if (!matches(*record)) return false;
    owner.removed.push_back({record->identity, record->link});
    return true;
  });
}

}  // namespace

void AttachmentRecord::forgetCursor(const EffectCursorRecord* cursor) {
  std::erase_if(savedCursors, [cursor](const std::unique_ptr<EffectCursorRecord>& c) { return c.get() == cursor; });
}

void AttachmentTable::expireAwaiting(uint64_t now, RemovedRecords& owner) {
  removeRecords(*this, owner, [&](const AttachmentRecord& record) {
    const bool expired = record.state == AttachmentRecord::State::Awaiting && now >= record.stamp &&
                         now - record.stamp >= gracePeriod;
    if (expired) ++owner.expired;
    return expired;
  });
}

void AttachmentTable::remove(U128 identity, RemovedRecords& owner) {
  removeRecords(*this, owner, [&](const AttachmentRecord& record) { return record.identity == identity; });
}

void EffectLog::prune(uint64_t now) {
  uint64_t candidate = endMark;
  for (EffectLogCursor& slot : cursors) {
    if (slot.ownedByAttachment && (!slot.owner || *slot.owner == 0)) {
      slot.state = EffectLogCursor::State::Expired;
      continue;
    }
    if (slot.state == EffectLogCursor::State::Parked && slot.stamp <= now && now - slot.stamp >= retention) {
      slot.state = EffectLogCursor::State::Expired;
    }
    if (slot.state == EffectLogCursor::State::Expired) continue;
    candidate = std::min(candidate, slot.position);
  }
  auto keep = std::find_if(batches.begin(), batches.end(),
                           [candidate](const RetainedBatch& b) { return b.endMark > candidate; });
  for (auto it = batches.begin(); it != keep; ++it) retainedBytes -= it->first.size() + it->second.size();
  batches.erase(batches.begin(), keep);
  lowWater = candidate;
}

void SentBatches::dropAcknowledged(uint64_t mark) {
  std::erase_if(batches, [mark](const SentBatch& batch) { return batch.endMark <= mark; });
}

std::vector<uint32_t> bindingServiceOrder(std::span<uint64_t> sentBytes, std::span<const bool> hasWork,
                                          uint32_t lastServed) {
  const size_t count = std::min(sentBytes.size(), hasWork.size());
  std::vector<uint32_t> order;
  if (count == 0) return order;
  const uint64_t largest = *std::max_element(sentBytes.begin(), sentBytes.begin() + static_cast<long>(count));
  const uint64_t floor = largest < kLargestFrame ? 0 : largest - kLargestFrame;
  // lastServed is a binding number (1-based); the one after it is index lastServed.
  const size_t start = lastServed % count;
  for (size_t step = 0; step < count; ++step) {
    const size_t i = (start + step) % count;
    if (!hasWork[i]) continue;
    sentBytes[i] = std::max(sentBytes[i], floor);
    order.push_back(static_cast<uint32_t>(i + 1));
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return sentBytes[a - 1] < sentBytes[b - 1]; });
  return order;
}

}  // namespace talvenrik
