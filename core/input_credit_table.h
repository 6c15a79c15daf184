#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace talvenrik {

// Bytes not yet taken by a descriptor, in order, as runs of one 64-bit key
// each.  An FdStream keeps one as its output queue, always under key 0; a
// pane's input queue (PendingInputQueue) is one with the operations that
// count, withdraw or replace one client's input added.
struct InputCreditTable {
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
};

}  // namespace talvenrik
