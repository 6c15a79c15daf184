#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/input_credit_table.h"

namespace talvenrik {

class PaneProcess;

// Internal results of the queue's write paths (the pane's writer turns them
// into its own codes).
inline constexpr std::int32_t kQueueNoRoom = -1000;
inline constexpr std::int32_t kQueueHostKey = -1001;

// A pane's unwritten input: the queue of runs with the operations that count,
// withdraw or replace one client's input (key 0 is the host's own input).  A
// pane process guards its queue with its input lock.
struct PendingInputQueue : InputCreditTable {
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
