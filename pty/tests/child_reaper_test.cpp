#include "pty/child_reaper.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pty/tests/pane_test_support.h"

extern char** environ;

namespace talvenrik {
namespace {

using namespace pane_test;

// Whether this process still has the pid as a child, reaped or not.
bool isStillOurChild(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Starts a program that ignores SIGHUP on a terminal and returns its pane
// once the program runs.
std::unique_ptr<PaneProcess> spawnHangupIgnorer(pid_t& pid) {
  auto pane = spawnShell("trap '' HUP; echo ready; exec sleep 30");
  if (!pane) return nullptr;
  if (readUntil(*pane, "ready").find("ready") == std::string::npos) return nullptr;
  pid = PaneProcessTestAccess::childPid(*pane);
  return pane;
}

TEST(ChildReaperTest, AShellThatEndsOnHangupIsReapedWithoutAKill) {
  auto pane = spawnShell("echo ready; exec sleep 30");
  ASSERT_NE(pane, nullptr);
  ASSERT_NE(readUntil(*pane, "ready").find("ready"), std::string::npos);
  const pid_t pid = PaneProcessTestAccess::childPid(*pane);
  pane.reset();
  // Reaped during the close or, if it had not ended yet, by its reaper.
  EXPECT_TRUE(eventually([&] { return !isStillOurChild(pid); }));
  EXPECT_TRUE(eventually([] { return registeredChildCount() == 0; }));
}

TEST(ChildReaperTest, AChildIgnoringHangupIsKilledAfterTheGracePeriod) {
  pid_t pid = -1;
  auto pane = spawnHangupIgnorer(pid);
  ASSERT_NE(pane, nullptr);
  ASSERT_GT(pid, 0);
  const auto closed = Clock::now();
  pane.reset();
  EXPECT_EQ(registeredChildCount(), 1u);
  ASSERT_TRUE(eventually([&] { return !isStillOurChild(pid); }));
  const auto elapsed = Clock::now() - closed;
  EXPECT_GE(elapsed, std::chrono::milliseconds(45));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  EXPECT_TRUE(eventually([] { return registeredChildCount() == 0; }));
}

TEST(ChildReaperTest, KeepRunningLeavesTheProgramAndAWaiterReapsIt) {
  pid_t pid = -1;
  auto pane = spawnHangupIgnorer(pid);
  ASSERT_NE(pane, nullptr);
  auto pair = spawnShell("echo ready; exec sleep 30");  // a plain one too: no SIGHUP may reach it
  ASSERT_NE(pair, nullptr);
  ASSERT_NE(readUntil(*pair, "ready").find("ready"), std::string::npos);
  const pid_t plain = PaneProcessTestAccess::childPid(*pair);
  // Another holder of the master keeps the terminal open, as the new host
  // does in a handover.
  const UniqueFd kept(::dup(pair->masterFd()));
  pair->setCloseMode(CloseMode::keepRunning);
  pane->setCloseMode(CloseMode::keepRunning);
  pair.reset();
  pane.reset();
  EXPECT_EQ(registeredChildCount(), 0u);  // a waiter is no reaper
  ::usleep(100 * 1000);                    // past any grace period
  EXPECT_TRUE(processAlive(plain));
  EXPECT_TRUE(processAlive(pid));
  ::kill(plain, SIGTERM);
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(eventually([&] { return !isStillOurChild(plain) && !isStillOurChild(pid); }));
}

TEST(ChildReaperTest, AbandoningAChildReapsItOrHandsItToAReaper) {
  pid_t child = -1;
  char* const arguments[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, arguments, environ), 0);
  UniqueFd master(::open("/dev/null", O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(master.valid());
  abandonSpawnedChild(child, master);
  EXPECT_FALSE(master.valid());
  EXPECT_TRUE(eventually([&] { return !isStillOurChild(child); }));
}

TEST(ChildReaperTest, TheExitHandlerKillsEveryRegisteredChild) {
  // A child of a forked copy of this process, so that the exit handler runs
  // in that copy and not in the test runner.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t copy = ::fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) {
    ::close(report[0]);
    pid_t child = -1;
    char* const arguments[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                               const_cast<char*>("trap '' HUP; exec sleep 30"), nullptr};
    if (::posix_spawn(&child, "/bin/sh", nullptr, nullptr, arguments, environ) != 0) ::_exit(3);
    (void)::write(report[1], &child, sizeof child);
    startChildReaper(child);
    std::exit(0);  // runs the exit handler at once, inside the grace period
  }
  ::close(report[1]);
  pid_t grandchild = -1;
  ASSERT_EQ(::read(report[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(copy, &status, 0), copy);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_TRUE(eventually([&] { return !processAlive(grandchild); }, std::chrono::milliseconds(3000)));
}

TEST(ChildReaperTest, NoZombiesRemainAfterManyPanesClose) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 6; ++i) {
    auto pane = i % 2 == 0 ? spawnShell("exit 0") : spawn({"/bin/sleep", "30"});
    ASSERT_NE(pane, nullptr);
    pids.push_back(PaneProcessTestAccess::childPid(*pane));
  }
  for (const pid_t pid : pids) EXPECT_TRUE(eventually([&] { return !isStillOurChild(pid); })) << pid;
}

}  // namespace
}  // namespace talvenrik
