/*
 * Runs FdStream against real Unix sockets, pipes and files, and checks both its return codes and
 * what the kernel delivers at the other end. Small helpers build a connected pair; streamOver
 * hands the near end to the stream while the test keeps the far end as a raw descriptor to read,
 * write or close. The tests move from connecting through plain reads and writes to queued output,
 * then duplicates and peer identity. Signal tests share one process-wide SIGPIPE counter, so a
 * SigpipeWatch must be alive while they write.
 */
#include "core/fd_stream.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/scratch_directory.h"
#include "core/tests/test_bytes.h"

namespace talvenrik {
namespace {

// Lives at namespace scope because a signal handler is a plain function pointer and can capture
// nothing. It is atomic because the handler may interrupt code on another thread.
std::atomic<int> sigpipeCount{0};

// Counts SIGPIPE instead of dying of it, so a test can tell that none came.
class SigpipeWatch {
 public:
  // Resets the count before installing the handler, so each watch starts at zero. Two watches
  // alive at once would share and reset the same counter.
  SigpipeWatch() {
    sigpipeCount = 0;
    struct sigaction action {};
    action.sa_handler = [](int) { sigpipeCount.fetch_add(1); };
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, &previous_);
  }
  // Puts the earlier disposition back, so tests that run later in the process do not inherit the
  // counting handler.
  ~SigpipeWatch() { ::sigaction(SIGPIPE, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

struct Pair {
  UniqueFd near;
  UniqueFd far;
};

// Uses EXPECT because gtest's ASSERT macros need a function returning void. Both ends start out
// blocking; a test that wants to poll the far end must set O_NONBLOCK on it.
Pair socketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// near is the write end, far the read end.
Pair pipePair() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // pipe2 puts the read end in fds[0] and the write end in fds[1], hence the swap: a stream built
  // on near can then write, as with a socket pair.
  return {UniqueFd(fds[1]), UniqueFd(fds[0])};
}

std::unique_ptr<FdStream> streamOver(UniqueFd fd, int origin = 7) {
  auto stream = FdStream::fromFd(std::move(fd), origin);
  EXPECT_NE(stream, nullptr);
  return stream;
}

using test_support::rawBytes;

// Repeatable pseudo-random bytes: the state steps modulo 2^32 and its top byte is taken. Seed 1
// gives state 1015568748 and so a first byte of 0x3C. Different seeds give different runs, which
// exposes lost, repeated or reordered blocks.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t state = seed;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

// Reads whatever is available from a non-blocking descriptor.
std::size_t drainInto(int fd, std::vector<std::uint8_t>& out) {
  std::uint8_t buffer[65536];
  std::size_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // Zero (end of stream) and -1 (nothing available, or an error) both stop the loop. On a
    // blocking descriptor the read after the last byte would wait instead.
    if (got <= 0) return total;
    out.insert(out.end(), buffer, buffer + got);
    total += static_cast<std::size_t>(got);
  }
}

// --- connecting ----------------------------------------------------------

class FdStreamConnectTest : public ::testing::Test {
 protected:
  test_support::ScratchDirectory scratch;

  UniqueFd listenAt(const std::string& path) {
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies the path without its NUL; the zeroed address supplies it. The path must therefore be
    // shorter than sun_path, as no length is checked here.
    std::memcpy(address.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener.get(), 4), 0);
    return listener;
  }
};

TEST_F(FdStreamConnectTest, PathLengthsAndMissingListeners) {
  // Starts at a value the next call must not report, so a result that was left unwritten shows up.
  ConnectResult result = ConnectResult::Connected;
  EXPECT_EQ(FdStream::connect("", &result), nullptr);
  EXPECT_EQ(result, ConnectResult::Failed);

  // 107 bytes fit the socket address with its NUL: the connection is tried.
  const std::string base = scratch.file("no-such-dir/");
  // Pads the path to exactly 107 bytes. The base must not be longer than that, because the
  // unsigned subtraction would wrap.
  const std::string fits = base + std::string(107 - base.size(), 's');
  ASSERT_EQ(fits.size(), 107u);
  EXPECT_EQ(FdStream::connect(fits, &result), nullptr);
  EXPECT_EQ(result, ConnectResult::NobodyListens);

  // With 108 bytes the path fills sun_path and leaves no room for the NUL.
  EXPECT_EQ(FdStream::connect(fits + "s", &result), nullptr);
  EXPECT_EQ(result, ConnectResult::PathTooLong);

  // The explicit length 8 keeps the embedded NUL and the b after it. The path must be refused as a
  // whole, not cut to /tmp/a.
  EXPECT_EQ(FdStream::connect(std::string("/tmp/a\0b", 8), &result), nullptr);
  EXPECT_EQ(result, ConnectResult::Failed);

  // A socket file nobody listens on any more.
  const std::string stale = scratch.file("stale.sock");
  // Closing the listener does not remove its socket file, so the path exists but a connection to
  // it is refused.
  listenAt(stale).close();
  EXPECT_EQ(FdStream::connect(stale, &result), nullptr);
  EXPECT_EQ(result, ConnectResult::NobodyListens);
}

TEST_F(FdStreamConnectTest, ConnectsNonBlockingAndCloseOnExec) {
  const std::string path = scratch.file("host.sock");
  UniqueFd listener = listenAt(path);
  ConnectResult result = ConnectResult::Failed;
  // The connection completes against the listen backlog before accept4 runs, so one thread can
  // play both sides.
  auto stream = FdStream::connect(path, &result);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(result, ConnectResult::Connected);
  EXPECT_EQ(stream->origin(), FdStream::kOriginConnected);
  const int fd = stream->descriptor().get();
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  EXPECT_TRUE(FdStream::peerIsSameUser(accepted));
  EXPECT_EQ(stream->write(rawBytes("ping"), 4), 4);
  // Zero-filled and larger than the message, so the bytes read end in a NUL for EXPECT_STREQ.
  char got[8] = {};
  EXPECT_EQ(::read(accepted.get(), got, sizeof got), 4);
  EXPECT_STREQ(got, "ping");
}

// --- reading and writing -------------------------------------------------

TEST(FdStreamTest, FromFdSetsNonBlockingAndKeepsOtherFlags) {
  test_support::ScratchDirectory scratch;
  // O_APPEND is the flag to preserve: F_SETFL replaces the status flags, so setting O_NONBLOCK
  // alone would drop it.
  UniqueFd file(::open(scratch.file("log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  auto stream = streamOver(std::move(file), 0);
  ASSERT_NE(stream, nullptr);
  const int flags = ::fcntl(stream->descriptor().get(), F_GETFL);
  EXPECT_NE(flags & O_NONBLOCK, 0);
  EXPECT_NE(flags & O_APPEND, 0);
  EXPECT_EQ(stream->origin(), 0);

  EXPECT_EQ(FdStream::fromFd(UniqueFd(), 0), nullptr);
  // A descriptor number expected not to be open: holding a number is not enough, the kernel has to
  // know it.
  EXPECT_EQ(FdStream::fromFd(UniqueFd(987654), 0), nullptr);
}

TEST(FdStreamTest, ReadReportsTryLaterBytesEndAndClosed) {
  auto [near, far] = socketPair();
  auto stream = streamOver(std::move(near));
  std::uint8_t buffer[16];

  EXPECT_EQ(stream->read(buffer, sizeof buffer), kStreamTryLater);
  // A zero-size read(2) returns 0, which would look like the end of the stream, so it is reported
  // as a failure with EINVAL.
  EXPECT_EQ(stream->read(buffer, 0), kStreamFailed);
  EXPECT_EQ(stream->lastError(), EINVAL);

  ASSERT_EQ(::write(far.get(), "abc", 3), 3);
  EXPECT_EQ(stream->read(buffer, sizeof buffer), 3);
  // A successful read clears the EINVAL left by the call before.
  EXPECT_EQ(stream->lastError(), 0);

  far.close();
  EXPECT_EQ(stream->read(buffer, sizeof buffer), kStreamEnd);
  // The end is lasting: reading again gives the same answer.
  EXPECT_EQ(stream->read(buffer, sizeof buffer), kStreamEnd);

  // Closes the stream's own descriptor, not the peer's, so the calls below report kStreamClosed
  // instead of kStreamEnd.
  stream->descriptor().close();
  EXPECT_EQ(stream->read(buffer, sizeof buffer), kStreamClosed);
  EXPECT_EQ(stream->write(buffer, 1), kStreamClosed);
  EXPECT_EQ(stream->writeOrQueue(buffer, 1), kStreamClosed);
  EXPECT_EQ(stream->duplicate(), nullptr);
}

TEST(FdStreamTest, WritesToAPipeAndAZeroCountWriteIsZero) {
  auto [near, far] = pipePair();
  auto stream = streamOver(std::move(near));
  EXPECT_EQ(stream->write(rawBytes("through a pipe"), 14), 14);
  EXPECT_EQ(stream->write(nullptr, 0), 0);
  char got[32] = {};
  EXPECT_EQ(::read(far.get(), got, sizeof got), 14);
  EXPECT_STREQ(got, "through a pipe");
}

// A reader that is gone must show as the end of the stream, never as a
// signal: a socket (MSG_NOSIGNAL) and a pipe (no flag exists for write(2)).
TEST(FdStreamTest, WritingToAGoneReaderRaisesNoSigpipe) {
  SigpipeWatch watch;
  for (const bool usePipe : {false, true}) {
    Pair pair = usePipe ? pipePair() : socketPair();
    auto stream = streamOver(std::move(pair.near));
    // Closed before the first write, so that write already meets a missing reader.
    pair.far.close();
    const std::string text = "nobody hears this";
    EXPECT_EQ(stream->write(rawBytes(text), text.size()), kStreamEnd) << (usePipe ? "pipe" : "socket");
    EXPECT_EQ(stream->lastError(), 0);
    // The same missing reader is kStreamEnd from write but kStreamFailed from writeOrQueue.
    EXPECT_EQ(stream->writeOrQueue(rawBytes(text), text.size()), kStreamFailed);
  }
  EXPECT_EQ(sigpipeCount.load(), 0);

  // The counter sees delivered signals only. This also catches a SIGPIPE that was blocked during
  // the write and left pending.
  sigset_t pending;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(FdStreamTest, ASigpipeAlreadyPendingForTheCallerIsLeftPending) {
  SigpipeWatch watch;
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t previous;
  // Blocking first makes the raised signal stay pending instead of running the handler. Standard
  // signals do not queue, so one raised by the write would merge with it.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous), 0);
  ASSERT_EQ(::raise(SIGPIPE), 0);

  auto [near, far] = pipePair();
  auto stream = streamOver(std::move(near));
  far.close();
  EXPECT_EQ(stream->write(rawBytes("x"), 1), kStreamEnd);

  sigset_t pending;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 1);
  const timespec noWait{0, 0};
  // Takes the pending signal off before the mask is restored; otherwise unblocking would run the
  // handler and the count would be 1. The zero timeout keeps this from waiting.
  EXPECT_EQ(::sigtimedwait(&pipeOnly, nullptr, &noWait), SIGPIPE);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_EQ(sigpipeCount.load(), 0);
}

// --- queued output -------------------------------------------------------

TEST(FdStreamTest, WriteOrQueueKeepsWhatTheReaderCannotTakeInOrder) {
  for (const bool usePipe : {false, true}) {
    SCOPED_TRACE(usePipe ? "pipe" : "socket");
    Pair pair = usePipe ? pipePair() : socketPair();
    // drainInto needs a non-blocking far end, or it would hang once the buffer is empty.
    ASSERT_EQ(::fcntl(pair.far.get(), F_SETFL, O_NONBLOCK), 0);
    auto stream = streamOver(std::move(pair.near));
    EXPECT_FALSE(stream->hasQueuedOutput());
    EXPECT_EQ(stream->queuedOutputStatus(), 0);

    // One MiB with nobody reading is meant to exceed what the kernel buffers, so part of it has to
    // be queued. The second block must then wait behind it.
    const auto first = pattern(1 << 20, 1);
    const auto second = pattern(300000, 2);
    EXPECT_EQ(stream->writeOrQueue(first.data(), first.size()), 0);
    EXPECT_TRUE(stream->hasQueuedOutput());
    EXPECT_EQ(stream->queuedOutputStatus(), -1);
    EXPECT_EQ(stream->writeOrQueue(second.data(), second.size()), 0);
    EXPECT_EQ(stream->writeOrQueue(nullptr, 0), 0);

    std::vector<std::uint8_t> received;
    // Alternates flushing and draining, since each makes room for the other. The drain in the
    // condition runs only when flushQueued returns false, and picks up bytes still in the kernel.
    // The round limit turns a stuck queue into a failure instead of a hang.
    for (int round = 0; round < 10000 && (stream->flushQueued() || drainInto(pair.far.get(), received) > 0); ++round) {
      drainInto(pair.far.get(), received);
    }
    drainInto(pair.far.get(), received);
    EXPECT_FALSE(stream->hasQueuedOutput());
    EXPECT_FALSE(stream->flushQueued());
    EXPECT_EQ(stream->queuedOutputStatus(), 0);

    std::vector<std::uint8_t> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);

    // An empty queue sends directly again.
    EXPECT_EQ(stream->writeOrQueue(rawBytes("tail"), 4), 0);
    EXPECT_FALSE(stream->hasQueuedOutput());
  }
}

TEST(FdStreamTest, WriteOrQueueRefusesToQueueBeyond32MiB) {
  auto [near, far] = socketPair();
  auto stream = streamOver(std::move(near));
  // Two blocks of 16 MiB stay within the limit because the socket has already taken some bytes.
  // One MiB more passes it, provided the socket took less than 1 MiB.
  const std::vector<std::uint8_t> block(16u << 20, 0x5A);
  EXPECT_EQ(stream->writeOrQueue(block.data(), block.size()), 0);
  EXPECT_EQ(stream->writeOrQueue(block.data(), block.size()), 0);  // the socket took some of the first
  const std::vector<std::uint8_t> more(1u << 20, 0xA5);
  EXPECT_EQ(stream->writeOrQueue(more.data(), more.size()), kStreamFailed);
  // The refusal leaves the output queued earlier in place.
  EXPECT_TRUE(stream->hasQueuedOutput());
}

TEST(FdStreamTest, WriteOrQueueFromSeveralThreadsKeepsEachCallWhole) {
  auto [near, far] = socketPair();
  ASSERT_EQ(::fcntl(far.get(), F_SETFL, O_NONBLOCK), 0);
  auto stream = streamOver(std::move(near));
  constexpr int kWriters = 3;
  constexpr int kRecords = 2000;
  constexpr std::size_t kRecordSize = 64;

  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&stream, w] {
      for (int r = 0; r < kRecords; ++r) {
        std::uint8_t record[kRecordSize];
        // Each record is its index in the first four bytes (sizeof int) and the writer's letter in
        // the remaining 60, so a torn or mixed record shows.
        std::memset(record, 'a' + w, sizeof record);
        std::memcpy(record, &r, sizeof r);
        ASSERT_EQ(stream->writeOrQueue(record, sizeof record), 0);
      }
    });
  }
  std::vector<std::uint8_t> received;
  const std::size_t total = kWriters * kRecords * kRecordSize;
  // Flushes and drains while the writers run, so direct sends, queueing and flushing overlap. The
  // whole run is 3 * 2000 * 64 = 384000 bytes.
  for (int spins = 0; received.size() < total && spins < 1000000; ++spins) {
    (void)stream->flushQueued();
    drainInto(far.get(), received);
  }
  // Joining comes before the final drain, as only then can no new record appear. It also precedes
  // the ASSERTs below: returning early with a joinable thread would terminate the process.
  for (auto& writer : writers) writer.join();
  while (stream->flushQueued() || drainInto(far.get(), received) > 0) {
  }
  drainInto(far.get(), received);

  ASSERT_EQ(received.size(), total);
  int next[kWriters] = {};
  for (std::size_t offset = 0; offset < total; offset += kRecordSize) {
    const std::uint8_t tag = received[offset + kRecordSize - 1];
    ASSERT_GE(tag, 'a');
    ASSERT_LT(tag, 'a' + kWriters);
    for (std::size_t i = sizeof(int); i < kRecordSize; ++i) ASSERT_EQ(received[offset + i], tag);
    int index;
    std::memcpy(&index, &received[offset], sizeof index);
    // Records of different writers may interleave freely, but each writer's own indices must
    // arrive as 0, 1, 2 and so on.
    EXPECT_EQ(index, next[tag - 'a']++);
  }
}

// --- duplicates and peers ------------------------------------------------

TEST(FdStreamTest, DuplicateIsAnIndependentStreamWithTheSameOrigin) {
  auto [near, far] = socketPair();
  auto stream = streamOver(std::move(near), 5);
  auto copy = stream->duplicate();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->origin(), 5);
  EXPECT_NE(copy->descriptor().get(), stream->descriptor().get());
  // Closes the original descriptor; the copy has its own and keeps the connection open.
  stream.reset();
  EXPECT_EQ(copy->write(rawBytes("still open"), 10), 10);
}

TEST(FdStreamTest, PeerIsSameUserNeedsAValidSocket) {
  auto [near, far] = socketPair();
  EXPECT_TRUE(FdStream::peerIsSameUser(near));
  EXPECT_FALSE(FdStream::peerIsSameUser(UniqueFd()));
  auto [writeEnd, readEnd] = pipePair();
  // A pipe is no socket and has no peer credentials, so the answer must be false.
  EXPECT_FALSE(FdStream::peerIsSameUser(readEnd));
}

TEST(FdStreamTest, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as nobody";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  // The ids are copied out because getpwnam returns storage that later calls may overwrite.
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;

  // An abstract address needs no file the dropped child could not reach.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "tvk-peer-test-" + std::to_string(::getpid());
  // The leading byte stays NUL, which marks an abstract address on Linux. The process id keeps
  // parallel runs apart.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // Abstract names are delimited by length, not by a NUL, so bind and connect must pass the same
  // value. With a four-digit process id that is 2 + 1 + 18 = 21 bytes.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after setuid the child lacks the privilege to change it. _exit
    // leaves without running the test program's exit handlers, and the code tells which step
    // failed.
    if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) ::_exit(3);
    char byte;
    (void)::read(fd, &byte, 1);  // hold the connection until the parent has looked
    ::_exit(0);
  }
  UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  EXPECT_FALSE(FdStream::peerIsSameUser(accepted));
  // Closing ends the child's read. Waiting for the child first would deadlock, each side waiting
  // for the other.
  accepted.close();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace talvenrik
