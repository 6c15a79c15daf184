#include "daemon/sessions/pane_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/legacy_charset.h"
#include "core/unique_fd.h"
#include "daemon/sessions/tests/pane_file_sink.h"
#include "pty/pane_process.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

// A pane process whose reads come from a script: each entry is either bytes
// or a negative read result. Writes are collected.
class ScriptedPane final : public PaneProcess {
 public:
  struct Step {
    std::string bytes;
    int64_t code = 0;  // used when bytes is empty
  };
  ScriptedPane() : PaneProcess(UniqueFd()) {}

  std::deque<Step> script;
  std::string written;
  std::vector<size_t> readSizes;
  int error = 0;
  int64_t writeLimit = -1;  // bytes a write takes at most; -1 all
  int64_t programGoneAfter = -1;  // writes taken before the program is gone; -1 never
  int writes = 0;

  int64_t read(uint8_t* buffer, size_t capacity) override {
    readSizes.push_back(capacity);
    if (script.empty()) return kPaneTryLater;
    Step& step = script.front();
    if (step.bytes.empty()) {
      const int64_t code = step.code;
      script.pop_front();
      return code;
    }
    const size_t n = std::min(capacity, step.bytes.size());
    std::memcpy(buffer, step.bytes.data(), n);
    step.bytes.erase(0, n);
    if (step.bytes.empty()) script.pop_front();
    return static_cast<int64_t>(n);
  }
  int64_t write(const uint8_t* bytes, size_t length) override {
    ++writes;
    if (programGoneAfter >= 0 && writes > programGoneAfter) return kPaneClosed;
    size_t n = length;
    if (writeLimit >= 0) n = std::min<size_t>(n, static_cast<size_t>(writeLimit));
    if (n == 0) return kPaneTryLater;
    written.append(reinterpret_cast<const char*>(bytes), n);
    return static_cast<int64_t>(n);
  }
  int lastError() const override { return error; }
};

// The owner side: a clock that steps, and service points that write replies
// through the pane as the session would.
class TestContext final : public PtyReadContext {
 public:
  explicit TestContext(ScriptedPane& pane) : pane_(pane) {}
  uint64_t now = 5'000'000;
  uint32_t tick = 0;
  int servicePoints = 0;
  int expired = 0;
  bool gone = false;
  std::vector<size_t> writtenAtService;

  uint64_t clock() override { return now += 1000; }
  void setOutputTick(uint32_t value) override { tick = value; }
  void expireCredentials() override { ++expired; }
  void fireDueTimers(uint64_t) override { ++servicePoints; }
  bool ptyGone() override { return gone; }
  void flushReplies(Terminal& t) override {
    (void)writeTerminalReplies(t, pane_);
    writtenAtService.push_back(pane_.written.size());
  }

 private:
  ScriptedPane& pane_;
};

std::string rowText(Terminal& t, int32_t row) {
  std::string s;
  for (int32_t c = 0; c < t.columns; ++c) {
    const uint32_t cp = t.grid->readCell(row, c).cell.codePoint;
    s += cp >= 0x20 && cp < 0x7F ? static_cast<char>(cp) : (cp == 0 ? ' ' : '?');
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

PtyReadLimits limits(int32_t budget, int32_t slice = kPtyReadDefaultSlice) {
  PtyReadLimits l;
  l.budget = budget;
  l.slice = slice;
  return l;
}

TEST(PtyReadLoop, StopReasonsAndResultWords) {
  struct Case {
    const char* name;
    std::vector<ScriptedPane::Step> script;
    int error;
    uint32_t total;
    uint8_t reason;
    bool drained, ended, failed;
    int32_t errorCode, readCode;
  };
  const Case cases[] = {
      {"nothing now after data", {{"abc"}, {"de"}, {"", kPaneTryLater}}, 0, 5, kPtyReadDrained, true, false, false, 0,
       -2},
      {"end of output", {{"xy"}, {"", kPaneEnd}}, 0, 2, kPtyReadEnded, false, true, false, 0, -3},
      {"closed", {{"", kPaneClosed}}, 0, 0, kPtyReadEnded, false, true, false, 0, -4},
      {"failed read keeps its errno", {{"q"}, {"", kPaneFailed}}, 5, 1, kPtyReadEnded, false, true, true, 5, -1},
      {"zero bytes", {{"", 0}}, 0, 0, kPtyReadNoData, false, false, false, 0, 0},
      {"unlisted code", {{"", -9}}, 0, 0, kPtyReadNoData, false, false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal t;
    ScriptedPane pane;
    pane.script.assign(c.script.begin(), c.script.end());
    pane.error = c.error;
    TestContext context(pane);
    const PtyReadResult r = readFromPty(t, pane, context, limits(1 << 20));
    EXPECT_EQ(r.total(), c.total);
    EXPECT_EQ(r.reason(), c.reason);
    EXPECT_EQ(r.drained(), c.drained);
    EXPECT_EQ(r.ended(), c.ended);
    EXPECT_EQ(r.failed(), c.failed);
    EXPECT_EQ(r.errorCode(), c.errorCode);
    EXPECT_EQ(r.readCode(), c.readCode);
  }
}

TEST(PtyReadLoop, NoBudgetReadsNothing) {
  Terminal t;
  ScriptedPane pane;
  pane.script.push_back({"abc"});
  TestContext context(pane);
  const PtyReadResult r = readFromPty(t, pane, context, limits(0));
  EXPECT_EQ(r.reason(), kPtyReadNoData);
  EXPECT_EQ(r.total(), 0u);
  EXPECT_TRUE(pane.readSizes.empty());
}

TEST(PtyReadLoop, BudgetBoundsReadsAndStoresClockAndTick) {
  Terminal t;
  ScriptedPane pane;
  pane.script.push_back({std::string(100, 'a')});
  TestContext context(pane);
  const PtyReadResult r = readFromPty(t, pane, context, limits(30));
  EXPECT_EQ(r.reason(), kPtyReadBudget);
  EXPECT_EQ(r.total(), 30u);
  ASSERT_EQ(pane.readSizes.size(), 1u);
  EXPECT_EQ(pane.readSizes[0], 30u);
  // The reading before the read is kept; the tick comes from the one after.
  EXPECT_EQ(context.time, 5'001'000u);
  EXPECT_EQ(context.tick, 5'002'000u / 1000 * 60 / 1000);
  EXPECT_EQ(rowText(t, 0), std::string(30, 'a'));
}

TEST(PtyReadLoop, ALargeBurstStopsPastTheCallCap) {
  Terminal t;
  ScriptedPane pane;
  pane.script.push_back({std::string(3 << 20, 'x')});
  TestContext context(pane);
  uint32_t total = 0;
  int calls = 0;
  for (;;) {
    const PtyReadResult r = readFromPty(t, pane, context, limits(1 << 30));
    ++calls;
    total += r.total();
    if (r.reason() != kPtyReadBudget) {
      EXPECT_EQ(r.reason(), kPtyReadDrained);
      break;
    }
    EXPECT_GT(r.total(), kPtyReadCallCap);
    EXPECT_LE(r.total(), kPtyReadCallCap + kPtyReadChunk);
  }
  EXPECT_EQ(total, 3u << 20);
  EXPECT_EQ(calls, 4);
  for (size_t n : pane.readSizes) EXPECT_LE(n, static_cast<size_t>(kPtyReadChunk));
}

TEST(PtyReadLoop, AReplyFloodIsWrittenBetweenPartsOfOneRead) {
  Terminal t;
  ScriptedPane pane;
  std::string flood;
  for (int i = 0; i < 200; ++i) flood += "\x1b[5n";
  pane.script.push_back({flood});
  TestContext context(pane);
  const PtyReadResult r = readFromPty(t, pane, context, limits(1 << 20));
  EXPECT_EQ(r.total(), flood.size());
  EXPECT_GT(context.servicePoints, 1);
  EXPECT_EQ(context.expired, context.servicePoints);
  // Every reply reached the program, none waits in the long buffer.
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "\x1b[0n";
  (void)writeTerminalReplies(t, pane);
  EXPECT_EQ(pane.written, expected);
  EXPECT_EQ(t.replies.longReply.length, 0);
}

TEST(PtyReadLoop, NoByteIsSkippedWhenRepliesCannotBeWritten) {
  // The pane's terminal is gone: service points write nothing, and the
  // parser keeps stopping for the queued replies. Every byte after them
  // must still be parsed.
  Terminal t;
  ScriptedPane pane;
  std::string out;
  for (int i = 0; i < 100; ++i) out += "\x1b[5n";
  out += "tail";
  pane.script.push_back({out});
  TestContext context(pane);
  context.gone = true;
  const PtyReadResult r = readFromPty(t, pane, context, limits(1 << 20, 64));
  EXPECT_EQ(r.total(), out.size());
  EXPECT_EQ(rowText(t, 0), "tail");
  EXPECT_TRUE(pane.written.empty());
  EXPECT_EQ(t.replies.replyLength + t.replies.longReply.length, 400);
}

TEST(PtyReadLoop, ChunkingDoesNotChangeTheScreen) {
  const std::string text = "one\r\ntwo \x1b[1mbold\x1b[m\r\nthree";
  Terminal whole;
  {
    ScriptedPane pane;
    pane.script.push_back({text});
    TestContext context(pane);
    (void)readFromPty(whole, pane, context, limits(1 << 20));
  }
  for (int32_t slice : {1, 2, 3, 7}) {
    SCOPED_TRACE(slice);
    Terminal t;
    ScriptedPane pane;
    for (size_t i = 0; i < text.size(); i += 5) pane.script.push_back({text.substr(i, 5)});
    TestContext context(pane);
    (void)readFromPty(t, pane, context, limits(1 << 20, slice));
    for (int32_t row = 0; row < 3; ++row) EXPECT_EQ(rowText(t, row), rowText(whole, row));
  }
}

struct CallbackCount {
  int calls = 0;
  uint64_t revisionAtCall = 0;
  Terminal* terminal = nullptr;
};

void countCallback(void* data) {
  auto* count = static_cast<CallbackCount*>(data);
  ++count->calls;
  count->revisionAtCall = count->terminal->screenRevision;
  EXPECT_EQ(count->terminal->resolvedTerminal, nullptr);
}

TEST(PtyReadLoop, EachSlicePublishesAFrame) {
  Terminal t;
  CallbackCount count;
  count.terminal = &t;
  t.outputCallback = countCallback;
  t.ownerUserData = &count;
  t.resolvedTerminal = &t;
  ScriptedPane pane;
  pane.script.push_back({std::string(10, 'z')});
  TestContext context(pane);
  (void)readFromPty(t, pane, context, limits(1 << 20, 4));
  EXPECT_EQ(count.calls, 3);
  EXPECT_EQ(t.screenRevision, 3u);
  EXPECT_EQ(count.revisionAtCall, 3u);
}

// Stands for the end of synchronized output: the bell clears the flag.
class SyncEndingBell final : public TerminalBellHook {
 public:
  explicit SyncEndingBell(Terminal& t) : t_(t) {}
  void ring() override { t_.modes.synchronizedOutput = 0; }

 private:
  Terminal& t_;
};

TEST(PtyReadLoop, TheEndOfSynchronizedOutputPublishesAtOnce) {
  Terminal t;
  SyncEndingBell bell(t);
  t.installBellHook(&bell);
  CallbackCount count;
  count.terminal = &t;
  t.outputCallback = countCallback;
  t.ownerUserData = &count;
  t.modes.synchronizedOutput = 1;
  ScriptedPane pane;
  pane.script.push_back({"ab\acd"});
  TestContext context(pane);
  const PtyReadResult r = readFromPty(t, pane, context, limits(1 << 20));
  EXPECT_EQ(r.total(), 5u);
  // One frame for "ab\a", one for the rest of the same slice, and no
  // service point between them.
  EXPECT_EQ(count.calls, 2);
  EXPECT_EQ(context.servicePoints, 0);
  EXPECT_EQ(rowText(t, 0), "abcd");
  t.installBellHook(nullptr);
}

class FixedValue final : public TerminalValueHook {
 public:
  uint32_t value() override { return 777; }
};

TEST(PtyReadLoop, OutputRestartsTheSilenceWatch) {
  Terminal t;
  FixedValue value;
  t.installValueHook(&value);
  t.modes.screenSaver = 1;
  ScriptedPane pane;
  pane.script.push_back({"x"});
  TestContext context(pane);
  (void)readFromPty(t, pane, context, limits(1 << 20));
  EXPECT_EQ(t.screenSaverStart, 777u);
  EXPECT_EQ(t.screenSaverRunning, 1);
  EXPECT_EQ(t.screenRevision, 1u);

  // After the watch fired, the next output clears the mark: two frames.
  t.screenBlanked[0] = 1;
  t.screenBlanked[1] = 1;
  t.grid->fullRefresh = 0;
  pane.script.push_back({"y"});
  (void)readFromPty(t, pane, context, limits(1 << 20));
  EXPECT_EQ(t.screenBlanked[0], 0);
  EXPECT_EQ(t.screenBlanked[1], 0);
  EXPECT_EQ(t.screenRevision, 3u);
  EXPECT_EQ(t.grid->fullRefresh, 1);
  t.installValueHook(nullptr);
}

TEST(PtyReadLoop, TheLogGetsTheRawBytesBeforeDecoding) {
  Terminal t;
  t.modes.logging = 1;
  char path[] = "/tmp/talvenrik-pane-log-XXXXXX";
  UniqueFd file(::mkstemp(path));
  ASSERT_GE(file.get(), 0);
  ::unlink(path);
  const int reader = ::dup(file.get());
  ASSERT_GE(reader, 0);
  UniqueFd readBack(reader);
  PaneFileSink log(std::move(file));
  t.installLogSink(&log);
  t.sequence.legacyDecoder.setKind(kLegacyShiftJis);
  ScriptedPane pane;
  const std::string raw = "a\x82\xA0z";
  pane.script.push_back({raw});
  TestContext context(pane);
  (void)readFromPty(t, pane, context, limits(1 << 20, 2));
  char buffer[16] = {};
  const ssize_t n = ::pread(readBack.get(), buffer, sizeof buffer, 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0))), raw);
  EXPECT_FALSE(log.failed());
  // U+3042 split across two slices still decodes as one character.
  EXPECT_EQ(t.grid->readCell(0, 1).cell.codePoint, 0x3042u);
  t.installLogSink(nullptr);
}

TEST(PtyReadLoop, EscPercentSelectsTheDecoderForTheRestOfTheSlice) {
  // ESC % @ selects Latin-1 mid-slice: the byte 0xE9 after it is é, not a
  // broken UTF-8 sequence.
  Terminal t;
  ScriptedPane pane;
  pane.script.push_back({"\x1b%@\xE9!"});
  TestContext context(pane);
  (void)readFromPty(t, pane, context, limits(1 << 20));
  EXPECT_EQ(t.sequence.legacyDecoder.kind(), 1);
  EXPECT_EQ(t.grid->readCell(0, 0).cell.codePoint, 0xE9u);
  EXPECT_EQ(t.grid->readCell(0, 1).cell.codePoint, static_cast<uint32_t>('!'));
  EXPECT_EQ(t.sequence.transcodedInput, 0);
}

struct CountingJob final : TerminalJob {
  int* finished;
  explicit CountingJob(int* f) : finished(f) {}
  void finish(Terminal&) override { ++*finished; }
};

TEST(PtyReadLoop, FinishedJobsAreAppliedAfterASlice) {
  Terminal t;
  if (!t.jobQueue) t.jobQueue = std::make_unique<JobQueue>();
  int finished = 0;
  (void)t.jobQueue->runAndPost([](void*) {}, new CountingJob(&finished));
  (void)t.jobQueue->runAndPost([](void*) {}, new CountingJob(&finished));
  ScriptedPane pane;
  pane.script.push_back({"x"});
  TestContext context(pane);
  (void)readFromPty(t, pane, context, limits(1 << 20));
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(t.jobQueue->pending.load(), 0u);
}

TEST(PtyReadLoop, RepliesLeftOverByAShortWriteStayQueuedInOrder) {
  Terminal t;
  const char shortReply[] = "\x1b[0n";
  std::memcpy(t.replies.replyBuffer, shortReply, 4);
  t.replies.replyLength = 4;
  ASSERT_TRUE(t.replies.longReply.append(6, "LONGER", 1 << 20));
  ScriptedPane pane;
  pane.writeLimit = 3;
  EXPECT_EQ(writeTerminalReplies(t, pane), 0);
  EXPECT_EQ(pane.written, "\x1b[0nLONGER");
  EXPECT_EQ(t.replies.replyLength, 0);
  EXPECT_EQ(t.replies.longReply.length, 0);

  std::memcpy(t.replies.replyBuffer, shortReply, 4);
  t.replies.replyLength = 4;
  pane.written.clear();
  pane.writeLimit = 0;  // the program reads nothing now
  EXPECT_EQ(writeTerminalReplies(t, pane), kPaneTryLater);
  EXPECT_EQ(t.replies.replyLength, 4);
}

// A program that asks without end and reads nothing (its terminal takes no
// more): the read goes through its output with a few service points, not
// one per byte each with a write that cannot be made, and every answer
// waits, in the order asked, until the program reads again.
TEST(PtyReadLoop, AFloodOfQuestionsToAProgramThatReadsNothingIsNotParsedByteByByte) {
  struct Case {
    const char* name;
    std::string before;    // brings the terminal into the mode asked in
    std::string question;  // asked again and again
    size_t answerLength;
  };
  const Case cases[] = {
      {"beam reports in Tektronix mode", "\x1b[?38h", "\x1b\x05", 6},
      {"cursor reports", "", "\x1b[6n", 6},
  };
  constexpr int kQuestions = 20000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal t;
    t.resize(24, 80, false);
    std::string out = c.before;
    for (int i = 0; i < kQuestions; ++i) out += c.question;
    ScriptedPane pane;
    pane.writeLimit = 0;  // the program reads nothing
    pane.script.push_back({out});
    TestContext context(pane);
    const PtyReadResult r = readFromPty(t, pane, context, limits(1 << 20));
    EXPECT_EQ(r.total(), out.size());
    EXPECT_LT(context.servicePoints, 100);
    EXPECT_LT(pane.writes, 100);
    const size_t waiting = static_cast<size_t>(t.replies.replyLength + t.replies.longReply.length);
    ASSERT_EQ(waiting, kQuestions * c.answerLength);
    // Once the program reads, the answers go out whole and in order.
    pane.writeLimit = -1;
    EXPECT_EQ(writeTerminalReplies(t, pane), 0);
    ASSERT_EQ(pane.written.size(), waiting);
    for (int i = 1; i < kQuestions; ++i) {
      ASSERT_EQ(pane.written.compare(i * c.answerLength, c.answerLength, pane.written, 0, c.answerLength), 0) << i;
    }
  }
}

// A program that asks the terminal questions and ends before it reads the
// answers: what was written is written once, what can no longer be written
// is let go, and the read goes on to the end of what the program printed
// without the parser stopping at every byte for replies that will not leave.
TEST(PtyReadLoop, RepliesToAProgramThatIsGoneAreDroppedNotWrittenAgain) {
  std::string questions;
  for (int i = 0; i < 200; ++i) questions += "\x1b[c\x1b[c\x1b[14t\x1b[16t\x1b[>q";
  questions += "\x1b";
  const auto answer = [&](int64_t takenBeforeGone, ScriptedPane& pane) {
    Terminal t;
    t.resize(24, 80, false);
    pane.programGoneAfter = takenBeforeGone;
    pane.script.push_back({questions});
    TestContext context(pane);
    const PtyReadResult r = readFromPty(t, pane, context, limits(1 << 20));
    EXPECT_EQ(r.total(), questions.size());
    (void)writeTerminalReplies(t, pane);
    return t.replies.replyLength + t.replies.longReply.length;
  };
  ScriptedPane reading;
  ASSERT_EQ(answer(-1, reading), 0);
  const std::string all = reading.written;
  ASSERT_GT(all.size(), 200u * 30);
  for (const int64_t takenBeforeGone : {0, 1, 3}) {
    SCOPED_TRACE(takenBeforeGone);
    ScriptedPane pane;
    // Nothing is left queued once the program is gone.
    EXPECT_EQ(answer(takenBeforeGone, pane), 0);
    // What went out is the start of the answers, nothing twice.
    EXPECT_EQ(pane.written, all.substr(0, pane.written.size()));
    EXPECT_EQ(pane.written.empty(), takenBeforeGone == 0);
    // Stops for replies come every few questions, as with a program that
    // reads them, not at every byte.
    EXPECT_LE(pane.writes, reading.writes + 1);
  }
}

}  // namespace
}  // namespace talvenrik
