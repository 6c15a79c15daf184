#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace talvenrik {

// Bytes waiting to be written, in order, with the count of bytes each key
// contributed to every unbroken run.  A pane's input keeps one to credit
// clients for their bytes; an FdStream keeps one as its output queue (always
// under key 0).  Header-only: the core library's FdStream embeds it without
// linking the pane-process library.
struct InputCreditTable {
  static constexpr std::size_t kMaxBytes = 0x2000000;  // 32 MiB unsent
  static constexpr std::size_t kMaxEntries = 128;
  static constexpr std::size_t kInitialCapacity = 256;

  struct Entry {
    std::uint64_t key = 0;
    std::uint64_t count = 0;
  };

  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t capacity = 0;
  std::size_t end = 0;           // end of the unsent bytes
  std::size_t readPosition = 0;  // start of the unsent bytes
  std::array<Entry, kMaxEntries> entries{};
  std::size_t entryCount = 0;

  [[nodiscard]] std::size_t unsent() const noexcept { return end - readPosition; }

  // Appends the bytes behind the unsent ones under the key.  False, with
  // nothing appended, when the unsent bytes would pass 32 MiB, when a new
  // entry is needed and all 128 are taken, or when memory is refused.
  [[nodiscard]] bool append(const std::uint8_t* data, std::size_t count, std::uint64_t key) noexcept {
    if (count == 0) return true;
    if (count > kMaxBytes - unsent()) return false;
    const bool extendsLast = entryCount > 0 && entries[entryCount - 1].key == key;
    if (!extendsLast && entryCount == kMaxEntries) return false;

    if (count > capacity - end) {
      // Reuse the space in front of the read position before growing.
      if (readPosition > 0) {
        std::memmove(bytes.get(), bytes.get() + readPosition, unsent());
        end -= readPosition;
        readPosition = 0;
      }
      if (count > capacity - end) {
        std::size_t grown = capacity == 0 ? kInitialCapacity : capacity;
        while (grown < end + count) grown *= 2;
        if (grown > kMaxBytes) grown = kMaxBytes;
        std::unique_ptr<std::uint8_t[]> larger(new (std::nothrow) std::uint8_t[grown]);
        if (!larger) return false;
        if (end > 0) std::memcpy(larger.get(), bytes.get(), end);
        bytes = std::move(larger);
        capacity = grown;
      }
    }

    std::memcpy(bytes.get() + end, data, count);
    end += count;
    if (extendsLast) {
      entries[entryCount - 1].count += count;
    } else {
      entries[entryCount++] = Entry{key, count};
    }
    return true;
  }
};

}  // namespace talvenrik
