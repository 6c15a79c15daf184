#pragma once

// Effects a program asked for (notifications, finished commands, sounds),
// waiting in the terminal as encoded bodies until the session hands them to
// the client that drives it. At most 32 wait; a body that finds the ring
// full is dropped and the overflow notice is handed on once in its place.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace talvenrik {

struct EffectRing {
  static constexpr std::uint32_t kCapacity = 32;

  std::array<std::vector<std::uint8_t>, kCapacity> entries;
  std::uint32_t head = 0;
  std::uint32_t count = 0;
  std::uint64_t byteCount = 0;  // twice the bytes of the bodies held
  bool overflow = false;
  std::vector<std::uint8_t> overflowNotice;

  // Appends the body; a full ring keeps what it holds and marks the loss.
  bool push(std::vector<std::uint8_t> body) {
    if (count == kCapacity) {
      overflow = true;
      return false;
    }
    byteCount += 2 * body.size();
    entries[(head + count) % kCapacity] = std::move(body);
    ++count;
    return true;
  }

  [[nodiscard]] const std::vector<std::uint8_t>& front() const { return entries[head]; }

  // Releases the body at the head.
  void popFront() {
    if (count == 0) return;
    byteCount -= 2 * entries[head].size();
    std::vector<std::uint8_t>().swap(entries[head]);
    head = (head + 1) % kCapacity;
    --count;
  }
};

}  // namespace talvenrik
