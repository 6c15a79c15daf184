// Clients attaching to the real executable: `talvenrik-host --daemon` on a
// temporary control directory, driven by the built `host-client` and by raw
// sockets.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/program_run.h"
#include "core/tests/scratch_directory.h"
#include "host/tests/foreground_daemon.h"

namespace talvenrik {
namespace {

using test_support::ForegroundDaemon;
using test_support::ProgramRun;
using test_support::runProgram;
using test_support::readText;
using test_support::receiveUntilEnd;
using test_support::Received;
using test_support::ScratchDirectory;
using test_support::sendAll;

// Runs host-client against the daemon's control directory.
ProgramRun runClient(const std::string& home, const std::vector<std::string>& args) {
  test_support::ProgramLaunch launch;
  // Each answer is waited for as long as any wait of a test may take: a
  // busy machine may be slow to give it, and it ends the wait as it comes.
  launch.args = {"--timeout", std::to_string(test_support::kWaitDeadline.count() * 1000)};
  launch.args.insert(launch.args.end(), args.begin(), args.end());
  launch.env = {{"TALVENRIK_HOME", home}};
  return runProgram(HOST_CLIENT_PATH, launch);
}

// Whether the line is the Welcome line `head` followed by a connection
// number (which depends on how often the fixture knocked) and the host's
// instance.
bool welcomedAsConnection(const std::string& line, const std::string& head) {
  const std::string prefix = head + " principal=connection:";
  const std::size_t instance = line.find(" instance=");
  return line.starts_with(prefix) && instance > prefix.size() && instance != std::string::npos &&
         line.find_first_not_of("0123456789", prefix.size()) == instance &&
         line.size() > instance + 10 && line.find_first_not_of("0123456789", instance + 10) == std::string::npos;
}

// The lines of the output, without their line feeds.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

class ClientAttachment : public testing::Test {
 protected:
  ScratchDirectory scratch_;
  std::string home_ = scratch_.file("control");
  // A host that asks no token of local programs, with a plain shell.
  std::vector<std::pair<std::string, std::string>> open_ = {{"TALVENRIK_REQUIRE_TOKEN", "0"}, {"SHELL", "/bin/sh"}};
};

TEST_F(ClientAttachment, ALocalProgramWithoutATokenIsRefusedByDefault) {
  ForegroundDaemon daemon(home_);
  for (const char* target : {"session", "control"}) {
    const ProgramRun run = runClient(home_, {"greet", "--target", target});
    EXPECT_EQ(run.status, 1) << target;
    EXPECT_EQ(run.out, "farewell code=11 reason=An access token is required to connect to this host.\n") << target;
  }
  // A token the store does not hold is refused as such, whatever it is.
  const ProgramRun unknown = runClient(home_, {"greet", "--token", "feedface"});
  EXPECT_EQ(unknown.out, "farewell code=12 reason=The access token was not accepted.\n");
}

TEST_F(ClientAttachment, TypedTextReachesTheShellOfANewSession) {
  ForegroundDaemon daemon(home_, "1500", open_);
  const std::string file = scratch_.file("answer");
  const ProgramRun run =
      runClient(home_, {"input", "echo tvk-$((6*7)) > " + file + "\n"});
  const std::vector<std::string> lines = linesOf(run.out);
  ASSERT_GE(lines.size(), 2u) << run.out;
  // A local program that names itself is an agent: role 3, admitted, known
  // by its connection.
  EXPECT_TRUE(welcomedAsConnection(lines[0], "welcome role=agent admitted=yes kind=session session=1 workspace=0"))
      << lines[0];
  EXPECT_EQ(lines[1].substr(0, 13), "pane-bound 1 ") << lines[1];
  EXPECT_EQ(lines[1].size(), 13u + 32u);
  std::string answer;
  (void)test_support::waitUntil([&] {
    answer = readText(file).value_or("");
    return answer == "tvk-42\n";
  });
  EXPECT_EQ(answer, "tvk-42\n");
  EXPECT_EQ(daemon.takeLog().find("dropped"), std::string::npos);
}

TEST_F(ClientAttachment, ACallBeforeGreetEndsTheConnection) {
  ForegroundDaemon daemon(home_, "1500", open_);
  UniqueFd connection = daemon.connect();
  // A Call (kind 13) with the payload "{}".
  ASSERT_TRUE(sendAll(connection.get(), {0x0d, 0x00, 0x02, '{', '}'}));
  const Received got = receiveUntilEnd(connection.get(), std::chrono::seconds(3));
  EXPECT_TRUE(got.endOfFile);
  // One Farewell frame (kind 10) with code 2 and the text saying why, then
  // nothing.
  const std::string text = "a frame other than a Greet first";
  ASSERT_GE(got.bytes.size(), 5u + text.size());
  EXPECT_EQ(got.bytes[0], 0x0a);
  EXPECT_EQ(got.bytes[1], 0x00);
  EXPECT_EQ(std::size_t{got.bytes[2]} + 3, got.bytes.size());
  EXPECT_EQ(got.bytes[3], 2);
  EXPECT_EQ(got.bytes[4], text.size());
  EXPECT_EQ(std::string(got.bytes.begin() + 5, got.bytes.begin() + 5 + static_cast<long>(text.size())), text);
}

TEST_F(ClientAttachment, InputForAnUnboundPaneEndsOnlyThatConnection) {
  ForegroundDaemon daemon(home_, "1500", open_);
  // A greeted bystander: one that never greets would go at its own
  // five-second deadline, which a busy machine may reach during the test.
  UniqueFd bystander = daemon.connect();
  ASSERT_TRUE(bystander.valid());
  const ProgramRun greet = runClient(home_, {"greet-bytes", "--target", "control"});
  ASSERT_EQ(greet.status, 0);
  ASSERT_TRUE(sendAll(bystander.get(), std::vector<uint8_t>(greet.out.begin(), greet.out.end())));
  // TextInput (kind 69) for pane reference 7: sequence 1, the text "a".
  const std::string input = "4507" "0a" "0100000000000000" "01" "61";
  const ProgramRun run = runClient(home_, {"greet", "--target", "control", "--then", input});
  EXPECT_EQ(run.status, 1);  // the host said farewell
  const std::vector<std::string> lines = linesOf(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_TRUE(welcomedAsConnection(lines[0], "welcome role=agent admitted=yes kind=control session=0 workspace=0"))
      << lines[0];
  EXPECT_EQ(lines[1], "farewell code=5 reason=input for an unbound pane");
  // The others are served as before: the bystander, its Welcome read, is
  // still connected.
  uint8_t buffer[4096];
  ssize_t got = 0;
  while ((got = ::recv(bystander.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
  }
  EXPECT_TRUE(got < 0 && errno == EAGAIN) << "the bystander was closed";
  const ProgramRun next = runClient(home_, {"greet", "--target", "control"});
  EXPECT_EQ(next.status, 0);
  const std::vector<std::string> nextLines = linesOf(next.out);
  ASSERT_EQ(nextLines.size(), 1u) << next.out;
  EXPECT_TRUE(welcomedAsConnection(nextLines[0], "welcome role=agent admitted=yes kind=control session=0 workspace=0"));
}

}  // namespace
}  // namespace talvenrik
