/*
 * Exercises descriptor passing over a connected stream pair: whole transfers, refusals on both
 * sides, empty messages and the deadline wait. Well-formed traffic goes through sendWithFds, while
 * sendRaw builds broken or oddly split messages by hand for the receiver to refuse. Several tests
 * also compare the socket's status flags, or the number of open descriptors, before and after a
 * call, so a side effect left behind fails the test as much as a wrong status does.
 */
#include "handover/conversation/fd_passing.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/host_helpers.h"
#include "core/unique_fd.h"
#include "handover/conversation/tests/socket_pair.h"

namespace talvenrik {
namespace {

using test_support::StreamPair;

UniqueFd devNull() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

// A passed descriptor arrives under a new number, so device and inode are what show it to be the
// same file.
bool sameFile(int x, int y) {
  struct stat sx{};
  struct stat sy{};
  return ::fstat(x, &sx) == 0 && ::fstat(y, &sy) == 0 && sx.st_dev == sy.st_dev && sx.st_ino == sy.st_ino;
}

// Writes raw bytes with optional descriptors, as a misbehaving peer would.
void sendRaw(int socket, const std::vector<uint8_t>& bytes, const std::vector<int>& fds) {
  // iovec has no const form; sendmsg just reads the bytes.
  iovec io{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  msghdr header{};
  header.msg_iov = &io;
  header.msg_iovlen = 1;
  // Room for four descriptors, which callers must not exceed. The alignment is needed because the
  // start of the buffer is used as a cmsghdr.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * 4)]{};
  if (!fds.empty()) {
    header.msg_control = control;
    // The space includes trailing padding and the length below does not: for one descriptor on
    // 64-bit Linux they are 24 and 20.
    header.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* message = CMSG_FIRSTHDR(&header);
    message->cmsg_level = SOL_SOCKET;
    message->cmsg_type = SCM_RIGHTS;
    message->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(message), fds.data(), sizeof(int) * fds.size());
  }
  // A failed ASSERT leaves this helper but not the test that called it.
  ASSERT_EQ(::sendmsg(socket, &header, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

int openDescriptorCount() {
  int count = 0;
  // F_GETFD fails on a number that is not open, so this counts the open descriptors below 1024.
  for (int fd = 0; fd < 1024; ++fd) count += ::fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
  return count;
}

TEST(FdPassing, BytesAndDescriptorsArriveWholeWithFlagsRestored) {
  StreamPair pair;
  UniqueFd file = devNull();
  const int fds[] = {file.get(), file.get()};
  // More than a stream socket usually buffers, so the sender can't finish until the other side
  // reads.
  std::vector<uint8_t> payload(700000);
  // The pattern makes lost or shifted bytes show: index 37 holds 259 modulo 256, which is 3.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  const int flagsBefore = ::fcntl(pair.b.get(), F_GETFL);
  // The receiver runs in a child so the large message can stream through.
  const pid_t child = ::fork();
  // The child sends and the parent receives. It leaves through _exit so that it doesn't run the
  // rest of the test program, and its exit code carries the status plus 10 on failure.
  if (child == 0) {
    const FdPassStatus status = sendWithFds(pair.a.get(), payload.data(), payload.size(), fds, 2, 5000);
    ::_exit(status.ok ? 0 : 10 + status.status);
  }
  ReceivedMessage message = receiveWithFds(pair.b.get(), 1 << 20, 2, 5000);
  int childStatus = 0;
  // Waiting comes after receiving; the other way round, the child would be stuck on a full socket
  // while the parent waited for it.
  ASSERT_EQ(::waitpid(child, &childStatus, 0), child);
  EXPECT_EQ(WEXITSTATUS(childStatus), 0);
  ASSERT_TRUE(message.status.ok) << int(message.status.status);
  ASSERT_EQ(message.length, payload.size());
  EXPECT_EQ(std::memcmp(message.bytes.get(), payload.data(), payload.size()), 0);
  ASSERT_EQ(message.fdCount, 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(sameFile(message.fds[i].get(), file.get()));
    // Close-on-exec belongs to a descriptor and does not travel with it, so the receiving side has
    // to set it.
    EXPECT_NE(::fcntl(message.fds[i].get(), F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_EQ(::fcntl(pair.b.get(), F_GETFL), flagsBefore);
}

TEST(FdPassing, SenderRefusals) {
  StreamPair pair;
  UniqueFd file = devNull();
  // All 33 entries are the same valid descriptor, so it is their number that gets refused.
  std::vector<int> many(33, file.get());
  const int flagsBefore = ::fcntl(pair.a.get(), F_GETFL);
  const uint8_t byte = 1;
  EXPECT_EQ(sendWithFds(pair.a.get(), &byte, 1, many.data(), 33, 100).status, FdPassStatus::DescriptorProblem);
  EXPECT_EQ(::fcntl(pair.a.get(), F_GETFL), flagsBefore);
  const int negative = -1;
  EXPECT_EQ(sendWithFds(pair.a.get(), &byte, 1, &negative, 1, 100).status, FdPassStatus::NotUnixStream);
  // The first socket is wrong in both family and type, the second in family alone, so the two show
  // that a stream type is not enough.
  UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(sendWithFds(udp.get(), &byte, 1, nullptr, 0, 100).status, FdPassStatus::NotUnixStream);
  EXPECT_EQ(sendWithFds(tcp.get(), &byte, 1, nullptr, 0, 100).status, FdPassStatus::NotUnixStream);
  EXPECT_EQ(receiveWithFds(tcp.get(), 10, 0, 100).status.status, FdPassStatus::NotUnixStream);
  EXPECT_EQ(receiveWithFds(pair.b.get(), 10, 33, 100).status.status, FdPassStatus::DescriptorProblem);
  // A time-out of 0 passes the deadline before any wait.
  EXPECT_EQ(receiveWithFds(pair.b.get(), 10, 0, 0).status.status, FdPassStatus::DeadlinePassed);
}

TEST(FdPassing, ReceiverRefusalsCloseWhatArrived) {
  UniqueFd file = devNull();
  struct Case {
    const char* name;
    // The bytes start with a four-byte little-endian length: {1, 0, 0, 0, 9} announces one byte,
    // the 9.
    std::vector<uint8_t> bytes;
    std::vector<int> withLength;  // descriptors sent with the length
    std::vector<int> withBody;    // descriptors sent with the body, separately
    uint32_t maxLength;
    int expected;
    bool closeAfter;
    uint8_t status;
  };
  // The too-long case announces 11 bytes against a limit of 10 and sends no body, so the length
  // alone must lead to the refusal. The silent one announces a byte that doesn't come while the
  // socket stays open, so it runs into the time-out.
  const std::vector<Case> cases = {
      {"none where one is expected", {1, 0, 0, 0, 9}, {}, {}, 10, 1, false, FdPassStatus::DescriptorProblem},
      {"two where one is expected", {1, 0, 0, 0, 9}, {file.get(), file.get()}, {}, 10, 1, false,
       FdPassStatus::DescriptorProblem},
      {"one where none is expected", {1, 0, 0, 0, 9}, {file.get()}, {}, 10, 0, false,
       FdPassStatus::DescriptorProblem},
      {"one with the body", {1, 0, 0, 0}, {file.get()}, {file.get()}, 10, 1, false, FdPassStatus::DescriptorProblem},
      {"too long", {11, 0, 0, 0}, {}, {}, 10, 0, false, FdPassStatus::TooLong},
      {"half a length then gone", {1, 0}, {}, {}, 10, 0, true, FdPassStatus::PeerGone},
      {"body cut short", {4, 0, 0, 0, 1}, {}, {}, 10, 0, true, FdPassStatus::PeerGone},
      {"silence", {1, 0, 0, 0}, {}, {}, 10, 0, false, FdPassStatus::DeadlinePassed},
  };
  // Taken once the shared file is open. The pair and the message of a round close at its end, so a
  // higher count after the loop means that a received descriptor was left open.
  const int baseline = openDescriptorCount();
  for (const Case& c : cases) {
    StreamPair pair;
    sendRaw(pair.a.get(), c.bytes, c.withLength);
    // A second sendmsg ties these descriptors to the body byte instead of the length.
    if (!c.withBody.empty()) sendRaw(pair.a.get(), {9}, c.withBody);
    // Bytes already queued can still be read after the close; the end of the stream shows after
    // them.
    if (c.closeAfter) pair.a.close();
    const int flagsBefore = ::fcntl(pair.b.get(), F_GETFL);
    ReceivedMessage message = receiveWithFds(pair.b.get(), c.maxLength, c.expected, 200);
    EXPECT_FALSE(message.status.ok) << c.name;
    EXPECT_EQ(message.status.status, c.status) << c.name;
    EXPECT_EQ(message.fdCount, 0) << c.name;
    EXPECT_EQ(::fcntl(pair.b.get(), F_GETFL), flagsBefore) << c.name;
  }
  EXPECT_EQ(openDescriptorCount(), baseline);
}

TEST(FdPassing, AnEmptyMessageCarriesItsDescriptors) {
  StreamPair pair;
  UniqueFd file = devNull();
  const int fd = file.get();
  // Descriptors need at least one byte of data to travel with on a stream socket, and the length
  // prefix supplies it even when the body is empty.
  ASSERT_TRUE(sendWithFds(pair.a.get(), nullptr, 0, &fd, 1, 1000).ok);
  ReceivedMessage message = receiveWithFds(pair.b.get(), 0, 1, 1000);
  ASSERT_TRUE(message.status.ok);
  EXPECT_EQ(message.length, 0u);
  ASSERT_EQ(message.fdCount, 1);
  EXPECT_TRUE(sameFile(message.fds[0].get(), fd));
}

TEST(FdPassing, PollUntilReportsAClosedDescriptorAndThePastDeadline) {
  StreamPair pair;
  // A new socket is writable at once, so this shows that a deadline 1 ns in the past wins over
  // readiness.
  EXPECT_EQ(pollUntil(pair.a.get(), POLLOUT, static_cast<int64_t>(monotonicNanoseconds()) - 1).status, FdPassStatus::DeadlinePassed);
  EXPECT_TRUE(pollUntil(pair.a.get(), POLLOUT, static_cast<int64_t>(monotonicNanoseconds()) + 1000000000).ok);
  // Duplicating and closing yields a number known to be closed. poll doesn't fail on it but
  // reports POLLNVAL, which has to come back as an error rather than as readiness.
  const int stale = ::dup(pair.a.get());
  ::close(stale);
  EXPECT_EQ(pollUntil(stale, POLLIN, static_cast<int64_t>(monotonicNanoseconds()) + 1000000000).status, FdPassStatus::NotUnixStream);
}

}  // namespace
}  // namespace talvenrik
