/*
 * Keeps the input that a pane's program has not taken yet as a block of bytes plus a list of runs
 * saying which key each stretch belongs to. The runs cover the unsent bytes in order from
 * readOffset, so bytes and runs must always be changed together. Client input is queued first and
 * then drained through the pane, while host input goes straight to the terminal when nothing
 * waits. Withdrawing and replacing compact the bytes to the front and rebuild the runs, and the
 * snapshot function checks bytes against runs before it copies either.
 */
#include "pty/pending_input_queue.h"

#include <cstring>
#include <new>

#include "pty/pane_process.h"

namespace talvenrik {

namespace {

using Segment = PendingInputQueue::Segment;

// Adds a run to a segment list, joining it to the last run of the same key.
// False when a new run would pass the limit.
bool addRun(Segment* list, std::size_t& count, std::uint64_t key, std::uint64_t bytes) {
  if (bytes == 0) return true;
  if (count > 0 && list[count - 1].key == key) {
    list[count - 1].bytes += bytes;
    return true;
  }
  // Tested only after the join above, so a full list still takes more bytes for the key of its
  // last run.
  if (count == PendingInputQueue::kMaxSegments) return false;
  list[count++] = Segment{key, bytes};
  return true;
}

}  // namespace

bool PendingInputQueue::reserve(std::size_t n, std::uint64_t key) noexcept {
  if (n == 0) return true;
  // Subtracting from the limit, rather than adding n to unsent(), keeps a huge n from wrapping
  // past the check.
  if (n > kMaxBytes - unsent()) return false;
  if (segmentCount == kMaxSegments && segments[segmentCount - 1].key != key) return false;
  return makeRoom(n);
}

std::uint64_t PendingInputQueue::withdraw(std::uint64_t key) noexcept {
  std::uint8_t* bytes = data.get();
  std::size_t from = readOffset;
  std::size_t to = 0;
  std::uint64_t removed = 0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < segmentCount; ++i) {
    const Segment run = segments[i];
    if (run.key == key) {
      removed += run.bytes;
    } else {
      // Source and target may overlap, hence memmove. With readOffset 5 and runs 7:3, 9:2, 7:4,
      // withdrawing key 9 moves 3 bytes from 5 to 0, then 4 bytes from 10 to 3, and leaves the
      // single run 7:7.
      if (to != from) std::memmove(bytes + to, bytes + from, run.bytes);
      to += run.bytes;
      // Runs only ever join here, so the rebuilt list never outgrows the old.
      (void)addRun(segments.data(), kept, run.key, run.bytes);
    }
    from += run.bytes;
  }
  segmentCount = kept;
  readOffset = 0;
  size = to;
  return removed;
}

bool PendingInputQueue::replace(std::uint64_t key, const std::uint8_t* replacement, std::size_t n) noexcept {
  if (key == 0 || n > 12) return false;

  std::array<Segment, kMaxSegments> rebuilt{};
  std::size_t rebuiltCount = 0;
  std::uint64_t otherBytes = 0;
  std::uint64_t insertAt = 0;  // bytes of other keys in front of the replacement
  bool placed = false;
  for (std::size_t i = 0; i < segmentCount; ++i) {
    const Segment run = segments[i];
    if (run.key == key) {
      if (!placed) {
        placed = true;
        insertAt = otherBytes;
        // With n at 0 this adds no run but placed is still set, so the key's input simply
        // disappears and its neighbours may join.
        if (!addRun(rebuilt.data(), rebuiltCount, 0, n)) return false;
      }
      continue;
    }
    otherBytes += run.bytes;
    if (!addRun(rebuilt.data(), rebuiltCount, run.key, run.bytes)) return false;
  }
  if (!placed) {
    insertAt = otherBytes;
    if (!addRun(rebuilt.data(), rebuiltCount, 0, n)) return false;
  }
  if (otherBytes + n > kMaxBytes) return false;

  // Room first, so that a refusal leaves the queue as it was.
  const std::uint64_t total = otherBytes + n;
  // The comparison comes first because the difference is unsigned and would wrap when the
  // replacement makes the queue shorter.
  if (total > unsent() && !makeRoom(static_cast<std::size_t>(total - unsent()))) return false;
  (void)withdraw(key);
  std::uint8_t* bytes = data.get();
  if (n > 0) {
    // Opens the gap after withdraw has packed the other keys' bytes from 0. For runs 7:3, 9:2, 7:4
    // and one byte replacing key 9, insertAt is 3, so 4 bytes move from 3 to 4.
    std::memmove(bytes + insertAt + n, bytes + insertAt, static_cast<std::size_t>(otherBytes - insertAt));
    std::memcpy(bytes + insertAt, replacement, n);
  }
  segments = rebuilt;
  segmentCount = rebuiltCount;
  readOffset = 0;
  size = static_cast<std::size_t>(total);
  return true;
}

std::uint64_t PendingInputQueue::bytesOf(std::uint64_t key) const noexcept {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < segmentCount; ++i) {
    if (segments[i].key == key) total += segments[i].bytes;
  }
  return total;
}

std::int32_t PendingInputQueue::appendAndFlush(std::uint64_t key, const std::uint8_t* bytes, std::size_t n,
                                               PaneProcess& pane) noexcept {
  if (key == 0) return kQueueHostKey;
  if (!reserve(n, key)) return kQueueNoRoom;
  if (n == 0) return 0;
  if (!append(bytes, n, key)) return kQueueNoRoom;
  return pane.drainQueue(*this) ? 0 : -1;
}

std::int32_t PendingInputQueue::writeOrQueue(const std::uint8_t* bytes, std::size_t n, PaneProcess& pane) noexcept {
  if (n == 0) return 0;
  // A direct write is allowed only on an empty queue; otherwise these bytes would overtake input
  // that is already waiting.
  if (unsent() == 0) {
    if (!pane.master_.valid()) return -1;
    const std::int64_t written = pane.writeMaster(bytes, n);
    if (written <= 0) {
      // A write of 0 bytes leaves no meaningful errno, so it is treated as a full terminal and the
      // input is queued.
      const int error = written == 0 ? EAGAIN : errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return append(bytes, n, 0) ? 0 : kQueueNoRoom;
      if (error == EIO || error == EPIPE) {
        pane.reapChild();
        return -1;
      }
      pane.setLastError(error);
      return -1;
    }
    pane.setLastError(0);
    const auto done = static_cast<std::size_t>(written);
    if (done == n) return 0;
    return append(bytes + done, n - done, 0) ? 0 : kQueueNoRoom;
  }
  if (!append(bytes, n, 0)) return kQueueNoRoom;
  return pane.drainQueue(*this) ? 0 : -1;
}

InputQueueSnapshot makeInputQueueSnapshot(const std::uint8_t* bytes, std::uint64_t length, const Segment* segments,
                                          std::uint64_t count) noexcept {
  InputQueueSnapshot snapshot;
  if (count > PendingInputQueue::kMaxSegments || length > PendingInputQueue::kMaxBytes) return snapshot;
  if (count == 0) {
    snapshot.valid = length == 0;
    return snapshot;
  }
  // Counting down from the length means the run sizes are never summed, so they cannot overflow; a
  // result of exactly 0 proves they match.
  std::uint64_t left = length;
  for (std::uint64_t i = 0; i < count; ++i) {
    const Segment& run = segments[i];
    if (run.bytes == 0 || run.bytes > left) return snapshot;
    if (i > 0 && segments[i - 1].key == run.key) return snapshot;
    left -= run.bytes;
  }
  if (left != 0) return snapshot;
  snapshot.bytes.reset(new (std::nothrow) std::uint8_t[length]);
  if (!snapshot.bytes) return snapshot;
  std::memcpy(snapshot.bytes.get(), bytes, length);
  std::memcpy(snapshot.segments.data(), segments, count * sizeof(Segment));
  snapshot.length = length;
  snapshot.segmentCount = count;
  snapshot.valid = true;
  return snapshot;
}

}  // namespace talvenrik
