// The service loop of the real executable, `talvenrik-host --daemon` on a
// temporary control directory, seen from raw unix sockets.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/control_paths.h"
#include "core/tests/scratch_directory.h"
#include "daemon/clients/local_request.h"
#include "host/tests/foreground_daemon.h"

namespace talvenrik {
namespace {

using Clock = std::chrono::steady_clock;
using test_support::exists;
using test_support::ForegroundDaemon;
using test_support::readText;
using test_support::receiveUntilEnd;
using test_support::Received;
using test_support::sendAll;
using test_support::waitUntil;
using test_support::ScratchDirectory;

long voluntarySwitches(pid_t pid) {
  const std::string status = readText("/proc/" + std::to_string(pid) + "/status").value_or("");
  const std::size_t at = status.find("voluntary_ctxt_switches:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 24);
}

// Whether the process sleeps in the service loop's wait for its
// descriptors.
bool inItsWait(pid_t pid) {
  const std::string call = readText("/proc/" + std::to_string(pid) + "/syscall").value_or("");
  const long number = call.empty() || call[0] < '0' || call[0] > '9' ? -1 : std::atol(call.c_str());
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

std::size_t openDescriptors(pid_t pid) {
  std::size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

class ServiceLoop : public testing::Test {
 protected:
  ScratchDirectory scratch_;
  std::string home_ = scratch_.file("control");
};

TEST_F(ServiceLoop, GarbageEndsEachConnectionWithItsFarewellWhileOthersAreServed) {
  ForegroundDaemon daemon(home_);
  UniqueFd bystander = daemon.connect();
  ASSERT_TRUE(bystander.valid());
  struct Case {
    std::vector<uint8_t> bytes;
    int code;  // -1: closed without a reply
  };
  const Case cases[] = {
      {{0x00}, 4},
      {{0x01, 0x01, 0x00}, 2},
      {{0x02, 0x00, 0x00}, 2},
      {{0x0d, 0x00, 0x80, 0x80, 0x04}, 3},
      {{0xF9, 'T', 'V', 'X'}, -1},
  };
  for (const Case& c : cases) {
    UniqueFd connection = daemon.connect();
    ASSERT_TRUE(sendAll(connection.get(), c.bytes));
    const Received got = receiveUntilEnd(connection.get(), std::chrono::seconds(3));
    EXPECT_TRUE(got.endOfFile) << int(c.bytes[0]);
    if (c.code < 0) {
      EXPECT_TRUE(got.bytes.empty());
      continue;
    }
    // A Farewell frame (kind 10, connection level) whose first payload byte
    // is the code.
    ASSERT_GE(got.bytes.size(), 4u);
    EXPECT_EQ(got.bytes[0], 0x0a);
    EXPECT_EQ(got.bytes[1], 0x00);
    EXPECT_EQ(got.bytes[3], c.code) << int(c.bytes[0]);
  }
  // The bystander was not touched.
  pollfd entry{bystander.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&entry, 1, 0), 0);
  EXPECT_EQ(daemon.takeLog().find("dropped"), std::string::npos);
}

TEST_F(ServiceLoop, HalfAFrameIsDroppedAtThePartialFrameDeadline) {
  ForegroundDaemon daemon(home_);
  UniqueFd connection = daemon.connect();
  const auto start = Clock::now();
  ASSERT_TRUE(sendAll(connection.get(), {0x01, 0x00, 0x05, 0xaa}));
  const Received got = receiveUntilEnd(connection.get(), test_support::kWaitDeadline);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_TRUE(got.endOfFile);
  // Not before the deadline, as this side's clock sees it.
  EXPECT_GE(waited, 1400);
  // At the deadline, not at some later timer: the daemon's own count of how
  // long it held the half frame, which leaves out how late this side was
  // scheduled to see the end.
  const std::string dropped = "daemon: inbound budget dropped client 0 — completion deadline (pending 4";
  ASSERT_TRUE(daemon.waitForLog(dropped)) << daemon.takeLog();
  const std::string log = daemon.takeLog();
  const std::size_t stalled = log.find("stalled for ", log.find(dropped));
  ASSERT_NE(stalled, std::string::npos) << log;
  const long held = std::atol(log.c_str() + stalled + 12);
  EXPECT_GE(held, 1500) << log;
  EXPECT_LT(held, 3000) << log;
}

TEST_F(ServiceLoop, APreambleByteByByteKeepsTheConnectionAlive) {
  ForegroundDaemon daemon(home_);
  UniqueFd connection = daemon.connect();
  const auto request = encodeLocalRequest({LocalRequestKind::CredentialReload, 3});
  // The slow sender is the scenario: each byte comes 0.5 s after the last,
  // well under the 1.5 s deadline each time, and the four take 2 s in all,
  // longer than one deadline, so only a deadline that each byte renews
  // keeps the connection.
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(sendAll(connection.get(), {request[i]}));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  pollfd entry{connection.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&entry, 1, 0), 0) << "closed while the preamble was still arriving";
  // A reload from another executable than the daemon's own gets no reply.
  std::vector<uint8_t> rest(request.begin() + 4, request.end());
  ASSERT_TRUE(sendAll(connection.get(), rest));
  const Received got = receiveUntilEnd(connection.get(), std::chrono::seconds(3));
  EXPECT_TRUE(got.endOfFile);
  EXPECT_TRUE(got.bytes.empty());
}

TEST_F(ServiceLoop, AnIdleDaemonSleepsAndSignalsChangeNothing) {
  ForegroundDaemon daemon(home_);
  // Once it said it started, the daemon has nothing to do: it sleeps. The
  // time is only how long it is watched for doing nothing.
  ASSERT_TRUE(daemon.started()) << daemon.takeLog();
  // The start line comes just before the loop's first pass: counted from
  // there, a loaded machine's slow first pass (its code paged in) looked
  // like wake-ups. Counted once the daemon sits in its wait.
  ASSERT_TRUE(waitUntil([&] { return inItsWait(daemon.pid()); })) << "the daemon never sat in its wait";
  const long before = voluntarySwitches(daemon.pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_LE(voluntarySwitches(daemon.pid()) - before, 1);
  (void)daemon.takeLog();
  ::kill(daemon.pid(), SIGUSR1);
  for (int i = 0; i < 3; ++i) ::kill(daemon.pid(), SIGHUP);
  // Nothing written and nobody ended in this time.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(daemon.takeLog(), "");
  EXPECT_EQ(::waitpid(daemon.pid(), nullptr, WNOHANG), 0) << "the daemon ended";
  // Two clients: two dump lines, in table order, once both are accepted
  // (each one more descriptor of the daemon's).
  const std::size_t descriptors = openDescriptors(daemon.pid());
  UniqueFd first = daemon.connect();
  UniqueFd second = daemon.connect();
  EXPECT_TRUE(waitUntil([&] { return openDescriptors(daemon.pid()) >= descriptors + 2; })) << "not both accepted";
  ::kill(daemon.pid(), SIGUSR1);
  EXPECT_TRUE(daemon.waitForLog("daemon: client 1 (id ")) << daemon.takeLog();
  const std::string dump = daemon.takeLog();
  const std::string tail =
      "): input read; screen connection none, wants input true, 0 interactive and 0 bulk bytes queued; 0 output "
      "bytes pending, overflowed false\n";
  const std::size_t zero = dump.find("daemon: client 0 (id ");
  const std::size_t one = dump.find("daemon: client 1 (id ");
  EXPECT_NE(zero, std::string::npos) << dump;
  EXPECT_LT(zero, one) << dump;
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 2) << dump;
  EXPECT_NE(dump.find(tail), std::string::npos) << dump;
}

TEST_F(ServiceLoop, SixtyFourConnectionsAreKeptAndTheSilentOnesGoAfterFiveSeconds) {
  // A program other than the person's app gets 60 of the 64 places: past
  // them a connection is told there is no room (a Farewell) and closed.
  ForegroundDaemon daemon(home_);
  ASSERT_TRUE(daemon.started()) << daemon.takeLog();
  std::vector<UniqueFd> connections;
  const auto start = Clock::now();
  for (int i = 0; i < 200; ++i) connections.push_back(daemon.connect());
  // The ones refused for room are told so (a Farewell to read); the kept
  // ones hear nothing until their five seconds are up.
  const auto refused = [&] {
    int told = 0;
    for (const UniqueFd& connection : connections) {
      uint8_t byte;
      told += ::recv(connection.get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) > 0 ? 1 : 0;
    }
    return told;
  };
  EXPECT_TRUE(waitUntil([&] { return refused() >= 140; })) << refused() << " told there is no room";
  EXPECT_EQ(refused(), 140);
  // The kept ones never greet: each is closed once its five seconds are up
  // and not before. An end seen (the clock read after it) before five
  // seconds from the first connect came early; one seen later says only
  // that it came, since a busy machine may look late.
  const auto fiveSeconds = start + std::chrono::milliseconds(4990);  // the daemon counts whole milliseconds
  std::vector<pollfd> kept;
  for (const UniqueFd& connection : connections) {
    uint8_t byte;
    if (::recv(connection.get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0) kept.push_back({connection.get(), POLLIN, 0});
  }
  EXPECT_EQ(kept.size(), 60u);
  std::size_t ended = 0;
  std::size_t early = 0;
  const auto until = Clock::now() + test_support::kWaitDeadline;
  while (ended < kept.size() && Clock::now() < until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (::poll(kept.data(), kept.size(), static_cast<int>(left.count()) + 1) <= 0) continue;
    const auto seen = Clock::now();
    for (pollfd& entry : kept) {
      if (entry.fd < 0 || entry.revents == 0) continue;
      uint8_t byte;
      const ssize_t got = ::recv(entry.fd, &byte, 1, MSG_DONTWAIT);
      if (got > 0) ADD_FAILURE() << "a connection kept in the table was sent a byte";
      if (got > 0 || (got < 0 && errno == EAGAIN)) continue;
      ++ended;
      early += seen < fiveSeconds ? 1 : 0;
      entry.fd = -1;
    }
  }
  EXPECT_EQ(ended, kept.size()) << "silent connections still open";
  EXPECT_EQ(early, 0u) << "silent connections closed before their five seconds";
  // The ones told there is no room are closed as well.
  int closed = 0;
  for (const UniqueFd& connection : connections) {
    closed += receiveUntilEnd(connection.get(), test_support::kWaitDeadline).endOfFile ? 1 : 0;
  }
  EXPECT_EQ(closed, 200);
  EXPECT_EQ(daemon.takeLog().find("dropped"), std::string::npos);
}

}  // namespace
}  // namespace talvenrik
