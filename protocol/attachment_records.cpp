/*
 * Keeps the records that let a lost client resume, trims acknowledged batches and orders bindings
 * for sending. A record starts Live under a connection serial. detachRecord then turns it to
 * Awaiting, or removes it when it cannot be resumed or a later record replaces it, and
 * expireAwaiting drops it once the grace period has passed. Every removal goes through
 * removeWhere, which logs it in `removed` and raises changeCount. The time is passed in by
 * callers, so all calls on one table must use the same clock.
 */
#include "protocol/attachment_records.h"

#include <algorithm>

#include <unistd.h>

namespace talvenrik {

namespace {

// The most one frame (a bulk chunk with its header) moves at once.
constexpr uint64_t kLargestFrame = 65544;

}  // namespace

void AttachmentRecord::forgetCursor(const ClientFrameState* state) {
  std::erase_if(retainedPanes, [state](const std::unique_ptr<ClientFrameState>& c) { return c.get() == state; });
}

ClientFrameState* AttachmentRecord::findRetained(U128 paneIdentity) {
  for (const auto& state : retainedPanes) {
    if (state->paneIdentity == paneIdentity) return state.get();
  }
  return nullptr;
}

bool SystemRandomSource::draw(Secret16& out) { return getentropy(out.data(), out.size()) == 0; }

template <typename Predicate>
void AttachmentTable::removeWhere(Predicate matches, bool expired) {
  std::erase_if(records, [&](const std::unique_ptr<AttachmentRecord>& record) {
    if (!matches(*record)) return false;
    // The identities are copied out before erase_if destroys the record. Pointers that
    // createRecord or findByIdentity returned for a matching record dangle once this call ends.
    removed.push_back({record->identity, record->clientIdentity, expired});
    ++changeCount;
    return true;
  });
}

AttachmentRecord* AttachmentTable::createRecord(U128 clientIdentity, uint8_t clientKind, const std::string& principal,
                                                std::array<uint8_t, 2> principalBytes, uint64_t serial,
                                                uint64_t nowMicros, bool admitted) {
  expireAwaiting(nowMicros);
  auto record = std::make_unique<AttachmentRecord>();
  // The secret is drawn before a number is spent or anything is stored, so a failed draw leaves no
  // half-made record behind. Overdue records have already been expired by then.
  if (!randomSource || !randomSource->draw(record->secret)) return nullptr;
  // The running number is paired with the low half of the host's identity: with nextRecordNumber
  // at 5 the record becomes {5, hostIdentity.low} and the next one gets 6.
  record->identity = {nextRecordNumber, hostIdentity.low};
  ++nextRecordNumber;
  record->issuingHost = hostIdentity;
  record->principal = principal;
  record->principalBytes = principalBytes;
  record->clientKind = clientKind;
  record->clientIdentity = clientIdentity;
  record->admitted = admitted;
  record->resumable = true;
  record->liveSerial = serial;
  records.push_back(std::move(record));
  // Records are held by unique_ptr, so this pointer survives growth of the vector and ends only
  // with the record's removal.
  return records.back().get();
}

AttachmentRecord* AttachmentTable::findByIdentity(U128 identity) const {
  for (const auto& record : records) {
    if (record->identity == identity) return record.get();
  }
  return nullptr;
}

bool AttachmentTable::isKnownHost(U128 identity) const {
  return identity == hostIdentity || std::find(previousHosts.begin(), previousHosts.end(), identity) != previousHosts.end();
}

IdentityClaim AttachmentTable::identityClaimedBy(uint64_t serial) const {
  for (const auto& record : records) {
    if (record->claimed && record->claimSerial == serial) return {true, record->identity};
  }
  return {};
}

void AttachmentTable::dropClaims(uint64_t serial) {
  for (const auto& record : records) {
    if (record->claimed && record->claimSerial == serial) record->claimed = false;
  }
}

bool AttachmentTable::sameClientAndPrincipal(const AttachmentRecord& a, const AttachmentRecord& b) {
  return a.clientIdentity == b.clientIdentity && a.principal == b.principal;
}

void AttachmentTable::detachRecord(U128 identity, uint64_t serial, uint64_t nowMicros) {
  const auto at = std::find_if(records.begin(), records.end(),
                               [&](const std::unique_ptr<AttachmentRecord>& r) { return r->identity == identity; });
  if (at == records.end()) return;
  AttachmentRecord& record = **at;
  // A late detach from a connection that no longer holds the record carries another serial and
  // must not put it to waiting.
  if (record.linkState != AttachmentRecord::LinkState::Live || record.liveSerial != serial) return;
  if (!record.admitted || !record.resumable) {
    // `record` refers into the element destroyed here, hence the immediate return.
    remove(identity);
    return;
  }
  // Only a later record of the same client stands in for this one.
  const bool newerExists = std::any_of(at + 1, records.end(), [&](const std::unique_ptr<AttachmentRecord>& later) {
    return later->admitted && later->resumable && sameClientAndPrincipal(*later, record);
  });
  if (newerExists) {
    remove(identity);
    return;
  }
  record.linkState = AttachmentRecord::LinkState::Awaiting;
  record.awaitingSince = nowMicros;
  ++changeCount;
}

bool AttachmentTable::recordExpired(const AttachmentRecord& record, uint64_t nowMicros) const {
  // The first comparison keeps the unsigned subtraction from wrapping when the time lies before
  // awaitingSince. Waiting since 100 with a grace period of 50, a record is kept at 149 and
  // expired at 150.
  return record.linkState == AttachmentRecord::LinkState::Awaiting && nowMicros >= record.awaitingSince &&
         nowMicros - record.awaitingSince >= gracePeriod;
}

void AttachmentTable::expireAwaiting(uint64_t nowMicros) {
  removeWhere([&](const AttachmentRecord& record) {
    const bool expired = recordExpired(record, nowMicros);
    expiredCount += expired ? 1 : 0;
    return expired;
  }, true);
}

void AttachmentTable::remove(U128 identity) {
  removeWhere([&](const AttachmentRecord& record) { return record.identity == identity; });
}

void AttachmentTable::forget(U128 identity) {
  removeWhere([&](const AttachmentRecord& record) { return record.identity == identity; }, true);
}

void AttachmentTable::supersedeDuplicates(const AttachmentRecord& fresh) {
  removeWhere([&](const AttachmentRecord& record) {
    // `fresh` is told apart by address, since its client and principal match its own. Live
    // duplicates stay.
    return &record != &fresh && record.resumable && record.linkState == AttachmentRecord::LinkState::Awaiting &&
           sameClientAndPrincipal(record, fresh);
  });
}

void AttachmentTable::removeRecordsFromHost(U128 host) {
  removeWhere([&](const AttachmentRecord& record) { return record.issuingHost == host; });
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
  // The test avoids wrapping below zero: a largest count of 100000 gives a floor of 34456, one of
  // 60000 gives 0.
  const uint64_t floor = largest < kLargestFrame ? 0 : largest - kLargestFrame;
  // lastServed is a binding number (1-based); the one after it is index lastServed.
  const size_t start = lastServed % count;
  for (size_t step = 0; step < count; ++step) {
    const size_t i = (start + step) % count;
    if (!hasWork[i]) continue;
    // The raised count is written back to the caller's span, so a binding that sat idle at 0
    // cannot outrank the others until it has caught up the whole difference.
    sentBytes[i] = std::max(sentBytes[i], floor);
    order.push_back(static_cast<uint32_t>(i + 1));
  }
  // Stability keeps the rotation among equal counts: three bindings with work and equal counts,
  // last served 1, come out as 2, 3, 1.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return sentBytes[a - 1] < sentBytes[b - 1]; });
  return order;
}

}  // namespace talvenrik
