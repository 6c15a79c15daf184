#include "host/attach_relay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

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

}  // namespace
}  // namespace talvenrik
