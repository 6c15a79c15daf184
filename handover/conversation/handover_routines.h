#pragma once

// The deadline-bounded sends and receives both sides of a handover use.
// Deadlines are absolute nanoseconds of the monotonic clock.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/unique_fd.h"
#include "handover/conversation/fd_passing.h"
#include "handover/conversation/handover_messages.h"

namespace talvenrik {

// Milliseconds left until the deadline, rounded up, within 0..2147483647.
[[nodiscard]] int msUntil(int64_t deadline);

// True once the descriptor is writable; false on time-out, an error or a
// deadline already passed.
[[nodiscard]] bool waitWritableUntil(int fd, int64_t deadline);

// One framed message with its descriptors; false without sending when less
// than a millisecond is left.
[[nodiscard]] bool sendMessageBefore(int connection, const uint8_t* bytes, uint64_t length, const int* fds,
                                     int fdCount, int64_t deadline);
[[nodiscard]] bool sendHandoverMessage(int connection, const HandoverMessage& message, int64_t deadline);
// A refusal with the code, allowing a millisecond; what becomes of it is not
// reported.
void sendHandoverCode(int connection, uint8_t code);

// The bytes and descriptors of a received message; what no step took is
// closed with it.
struct ReceivedFds {
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t length = 0;
  std::array<UniqueFd, kMaxPassedFds> fds;
  int count = 0;
};

// One message with exactly `fdCount` descriptors, decoded under the
// conversation's limits. With `into`, a valid message's bytes and
// descriptors move there (closing what it held); otherwise every received
// descriptor is closed.
[[nodiscard]] HandoverMessage receiveHandoverMessage(int connection, uint32_t largestSize, int fdCount,
                                                     int64_t deadline, ReceivedFds* into = nullptr);

// The milliseconds between two marks of monotonic ns, as a handover's
// timing line prints them: "-" when either mark was not reached (is 0).
[[nodiscard]] std::string handoverStepMs(uint64_t from, uint64_t to);

// One message of exactly `size` bytes and no descriptors; none otherwise.
[[nodiscard]] std::unique_ptr<uint8_t[]> receiveHandoverBytes(int connection, uint32_t size, int64_t deadline);

// The same into the caller's buffer, whose size is the message's: false
// when it did not come whole.
[[nodiscard]] bool receiveHandoverBytesInto(int connection, std::span<uint8_t> into, int64_t deadline);

}  // namespace talvenrik
