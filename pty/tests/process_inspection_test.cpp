/*
 * Checks process inspection against live processes: this test itself, a forked zombie, and
 * programs running in real panes. Expected values come from system calls such as getppid, getsid
 * and realpath, or from the script a pane was given. The pane tests get the child's pid through
 * PaneProcessTestAccess and compare what the pane reports with what the free reader functions say
 * about that pid. Processes change state on their own schedule, so a condition that depends on
 * another process is polled with eventually before the exact checks run. Only the parser test
 * works on fixed text.
 */
#include "pty/process_inspection.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/tests/scratch_directory.h"
#include "pty/tests/pane_test_support.h"
#include "core/tests/test_bytes.h"

extern char** environ;

namespace talvenrik {
namespace {

using namespace pane_test;
using test_support::ScratchDirectory;

using test_support::rawBytes;

// A pane running one program that announces itself first.
std::unique_ptr<PaneProcess> spawnReady(const std::string& script, SpawnOptions options = {}) {
  auto pane = spawnShell("echo ready; " + script, options);
  // The output is read up to the marker, so a returned pane has a shell that is already executing
  // the script. A pane that never prints it becomes null, and callers assert on that before use.
  if (pane && readUntil(*pane, "ready").find("ready") == std::string::npos) return nullptr;
  return pane;
}

// Gives an empty string when the user database has no entry for the uid, rather than reading
// through a null pointer.
std::string currentUser() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr ? entry->pw_name : "";
}

TEST(ProcessInspectionTest, ParseProcStatReadsAfterTheLastParenthesis) {
  struct Case {
    std::string line;
    bool ok;
    char state;
    std::int32_t ppid, pgrp;
  };
  // A program name may itself contain parentheses and spaces, so the first ')' can't end it: "12
  // (a) b)) R 7 8 9" has to give state R, parent 7 and group 8. The numbers are taken up to 32
  // bits unsigned and stored signed, which is why 4294967295 comes out as -1 and 4294967296 is
  // refused.
  const std::vector<Case> cases = {
      {"12 (bash) S 5 12 12 34816", true, 'S', 5, 12},
      {"12 (a) b)) R 7 8 9", true, 'R', 7, 8},
      {"12 (x)   T   1   2", true, 'T', 1, 2},
      {"12 bash S 5 12", false, 0, 0, 0},             // no ')'
      {"12 (bash) S", false, 0, 0, 0},                 // fields missing
      {"12 (bash) S x 12", false, 0, 0, 0},            // no digits
      {"12 (bash) S 5 4294967296", false, 0, 0, 0},    // overflows
      {"12 (bash) S 5 4294967295", true, 'S', 5, -1},  // the largest value taken
  };
  for (const Case& c : cases) {
    const std::optional<ParsedProcStat> parsed = parseProcStat(c.line.data(), c.line.size());
    ASSERT_EQ(parsed.has_value(), c.ok) << c.line;
    // A refused line has no value to look into, so the field checks below must not run for it.
    if (!parsed) continue;
    EXPECT_EQ(parsed->state, c.state) << c.line;
    EXPECT_EQ(parsed->ppid, c.ppid) << c.line;
    EXPECT_EQ(parsed->pgrp, c.pgrp) << c.line;
  }
}

TEST(ProcessInspectionTest, ReadersOfThisProcess) {
  const ProcStat self = readProcStat(::getpid());
  ASSERT_TRUE(self.ok);
  EXPECT_EQ(self.ppid, ::getppid());
  EXPECT_EQ(self.pgrp, ::getpgrp());
  EXPECT_GT(self.startTime, 0u);
  EXPECT_EQ(self.reserved, 0u);
  // Neither number belongs to a process: 0 is not listed under /proc, and INT_MAX lies above the
  // largest pid Linux hands out.
  EXPECT_FALSE(readProcStat(0).ok);
  EXPECT_FALSE(readProcStat(INT_MAX).ok);
  EXPECT_EQ(readProcComm(0), "");

  char here[PATH_MAX];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  EXPECT_EQ(readProcCwd(::getpid()), here);

  const ProcessLink link = readProcEntry(::getpid());
  ASSERT_TRUE(link.ok);
  EXPECT_EQ(link.uid, ::getuid());
  // The process is executing while it reads its own entry, so it can only see itself as running.
  EXPECT_EQ(link.state, 'R');
  EXPECT_EQ(link.session, ::getsid(0));

  bool found = false;
  for (const ProcessLink& process : scanProcesses()) found = found || process.pid == ::getpid();
  EXPECT_TRUE(found);

  // Ignoring SIGINT changes the whole test process. The earlier disposition is put back right
  // after the reading and before the next assertion, so a failure there can't leave later tests
  // with SIGINT ignored.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &previous), 0);
  const SignalInfo info = readProcSignalInfo(::getpid(), ::getppid(), true);
  ::sigaction(SIGINT, &previous, nullptr);
  ASSERT_TRUE(info.ok);
  EXPECT_TRUE(info.ignoresInterrupt);
  EXPECT_TRUE(info.hasExeced);
  EXPECT_FALSE(info.zombie);
  EXPECT_FALSE(readProcSignalInfo(::getpid(), ::getppid() + 1, true).ok);  // not that parent's child
  EXPECT_FALSE(readProcSignalInfo(::getpid(), 0, false).ignoresInterrupt);
}

TEST(ProcessInspectionTest, AZombieHasNoUsableStat) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit so that it runs none of the exit handlers and flushes none of
  // the buffers it copied from the test runner. It stays a zombie until waitpid at the end, which
  // keeps its pid from being reused meanwhile.
  if (child == 0) ::_exit(0);
  ASSERT_TRUE(eventually([&] { return readProcEntry(child).state == 'Z'; }));
  EXPECT_FALSE(readProcStat(child).ok);
  const SignalInfo info = readProcSignalInfo(child, ::getpid(), true);
  EXPECT_TRUE(info.ok);
  EXPECT_TRUE(info.zombie);
  EXPECT_FALSE(info.hasExeced);  // forked, never executed anything
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

TEST(ProcessInspectionTest, TheForegroundProgramsNameAndDirectory) {
  ScratchDirectory directory;
  SpawnOptions options;
  options.workingDirectory = directory.path();
  // With exec the program replaces the shell and keeps its pid, so the pane's child is sleep
  // itself and has no children of its own.
  auto pane = spawnReady("exec sleep 30", options);
  ASSERT_NE(pane, nullptr);
  char resolved[PATH_MAX];
  // The kernel reports a working directory with symbolic links resolved, so the scratch path has
  // to be resolved before the two can be compared.
  ASSERT_NE(::realpath(directory.path().c_str(), resolved), nullptr);
  // The marker is printed before exec, so for a moment the name can still be that of the shell.
  EXPECT_TRUE(eventually([&] { return pane->foregroundProcessName() == "sleep"; }));
  EXPECT_EQ(pane->foregroundWorkingDirectory(), resolved);
  EXPECT_EQ(pane->info().foregroundProcessName(), "sleep");
  const pid_t pid = PaneProcessTestAccess::childPid(*pane);
  EXPECT_EQ(pane->foregroundProcessGroup(), pid);
  EXPECT_EQ(readProcChildren(pid), 0);
  EXPECT_TRUE(isAncestorProcess(::getpid(), pid));
  EXPECT_FALSE(isAncestorProcess(pid, ::getpid()));
  // A process counts as its own ancestor, while pid 0 is an ancestor of nothing.
  EXPECT_TRUE(isAncestorProcess(pid, pid));
  EXPECT_FALSE(isAncestorProcess(0, pid));
  EXPECT_TRUE(pane->isForegroundIdle());  // the program is the pane's own root
}

TEST(ProcessInspectionTest, ListsThePanesTreeOnly) {
  // The background job and wait keep the shell alive as a parent, giving a tree of exactly two
  // processes.
  auto pane = spawnReady("sleep 30 & wait");
  ASSERT_NE(pane, nullptr);
  const pid_t shell = PaneProcessTestAccess::childPid(*pane);
  pid_t sleeper = 0;
  // Between fork and exec the child still bears the shell's name, so finding a child is not
  // enough; its name must have changed too.
  ASSERT_TRUE(eventually([&] { return (sleeper = readProcChildren(shell)) > 0 && readProcComm(sleeper) == "sleep"; }));
  std::vector<ProcessEntry> entries(16);
  std::int32_t count = 0;
  // Just after exec the sleeper may still be running; wait until it sleeps.
  ASSERT_TRUE(eventually([&] {
    // Each poll overwrites both count and entries, so the checks below see the snapshot in which
    // the sleeper was asleep.
    count = pane->listProcesses(entries.data(), entries.size());
    for (std::int32_t i = 0; i < count; ++i) {
      if (entries[i].pid == sleeper) return entries[i].state == kProcessStateSleeping;
    }
    return false;
  }));
  ASSERT_EQ(count, 2);
  const ProcessEntry* root = nullptr;
  const ProcessEntry* child = nullptr;
  // Rows are looked up by pid, so the test does not depend on their order.
  for (std::int32_t i = 0; i < count; ++i) {
    if (entries[i].pid == shell) root = &entries[i];
    if (entries[i].pid == sleeper) child = &entries[i];
  }
  ASSERT_NE(root, nullptr);
  ASSERT_NE(child, nullptr);
  EXPECT_TRUE(root->isRoot);
  EXPECT_FALSE(child->isRoot);
  EXPECT_EQ(root->name, "sh");
  EXPECT_EQ(root->commandLine, "/bin/sh -c echo ready; sleep 30 & wait");
  EXPECT_EQ(child->name, "sleep");
  EXPECT_EQ(child->commandLine, "sleep 30");
  EXPECT_EQ(child->ppid, shell);
  EXPECT_EQ(child->pgrp, shell);  // no job control: one group
  EXPECT_TRUE(child->foreground);
  EXPECT_EQ(child->tty, pane->ttyName());
  EXPECT_EQ(child->user, currentUser());
  EXPECT_EQ(child->state, kProcessStateSleeping);
  // The capacity limits the result: with room for one of the two processes the call returns 1, and
  // with no room 0.
  EXPECT_EQ(pane->listProcesses(entries.data(), 1), 1);
  EXPECT_EQ(pane->listProcesses(entries.data(), 0), 0);

  // Only the pane's own groups can be signalled.  SIGCONT is harmless to
  // this test's own group.
  EXPECT_FALSE(pane->signalProcessGroup(1, SIGTERM));
  EXPECT_FALSE(pane->signalProcessGroup(::getpgrp(), SIGCONT));
  // Signal 0 is refused even for the pane's own group.
  EXPECT_FALSE(pane->signalProcessGroup(shell, 0));
  // Shell and sleeper share one group, so this one signal reaches both.
  EXPECT_TRUE(pane->signalProcessGroup(shell, SIGTERM));
  ASSERT_TRUE(waitForExit(*pane));
  EXPECT_TRUE(pane->exitStatus().bySignal);
}

TEST(ProcessInspectionTest, ABareTerminalListsFromItsSessionLeader) {
  auto pane = spawnReady("exec sleep 30");
  ASSERT_NE(pane, nullptr);
  const pid_t pid = PaneProcessTestAccess::childPid(*pane);
  // This pane gets a terminal but no child pid, so the root has to be found from the terminal. The
  // duplicate gives it a descriptor of its own, which it can close without closing the first
  // pane's.
  PaneProcess bare(UniqueFd(::dup(pane->masterFd())));
  std::vector<ProcessEntry> entries(8);
  ASSERT_EQ(bare.listProcesses(entries.data(), entries.size()), 1);
  EXPECT_EQ(entries[0].pid, pid);
  EXPECT_TRUE(entries[0].isRoot);
}

TEST(ProcessInspectionTest, IdleWhileTheShellUnderLoginHoldsTheForeground) {
  // A program named "login" whose child is the real, interactive shell.
  ScratchDirectory directory;
  const std::string login = directory.file("login");
  // The kernel names a script's process after the script file, so this one is called login
  // although /bin/sh interprets it.
  test_support::writeText(login, "#!/bin/sh\n/bin/sh -i\n");
  ::chmod(login.c_str(), 0755);
  auto pane = spawn({login});
  ASSERT_NE(pane, nullptr);
  pane->resize(80, 24, 0, 0);
  const pid_t loginPid = PaneProcessTestAccess::childPid(*pane);
  pid_t shell = 0;
  ASSERT_TRUE(eventually([&] { return (shell = readProcChildren(loginPid)) > 0; }));
  // An interactive shell does job control: it moves into its own process group and takes the
  // terminal, so the foreground group equals the shell's pid and not the login pid.
  ASSERT_TRUE(eventually([&] { return pane->foregroundProcessGroup() == shell; }));
  EXPECT_TRUE(pane->isForegroundIdle());
  EXPECT_EQ(PaneProcessTestAccess::loginShellPid(*pane), shell);

  // A program the shell starts takes the foreground: busy.
  ASSERT_EQ(pane->writeInput(rawBytes("exec 2>/dev/null; sleep 30\n"), 27), kInputDone);
  ASSERT_TRUE(eventually([&] {
    // The group may be absent, so it is tested before use. The new group's leader is briefly still
    // a copy of the shell, hence the check of its name.
    const std::optional<std::int32_t> group = pane->foregroundProcessGroup();
    return group && *group != shell && readProcComm(*group) == "sleep";
  }));
  EXPECT_FALSE(pane->isForegroundIdle());
  EXPECT_EQ(pane->foregroundProcessName(), "sleep");
}

TEST(ProcessInspectionTest, TerminalModesOfADefaultTerminal) {
  auto pair = TerminalPair::open();
  ASSERT_TRUE(pair.master.valid());
  PaneProcess pane(std::move(pair.master));
  const TerminalModes modes = pane.terminalModes();
  ASSERT_TRUE(modes.valid);
  EXPECT_TRUE(modes.echo);
  EXPECT_TRUE(modes.canonical);
  EXPECT_TRUE(modes.signals);
  EXPECT_TRUE(modes.flushOnInterrupt);
  EXPECT_EQ(modes.interruptChar, 0x03);
  EXPECT_TRUE(modes.hasInterrupt);
  EXPECT_EQ(modes.quitChar, 0x1c);
  EXPECT_EQ(modes.suspendChar, 0x1a);
  EXPECT_EQ(modes.eraseChar, 0x7f);
  EXPECT_TRUE(modes.hasErase);
}

TEST(ProcessInspectionTest, AnOfferedTerminalMustBeTheClientsAndNonBlocking) {
  auto pane = spawnReady("exec sleep 30");
  ASSERT_NE(pane, nullptr);
  const pid_t pid = PaneProcessTestAccess::childPid(*pane);
  // A client offers the master side of its terminal, as a pane holds it.
  const UniqueFd nonBlocking(::fcntl(pane->masterFd(), F_DUPFD_CLOEXEC, 0));
  ASSERT_TRUE(nonBlocking.valid());
  const TerminalDescriptorInfo taken = inspectTerminalDescriptor(nonBlocking.get(), ::getpid());
  ASSERT_TRUE(taken.valid);
  EXPECT_EQ(taken.sessionLeader, pid);
  EXPECT_EQ(taken.startTime, readProcStat(pid).startTime);
  // A duplicated descriptor shares its status flags with the original, so clearing O_NONBLOCK here
  // also makes the pane's own master blocking. The saved flags are restored for that reason.
  const int flags = ::fcntl(nonBlocking.get(), F_GETFL);
  ASSERT_EQ(::fcntl(nonBlocking.get(), F_SETFL, flags & ~O_NONBLOCK), 0);
  EXPECT_FALSE(inspectTerminalDescriptor(nonBlocking.get(), ::getpid()).valid);
  ASSERT_EQ(::fcntl(nonBlocking.get(), F_SETFL, flags), 0);

  // A client that is no ancestor of the terminal's session leader.
  pid_t stranger = -1;
  char* const arguments[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("30"), nullptr};
  // The stranger is a sibling of the session leader: both are children of this test, so neither is
  // the other's ancestor.
  ASSERT_EQ(::posix_spawn(&stranger, "/bin/sleep", nullptr, nullptr, arguments, environ), 0);
  EXPECT_FALSE(inspectTerminalDescriptor(nonBlocking.get(), stranger).valid);
  ::kill(stranger, SIGKILL);
  int status = 0;
  ::waitpid(stranger, &status, 0);

  // Opened non-blocking, so that not being a terminal is the only ground for refusing it.
  const UniqueFd notTerminal(::open("/dev/null", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  EXPECT_FALSE(inspectTerminalDescriptor(notTerminal.get(), ::getpid()).valid);
}

TEST(ProcessInspectionTest, AnAdoptedProgramIsSignalledOnlyWhileItIsTheSameProcess) {
  auto pane = spawnReady("exec sleep 30");
  ASSERT_NE(pane, nullptr);
  const pid_t pid = PaneProcessTestAccess::childPid(*pane);
  const ProcStat stat = readProcStat(pid);
  ASSERT_TRUE(stat.ok);

  {
    // The identity does not match: closing sends nothing.
    PaneProcess stale(UniqueFd(::dup(pane->masterFd())), pid, ChildIdentity{stat.startTime + 1, 0, true});
    // A pid can be reused, so the start time is compared as well; here it is off by one.
    EXPECT_FALSE(stale.adoptedProcessMatches());
    EXPECT_FALSE(stale.signalProcessGroup(pid, SIGTERM));
    EXPECT_TRUE(stale.isChildRunning());
  }
  ::usleep(20 * 1000);
  // The pause gives a signal sent by the destructor time to end the program, so being alive now
  // shows that none was sent.
  EXPECT_TRUE(processAlive(pid));

  {
    PaneProcess adopted(UniqueFd(::dup(pane->masterFd())), pid, ChildIdentity{stat.startTime, 0, true});
    EXPECT_TRUE(adopted.adoptedProcessMatches());
    adopted.setCloseMode(CloseMode::keepRunning);
  }
  ::usleep(20 * 1000);
  EXPECT_TRUE(processAlive(pid));  // left running for another host

  {
    // Nothing is called on this object: leaving the block destroys it, and with the close mode
    // untouched that is what sends SIGHUP.
    PaneProcess adopted(UniqueFd(::dup(pane->masterFd())), pid, ChildIdentity{stat.startTime, 0, true});
  }
  // The matching program received the hang-up; its parent (the spawned
  // pane) reaps it.
  ASSERT_TRUE(waitForExit(*pane));
  EXPECT_TRUE(pane->exitStatus().bySignal);
  EXPECT_EQ(pane->exitStatus().code, SIGHUP);
}

}  // namespace
}  // namespace talvenrik
