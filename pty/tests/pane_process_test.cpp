/*
 * Runs PaneProcess against real terminals and children and checks what its reads, writes, resizes
 * and exit status report. Tests that need a program spawn one and talk to it through the pane; the
 * others open a TerminalPair, move the master into a pane and, where they need terminal output,
 * write it through the slave themselves. A read gives a positive byte count or a result code, and
 * the loops act on that code. A spawned child's exit status is checked only after waitForExit or a
 * read has noticed its exit.
 */
#include "pty/pane_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pty/tests/pane_test_support.h"

extern char** environ;

namespace talvenrik {
namespace {

using namespace pane_test;

// A count taken straight from read may be a result code and not a length. A negative one cast to
// size_t would ask for an enormous string, so zero and below give an empty one.
std::string asText(const std::uint8_t* bytes, std::int64_t count) {
  return std::string(reinterpret_cast<const char*>(bytes), count > 0 ? static_cast<std::size_t>(count) : 0);
}

TEST(PaneProcessTest, ReadsOutputThenTheEndAndTheExitCode) {
  auto pane = spawnShell("printf hi; exit 3");
  ASSERT_NE(pane, nullptr);
  std::uint8_t buffer[8];
  // A read with no room is an error, not an end: the same pane must still deliver its output
  // afterwards.
  EXPECT_EQ(pane->read(buffer, 0), kPaneFailed);
  std::int64_t finalCode = 0;
  EXPECT_EQ(readUntilEnd(*pane, &finalCode), "hi");
  EXPECT_EQ(finalCode, kPaneEnd);
  ASSERT_TRUE(waitForExit(*pane));
  const ExitStatus status = pane->exitStatus();
  EXPECT_TRUE(status.known);
  EXPECT_FALSE(status.bySignal);
  EXPECT_EQ(status.code, 3);
  EXPECT_EQ(pane->read(buffer, sizeof buffer), kPaneEnd);  // a hang-up stays
}

// Read as the host reads, where the first end a read reports ends the
// pane: a program that prints and exits at once has all it printed read
// before that end, and the end is the terminal's hang-up, wherever the
// child's exit falls between an empty read and the reaping that follows
// it (there it was taken for the end, and the last output was lost).
TEST(PaneProcessTest, AProgramsLastOutputIsReadBeforeItsEnd) {
  // The outcome depends on how the child's exit falls against the reads, so one run proves little;
  // twenty give the race more chances to show.
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    auto pane = spawnShell("printf last-words; exit 0");
    ASSERT_NE(pane, nullptr);
    std::string output;
    std::int64_t end = kPaneTryLater;
    std::uint8_t buffer[64];
    // If the deadline passes first, end still holds kPaneTryLater and the check after the loop
    // fails, so a stuck pane cannot hang the test.
    for (const auto deadline = Clock::now() + kWait; Clock::now() < deadline;) {
      const std::int64_t got = pane->read(buffer, sizeof buffer);
      if (got > 0) {
        output += asText(buffer, got);
        continue;
      }
      end = got;
      if (got != kPaneTryLater) break;
      // Waits for output for at most 20 ms at a time, which avoids spinning and still returns to
      // the deadline check.
      pollfd waiting{pane->masterFd(), POLLIN, 0};
      (void)::poll(&waiting, 1, 20);
    }
    EXPECT_EQ(output, "last-words");
    EXPECT_EQ(end, kPaneEnd);
  }
}

TEST(PaneProcessTest, AChildKilledBySignalReportsTheSignal) {
  auto pane = spawn({"/bin/sleep", "30"});
  ASSERT_NE(pane, nullptr);
  const std::int32_t pid = PaneProcessTestAccess::childPid(*pane);
  // Must hold before the kill: a pid of 0 would signal this test's own process group, and -1 every
  // process it may signal.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(waitForExit(*pane));
  const ExitStatus status = pane->exitStatus();
  EXPECT_TRUE(status.known);
  EXPECT_TRUE(status.bySignal);
  // For a signalled child, code holds the plain signal number, not the shell's 128 plus the
  // number.
  EXPECT_EQ(status.code, SIGKILL);
  // Once the child is reaped the kernel may give its pid to another process, so the pane must no
  // longer hold it.
  EXPECT_EQ(PaneProcessTestAccess::childPid(*pane), -1);
}

TEST(PaneProcessTest, WritesGoStraightToTheMasterUntilTheChildIsReaped) {
  auto pane = spawn({"/bin/cat"});
  ASSERT_NE(pane, nullptr);
  EXPECT_EQ(pane->write(reinterpret_cast<const std::uint8_t*>("x"), 0), 0);
  EXPECT_EQ(pane->lastError(), 0);
  // The newline matters: the terminal hands cat its input a line at a time, so without it only the
  // echo would come back.
  EXPECT_EQ(pane->write(reinterpret_cast<const std::uint8_t*>("ping\n"), 5), 5);
  EXPECT_NE(readUntil(*pane, "ping\nping").find("ping\nping"), std::string::npos);  // echo, then cat's copy

  ASSERT_EQ(::kill(PaneProcessTestAccess::childPid(*pane), SIGKILL), 0);
  // The write below must follow the reaping, because it is the recorded exit that turns a write
  // into kPaneClosed.
  ASSERT_TRUE(waitForExit(*pane));
  // The bytes may still reach the master, but the program is gone.
  EXPECT_EQ(pane->write(reinterpret_cast<const std::uint8_t*>("late"), 4), kPaneClosed);
}

TEST(PaneProcessTest, ResizeClampsAndIgnoresEmptySizes) {
  auto pair = TerminalPair::open();
  ASSERT_TRUE(pair.master.valid());
  // Borrowed, not owned: pair keeps the slave open for the whole test, and the size set through
  // the master is read back here.
  const int slave = pair.slave.get();
  PaneProcess pane(std::move(pair.master));
  struct Case {
    std::int32_t columns, rows, pixelWidth, pixelHeight;
    unsigned short wantColumns, wantRows, wantX, wantY;
  };
  // The rows run in order on one pane, so a refused size shows the values of the row before. A
  // column or row count of zero or less drops the whole call, pixels included. Otherwise values
  // are clamped to what an unsigned short holds: 70000 becomes 65535, -5 pixels become 0 and 90000
  // pixels become 65535.
  const Case cases[] = {
      {80, 24, 640, 480, 80, 24, 640, 480},
      {0, 24, 0, 0, 80, 24, 640, 480},  // nothing changes
      {70000, 24, -5, 90000, 65535, 24, 0, 65535},
      {100, -1, 0, 0, 65535, 24, 0, 65535},
  };
  for (const Case& c : cases) {
    pane.resize(c.columns, c.rows, c.pixelWidth, c.pixelHeight);
    winsize size{};
    ASSERT_EQ(::ioctl(slave, TIOCGWINSZ, &size), 0);
    EXPECT_EQ(size.ws_col, c.wantColumns);
    EXPECT_EQ(size.ws_row, c.wantRows);
    EXPECT_EQ(size.ws_xpixel, c.wantX);
    EXPECT_EQ(size.ws_ypixel, c.wantY);
  }
  EXPECT_EQ(pane.lastError(), 0);
}

TEST(PaneProcessTest, ResizeAndNotifySignalsOnlyTheExpectedGroup) {
  // The shell runs a trap only once its current command has finished, so the short sleeps let the
  // echo follow the signal quickly.
  auto pane = spawnShell("trap 'echo winch' WINCH; echo ready; while :; do sleep 0.05; done");
  ASSERT_NE(pane, nullptr);
  // The trap is set before "ready" is printed. A SIGWINCH sent earlier would be ignored by default
  // and leave nothing to read.
  ASSERT_NE(readUntil(*pane, "ready").find("ready"), std::string::npos);
  // A pane with no foreground group gives 0, which the next check rejects before the number is
  // used.
  const std::int32_t group = pane->foregroundProcessGroup().value_or(0);
  ASSERT_GT(group, 1);
  // A group that is not the expected one is no error: the call still answers 0.
  EXPECT_EQ(pane->resizeAndNotify(90, 30, 0, 0, group + 100000), 0);
  EXPECT_EQ(pane->resizeAndNotify(90, 30, 0, 0, group), 0);  // same size: still signalled
  EXPECT_NE(readUntil(*pane, "winch").find("winch"), std::string::npos);
}

TEST(PaneProcessTest, TtyNameIsTheSlaveNumber) {
  auto pair = TerminalPair::open();
  ASSERT_TRUE(pair.master.valid());
  char name[128];
  // Asked for before the move below, while the pair still holds the master.
  ASSERT_EQ(::ptsname_r(pair.master.get(), name, sizeof name), 0);
  PaneProcess pane(std::move(pair.master));
  const std::string whole(name);
  // Only the part after the last slash counts: "/dev/pts/7" gives "7".
  EXPECT_EQ(pane.ttyName(), whole.substr(whole.rfind('/') + 1));
  EXPECT_FALSE(pane.ttyName().empty());
  EXPECT_EQ(pane.ttyName().find_first_not_of("0123456789"), std::string::npos);
}

TEST(PaneProcessTest, ABareTerminalRunsWhileOpenAndKnowsNoStatus) {
  auto pair = TerminalPair::open();
  ASSERT_TRUE(pair.master.valid());
  // Noted now because the holder gives up the descriptor on the move, and the number is needed
  // again after the pane is gone.
  const int masterNumber = pair.master.get();
  {
    // The inner block destroys the pane before the descriptor checks that follow it.
    PaneProcess pane(std::move(pair.master));
    EXPECT_FALSE(pair.master.valid());  // taken out of the holder
    // With no pid to wait for, the pane counts as running until a read sees the hang-up.
    EXPECT_TRUE(pane.isChildRunning());
    EXPECT_FALSE(pane.exitStatus().known);
    EXPECT_EQ(pane.masterFd(), masterNumber);
    EXPECT_FALSE(pane.isListingThrottled());
    EXPECT_FALSE(pane.info().hasDeferredWork());
  }
  // Closing only closed the master.
  EXPECT_EQ(::fcntl(masterNumber, F_GETFD), -1);
  // F_GETFD only asks whether the number is open. The slave still belongs to pair, so the pane's
  // destructor must leave it alone.
  EXPECT_NE(::fcntl(pair.slave.get(), F_GETFD), -1);
}

TEST(PaneProcessTest, TheEchoMarkPutsCancelInFrontOfTheCaretEcho) {
  struct Case {
    std::string output;
    std::size_t capacity;
    std::string read;
    bool markStays;
  };
  // With the mark set to 'C', a read that begins with "^C" gets the CAN byte 0x18 in front and
  // uses up the mark, so 5 bytes become 6. An echo later in the read, a buffer that the read
  // fills, or another letter leaves both the bytes and the mark as they were.
  const Case cases[] = {
      {"^Cabc", 64, "\x18^Cabc", false},
      {"x^C", 64, "x^C", true},
      {"^Cab", 2, "^C", true},  // no room for the CAN: nothing inserted
      {"^Q", 64, "^Q", true},
  };
  for (const Case& c : cases) {
    auto pair = TerminalPair::open();
    ASSERT_TRUE(pair.master.valid());
    termios raw{};
    ASSERT_EQ(::tcgetattr(pair.slave.get(), &raw), 0);
    ::cfmakeraw(&raw);
    // Raw mode turns off output processing, so the bytes written to the slave reach the master
    // unchanged.
    ASSERT_EQ(::tcsetattr(pair.slave.get(), TCSANOW, &raw), 0);
    PaneProcess pane(std::move(pair.master));
    PaneProcessTestAccess::setEchoMark(pane, 'C');
    ASSERT_EQ(::write(pair.slave.get(), c.output.data(), c.output.size()), static_cast<ssize_t>(c.output.size()));
    std::uint8_t buffer[64];
    // One read is checked per case, so the output must already be waiting; otherwise the read
    // could answer with a code.
    ASSERT_TRUE(eventually([&] {
      pollfd waiting{pane.masterFd(), POLLIN, 0};
      return ::poll(&waiting, 1, 0) == 1;
    }));
    // The read finishes before asText runs, because it is an argument of that call, so asText sees
    // the filled buffer.
    EXPECT_EQ(asText(buffer, pane.read(buffer, c.capacity)), c.read) << c.output;
    EXPECT_EQ(pane.echoMark() != 0, c.markStays) << c.output;
  }
}

TEST(PaneProcessTest, AnEchoMarkLivesThroughEightReadsAtMost) {
  auto pair = TerminalPair::open();
  ASSERT_TRUE(pair.master.valid());
  termios raw{};
  ASSERT_EQ(::tcgetattr(pair.slave.get(), &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(pair.slave.get(), TCSANOW, &raw), 0);
  PaneProcess pane(std::move(pair.master));
  PaneProcessTestAccess::setEchoMark(pane, 'C');
  std::uint8_t buffer[16];
  // Each round makes exactly one read with no caret echo in it. The mark is still set after reads
  // 1 to 7 and gone after the 8th.
  for (int read = 1; read <= 8; ++read) {
    ASSERT_EQ(::write(pair.slave.get(), "z", 1), 1);
    ASSERT_TRUE(eventually([&] {
      pollfd waiting{pane.masterFd(), POLLIN, 0};
      return ::poll(&waiting, 1, 0) == 1;
    }));
    ASSERT_EQ(pane.read(buffer, sizeof buffer), 1);
    EXPECT_EQ(pane.echoMark() != 0, read < 8) << read;
  }
}

TEST(PaneProcessTest, AHangUpEndsAnAdoptedProgram) {
  auto pair = TerminalPair::open();
  ASSERT_TRUE(pair.master.valid());
  // An adopted program that is not the one behind the pid: closing must not
  // signal anything, so the pid of this test process is safe to name.
  PaneProcess pane(std::move(pair.master), ::getpid(), ChildIdentity{1, 0, true});
  // This was the only open slave, so the master now reports a hang-up.
  pair.slave.close();
  std::uint8_t buffer[16];
  EXPECT_EQ(pane.read(buffer, sizeof buffer), kPaneEnd);
  // The hang-up alone marks the record as exited. That ends isChildRunning although no status was
  // ever collected.
  EXPECT_TRUE(PaneProcessTestAccess::record(pane).exited);
  EXPECT_EQ(pane.read(buffer, sizeof buffer), kPaneEnd);
  EXPECT_FALSE(pane.exitStatus().known);  // an adopted program is never waited for
  EXPECT_FALSE(pane.isChildRunning());
}

TEST(PaneProcessTest, WouldBlockReadsNoticeAChildThatEndedBehindAnOpenTerminal) {
  // The background sleep ignores the hang-up and keeps the terminal open
  // after the shell exits.
  auto pane = spawnShell("trap '' HUP; sleep 30 & echo \"<$!>\"; exit 0");
  ASSERT_NE(pane, nullptr);
  // Reading up to ">" makes sure the whole pid has arrived and not just its first digits.
  const std::string output = readUntil(*pane, ">");
  const std::size_t open = output.find('<');
  ASSERT_NE(open, std::string::npos) << output;
  // For "<4242>" the conversion starts after "<" and stops at ">", giving 4242.
  const pid_t sleeper = std::atoi(output.c_str() + open + 1);
  // Without digits atoi gives 0, and a kill of 0 would hit this test's own group.
  ASSERT_GT(sleeper, 1);
  std::uint8_t buffer[64];
  std::int64_t result = 0;
  // The sleeper holds the slave open, so no hang-up comes. The end has to be noticed by a read
  // that finds nothing, hence the repeated reads.
  const bool ended = eventually([&] {
    result = pane->read(buffer, sizeof buffer);
    return result == kPaneClosed || result == kPaneEnd;
  });
  ::kill(sleeper, SIGKILL);
  // Checked only after the kill, so that a failure does not leave the sleeper running.
  ASSERT_TRUE(ended);
  EXPECT_EQ(result, kPaneClosed);
  EXPECT_TRUE(pane->exitStatus().known);
  EXPECT_EQ(pane->exitStatus().code, 0);
}

TEST(PaneProcessTest, AWriteToAGoneReaderNeverRaisesSigpipe) {
  int ends[2];
  // With the read end closed, each write to the other end fails with EPIPE and would normally
  // raise SIGPIPE.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  ::close(ends[0]);
  UniqueFd writeEnd(ends[1]);
  PaneProcess pane(std::move(writeEnd));
  // SIGPIPE's default action would end this test process.
  EXPECT_EQ(pane.write(reinterpret_cast<const std::uint8_t*>("abc"), 3), kPaneClosed);
  // The input calls report the same broken pipe with their own code, kInputFailed, where write
  // answers kPaneClosed.
  EXPECT_EQ(pane.writeInput(reinterpret_cast<const std::uint8_t*>("abc"), 3), kInputFailed);
  EXPECT_EQ(pane.writeInputFor(4, reinterpret_cast<const std::uint8_t*>("abc"), 3), kInputFailed);
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(::sigpending(&pending), 0);
  // Surviving is not enough: a SIGPIPE that was blocked during the writes and left pending would
  // show up here.
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(PaneProcessTest, ADuplicateStreamSharesTheChildRecord) {
  auto pane = spawn({"/bin/cat"});
  ASSERT_NE(pane, nullptr);
  std::unique_ptr<PaneMasterStream> stream = pane->duplicateMaster();
  ASSERT_NE(stream, nullptr);
  EXPECT_NE(stream->descriptor().get(), pane->masterFd());
  EXPECT_EQ(stream->write(reinterpret_cast<const std::uint8_t*>("dup\n"), 4), 4);
  EXPECT_NE(readUntil(*pane, "dup\ndup").find("dup\ndup"), std::string::npos);

  // Copied while the child still runs, so the copy can learn of the exit only through the record
  // it shares.
  std::unique_ptr<FdStream> copy = stream->duplicate();
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(::kill(PaneProcessTestAccess::childPid(*pane), SIGKILL), 0);
  ASSERT_TRUE(waitForExit(*pane));
  // The pane reaped the child; both streams see it through the shared record.
  EXPECT_EQ(stream->write(reinterpret_cast<const std::uint8_t*>("x"), 1), kStreamClosed);
  EXPECT_EQ(copy->write(reinterpret_cast<const std::uint8_t*>("x"), 1), kStreamClosed);
  pane.reset();
  EXPECT_EQ(stream->write(reinterpret_cast<const std::uint8_t*>("x"), 1), kStreamClosed);  // outlives the pane
}

TEST(PaneProcessTest, RunCallbackCallsAtOnce) {
  auto pair = TerminalPair::open();
  PaneProcess pane(std::move(pair.master));
  int seen = 0;
  int argument = 41;
  // The first argument arrives as value and the second as context, so 41 + 1 is stored in seen
  // before the call returns.
  pane.runCallback(&argument, &seen, [](void* context, void* value) {
    *static_cast<int*>(context) = *static_cast<int*>(value) + 1;
  });
  EXPECT_EQ(seen, 42);
  // A null function is skipped, and seen keeps its 42.
  pane.runCallback(&argument, &seen, nullptr);
  EXPECT_EQ(seen, 42);
}

}  // namespace
}  // namespace talvenrik
