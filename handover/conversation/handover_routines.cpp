/*
 * Bounds the sends, receives and waits of a handover by an absolute deadline and translates
 * between handover messages and framed bytes. Functions given a deadline turn it into the
 * milliseconds still left just before they wait, so a sequence of calls with the same deadline
 * shares one time budget. When nothing is left they fail without touching the socket.
 */
#include "handover/conversation/handover_routines.h"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "core/host_helpers.h"

namespace talvenrik {

int msUntil(int64_t deadline) {
  const int64_t left = deadline - static_cast<int64_t>(monotonicNanoseconds());
  if (left <= 0) return 0;
  // Rounding up keeps 0 for a deadline that has passed: 1 ns left gives 1 ms, 1500000 ns gives 2.
  const int64_t ms = (left + 999999) / 1000000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool waitWritableUntil(int fd, int64_t deadline) {
  for (;;) {
    const int left = msUntil(deadline);
    if (left == 0) return false;
    pollfd entry{fd, POLLOUT, 0};
    const int result = ::poll(&entry, 1, left);
    // poll also returns a positive count for an error or hang-up alone, so the writable bit itself
    // decides.
    if (result > 0) return (entry.revents & POLLOUT) != 0;
    if (result == 0) return false;
    // A signal restarts the loop, which works out the time left again, so interruptions don't
    // lengthen the wait.
    if (errno != EINTR) return false;
  }
}

bool sendMessageBefore(int connection, const uint8_t* bytes, uint64_t length, const int* fds, int fdCount,
                       int64_t deadline) {
  const int left = msUntil(deadline);
  if (left < 1) return false;
  return sendWithFds(connection, bytes, length, fds, fdCount, left).ok;
}

bool sendHandoverMessage(int connection, const HandoverMessage& message, int64_t deadline) {
  const std::vector<uint8_t> bytes = encodeHandoverMessage(message);
  return sendMessageBefore(connection, bytes.data(), bytes.size(), nullptr, 0, deadline);
}

void sendHandoverCode(int connection, uint8_t code) {
  HandoverMessage message;
  message.kind = HandoverMessageKind::Refused;
  message.refusal = code;
  const std::vector<uint8_t> bytes = encodeHandoverMessage(message);
  (void)sendWithFds(connection, bytes.data(), bytes.size(), nullptr, 0, 1);
}

HandoverMessage receiveHandoverMessage(int connection, uint32_t largestSize, int fdCount, int64_t deadline,
                                       ReceivedFds* into) {
  HandoverMessage refused;
  refused.valid = false;
  const int left = msUntil(deadline);
  if (left < 1) return refused;
  ReceivedMessage received = receiveWithFds(connection, largestSize, fdCount, left);
  if (!received.status.ok) return refused;
  const HandoverMessage message = decodeHandoverMessage(received.bytes.get(), received.length, handoverMessageLimits);
  if (!message.valid || into == nullptr) return message;
  into->bytes = std::move(received.bytes);
  into->length = received.length;
  // Moves all slots, not just the first fdCount, so nothing from an earlier message stays behind
  // in `into`.
  for (int i = 0; i < kMaxPassedFds; ++i) {
    into->fds[static_cast<std::size_t>(i)] = std::move(received.fds[static_cast<std::size_t>(i)]);
  }
  into->count = received.fdCount;
  return message;
}

std::unique_ptr<uint8_t[]> receiveHandoverBytes(int connection, uint32_t size, int64_t deadline) {
  const int left = msUntil(deadline);
  if (left < 1) return nullptr;
  ReceivedMessage received = receiveWithFds(connection, size, 0, left);
  if (!received.status.ok || received.length != size) return nullptr;
  // Null means failure, so an empty message that did arrive is answered with a one-byte array.
  if (size == 0) return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[1]);
  return std::move(received.bytes);
}

std::string handoverStepMs(uint64_t from, uint64_t to) {
  // The division drops the remainder: 1999999 ns prints as "1".
  return from == 0 || to == 0 ? std::string("-") : std::to_string((to - from) / 1000000);
}

bool receiveHandoverBytesInto(int connection, std::span<uint8_t> into, int64_t deadline) {
  const int left = msUntil(deadline);
  // The size is checked before the cast to 32 bits, which would turn 4294967301 into 5.
  if (left < 1 || into.size() > UINT32_MAX) return false;
  return receiveWithoutFdsInto(connection, into.data(), static_cast<uint32_t>(into.size()), left).ok;
}

}  // namespace talvenrik
