#pragma once

#include <cstddef>
#include <cstdint>

namespace talvenrik {

// A small fixed buffer in which a report builds its text before it is queued.
// An append that does not fit sets `overflow` and writes nothing, so a report
// that overflowed is simply not sent.
struct ReplyBuffer {
  static constexpr uint64_t kCapacity = 96;

  char text[kCapacity] = {};
  uint64_t length = 0;
  bool overflow = false;

  void append(const void* bytes, size_t count) noexcept;
  void append(const char* text) noexcept;
  // Decimal, with "-" first for a negative number.
  void appendInt(int32_t value) noexcept;
  void appendPair(char first, char second) noexcept;
};

}  // namespace talvenrik
