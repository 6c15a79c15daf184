#include "daemon/sessions/session_input_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.h"
#include "daemon/daemon.h"
#include "daemon/sessions/session.h"
#include "pty/pane_process.h"
#include "pty/key_forms.h"
#include "pty/pane_spawn.h"
#include "pty/pty_input_encoder.h"
#include "pty/tests/input_test_sink.h"

namespace talvenrik {
namespace {

using Clock = std::chrono::steady_clock;

using testing_support::bytesOf;

void makeNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A pane process over one end of a socket pair whose other end the test
// holds and does not read, with small buffers so that input queues soon.
struct SocketPane {
  std::unique_ptr<PaneProcess> pane;
  UniqueFd peer;

  static SocketPane open() {
    int ends[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    const int small = 4096;
    ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    makeNonBlocking(ends[0]);
    SocketPane socketPane;
    socketPane.pane = std::make_unique<PaneProcess>(UniqueFd(ends[0]));
    socketPane.peer = UniqueFd(ends[1]);
    return socketPane;
  }
};

// A pane process over a pseudo-terminal whose slave the test holds: its
// line discipline is the test's to set, and nothing reads it.
struct TerminalPane {
  std::unique_ptr<PaneProcess> pane;
  UniqueFd slave;

  static TerminalPane open(bool signals, bool noFlush) {
    int master = -1;
    int slave = -1;
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios settings{};
    ::tcgetattr(slave, &settings);
    ::cfmakeraw(&settings);
    if (signals) settings.c_lflag |= ISIG;
    if (noFlush) settings.c_lflag |= NOFLSH;
    settings.c_cc[VINTR] = 0x03;
    settings.c_cc[VQUIT] = 0x1C;
    settings.c_cc[VSUSP] = 0;  // disabled
    ::tcsetattr(slave, TCSANOW, &settings);
    makeNonBlocking(master);
    TerminalPane terminalPane;
    terminalPane.pane = std::make_unique<PaneProcess>(UniqueFd(master));
    terminalPane.slave = UniqueFd(slave);
    return terminalPane;
  }
};

constexpr InputKey kSinkKey{5, 0};
constexpr ClientIdentity kClient{11, 12};

struct SinkFixture : testing::Test {
  SinkFixture() : sink(daemon, session) { daemon.attachmentBook.inputGrants.push_back({kClient, kSinkKey, true}); }

  // Fills the pane until part of one write stays queued in the host.
  void fillQueue() {
    const std::string block(256 * 1024, 'q');
    ASSERT_EQ(sink.writeKeyed(kSinkKey, kClient, bytesOf(block)), SinkStatus::Written);
    ASSERT_TRUE(session.paneProcess->hasQueuedInput());
  }

  Daemon daemon;
  Session session;
  SessionInputSink sink;
  PasteState paste;
};

TEST_F(SinkFixture, WithoutAPaneProcessInputHasFailed) {
  EXPECT_EQ(sink.writeKeyed({}, {}, bytesOf("a")), SinkStatus::Failed);
  EXPECT_EQ(sink.writeText(kSinkKey, kClient, paste, bytesOf("a")), SinkStatus::Failed);
  EXPECT_EQ(sink.queuedBytes(kSinkKey), 0u);
  EXPECT_EQ(sink.signalEffect(bytesOf("\x03")), kNoSignal);
  sink.repairPasteDelimiter(kSinkKey, bytesOf("\033[201~"));
  EXPECT_FALSE(session.exited);
}

TEST_F(SinkFixture, TheInputGateAdmitsOnlyGrantedKeysOfTheirClient) {
  SocketPane socket = SocketPane::open();
  session.paneProcess = std::move(socket.pane);
  daemon.attachmentBook.inputGrants.push_back({{21, 22}, {6, 0}, false});
  daemon.attachmentBook.inputGrants.push_back({{31, 32}, {0, 9}, true});
  daemon.attachmentBook.inputGrants.push_back({{41, 42}, {UINT64_MAX, 0}, true});

  struct Case {
    const char* name;
    InputKey key;
    ClientIdentity client;
    SinkStatus expected;
  } const cases[] = {
      {"granted", kSinkKey, kClient, SinkStatus::Written},
      {"host input is not gated", {}, {}, SinkStatus::Written},
      {"host input names no client", {}, kClient, SinkStatus::Written},
      {"another client under the key", kSinkKey, {21, 22}, SinkStatus::Refused},
      {"the client under another key", {7, 0}, kClient, SinkStatus::Refused},
      {"same first word, other second", {5, 1}, kClient, SinkStatus::Refused},
      {"an inactive grant", {6, 0}, {21, 22}, SinkStatus::Refused},
      {"a key on the host's queue", {0, 9}, {31, 32}, SinkStatus::Refused},
      {"a negative key", {UINT64_MAX, 0}, {41, 42}, SinkStatus::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sink.writeKeyed(c.key, c.client, bytesOf("k")), c.expected);
    EXPECT_EQ(sink.writeText(c.key, c.client, paste, bytesOf("t")), c.expected);
  }
  char received[64] = {};
  const ssize_t got = ::read(socket.peer.get(), received, sizeof received);
  EXPECT_EQ(std::string(received, got > 0 ? got : 0), "ktktkt");
}

TEST_F(SinkFixture, QueuedInputMakesLaterInputWait) {
  SocketPane socket = SocketPane::open();
  session.paneProcess = std::move(socket.pane);
  fillQueue();
  // What waits is typed input: the client's paste count sees none of it.
  EXPECT_GT(session.paneProcess->queuedInputOf(2 * kSinkKey.first).value_or(0), 0u);
  EXPECT_EQ(sink.queuedBytes(kSinkKey), 0u);
  EXPECT_EQ(sink.queuedBytes({UINT64_MAX, 0}), 0u);

  EXPECT_EQ(sink.writeKeyed(kSinkKey, kClient, bytesOf("x")), SinkStatus::NotNow);
  EXPECT_EQ(sink.writeText(kSinkKey, kClient, paste, bytesOf("x")), SinkStatus::NotNow);
  EXPECT_EQ(sink.writeKeyed({}, {}, bytesOf("x")), SinkStatus::NotNow);
  // Not a terminal: no character is an interrupt here.
  EXPECT_EQ(sink.writeKeyed(kSinkKey, kClient, bytesOf("\x03")), SinkStatus::NotNow);
  // The gate is asked first for keyed input.
  EXPECT_EQ(sink.writeKeyed({8, 0}, kClient, bytesOf("x")), SinkStatus::Refused);
  EXPECT_FALSE(session.exited);
}

TEST_F(SinkFixture, AnInterruptDoesNotWaitBehindQueuedInput) {
  TerminalPane terminal = TerminalPane::open(/*signals=*/true, /*noFlush=*/false);
  session.paneProcess = std::move(terminal.pane);
  fillQueue();
  EXPECT_EQ(sink.writeKeyed(kSinkKey, kClient, bytesOf("x")), SinkStatus::NotNow);
  // Ctrl-C flushes what waits and goes in.
  EXPECT_EQ(sink.writeKeyed(kSinkKey, kClient, bytesOf("\x03")), SinkStatus::Written);
  EXPECT_FALSE(session.paneProcess->hasQueuedInput());
  EXPECT_EQ(sink.writeKeyed(kSinkKey, kClient, bytesOf("y")), SinkStatus::Written);
}

TEST_F(SinkFixture, APasteIsStagedApartAndNeverJumpsTheQueue) {
  TerminalPane terminal = TerminalPane::open(/*signals=*/true, /*noFlush=*/false);
  session.paneProcess = std::move(terminal.pane);
  const std::string block(256 * 1024, 'p');
  ASSERT_EQ(sink.writeText(kSinkKey, kClient, paste, bytesOf(block)), SinkStatus::Written);
  ASSERT_TRUE(session.paneProcess->hasQueuedInput());
  EXPECT_EQ(sink.queuedBytes(kSinkKey), session.paneProcess->queuedInputBytes());
  EXPECT_EQ(session.paneProcess->queuedInputOf(2 * kSinkKey.first).value_or(0), 0u);
  // An interrupt inside a paste is data: it waits like the rest, while the
  // same byte typed goes in at once.
  EXPECT_EQ(sink.writeText(kSinkKey, kClient, paste, bytesOf("\x03")), SinkStatus::NotNow);
  EXPECT_EQ(sink.writeKeyed(kSinkKey, kClient, bytesOf("\x03")), SinkStatus::Written);
}

TEST(SessionInputSinkSignals, SignalEffectFollowsTheLineDiscipline) {
  struct Case {
    const char* name;
    bool signals;
    bool noFlush;
    std::string_view bytes;
    uint32_t expected;
  } const cases[] = {
      {"interrupt, flushing", true, false, "a\x03", kSignalFlushesInput},
      {"quit, not flushing", true, true, "\x1c", kSignalKeepsInput},
      {"ordinary bytes", true, false, "abc\r", kNoSignal},
      {"empty", true, false, "", kNoSignal},
      {"a disabled suspend slot never matches", true, false, std::string_view("\0", 1),
       kNoSignal},
      {"signals off", false, false, "\x03", kNoSignal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon daemon;
    Session session;
    TerminalPane terminal = TerminalPane::open(c.signals, c.noFlush);
    session.paneProcess = std::move(terminal.pane);
    SessionInputSink sink(daemon, session);
    EXPECT_EQ(sink.signalEffect(bytesOf(c.bytes)), c.expected);
  }
}

TEST_F(SinkFixture, AFatalWriteFailsTheSessionsInput) {
  SocketPane socket = SocketPane::open();
  session.paneProcess = std::move(socket.pane);
  socket.peer.close();
  EXPECT_EQ(sink.writeKeyed(kSinkKey, kClient, bytesOf("a")), SinkStatus::Failed);
  EXPECT_TRUE(session.exited);
  EXPECT_EQ(session.endReason, "pty write fatal (allocation refused) during remote input");
  // Every later write is refused the same way, the host's own too, although
  // the failed bytes are still queued.
  ASSERT_TRUE(session.paneProcess->hasQueuedInput());
  EXPECT_EQ(sink.writeText({}, {}, paste, bytesOf("a")), SinkStatus::Failed);
  EXPECT_EQ(sink.writeKeyed(kSinkKey, kClient, bytesOf("a")), SinkStatus::Failed);
}

TEST_F(SinkFixture, InputToAnEndedChildFailsTheSessionsInput) {
  TerminalPane terminal = TerminalPane::open(false, false);
  // A spawned child that has ended: the writer reaps it and answers closed.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
  int master = ::dup(terminal.pane->masterFd());
  session.paneProcess = std::make_unique<PaneProcess>(UniqueFd(master), child, ChildIdentity{});

  EXPECT_EQ(sink.writeKeyed(kSinkKey, kClient, bytesOf("a")), SinkStatus::Failed);
  EXPECT_EQ(session.endReason, "pty write closed (child gone) during remote input");
}

TEST_F(SinkFixture, RepairPasteDelimiterReplacesTheKeysQueuedInput) {
  SocketPane socket = SocketPane::open();
  session.paneProcess = std::move(socket.pane);
  fillQueue();
  const uint64_t before = session.paneProcess->queuedInputBytes();

  sink.repairPasteDelimiter(kSinkKey, bytesOf("\033[201~"));
  EXPECT_EQ(sink.queuedBytes(kSinkKey), 0u);
  EXPECT_EQ(session.paneProcess->queuedInputBytes(), 6u);
  EXPECT_LT(6u, before);
  EXPECT_FALSE(session.exited);

  // Unkeyed input has nothing to repair.
  sink.repairPasteDelimiter({}, bytesOf("\033[201~"));
  EXPECT_EQ(session.paneProcess->queuedInputBytes(), 6u);
}

// A key without a client word repairs through the first pasted queue
// (there are no typed keys of its own to withdraw): the delimiter joins
// what is queued. No key at all, or one whose client word is negative,
// repairs nothing.
TEST_F(SinkFixture, RepairWithoutAClientWordUsesTheFirstPastedQueue) {
  struct Case {
    const char* name;
    InputKey key;
    std::string_view delimiter;
    uint64_t added;
    bool ended;
  };
  const Case cases[] = {
      {"second word only", {0, 9}, "\033[201~", 6, false},
      {"no key", {0, 0}, "\033[201~", 0, false},
      {"negative client word", {UINT64_MAX, 9}, "\033[201~", 0, false},
      {"refused repair", {0, 9}, "\033[201~\033[201~x", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session fresh;
    SessionInputSink freshSink(daemon, fresh);
    SocketPane socket = SocketPane::open();
    fresh.paneProcess = std::move(socket.pane);
    // Input the program has not read holds what is staged after it.
    const std::string block(256 * 1024, 'q');
    ASSERT_EQ(freshSink.writeKeyed(kSinkKey, kClient, bytesOf(block)), SinkStatus::Written);
    ASSERT_TRUE(fresh.paneProcess->hasQueuedInput());
    const uint64_t before = fresh.paneProcess->queuedInputBytes();
    freshSink.repairPasteDelimiter(c.key, bytesOf(c.delimiter));
    EXPECT_EQ(fresh.paneProcess->queuedInputBytes(), before + c.added);
    EXPECT_EQ(fresh.exited != 0, c.ended);
    if (c.ended) {
      EXPECT_EQ(fresh.endReason, "pty refused paste delimiter repair after input withdrawal");
    }
  }
}

TEST_F(SinkFixture, ARefusedRepairFailsTheSessionsInput) {
  SocketPane socket = SocketPane::open();
  session.paneProcess = std::move(socket.pane);
  fillQueue();
  // The pane process takes at most 12 bytes as a repair.
  sink.repairPasteDelimiter(kSinkKey, bytesOf("\033[201~\033[201~x"));
  EXPECT_EQ(sink.queuedBytes(kSinkKey), 0u);
  EXPECT_TRUE(session.exited);
  EXPECT_EQ(session.endReason, "pty refused paste delimiter repair after input withdrawal");
  EXPECT_EQ(sink.writeKeyed(kSinkKey, kClient, bytesOf("a")), SinkStatus::Failed);
}

// The modes of a terminal that a test sets.
class TestModes final : public PtyInputModeSource {
 public:
  PtyInputModes ptyInputModes() const override { return modes; }
  PtyInputModes modes;
};

// A withdrawal repaired while the paste's last write is still queued: the
// sink withdraws the client's bytes and queues what the program still needs
// to see the paste closed.
TEST_F(SinkFixture, APasteWithdrawnBeforeItsCloseReachedTheProgramIsClosed) {
  SocketPane socket = SocketPane::open();
  session.paneProcess = std::move(socket.pane);
  TestModes terminal;
  terminal.modes.bracketedPaste = 1;
  PtyInputEncoder encoder(&terminal, &sink);

  const std::string text(256 * 1024, 'p');
  ASSERT_EQ(encoder.submitEvent(kSinkKey, kClient, InputEvent::paste(bytesOf(text), InputPaste::kLast)),
            SinkStatus::Written);
  ASSERT_GT(sink.queuedBytes(kSinkKey), 6u);  // the close delimiter has not gone out

  EXPECT_EQ(encoder.repairAfterWithdrawal(kSinkKey), SinkStatus::Written);
  EXPECT_EQ(sink.queuedBytes(kSinkKey), 0u);
  EXPECT_EQ(session.paneProcess->queuedInputBytes(), 6u);  // "\033[201~" as host input
  EXPECT_TRUE(encoder.pasteStates().empty());
  EXPECT_FALSE(session.exited);
}

// A real program behind the encoder, the sink and the pane process: cat -v
// shows every byte it receives in caret notation.
struct CatFixture : testing::Test {
  CatFixture() : sink(daemon, session), encoder(&terminal, &sink) {
    daemon.attachmentBook.inputGrants.push_back({kClient, kSinkKey, true});
    const std::vector<std::string> arguments = {"/bin/sh", "-c",
                                                "stty raw -echo; echo ready; exec cat -v"};
    session.paneProcess = spawnPaneProcess(arguments, SpawnOptions{});
    terminal.modes.autorepeat = 1;
    terminal.modes.modifyKeys = {0, 2, 2, 0, 0, 0, 0, 0};
  }

  // Reads output, and writes what is queued, until the output holds the
  // text or ten seconds pass.
  bool readUntil(std::string_view wanted) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    uint8_t buffer[4096];
    while (output.find(wanted) == std::string::npos && Clock::now() < deadline) {
      pump(buffer, sizeof buffer);
    }
    return output.find(wanted) != std::string::npos;
  }

  void pump(uint8_t* buffer, size_t capacity) {
    PaneProcess& pane = *session.paneProcess;
    const bool queued = pane.flushPendingInput();
    const int64_t got = pane.read(buffer, capacity);
    if (got > 0) {
      output.append(reinterpret_cast<const char*>(buffer), got);
      return;
    }
    pollfd waiting{pane.masterFd(), static_cast<short>(POLLIN | (queued ? POLLOUT : 0)), 0};
    (void)::poll(&waiting, 1, 20);
  }

  // Offers an event until it is taken, as a client's held input would be.
  SinkStatus submit(const InputEvent& event) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    uint8_t buffer[4096];
    SinkStatus status = SinkStatus::NotNow;
    while (Clock::now() < deadline) {
      status = encoder.submitEvent(kSinkKey, kClient, event);
      if (status != SinkStatus::NotNow) break;
      pump(buffer, sizeof buffer);
    }
    return status;
  }

  Daemon daemon;
  Session session;
  TestModes terminal;
  SessionInputSink sink;
  PtyInputEncoder encoder;
  std::string output;
};

KeyRecord key(uint32_t physical, int32_t codePoint = 0, uint16_t modifiers = 0) {
  return KeyRecord{.physicalKey = physical,
                   .keyModifiers = modifiers,
                   .unshiftedCodePoint = codePoint,
                   .shiftedCodePoint = codePoint};
}

TEST_F(CatFixture, KeysArriveAsTheirSequences) {
  ASSERT_NE(session.paneProcess, nullptr);
  ASSERT_TRUE(readUntil("ready"));
  output.clear();
  const std::vector<KeyRecord> keys = {
      key(10),                                  // Up
      key(kPhysicalLetterA, 'a', kModifierCtrl),  // Ctrl+A
      key(16),                                  // F1
      key(264, 0xE9),                           // e acute
      key(kPhysicalEnter),
      key(4),                                   // Backspace
      key(kPhysicalLetterA, 'a', kModifierAlt),
      key(kPhysicalLetterA, 'a'),
  };
  ASSERT_EQ(submit(InputEvent::keys(keys)), SinkStatus::Written);
  EXPECT_TRUE(readUntil("^[[A^A^[OPM-CM-)^M^?^[aa")) << output;

  // Mouse and focus under their modes.
  terminal.modes.mouseNormal = 1;
  terminal.modes.mouseSgr = 1;
  terminal.modes.focusReporting = 1;
  ASSERT_EQ(submit(InputEvent::mouse({MouseRecord{.action = MouseRecord::kPress}})), SinkStatus::Written);
  ASSERT_EQ(submit(InputEvent::focus(0)), SinkStatus::Written);
  EXPECT_TRUE(readUntil("^[[<0;1;1M^[[O")) << output;
}

TEST_F(CatFixture, APasteLargerThanThePtyBufferArrivesWhole) {
  ASSERT_NE(session.paneProcess, nullptr);
  ASSERT_TRUE(readUntil("ready"));
  output.clear();
  terminal.modes.bracketedPaste = 1;

  std::string text(300 * 1024, ' ');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  constexpr size_t kChunk = 16 * 1024;
  for (size_t at = 0; at < text.size(); at += kChunk) {
    const std::string_view piece = std::string_view(text).substr(at, kChunk);
    const uint8_t phase = at + kChunk >= text.size() ? InputPaste::kLast : InputPaste::kMore;
    ASSERT_EQ(submit(InputEvent::paste(bytesOf(piece), phase)), SinkStatus::Written);
  }
  const std::string expected = "^[[200~" + text + "^[[201~";
  ASSERT_TRUE(readUntil("^[[201~"));
  EXPECT_EQ(output.size(), expected.size());
  EXPECT_TRUE(output == expected);
}

TEST_F(CatFixture, CtrlCWouldInterruptTheProgramOnlyWithSignalsOn) {
  ASSERT_NE(session.paneProcess, nullptr);
  ASSERT_TRUE(readUntil("ready"));
  const InputEvent ctrlC = InputEvent::keys({key(262, 'c', kModifierCtrl)});
  EXPECT_EQ(encoder.signalEffect(ctrlC), kNoSignal);  // stty raw turned ISIG off

  // The default line discipline of a new terminal generates signals and
  // flushes on them.
  Daemon otherDaemon;
  Session other;
  other.paneProcess = spawnPaneProcess(std::vector<std::string>{"/bin/sh", "-c", "sleep 5"},
                                       SpawnOptions{});
  ASSERT_NE(other.paneProcess, nullptr);
  SessionInputSink otherSink(otherDaemon, other);
  PtyInputEncoder otherEncoder(&terminal, &otherSink);
  EXPECT_EQ(otherEncoder.signalEffect(ctrlC), kSignalFlushesInput);
  EXPECT_EQ(otherEncoder.signalEffect(InputEvent::keys({key(kPhysicalLetterA, 'a')})),
            kNoSignal);
}

}  // namespace
}  // namespace talvenrik
