#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace talvenrik {

class PaneProcess;

// Internal results of the queue's write paths (the pane's writer turns them
// into its own codes).
inline constexpr std::int32_t kQueueNoRoom = -1000;
inline constexpr std::int32_t kQueueHostKey = -1001;

// Bytes not yet taken by a descriptor, in order, as runs of one 64-bit key
// each, so that one client's input can be counted, withdrawn or replaced.  A
// pane's input keeps one (key 0 is the host's own input); an FdStream keeps
// one as its output queue, always under key 0.  The members the FdStream
// uses are inline, so the core library embeds the queue without linking the
// pane-process library; a pane process guards its queue with its input lock.
struct PendingInputQueue {
  static constexpr std::size_t kMaxBytes = 0x2000000;  // 32 MiB unwritten
  static constexpr std::size_t kMaxSegments = 128;
  static constexpr std::size_t kInitialCapacity = 256;

  struct Segment {
    std::uint64_t key = 0;
    std::uint64_t bytes = 0;
  };

  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;        // end of the queued bytes in data
  std::size_t capacity = 0;
  std::size_t readOffset = 0;  // bytes at the front already written
  std::array<Segment, kMaxSegments> segments{};
  std::size_t segmentCount = 0;

  [[nodiscard]] std::size_t unsent() const noexcept { return size - readOffset; }

  // Appends the bytes behind the unwritten ones under the key.  False, with
  // nothing appended, when the unwritten bytes would pass 32 MiB, when a new
  // run is needed and all 128 are taken, or when memory is refused.
  [[nodiscard]] bool append(const std::uint8_t* bytes, std::size_t n, std::uint64_t key) noexcept {
    if (n == 0) return true;
    if (n > kMaxBytes - unsent()) return false;
    const bool extendsLast = segmentCount > 0 && segments[segmentCount - 1].key == key;
    if (!extendsLast && segmentCount == kMaxSegments) return false;
    if (!makeRoom(n)) return false;
    std::memcpy(data.get() + size, bytes, n);
    size += n;
    if (extendsLast) {
      segments[segmentCount - 1].bytes += n;
    } else {
      segments[segmentCount++] = Segment{key, n};
    }
    return true;
  }

  // Compacts or grows the buffer so that n more bytes fit behind the
  // unwritten ones (no limit on runs): the unwritten bytes move to the
  // front only when room is needed, and the buffer doubles from 256 bytes
  // up to 32 MiB.  False past 32 MiB or when memory is refused.
  [[nodiscard]] bool makeRoom(std::size_t n) noexcept {
    if (n <= capacity - size) return true;
    if (readOffset > 0) {
      std::memmove(data.get(), data.get() + readOffset, unsent());
      size -= readOffset;
      readOffset = 0;
    }
    if (size + n > kMaxBytes) return false;
    if (n <= capacity - size) return true;
    std::size_t grown = capacity == 0 ? kInitialCapacity : capacity * 2;
    while (grown < size + n) grown *= 2;
    if (grown > kMaxBytes) grown = kMaxBytes;
    std::unique_ptr<std::uint8_t[]> larger(new (std::nothrow) std::uint8_t[grown]);
    if (!larger) return false;
    if (size > 0) std::memcpy(larger.get(), data.get(), size);
    data = std::move(larger);
    capacity = grown;
    return true;
  }

  // Accounts for n bytes taken from the front, crediting the oldest runs
  // first; back to an empty buffer once everything is written.
  void consume(std::size_t n) noexcept {
    readOffset += n;
    std::uint64_t remaining = n;
    std::size_t spent = 0;
    while (remaining > 0 && spent < segmentCount) {
      Segment& run = segments[spent];
      const std::uint64_t taken = run.bytes < remaining ? run.bytes : remaining;
      run.bytes -= taken;
      remaining -= taken;
      if (run.bytes == 0) ++spent;
    }
    if (spent > 0) {
      std::memmove(segments.data(), segments.data() + spent, (segmentCount - spent) * sizeof(Segment));
      segmentCount -= spent;
    }
    if (readOffset >= size) clear();
  }

  // Drops everything queued.
  void clear() noexcept {
    size = 0;
    readOffset = 0;
    segmentCount = 0;
  }

  // The members below belong to the pane-process library.

  // Makes room for n more bytes under the key.  False when the unwritten
  // bytes would pass 32 MiB, when a new run is needed and all 128 are taken,
  // or when memory is refused.
  [[nodiscard]] bool reserve(std::size_t n, std::uint64_t key) noexcept;

  // Removes every byte queued under the key, joining the runs that become
  // neighbours; the bytes removed.
  std::uint64_t withdraw(std::uint64_t key) noexcept;

  // Replaces the key's queued bytes by at most 12 bytes of host input (key
  // 0) at the place of its first run, or at the end when it has none.
  [[nodiscard]] bool replace(std::uint64_t key, const std::uint8_t* bytes, std::size_t n) noexcept;

  // The bytes queued under the key.
  [[nodiscard]] std::uint64_t bytesOf(std::uint64_t key) const noexcept;

  // Queues client input and writes the queue out: 0, -1 write failure,
  // kQueueNoRoom, or kQueueHostKey for key 0.
  [[nodiscard]] std::int32_t appendAndFlush(std::uint64_t key, const std::uint8_t* bytes, std::size_t n,
                                            PaneProcess& pane) noexcept;

  // Host input (key 0): written at once when nothing waits, the rest queued
  // behind what waits.  0, -1 write failure, or kQueueNoRoom.
  [[nodiscard]] std::int32_t writeOrQueue(const std::uint8_t* bytes, std::size_t n, PaneProcess& pane) noexcept;
};

// The unwritten part of a queue, checked, as a handover carries it.
struct InputQueueSnapshot {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::uint64_t length = 0;
  std::array<PendingInputQueue::Segment, PendingInputQueue::kMaxSegments> segments{};
  std::uint64_t segmentCount = 0;
  bool valid = false;
};

// A valid snapshot only when the runs are non-empty, no two neighbours share
// a key, and they add up to the length exactly.
[[nodiscard]] InputQueueSnapshot makeInputQueueSnapshot(const std::uint8_t* bytes, std::uint64_t length,
                                                        const PendingInputQueue::Segment* segments,
                                                        std::uint64_t count) noexcept;

}  // namespace talvenrik
