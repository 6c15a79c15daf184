/*
 * Runs the deadline, message and descriptor routines of the handover conversation over a real
 * socket pair inside one process. Each message is sent in full before it is received, so it waits
 * in the socket's buffer and no second thread is needed. Deadlines are absolute times on the
 * monotonic clock, and descriptor leaks are found by counting the process's open descriptors
 * before and after.
 */
#include "handover/conversation/handover_routines.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "core/host_helpers.h"
#include "handover/conversation/tests/socket_pair.h"

namespace talvenrik {
namespace {

int64_t nowNs() { return static_cast<int64_t>(monotonicNanoseconds()); }

using test_support::StreamPair;

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// Probes descriptor numbers 0 to 1023, so a leak above that range would not be counted. The number
// means something only when compared with another count from the same test.
int openCount() {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) count += isOpen(fd) ? 1 : 0;
  return count;
}

TEST(HandoverRoutines, MillisecondsLeft) {
  EXPECT_EQ(msUntil(nowNs() - 1), 0);
  EXPECT_GE(msUntil(nowNs() + 1000), 0);
  // 1000 nanoseconds is less than a millisecond, so either rounding is accepted.
  EXPECT_LE(msUntil(nowNs() + 1000), 1);
  // Three million seconds are 3,000,000,000 ms, more than INT_MAX (2,147,483,647), so the result
  // must be clamped rather than wrap to a negative timeout.
  EXPECT_EQ(msUntil(nowNs() + int64_t{3000000} * 1000000000), INT_MAX);
  const int second = msUntil(nowNs() + 1000000000);
  // The lower bound leaves about ten milliseconds for the time that passes between the two clock
  // reads.
  EXPECT_GT(second, 990);
  EXPECT_LE(second, 1000);
  EXPECT_FALSE(waitWritableUntil(0, nowNs() - 1));
}

TEST(HandoverRoutines, MessagesAndDescriptorsMoveOrClose) {
  StreamPair pair;
  UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  HandoverMessage request;
  request.kind = HandoverMessageKind::Request;
  request.version = 30;
  request.identityLow = 1;
  const std::vector<uint8_t> bytes = encodeHandoverMessage(request);
  const int64_t deadline = nowNs() + 2000000000;

  // Without a set, the descriptor that came with a valid message is closed.
  const int fd = file.get();
  ASSERT_TRUE(sendMessageBefore(pair.a.get(), bytes.data(), bytes.size(), &fd, 1, deadline));
  // Counted after the send: the descriptor in flight has no number in this process yet. Receiving
  // gives it one, so an equal count afterwards shows that it was closed.
  const int before = openCount();
  HandoverMessage got = receiveHandoverMessage(pair.b.get(), 64, 1, deadline);
  ASSERT_TRUE(got.valid);
  EXPECT_EQ(got.version, 30);
  EXPECT_EQ(openCount(), before);

  // With a set, it moves there.
  ASSERT_TRUE(sendMessageBefore(pair.a.get(), bytes.data(), bytes.size(), &fd, 1, deadline));
  ReceivedFds set;
  got = receiveHandoverMessage(pair.b.get(), 64, 1, deadline, &set);
  ASSERT_TRUE(got.valid);
  ASSERT_EQ(set.count, 1);
  EXPECT_TRUE(isOpen(set.fds[0].get()));
  EXPECT_EQ(set.length, bytes.size());

  // A message that does not decode is not valid and keeps nothing.
  const uint8_t junk[] = {9, 9};
  ASSERT_TRUE(sendMessageBefore(pair.a.get(), junk, 2, nullptr, 0, deadline));
  ReceivedFds untouched;
  EXPECT_FALSE(receiveHandoverMessage(pair.b.get(), 64, 0, deadline, &untouched).valid);
  EXPECT_EQ(untouched.count, 0);

  // A passed deadline sends nothing.
  EXPECT_FALSE(sendHandoverMessage(pair.a.get(), request, nowNs() - 1));
  // A refusal code goes out as its two bytes.
  sendHandoverCode(pair.a.get(), 4);
  got = receiveHandoverMessage(pair.b.get(), 64, 0, deadline);
  ASSERT_TRUE(got.valid);
  EXPECT_EQ(got.kind, HandoverMessageKind::Refused);
  EXPECT_EQ(got.refusal, 4);
}

TEST(HandoverRoutines, BytesOfExactlyTheAnnouncedSize) {
  StreamPair pair;
  const int64_t deadline = nowNs() + 2000000000;
  const std::vector<uint8_t> blob(100, 7);
  ASSERT_TRUE(sendMessageBefore(pair.a.get(), blob.data(), blob.size(), nullptr, 0, deadline));
  auto got = receiveHandoverBytes(pair.b.get(), 100, deadline);
  ASSERT_TRUE(got);
  EXPECT_EQ(got[99], 7);
  // One byte short of the announced size is not taken.
  ASSERT_TRUE(sendMessageBefore(pair.a.get(), blob.data(), 99, nullptr, 0, deadline));
  EXPECT_FALSE(receiveHandoverBytes(pair.b.get(), 100, deadline));
  // Nor one byte more.
  ASSERT_TRUE(sendMessageBefore(pair.a.get(), blob.data(), 100, nullptr, 0, deadline));
  EXPECT_FALSE(receiveHandoverBytes(pair.b.get(), 99, deadline));
}

}  // namespace
}  // namespace talvenrik
