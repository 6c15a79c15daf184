/*
 * Drops the records of sent datagrams that a mark covers and keeps the byte counters of the
 * caller's SendPacer in step. Both operations run one pass over the whole deque, picking records
 * by binding and mark, and end in a single erase that touches no counter.
 */
#include "protocol/frames/ack_window.h"

#include "protocol/frames/outbound_queue.h"

namespace talvenrik {

namespace {

// A stable compaction: matching records are accounted for and skipped, the
// others move down, the tail is erased once.
template <typename Match, typename Account>
void removeMatching(AckWindow& window, Match match, Account account) {
  auto& records = window.records;
  auto out = records.begin();
  for (auto it = records.begin(); it != records.end(); ++it) {
    if (match(*it)) {
      account(*it);
    } else {
      // Until the first match, out and it are the same position, so the test spares copying a
      // record onto itself.
      if (out != it) *out = *it;
      ++out;
    }
  }
  window.eraseRange(out, records.end());
}

}  // namespace

void AckWindow::acknowledge(uint32_t binding, uint64_t mark, SendPacer& pacer) {
  removeMatching(
      *this, [&](const AckRecord& r) { return r.binding == binding && r.endMark <= mark; },
      [&](const AckRecord& r) {
        pacer.datagramBytesAwaiting -= r.bytes;
        pacer.acknowledgedDatagramBytes += r.bytes;
      });
}

void AckWindow::forget(uint32_t binding, uint64_t mark, SendPacer& pacer) {
  // With records at marks 5, 7 and 9, mark 7 removes only the 7 here, while acknowledge would
  // remove 5 and 7.
  removeMatching(
      *this, [&](const AckRecord& r) { return r.binding == binding && r.endMark == mark; },
      [&](const AckRecord& r) { pacer.datagramBytesAwaiting -= r.bytes; });
}

void AckWindow::eraseRange(std::deque<AckRecord>::iterator first, std::deque<AckRecord>::iterator last) {
  records.erase(first, last);
}

}  // namespace talvenrik
