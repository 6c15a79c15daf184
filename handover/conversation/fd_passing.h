#pragma once

// Bytes and descriptors between two host processes over a unix stream
// socket: one framed message (u32 length, then the bytes), its descriptors
// riding with the first bytes of the length. Both ends block the caller until
// the message is through or the deadline passes, and leave the socket's
// blocking mode as they found it.

#include <array>
#include <cstdint>
#include <memory>

#include "core/unique_fd.h"

struct msghdr;

namespace talvenrik {

inline constexpr int kMaxPassedFds = 32;

struct FdPassStatus {
  enum Code : uint8_t {
    PeerGone = 0,
    TooLong = 1,
    DescriptorProblem = 2,
    DeadlinePassed = 3,
    NoMemory = 4,
    NotUnixStream = 5,
    SystemError = 6,
  };
  bool ok = true;
  uint8_t status = 0;  // meaningful only when !ok

  [[nodiscard]] static FdPassStatus success() { return {}; }
  [[nodiscard]] static FdPassStatus failure(uint8_t code) { return {false, code}; }
};

// Puts a descriptor's saved status flags back when the transfer ends.
struct FdFlagsGuard {
  int fd = -1;
  int savedFlags = 0;
  bool active = false;

  FdFlagsGuard() = default;
  FdFlagsGuard(const FdFlagsGuard&) = delete;
  FdFlagsGuard& operator=(const FdFlagsGuard&) = delete;
  ~FdFlagsGuard() { (void)restore(); }

  // Saves the flags and sets O_NONBLOCK; false (and not armed) on failure.
  [[nodiscard]] bool arm(int descriptor);
  // True when the flags are back or there was nothing to do.
  [[nodiscard]] bool restore();
};

struct ReceivedMessage {
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t length = 0;
  std::array<UniqueFd, kMaxPassedFds> fds;
  int fdCount = 0;
  FdPassStatus status;
};

// What a read loop needs to know about descriptors while it reads.
struct ReceiveContext {
  int socket = -1;
  int64_t deadline = 0;  // CLOCK_MONOTONIC nanoseconds
  std::array<UniqueFd, kMaxPassedFds>* slots = nullptr;
  int received = 0;
  bool expectingFds = false;
  int expectedCount = 0;
};

// What the control messages of one recvmsg carried.
struct PassedFds {
  int carried = 0;    // descriptors the read carried
  int kept = 0;       // of them, held in the caller's slots
  bool sound = true;  // nothing truncated, malformed, unusable or past the room
};

// Takes the descriptors of one recvmsg at once, so that none leaks: up to
// `room` of them into slots[0..room), each made close-on-exec; any other is
// closed. A truncated control area, a malformed header, a negative
// descriptor, one that cannot be made close-on-exec or one past the room
// makes the read unsound.
[[nodiscard]] PassedFds takePassedFds(msghdr& header, UniqueFd* slots, int room);

// Waits until `fd` shows `events` or the deadline (monotonic ns) passes.
[[nodiscard]] FdPassStatus pollUntil(int fd, short events, int64_t deadline);

[[nodiscard]] FdPassStatus sendWithFds(int socket, const uint8_t* bytes, uint64_t length, const int* fds,
                                       int fdCount, int timeoutMs);

// One framed message of at most `maxLength` bytes carrying exactly
// `expectedFds` descriptors.
[[nodiscard]] ReceivedMessage receiveWithFds(int socket, uint32_t maxLength, int expectedFds, int timeoutMs);

// One framed message of exactly `length` bytes and no descriptors, read
// into the caller's buffer; a message of another length fails unread.
[[nodiscard]] FdPassStatus receiveWithoutFdsInto(int socket, uint8_t* buffer, uint32_t length, int timeoutMs);

// Reads exactly `length` bytes into `buffer`, taking descriptors only while
// the context still expects them.
[[nodiscard]] FdPassStatus receiveWithFdsUntil(ReceiveContext& context, uint8_t* buffer, uint64_t length);

}  // namespace talvenrik
