#pragma once

// The records of EffectBatch datagrams sent and not yet acknowledged, with
// the two counters shared with the attachment's SendPacer.

#include <cstdint>
#include <deque>

namespace talvenrik {

struct SendPacer;

struct AckRecord {
  uint32_t binding = 0;
  uint64_t endMark = 0;
  uint64_t bytes = 0;
  uint64_t timeSent = 0;
};

struct AckWindow {
  std::deque<AckRecord> records;

  // Every record of `binding` with an end mark at most `mark` leaves; its
  // bytes move from awaiting to acknowledged.
  void acknowledge(uint32_t binding, uint64_t mark, SendPacer& pacer);
  // Every record of exactly (binding, mark) leaves; its bytes no longer await.
  void forget(uint32_t binding, uint64_t mark, SendPacer& pacer);
  // Removes records [first, last); the counters are the caller's business.
  void eraseRange(std::deque<AckRecord>::iterator first, std::deque<AckRecord>::iterator last);
};

}  // namespace talvenrik
