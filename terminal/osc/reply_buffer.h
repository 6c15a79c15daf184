#pragma once

#include <cstddef>
#include <cstdint>

namespace talvenrik {

// A small fixed buffer in which a short reply builds its text on the
// handler's stack before it is queued whole. It never grows: an append that
// does not fit sets the sticky `overflow` flag and writes nothing, and a
// reply whose flag is set is dropped rather than sent cut.
struct ReplyBuffer {
  static constexpr uint64_t kCapacity = 96;

  char bytes[kCapacity] = {};
  uint64_t length = 0;
  uint8_t overflow = 0;

  [[nodiscard]] uint64_t room() const noexcept { return kCapacity - length; }

  // A count of 0 does nothing, not even on a full buffer.
  void appendBytes(size_t count, const void* source) noexcept;
  // A literal of any length, its terminating NUL left out.
  template <size_t N>
  void appendText(const char (&text)[N]) noexcept {
    appendBytes(N - 1, text);
  }
  void appendByte(const char (&text)[2]) noexcept { appendBytes(1, text); }
  void appendPair(const char (&text)[3]) noexcept { appendBytes(2, text); }
  void appendTriple(const char (&text)[4]) noexcept { appendBytes(3, text); }
  // Decimal, "-" first when negative. Unlike the other appends it writes
  // character by character and stops at the first that does not fit; the
  // cut number does no harm because an overflowed reply is never sent.
  void appendInt(int32_t value) noexcept;
  // The integers in decimal, joined by ":".
  void appendColonList(const int32_t* values, size_t count) noexcept;
};

}  // namespace talvenrik
