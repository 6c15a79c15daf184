#include "host/attach_relay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/tests/scratch_directory.h"

namespace talvenrik {
namespace {

using test_support::ScratchDirectory;
using test_support::writeText;

TEST(AttachRelay, ADirectionHoldsAtMostOneMebibyte) {
  ScratchDirectory scratch;
  const std::string input = scratch.file("input");
  writeText(input, std::string(3 * 1048576, 'x'));
  UniqueFd file(::open(input.c_str(), O_RDONLY));
  std::vector<std::uint8_t> buffer;
  bool open = true;
  AttachRelay::fill(file.get(), buffer, open);
  EXPECT_EQ(buffer.size(), AttachRelay::kBufferLimit);
  EXPECT_TRUE(open);  // stopped for room, not at the end
  AttachRelay::fill(file.get(), buffer, open);
  EXPECT_EQ(buffer.size(), AttachRelay::kBufferLimit);

  buffer.resize(10);
  AttachRelay::fill(file.get(), buffer, open);
  EXPECT_EQ(buffer.size(), AttachRelay::kBufferLimit);
}

// The daemon's end of a socket pair and the client's standard input and
// output as pipes; what a case leaves open is closed at the end.
class RelayEnds : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, daemon_), 0);
    ASSERT_EQ(::pipe(input_), 0);
    ASSERT_EQ(::pipe(output_), 0);
  }
  void TearDown() override {
    for (int fd : {daemon_[1], input_[0], input_[1], output_[0], output_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  static void closeEnd(int& fd) {
    ::close(fd);
    fd = -1;
  }
  // Runs the relay to its end on its own thread; it owns the socket end.
  void relay() {
    AttachRelay relay;
    std::thread worker([&] { relay.run(input_[0], output_[1], UniqueFd(daemon_[0])); });
    worker.join();
  }

  int daemon_[2] = {-1, -1};
  int input_[2] = {-1, -1};
  int output_[2] = {-1, -1};
};

TEST_F(RelayEnds, DaemonOutputIsWrittenOutBeforeTheRelayEnds) {
  // The daemon sends 10 KiB and closes; the client keeps its input open.
  const std::string sent(10240, 'd');
  ASSERT_EQ(::write(daemon_[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  closeEnd(daemon_[1]);
  relay();
  closeEnd(output_[1]);
  std::string received;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(output_[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(got));
  EXPECT_EQ(received, sent);
}

TEST_F(RelayEnds, ClientInputReachesTheDaemonAndEndsTheRelay) {
  ASSERT_EQ(::write(input_[1], "hello", 5), 5);
  closeEnd(input_[1]);
  relay();
  char buffer[16] = {};
  EXPECT_EQ(::read(daemon_[1], buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
}

TEST_F(RelayEnds, InputHeldWhenTheClientStoppedReadingStillReachesTheDaemon) {
  // The daemon has sent something, so the relay's first pass writes to the
  // client's output and finds nobody reading it. By then it has read at
  // most a mebibyte of the client's 3 MiB of input; the rest, written
  // before the client went, reaches the daemon all the same, and the relay
  // ends.
  ScratchDirectory scratch;
  const std::string inputPath = scratch.file("input");
  std::string sent;
  for (std::size_t i = 0; sent.size() < 3 * AttachRelay::kBufferLimit; ++i) sent += std::to_string(i) + ' ';
  writeText(inputPath, sent);
  UniqueFd input(::open(inputPath.c_str(), O_RDONLY));
  ASSERT_TRUE(input.valid());
  ASSERT_EQ(::write(daemon_[1], "welcome", 7), 7);
  closeEnd(output_[0]);
  const timeval patience{20, 0};
  ASSERT_EQ(::setsockopt(daemon_[1], SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
  AttachRelay relay;
  std::thread worker([&] { relay.run(input.get(), output_[1], UniqueFd(daemon_[0])); });
  std::string received;
  std::vector<char> buffer(65536);
  ssize_t got = 0;
  while ((got = ::read(daemon_[1], buffer.data(), buffer.size())) > 0) {
    received.append(buffer.data(), static_cast<std::size_t>(got));
  }
  worker.join();
  EXPECT_EQ(got, 0) << "the relay did not end";
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

// Standard input and output are open file descriptions the relay shares with
// the program that started it: their flags stay as found while the relay
// runs and after it, and both directions still carry everything through
// blocking pipes whose far ends read and write at their own pace.
TEST_F(RelayEnds, StandardInputAndOutputStayBlockingAndCarryEverything) {
  std::string towardHost;
  for (std::size_t i = 0; towardHost.size() < 2 * AttachRelay::kBufferLimit; ++i) towardHost += std::to_string(i) + ',';
  std::string towardApp;
  for (std::size_t i = 0; towardApp.size() < 2 * AttachRelay::kBufferLimit; ++i) towardApp += std::to_string(i) + ';';
  const int inputFlags = ::fcntl(input_[0], F_GETFL);
  const int outputFlags = ::fcntl(output_[1], F_GETFL);

  AttachRelay relay;
  std::thread worker([&] { relay.run(input_[0], output_[1], UniqueFd(daemon_[0])); });
  std::thread app([&] {
    for (std::size_t at = 0; at < towardHost.size();) {
      const ssize_t put = ::write(input_[1], towardHost.data() + at, std::min<std::size_t>(7000, towardHost.size() - at));
      if (put <= 0) return;
      at += static_cast<std::size_t>(put);
    }
  });
  std::thread host([&] {
    for (std::size_t at = 0; at < towardApp.size();) {
      const ssize_t put = ::write(daemon_[1], towardApp.data() + at, towardApp.size() - at);
      if (put <= 0) return;
      at += static_cast<std::size_t>(put);
    }
  });
  std::string atHost;
  std::thread hostReader([&] {
    std::vector<char> buffer(65536);
    while (atHost.size() < towardHost.size()) {
      const ssize_t got = ::read(daemon_[1], buffer.data(), buffer.size());
      if (got <= 0) return;
      atHost.append(buffer.data(), static_cast<std::size_t>(got));
    }
  });
  std::string atApp;
  std::vector<char> buffer(3000);  // a slow reader: small reads
  while (atApp.size() < towardApp.size()) {
    EXPECT_EQ(::fcntl(input_[0], F_GETFL), inputFlags);
    EXPECT_EQ(::fcntl(output_[1], F_GETFL), outputFlags);
    const ssize_t got = ::read(output_[0], buffer.data(), buffer.size());
    if (got <= 0) break;
    atApp.append(buffer.data(), static_cast<std::size_t>(got));
  }
  app.join();
  host.join();
  hostReader.join();
  closeEnd(input_[1]);
  ::shutdown(daemon_[1], SHUT_WR);
  worker.join();
  EXPECT_EQ(::fcntl(input_[0], F_GETFL), inputFlags);
  EXPECT_EQ(::fcntl(output_[1], F_GETFL), outputFlags);
  EXPECT_EQ(atApp.size(), towardApp.size());
  EXPECT_TRUE(atApp == towardApp);
  EXPECT_EQ(atHost.size(), towardHost.size());
  EXPECT_TRUE(atHost == towardHost);
}

}  // namespace
}  // namespace talvenrik
