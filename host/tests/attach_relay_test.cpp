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

TEST(AttachRelay, DaemonOutputIsWrittenOutBeforeTheRelayEnds) {
  int daemon[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, daemon), 0);
  int input[2];
  int output[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  ASSERT_EQ(::fcntl(output[1], F_SETPIPE_SZ, 65536) >= 0, true);

  // The daemon sends 10 KiB and closes; the client keeps its input open.
  const std::string sent(10240, 'd');
  ASSERT_EQ(::write(daemon[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  ::close(daemon[1]);

  AttachRelay relay;
  std::thread worker([&] { relay.run(input[0], output[1], UniqueFd(daemon[0])); });
  worker.join();
  ::close(output[1]);
  std::string received;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(output[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(got));
  EXPECT_EQ(received, sent);
  for (int fd : {input[0], input[1], output[0]}) ::close(fd);
}

TEST(AttachRelay, ClientInputReachesTheDaemonAndEndsTheRelay) {
  int daemon[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, daemon), 0);
  int input[2];
  int output[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  ASSERT_EQ(::write(input[1], "hello", 5), 5);
  ::close(input[1]);

  AttachRelay relay;
  std::thread worker([&] { relay.run(input[0], output[1], UniqueFd(daemon[0])); });
  worker.join();
  char buffer[16] = {};
  EXPECT_EQ(::read(daemon[1], buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  for (int fd : {daemon[1], input[0], output[0], output[1]}) ::close(fd);
}

}  // namespace
}  // namespace talvenrik
