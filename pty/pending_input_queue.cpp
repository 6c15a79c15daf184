#include "pty/pending_input_queue.h"

#include <cstring>
#include <new>

#include "pty/pane_process.h"

namespace talvenrik {

namespace {

using Entry = InputCreditTable::Entry;

// Adds a run to a segment list, joining it to the last run of the same key.
// False when a new run would pass the limit.
bool addRun(Entry* list, std::size_t& count, std::uint64_t key, std::uint64_t bytes) {
  if (bytes == 0) return true;
  if (count > 0 && list[count - 1].key == key) {
    list[count - 1].count += bytes;
    return true;
  }
  if (count == InputCreditTable::kMaxEntries) return false;
  list[count++] = Entry{key, bytes};
  return true;
}

}  // namespace

bool PendingInputQueue::reserve(std::size_t n, std::uint64_t key) noexcept {
  if (n == 0) return true;
  if (n > kMaxBytes - unsent()) return false;
  if (entryCount == kMaxEntries && entries[entryCount - 1].key != key) return false;
  return makeRoom(n);
}

bool PendingInputQueue::makeRoom(std::size_t n) noexcept {
  if (n <= capacity - end) return true;
  // Reuse the space in front of the unsent bytes before growing.
  if (readPosition > 0) {
    std::memmove(bytes.get(), bytes.get() + readPosition, unsent());
    end -= readPosition;
    readPosition = 0;
  }
  if (end + n > kMaxBytes) return false;
  if (n <= capacity - end) return true;
  std::size_t grown = capacity == 0 ? kInitialCapacity : capacity * 2;
  while (grown < end + n) grown *= 2;
  if (grown > kMaxBytes) grown = kMaxBytes;
  std::unique_ptr<std::uint8_t[]> larger(new (std::nothrow) std::uint8_t[grown]);
  if (!larger) return false;
  if (end > 0) std::memcpy(larger.get(), bytes.get(), end);
  bytes = std::move(larger);
  capacity = grown;
  return true;
}

std::uint64_t PendingInputQueue::withdraw(std::uint64_t key) noexcept {
  std::uint8_t* data = bytes.get();
  std::size_t from = readPosition;
  std::size_t to = 0;
  std::uint64_t removed = 0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entryCount; ++i) {
    const Entry run = entries[i];
    if (run.key == key) {
      removed += run.count;
    } else {
      if (to != from) std::memmove(data + to, data + from, run.count);
      to += run.count;
      // Runs only ever join here, so the rebuilt list never outgrows the old.
      (void)addRun(entries.data(), kept, run.key, run.count);
    }
    from += run.count;
  }
  entryCount = kept;
  readPosition = 0;
  end = to;
  return removed;
}

bool PendingInputQueue::replace(std::uint64_t key, const std::uint8_t* replacement, std::size_t n) noexcept {
  if (key == 0 || n > 12) return false;

  std::array<Entry, kMaxEntries> rebuilt{};
  std::size_t rebuiltCount = 0;
  std::uint64_t otherBytes = 0;
  std::uint64_t insertAt = 0;  // bytes of other keys in front of the replacement
  bool placed = false;
  for (std::size_t i = 0; i < entryCount; ++i) {
    const Entry run = entries[i];
    if (run.key == key) {
      if (!placed) {
        placed = true;
        insertAt = otherBytes;
        if (!addRun(rebuilt.data(), rebuiltCount, 0, n)) return false;
      }
      continue;
    }
    otherBytes += run.count;
    if (!addRun(rebuilt.data(), rebuiltCount, run.key, run.count)) return false;
  }
  if (!placed) {
    insertAt = otherBytes;
    if (!addRun(rebuilt.data(), rebuiltCount, 0, n)) return false;
  }
  if (otherBytes + n > kMaxBytes) return false;

  // Room first, so that a refusal leaves the queue as it was.
  const std::uint64_t total = otherBytes + n;
  if (total > unsent() && !makeRoom(static_cast<std::size_t>(total - unsent()))) return false;
  (void)withdraw(key);
  std::uint8_t* data = bytes.get();
  if (n > 0) {
    std::memmove(data + insertAt + n, data + insertAt, static_cast<std::size_t>(otherBytes - insertAt));
    std::memcpy(data + insertAt, replacement, n);
  }
  entries = rebuilt;
  entryCount = rebuiltCount;
  readPosition = 0;
  end = static_cast<std::size_t>(total);
  return true;
}

void PendingInputQueue::consume(std::size_t n) noexcept {
  readPosition += n;
  std::uint64_t remaining = n;
  std::size_t spent = 0;
  while (remaining > 0 && spent < entryCount) {
    Entry& run = entries[spent];
    const std::uint64_t taken = run.count < remaining ? run.count : remaining;
    run.count -= taken;
    remaining -= taken;
    if (run.count == 0) ++spent;
  }
  if (spent > 0) {
    std::memmove(entries.data(), entries.data() + spent, (entryCount - spent) * sizeof(Entry));
    entryCount -= spent;
  }
  if (readPosition >= end) {
    readPosition = 0;
    end = 0;
    entryCount = 0;
  }
}

std::uint64_t PendingInputQueue::bytesOf(std::uint64_t key) const noexcept {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < entryCount; ++i) {
    if (entries[i].key == key) total += entries[i].count;
  }
  return total;
}

std::int32_t PendingInputQueue::appendAndFlush(std::uint64_t key, const std::uint8_t* data, std::size_t n,
                                               PaneProcess& pane) noexcept {
  if (key == 0) return kQueueHostKey;
  if (!reserve(n, key)) return kQueueNoRoom;
  if (n == 0) return 0;
  if (!append(data, n, key)) return kQueueNoRoom;
  return pane.drainQueue(*this) ? 0 : -1;
}

std::int32_t PendingInputQueue::writeOrQueue(const std::uint8_t* data, std::size_t n, PaneProcess& pane) noexcept {
  if (n == 0) return 0;
  if (unsent() == 0) {
    if (!pane.master_.valid()) return -1;
    const std::int64_t written = pane.writeMaster(data, n);
    if (written < 0 || written == 0) {
      const int error = written == 0 ? EAGAIN : errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return append(data, n, 0) ? 0 : kQueueNoRoom;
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
    return append(data + done, n - done, 0) ? 0 : kQueueNoRoom;
  }
  if (!append(data, n, 0)) return kQueueNoRoom;
  return pane.drainQueue(*this) ? 0 : -1;
}

InputQueueSnapshot makeInputQueueSnapshot(const std::uint8_t* data, std::uint64_t length, const Entry* segments,
                                          std::uint64_t count) noexcept {
  InputQueueSnapshot snapshot;
  if (count > InputCreditTable::kMaxEntries || length > InputCreditTable::kMaxBytes) return snapshot;
  if (count == 0) {
    snapshot.valid = length == 0;
    return snapshot;
  }
  std::uint64_t left = length;
  for (std::uint64_t i = 0; i < count; ++i) {
    const Entry& run = segments[i];
    if (run.count == 0 || run.count > left) return snapshot;
    if (i > 0 && segments[i - 1].key == run.key) return snapshot;
    left -= run.count;
  }
  if (left != 0) return snapshot;
  snapshot.bytes.reset(new (std::nothrow) std::uint8_t[length]);
  if (!snapshot.bytes) return snapshot;
  std::memcpy(snapshot.bytes.get(), data, length);
  std::memcpy(snapshot.segments.data(), segments, count * sizeof(Entry));
  snapshot.length = length;
  snapshot.segmentCount = count;
  snapshot.valid = true;
  return snapshot;
}

}  // namespace talvenrik
