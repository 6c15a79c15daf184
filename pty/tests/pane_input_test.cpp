#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/tests/scratch_directory.h"
#include "pty/pane_process.h"
#include "pty/tests/pane_test_support.h"
#include "core/tests/test_bytes.h"

namespace talvenrik {
namespace {

using namespace pane_test;
using test_support::ScratchDirectory;

using test_support::rawBytes;

// `cat` on a terminal set up by stty, stopped so that it reads nothing: the
// terminal fills, and further input waits in the pane's queue.
struct StoppedCat {
  std::unique_ptr<PaneProcess> pane;
  pid_t pid = -1;

  explicit StoppedCat(const std::string& sttyModes) {
    pane = spawnShell("stty " + sttyModes + "; echo ready; exec cat");
    if (!pane) return;
    if (readUntil(*pane, "ready").find("ready") == std::string::npos) return;
    pid = PaneProcessTestAccess::childPid(*pane);
    ::kill(pid, SIGSTOP);
    // Stopped for sure before the test fills the terminal.
    eventually([this] {
      char path[64];
      std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
      std::string stat(256, '\0');
      FILE* file = std::fopen(path, "r");
      if (file == nullptr) return false;
      stat.resize(std::fread(stat.data(), 1, stat.size(), file));
      std::fclose(file);
      const std::size_t paren = stat.rfind(')');
      return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
    });
  }
  ~StoppedCat() {
    if (pid > 0) ::kill(pid, SIGCONT);
  }
  void resume() { ::kill(pid, SIGCONT); }

  // Fills the terminal and queues the rest: 1 MiB under the key.
  void fill(std::uint64_t key, std::size_t bytes = 1 << 20) {
    const std::string text(bytes, 'q');
    ASSERT_EQ(pane->writeInputFor(key, rawBytes(text), text.size()), kInputDone);
    ASSERT_TRUE(pane->hasQueuedInput());
  }
};

void expectEndedBy(PaneProcess& pane, int signal) {
  ASSERT_TRUE(waitForExit(pane));
  const ExitStatus status = pane.exitStatus();
  EXPECT_TRUE(status.known);
  EXPECT_TRUE(status.bySignal);
  EXPECT_EQ(status.code, signal);
}

TEST(PaneInputTest, APasteOf32MiBArrivesWholeAndInOrder) {
  ScratchDirectory directory;
  const std::string target = directory.file("paste");
  auto pane = spawnShell("stty raw -echo -iexten; echo ready; exec cat > '" + target + "'");
  ASSERT_NE(pane, nullptr);
  ASSERT_NE(readUntil(*pane, "ready").find("ready"), std::string::npos);

  // Every 64 KiB block differs, so a lost, doubled or swapped block shows.
  std::vector<std::uint8_t> paste(PendingInputQueue::kMaxBytes);
  constexpr std::size_t kBlock = 1 << 16;
  for (std::size_t i = 0; i < kBlock; ++i) paste[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8));
  for (std::size_t block = 1; block < paste.size() / kBlock; ++block) {
    std::memcpy(&paste[block * kBlock], paste.data(), kBlock);
    std::memcpy(&paste[block * kBlock], &block, sizeof block);
  }
  const auto started = Clock::now();
  ASSERT_EQ(pane->writeInputFor(77, paste.data(), paste.size()), kInputDone);

  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (pane->flushPendingInput() && Clock::now() < deadline) {
    pollfd writable{pane->masterFd(), POLLOUT, 0};
    (void)::poll(&writable, 1, 50);
  }
  EXPECT_FALSE(pane->hasQueuedInput());
  EXPECT_EQ(pane->queuedInputOf(77), 0u);
  struct stat status {};
  ASSERT_TRUE(eventually(
      [&] { return ::stat(target.c_str(), &status) == 0 && static_cast<std::size_t>(status.st_size) == paste.size(); },
      std::chrono::seconds(30)));
  const auto delivered = Clock::now();
  std::vector<std::uint8_t> written(paste.size());
  const UniqueFd file(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
  std::size_t have = 0;
  while (have < written.size()) {
    const ssize_t got = ::read(file.get(), written.data() + have, written.size() - have);
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  ASSERT_EQ(have, paste.size());
  EXPECT_EQ(std::memcmp(written.data(), paste.data(), paste.size()), 0);
  EXPECT_LT(delivered - started, std::chrono::seconds(20));
}

TEST(PaneInputTest, InterruptDropsQueuedInputAndInterruptsTheProgram) {
  StoppedCat cat("-icanon -echo");
  ASSERT_GT(cat.pid, 0);
  cat.fill(3);
  // Two letters queue behind the rest; the interrupt drops all of it.
  EXPECT_EQ(cat.pane->writeInputFor(3, rawBytes("ab\x03"), 3), kInputDone);
  EXPECT_EQ(cat.pane->queuedInputBytes(), 0u);
  EXPECT_FALSE(cat.pane->hasQueuedInput());
  cat.resume();
  expectEndedBy(*cat.pane, SIGINT);
}

TEST(PaneInputTest, WithNoflshTheSignalIsRaisedDirectlyAndTheQueueStays) {
  StoppedCat cat("-icanon -echo noflsh");
  ASSERT_GT(cat.pid, 0);
  cat.fill(3);
  const std::uint64_t queued = cat.pane->queuedInputBytes();
  EXPECT_EQ(cat.pane->writeInputFor(3, rawBytes("\x03"), 1), kInputDone);
  // Writing the queue out may have let the terminal take a little more, but
  // nothing was discarded.
  EXPECT_GT(cat.pane->queuedInputBytes(), queued / 2);
  cat.resume();
  expectEndedBy(*cat.pane, SIGINT);
}

TEST(PaneInputTest, WithoutSignalGenerationTheInterruptIsOrdinaryInput) {
  ScratchDirectory directory;
  const std::string target = directory.file("bytes");
  auto pane = spawnShell("stty -isig -icanon -echo; echo ready; exec head -c 3 > '" + target + "'");
  ASSERT_NE(pane, nullptr);
  ASSERT_NE(readUntil(*pane, "ready").find("ready"), std::string::npos);
  EXPECT_EQ(pane->writeInput(rawBytes("a\x03z"), 3), kInputDone);
  ASSERT_TRUE(waitForExit(*pane));
  EXPECT_EQ(pane->exitStatus().code, 0);
  EXPECT_EQ(test_support::readText(target).value_or(""), "a\x03z");
}

TEST(PaneInputTest, AnInterruptMarksItsCaretEchoForTheReader) {
  // The program ignores the interrupt: the terminal signals the group before
  // it echoes, so a program that died of it could close the terminal before
  // the echo reached the master, and the echo would never be read.
  auto pane = spawnShell("trap '' INT; echo ready; exec cat");
  ASSERT_NE(pane, nullptr);
  ASSERT_NE(readUntil(*pane, "ready").find("ready"), std::string::npos);
  EXPECT_EQ(pane->writeInput(rawBytes("\x03"), 1), kInputDone);
  EXPECT_EQ(pane->echoMark(), 'C');
  const std::string output = readUntil(*pane, "^C", true);
  EXPECT_NE(output.find("\x18^C"), std::string::npos) << output;
  EXPECT_EQ(pane->echoMark(), 0);
  // End of file at the start of a line ends cat.
  EXPECT_EQ(pane->writeInput(rawBytes("\x04"), 1), kInputDone);
  ASSERT_TRUE(waitForExit(*pane));
  EXPECT_FALSE(pane->exitStatus().bySignal);
  EXPECT_EQ(pane->exitStatus().code, 0);
}

TEST(PaneInputTest, AFullQueueRefusesMoreButStillTakesAnInterrupt) {
  StoppedCat cat("-icanon -echo");
  ASSERT_GT(cat.pid, 0);
  cat.fill(5);
  // The terminal may take a little more while the queue is topped up.
  for (int round = 0; round < 100 && cat.pane->queuedInputBytes() < PendingInputQueue::kMaxBytes; ++round) {
    const std::string topUp(PendingInputQueue::kMaxBytes - cat.pane->queuedInputBytes(), 'r');
    ASSERT_EQ(cat.pane->writeInputFor(5, rawBytes(topUp), topUp.size()), kInputDone);
  }
  EXPECT_EQ(cat.pane->queuedInputBytes(), PendingInputQueue::kMaxBytes);
  EXPECT_EQ(cat.pane->writeInputFor(5, rawBytes("x"), 1), kInputNoRoom);
  EXPECT_EQ(cat.pane->writeInputFor(6, rawBytes("y"), 1), kInputNoRoom);
  EXPECT_EQ(cat.pane->writeInput(rawBytes("z"), 1), kInputNoRoom);
  EXPECT_EQ(cat.pane->queuedInputBytes(), PendingInputQueue::kMaxBytes);  // nothing was cut in
  EXPECT_EQ(cat.pane->writeInputFor(6, rawBytes("\x03"), 1), kInputDone);
  EXPECT_EQ(cat.pane->queuedInputBytes(), 0u);
  cat.resume();
  expectEndedBy(*cat.pane, SIGINT);
}

TEST(PaneInputTest, The128RunLimitRefusesANewClientButNotTheLastOne) {
  StoppedCat cat("-icanon -echo");
  ASSERT_GT(cat.pid, 0);
  cat.fill(1);
  for (std::uint64_t key = 2; key <= 128; ++key) ASSERT_EQ(cat.pane->writeInputFor(key, rawBytes("k"), 1), kInputDone);
  EXPECT_EQ(cat.pane->writeInputFor(500, rawBytes("n"), 1), kInputNoRoom);
  EXPECT_EQ(cat.pane->writeInputFor(1, rawBytes("n"), 1), kInputNoRoom);
  EXPECT_EQ(cat.pane->writeInputFor(128, rawBytes("ok"), 2), kInputDone);
  EXPECT_EQ(cat.pane->queuedInputOf(128), 3u);

  // Withdrawing a client between two others joins nothing but frees its run.
  EXPECT_EQ(cat.pane->withdrawInput(64), 1u);
  EXPECT_EQ(cat.pane->queuedInputOf(64), 0u);
  EXPECT_EQ(cat.pane->writeInputFor(500, rawBytes("n"), 1), kInputDone);
  EXPECT_FALSE(cat.pane->withdrawInput(0).has_value());
  EXPECT_FALSE(cat.pane->queuedInputOf(0).has_value());
  EXPECT_FALSE(cat.pane->writeInputFor(0, rawBytes("n"), 1).has_value());
}

TEST(PaneInputTest, AQueueTravelsAsASnapshotIntoAnotherPane) {
  StoppedCat from("-icanon -echo");
  StoppedCat to("-icanon -echo");
  ASSERT_GT(from.pid, 0);
  ASSERT_GT(to.pid, 0);
  from.fill(4);
  ASSERT_EQ(from.pane->writeInputFor(8, rawBytes("tail"), 4), kInputDone);
  const std::uint64_t queued = from.pane->queuedInputBytes();
  InputQueueSnapshot snapshot = from.pane->inputQueueState();
  ASSERT_TRUE(snapshot.valid);
  EXPECT_EQ(snapshot.length, queued);
  ASSERT_EQ(snapshot.segmentCount, 2u);
  EXPECT_EQ(snapshot.segments[1].key, 8u);

  EXPECT_TRUE(to.pane->restoreInputQueue(snapshot));
  EXPECT_EQ(to.pane->queuedInputBytes(), queued);
  EXPECT_EQ(to.pane->queuedInputOf(8), 4u);
  EXPECT_EQ(snapshot.length, 0u);
  EXPECT_EQ(snapshot.bytes, nullptr);
  InputQueueSnapshot again = from.pane->inputQueueState();
  EXPECT_FALSE(to.pane->restoreInputQueue(again));  // its queue is not empty

  // Replacing a client's input keeps the other's in front.
  EXPECT_TRUE(to.pane->replaceQueuedInput(8, rawBytes("\x1b[201~"), 6));
  EXPECT_EQ(to.pane->queuedInputOf(8), 0u);
  EXPECT_EQ(to.pane->queuedInputBytes(), queued + 2);
  EXPECT_FALSE(to.pane->replaceQueuedInput(0, rawBytes("x"), 1));
}

TEST(PaneInputTest, HostInputThatTheTerminalTakesLeavesNothingQueued) {
  auto pane = spawn({"/bin/cat"});
  ASSERT_NE(pane, nullptr);
  EXPECT_EQ(pane->writeInput(rawBytes("hello\n"), 6), kInputDone);
  EXPECT_FALSE(pane->hasQueuedInput());
  EXPECT_EQ(pane->queuedInputBytes(), 0u);
  EXPECT_TRUE(pane->inputQueueState().valid);
  EXPECT_TRUE(pane->replaceQueuedInput(9, rawBytes(""), 0));
  EXPECT_EQ(pane->writeInput(rawBytes(""), 0), kInputDone);
}

TEST(PaneInputTest, InputToAnEndedProgramIsRefused) {
  auto pane = spawnShell("exit 0");
  ASSERT_NE(pane, nullptr);
  (void)readUntilEnd(*pane);
  ASSERT_TRUE(waitForExit(*pane));
  EXPECT_EQ(pane->writeInput(rawBytes("x"), 1), kInputClosed);
  EXPECT_EQ(pane->writeInputFor(3, rawBytes("x"), 1), kInputClosed);
  EXPECT_FALSE(pane->inputQueueState().valid);
  InputQueueSnapshot empty;
  EXPECT_FALSE(pane->restoreInputQueue(empty));
}

// A pane process whose input queue cannot be created.
class QueuelessPane final : public PaneProcess {
 public:
  explicit QueuelessPane(UniqueFd&& master) : PaneProcess(std::move(master)) {}

 protected:
  std::unique_ptr<PendingInputQueue> allocateInputQueue() override { return nullptr; }
};

TEST(PaneInputTest, HostInputWithoutAQueueIsReportedAsWrittenOnlyWhenItWas) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  QueuelessPane pane(std::move(writeEnd));
  EXPECT_EQ(pane.writeInput(rawBytes("hello"), 5), kInputDone);
  char got[8] = {};
  ASSERT_EQ(::read(readEnd.get(), got, sizeof got), 5);
  EXPECT_STREQ(got, "hello");
  EXPECT_EQ(pane.writeInputFor(2, rawBytes("c"), 1), kInputFailed);  // a client needs the queue

  // A full pipe takes nothing, or only part: not written.
  const std::string block(1 << 16, 'f');
  while (::write(pane.masterFd(), block.data(), block.size()) > 0) {
  }
  EXPECT_EQ(pane.writeInput(rawBytes(block), block.size()), kInputNoRoom);

  // The reader is gone: a failure, and no SIGPIPE.
  readEnd.close();
  EXPECT_EQ(pane.writeInput(rawBytes("lost"), 4), kInputFailed);
}

}  // namespace
}  // namespace talvenrik
