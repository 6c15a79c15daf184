#include "daemon/control/control_tidy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/tests/scratch_directory.h"
#include "core/unique_fd.h"
#include "daemon/control/tests/listening_socket.h"
#include "daemon/control/busy_pane_note.h"

namespace talvenrik {
namespace control_tidy_test {

using test_support::ScopedEnv;
using test_support::ScratchDirectory;
using test_support::writeText;

std::string stem(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "host-%016x", n);
  return text;
}

void setTime(const std::string& path, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A pid no process has: a child that was reaped.
pid_t endedPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(ControlTidy, RemovesTheLocksAndOldLogsOfGoneHostsOnly) {
  ScratchDirectory scratch;
  ScopedEnv home("TALVENRIK_HOME", scratch.path().c_str());
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0700), 0);

  struct Name {
    int n;
    const char* what;
    time_t logged;  // 0: no log
    bool lockKept;
    bool logKept;
  };
  // Logs written at 100 + n seconds; the four newest are 20 to 23.
  const Name names[] = {
      {1, "the host's own, its log the oldest", 1, true, true},
      {2, "a host holding its lock", 2, true, true},
      {3, "a host whose pid file names it, holding its socket", 3, true, true},
      {4, "a socket served by a host that took it over", 4, true, false},
      {5, "a host that is gone", 5, false, false},
      {6, "a host that is gone, its pid file stale", 6, false, false},
      {7, "a lock file and no log", 0, false, false},
      {8, "a host that was killed: nothing listens at its socket, its pid is another program's", 8, false, false},
      {9, "a pid file of more digits than any pid", 9, false, false},
      {20, "the fourth newest log", 20, false, true},
      {21, "the third newest log", 21, false, true},
      {22, "the second newest log", 22, false, true},
      {23, "the newest log", 23, false, true},
  };
  for (const Name& name : names) {
    writeText(scratch.file(stem(name.n) + ".sock.lock"), "");
    if (name.logged != 0) {
      writeText(scratch.file(stem(name.n) + ".log"), "a line\n");
      setTime(scratch.file(stem(name.n) + ".log"), 1000 + name.logged);
    }
  }
  // The gone host's rotated log goes with its log.
  writeText(scratch.file(stem(5) + ".log.1"), "older lines\n");
  setTime(scratch.file(stem(5) + ".log.1"), 1000);

  const UniqueFd held(::open(scratch.file(stem(2) + ".sock.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  // Host 3 lost its lock file to no one (it runs without one); its pid
  // file names this process, which holds its socket.
  writeText(scratch.file(stem(3) + ".pid"), std::to_string(::getpid()) + "\n");
  const UniqueFd third = test_support::listeningSocket(scratch.file(stem(3) + ".sock"));
  ASSERT_TRUE(third.valid());
  const UniqueFd served = test_support::listeningSocket(scratch.file(stem(4) + ".sock"));
  ASSERT_TRUE(served.valid());
  writeText(scratch.file(stem(6) + ".pid"), std::to_string(endedPid()) + "\n");
  // Host 8 was killed: its socket file stays with nothing listening, and
  // its pid is this process's now, which holds nothing of it.
  ASSERT_TRUE(test_support::listeningSocket(scratch.file(stem(8) + ".sock")).valid());
  writeText(scratch.file(stem(8) + ".pid"), std::to_string(::getpid()) + "\n");
  // Read to its end, this one is no pid at all (and overflows nothing).
  writeText(scratch.file(stem(9) + ".pid"), std::string(32, '9') + "\n");
  // Files that are no host's lock or log are never looked at.
  const std::vector<std::string> others = {"tokens", "tokens.lock", "host-0000000000000005.sock.layouts",
                                           "host-zz.log", "config.log"};
  for (const std::string& other : others) writeText(scratch.file(other), "");

  tidyControlDirectory(scratch.file(stem(1) + ".sock"));

  for (const Name& name : names) {
    EXPECT_EQ(test_support::exists(scratch.file(stem(name.n) + ".sock.lock")), name.lockKept) << name.what;
    if (name.logged != 0) {
      EXPECT_EQ(test_support::exists(scratch.file(stem(name.n) + ".log")), name.logKept) << name.what;
    }
  }
  EXPECT_FALSE(test_support::exists(scratch.file(stem(5) + ".log.1")));
  for (const std::string& other : others) EXPECT_TRUE(test_support::exists(scratch.file(other))) << other;
  // The pid files and sockets of hosts that run stay; those of the hosts
  // that are gone, whose lock files went, go with them.
  EXPECT_TRUE(test_support::exists(scratch.file(stem(3) + ".pid")));
  EXPECT_TRUE(test_support::exists(scratch.file(stem(3) + ".sock")));
  EXPECT_TRUE(test_support::exists(scratch.file(stem(4) + ".sock")));
  for (const int gone : {6, 8, 9}) {
    EXPECT_FALSE(test_support::exists(scratch.file(stem(gone) + ".pid"))) << gone;
  }
  EXPECT_FALSE(test_support::exists(scratch.file(stem(8) + ".sock")));
}

// A socket nobody listens at is left while its lock is held or a host
// named by its pid file holds it; a file in its place that is no socket is
// never removed.
TEST(ControlTidy, LeavesTheSocketsOfHostsThatMayRun) {
  ScratchDirectory scratch;
  ScopedEnv home("TALVENRIK_HOME", scratch.path().c_str());
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0700), 0);
  for (const int n : {2, 3, 4}) writeText(scratch.file(stem(n) + ".sock.lock"), "");
  // 2: its lock is held, as by a host setting up.
  ASSERT_TRUE(test_support::listeningSocket(scratch.file(stem(2) + ".sock")).valid());
  const UniqueFd held(::open(scratch.file(stem(2) + ".sock.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  // 3: its pid file names a process that holds its lock file open.
  ASSERT_TRUE(test_support::listeningSocket(scratch.file(stem(3) + ".sock")).valid());
  writeText(scratch.file(stem(3) + ".pid"), std::to_string(::getpid()) + "\n");
  const UniqueFd open3(::open(scratch.file(stem(3) + ".sock.lock").c_str(), O_RDONLY | O_CLOEXEC));
  // 4: a plain file under the socket's name.
  writeText(scratch.file(stem(4) + ".sock"), "");

  tidyControlDirectory(scratch.file(stem(1) + ".sock"));

  for (const int n : {2, 3, 4}) {
    EXPECT_TRUE(test_support::exists(scratch.file(stem(n) + ".sock"))) << n;
    EXPECT_TRUE(test_support::exists(scratch.file(stem(n) + ".sock.lock"))) << n;
  }
  EXPECT_TRUE(test_support::exists(scratch.file(stem(3) + ".pid")));
}

TEST(ControlTidy, RemovesBusyPaneNotesLeftForNewerHostsThatEnded) {
  ScratchDirectory scratch;
  ScopedEnv home("TALVENRIK_HOME", scratch.path().c_str());
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0700), 0);
  const std::string left = scratch.file(busyPaneNoteName(U128{1, 2}));
  const std::string current = scratch.file(busyPaneNoteName(U128{3, 4}));
  writeText(left, "pane 1 of workspace 1\n");
  setTime(left, ::time(nullptr) - 601);
  writeText(current, "pane 2 of workspace 1\n");
  setTime(current, ::time(nullptr) - 30);

  tidyControlDirectory(scratch.file(stem(1) + ".sock"));

  EXPECT_FALSE(test_support::exists(left)) << "a note ten minutes old was kept";
  EXPECT_TRUE(test_support::exists(current)) << "the note of a take-over under way was removed";
}

// A refusal's note that no host took (an older build reads none) goes the
// same way.
TEST(ControlTidy, RemovesRefusalNotesNoHostTook) {
  ScratchDirectory scratch;
  ScopedEnv home("TALVENRIK_HOME", scratch.path().c_str());
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0700), 0);
  const std::string left = scratch.file(refusalNoteName(U128{1, 2}));
  const std::string current = scratch.file(refusalNoteName(U128{3, 4}));
  writeText(left, "the host tables' record\n");
  setTime(left, ::time(nullptr) - 601);
  writeText(current, "the host tables' record\n");
  setTime(current, ::time(nullptr) - 30);

  tidyControlDirectory(scratch.file(stem(1) + ".sock"));

  EXPECT_FALSE(test_support::exists(left)) << "a note ten minutes old was kept";
  EXPECT_TRUE(test_support::exists(current)) << "the note of a take-over under way was removed";
}

TEST(ControlTidy, LeavesLinksAndAForeignDirectoryAlone) {
  ScratchDirectory scratch;
  ScopedEnv home("TALVENRIK_HOME", scratch.path().c_str());
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0700), 0);
  const std::string target = scratch.file("elsewhere");
  writeText(target, "");
  // A link in the place of a lock file or a log is not followed or removed.
  ASSERT_EQ(::symlink(target.c_str(), scratch.file(stem(5) + ".sock.lock").c_str()), 0);
  for (int n = 10; n < 16; ++n) {
    ASSERT_EQ(::symlink(target.c_str(), scratch.file(stem(n) + ".log").c_str()), 0);
  }
  tidyControlDirectory(scratch.file(stem(1) + ".sock"));
  EXPECT_TRUE(test_support::exists(scratch.file(stem(5) + ".sock.lock")));
  for (int n = 10; n < 16; ++n) EXPECT_TRUE(test_support::exists(scratch.file(stem(n) + ".log"))) << n;
  EXPECT_TRUE(test_support::exists(target));

  // A directory others may enter is not tidied at all.
  writeText(scratch.file(stem(6) + ".sock.lock"), "");
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
  tidyControlDirectory(scratch.file(stem(1) + ".sock"));
  EXPECT_TRUE(test_support::exists(scratch.file(stem(6) + ".sock.lock")));
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0700), 0);
}

}  // namespace control_tidy_test
}  // namespace talvenrik
