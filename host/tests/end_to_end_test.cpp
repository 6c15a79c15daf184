// The real executable on a temporary control directory, as a new user would
// run it.  Every daemon a case starts is stopped by the fixture, and by a
// guard when the test process is killed before its teardown.

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/control_paths.h"
#include "core/tests/program_run.h"
#include "core/tests/scratch_directory.h"
#include "host/tests/detached_daemon_guard.h"

namespace talvenrik {
namespace {

using test_support::exists;
using test_support::permissionsOf;
using test_support::readText;
using test_support::ScratchDirectory;

using HostRun = test_support::ProgramRun;
using Launch = test_support::ProgramLaunch;

// Runs the executable to its end (at most 60 s) and collects its output.
HostRun runHost(const Launch& launch) { return test_support::runProgram(TALVENRIK_HOST_PATH, launch); }

bool processAlive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

pid_t parentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  int parent = -1;
  std::sscanf(text.c_str() + close + 2, "%*c %d", &parent);
  return parent;
}

std::string commandLineOf(pid_t pid) {
  return readText("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
}

// "talvenrik-host: daemon 0.2.0 (<8 hex>) serving protocol 1, process <pid>,
// started <YYYY-MM-DDTHH:MM:SS>Z" and a line feed.
bool isStartLine(const std::string& line, pid_t pid) {
  const std::string head = "talvenrik-host: daemon 0.2.0 (";
  const std::string middle = ") serving protocol 1, process " + std::to_string(pid) + ", started ";
  const std::string time = "dddd-dd-ddTdd:dd:ddZ\n";
  if (line.size() != head.size() + 8 + middle.size() + time.size() || !line.starts_with(head)) return false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(line[head.size() + i])) || std::isupper(line[head.size() + i])) {
      return false;
    }
  }
  if (line.compare(head.size() + 8, middle.size(), middle) != 0) return false;
  const std::string stamp = line.substr(head.size() + 8 + middle.size());
  for (std::size_t i = 0; i < time.size(); ++i) {
    if (time[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(stamp[i])) : stamp[i] != time[i]) return false;
  }
  return true;
}

class EndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    home_ = scratch_.file("control");
    socketName_ = hostSocketName(TALVENRIK_HOST_PATH);
    ASSERT_EQ(socketName_.size(), 26u);
    stem_ = home_ + "/" + socketName_.substr(0, 21);
    guard_.emplace(home_);
  }

  // Stops every daemon whose pid file is left, and waits until it is gone.
  void TearDown() override {
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(home_.c_str()), &::closedir);
    if (!listing) return;
    while (const dirent* entry = ::readdir(listing.get())) {
      const std::string name = entry->d_name;
      if (name.size() > 4 && name.ends_with(".pid")) stop(std::atoi(readText(home_ + "/" + name)->c_str()));
    }
  }

  static void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    for (int i = 0; i < 500 && processAlive(pid); ++i) {
      ::waitpid(pid, nullptr, WNOHANG);  // when it happens to be our child
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  Launch launch(std::vector<std::string> args) const {
    Launch made;
    made.args = std::move(args);
    made.env = {{"TALVENRIK_HOME", home_}};
    return made;
  }

  pid_t daemonPid() const { return std::atoi(readText(stem_ + ".pid").value_or("0").c_str()); }

  ScratchDirectory scratch_;
  std::string home_;
  std::optional<test_support::DetachedDaemonGuard> guard_;
  std::string socketName_;
  std::string stem_;
};

TEST_F(EndToEnd, EnsureDaemonLeavesOneDetachedDaemonListening) {
  const HostRun first = runHost(launch({"--ensure-daemon", "--quic-port", "-1"}));
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  const std::string socket = home_ + "/" + socketName_;
  EXPECT_EQ(permissionsOf(home_), 0700u);
  EXPECT_EQ(permissionsOf(socket), 0600u);
  EXPECT_TRUE(exists(socket + ".lock"));
  for (const char* script : {"bash.sh", "zsh.sh", "fish.fish"}) {
    EXPECT_TRUE(exists(home_ + "/shell-integration/" + script)) << script;
  }

  const pid_t daemon = daemonPid();
  ASSERT_TRUE(processAlive(daemon));
  EXPECT_NE(parentOf(daemon), ::getpid());  // detached, no child of the caller
  EXPECT_NE(::getsid(daemon), ::getsid(0));
  // The caller's umask travels to the daemon for the programs it starts.
  const std::string arguments = commandLineOf(daemon);
  EXPECT_NE(arguments.find(std::string("--session-umask\0" "0022", 20)), std::string::npos);
  EXPECT_NE(arguments.find(std::string("--socket\0", 9) + socketName_), std::string::npos);

  const std::string log = readText(stem_ + ".log").value_or("");
  EXPECT_TRUE(isStartLine(log, daemon)) << log;

  // A second call finds it listening and starts nothing.
  const HostRun second = runHost(launch({"--ensure-daemon"}));
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(daemonPid(), daemon);
  EXPECT_EQ(readText(stem_ + ".log"), log);

  // A second daemon in the foreground is told that one already listens.
  const HostRun foreground = runHost(launch({"--daemon", "--quic-port", "-1"}));
  EXPECT_EQ(foreground.status, 1);
  EXPECT_NE(foreground.err.find(
                "talvenrik-host: daemon start failed: another daemon is already listening on this socket\n"),
            std::string::npos)
      << foreground.err;
  EXPECT_TRUE(processAlive(daemon));
  EXPECT_TRUE(exists(socket));

  // A connection is accepted; one that never greets is closed once its
  // 5000 ms greeting deadline passes.
  UniqueFd connection = connectUnixSocket(socket);
  ASSERT_TRUE(connection.valid());
  pollfd entry{connection.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&entry, 1, 10000), 1);
  char byte;
  EXPECT_EQ(::read(connection.get(), &byte, 1), 0);

  // The relay ends when the daemon closes its side.
  EXPECT_EQ(runHost(launch({"--attach"})).status, 0);

  // Killed, the daemon leaves a stale socket that the next start replaces.
  stop(daemon);
  ASSERT_TRUE(exists(socket));
  const HostRun again = runHost(launch({"--ensure-daemon", "--quic-port", "-1"}));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(daemonPid(), daemon);
  EXPECT_TRUE(processAlive(daemonPid()));
  EXPECT_TRUE(connectUnixSocket(socket).valid());
}

TEST_F(EndToEnd, QuicBootstrapAgainstADaemonWithoutQuic) {
  const std::string refused = "talvenrik-host: quic bootstrap failed: QUIC is not enabled on this daemon\n";
  const HostRun started = runHost(launch({"--ensure-daemon", "--quic-port", "-1"}));
  ASSERT_EQ(started.status, 0) << started.err;
  // Without --socket it first makes sure this executable's daemon runs: the
  // one just started.
  const HostRun first = runHost(launch({"--quic-bootstrap"}));
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(first.err, refused);
  EXPECT_EQ(first.out, "");
  const pid_t daemon = daemonPid();
  ASSERT_TRUE(processAlive(daemon));

  const std::string foreign = "host-0123456789abcdef.sock";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--quic-bootstrap", "--socket", socketName_}, refused},
      {{"--quic-bootstrap", "--socket", foreign},
       "talvenrik-host: quic bootstrap failed: nothing is listening on that name: " + home_ + "/" + foreign + "\n"},
      // Given but empty: no socket name, so nothing to say.
      {{"--quic-bootstrap", "--socket", ""}, ""},
  };
  for (const Case& c : cases) {
    const HostRun run = runHost(launch(c.args));
    EXPECT_EQ(run.status, 1) << c.args.back();
    EXPECT_EQ(run.err, c.err) << c.args.back();
    EXPECT_EQ(run.out, "") << c.args.back();
  }
  EXPECT_EQ(daemonPid(), daemon);  // nothing started a second one
}

TEST_F(EndToEnd, AttachWithoutADaemon) {
  const HostRun run = runHost(launch({"--attach"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "talvenrik-host: no daemon to attach to (run --ensure-daemon first)\n");
}

// A socket the person named, as the refusals tell them to, that nothing
// serves is said to be so, not that a host of this build should be started.
TEST_F(EndToEnd, AttachToANamedSocketThatNothingServes) {
  ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
  const HostRun run = runHost(launch({"--attach", "--socket", "host-0123456789abcdef.sock"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "talvenrik-host: no host serves at " + home_ + "/host-0123456789abcdef.sock\n");
  EXPECT_EQ(run.out, "");
}

TEST_F(EndToEnd, DaemonThatCannotBindIsReportedWithItsLog) {
  ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home_ + "/" + socketName_).c_str(), 0700), 0);
  const HostRun run = runHost(launch({"--ensure-daemon", "--quic-port", "-1"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "talvenrik-host: daemon exited before it listened (see " + stem_ + ".log)\n");
  EXPECT_NE(readText(stem_ + ".log").value_or("").find("talvenrik-host: daemon start failed: could not bind the socket"),
            std::string::npos);
  // The lock it held goes with it; the log that says why stays.
  EXPECT_FALSE(exists(stem_ + ".sock.lock"));
}

TEST_F(EndToEnd, SocketPathTooLongForTheAddress) {
  home_ = scratch_.file(std::string(100, 'h'));
  const std::string path = home_ + "/" + socketName_;
  const HostRun run = runHost(launch({"--ensure-daemon"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "talvenrik-host: cannot start daemon: socket path is longer than this platform can bind \u2014 \"" +
                         path + "\" is " + std::to_string(path.size()) +
                         " bytes, the maximum is 107 (set TALVENRIK_HOME to a shorter path)\n");
}

TEST_F(EndToEnd, GivenIntegrationDirectoryWritesNoScripts) {
  Launch withDirectory = launch({"--ensure-daemon", "--quic-port", "-1"});
  withDirectory.env.emplace_back("TALVENRIK_INTEGRATION_DIR", "/somewhere/else");
  ASSERT_EQ(runHost(withDirectory).status, 0);
  EXPECT_FALSE(exists(home_ + "/shell-integration"));
  EXPECT_EQ(readText(stem_ + ".log").value_or("").find("shell integration"), std::string::npos);
}

TEST_F(EndToEnd, UsageAndVersion) {
  const HostRun alone = runHost(launch({}));
  EXPECT_EQ(alone.status, 2);
  EXPECT_EQ(alone.err.rfind(std::string("talvenrik-host: no mode given: one of --daemon, --attach or --ensure-daemon\n"
                                        "usage: ") +
                                TALVENRIK_HOST_PATH + " --daemon | --attach",
                            0),
            0u);
  const HostRun version = runHost(launch({"--version", "--daemon"}));
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("0.2.0 (", 0), 0u);
  EXPECT_FALSE(exists(home_));  // nothing started
}

}  // namespace
}  // namespace talvenrik
