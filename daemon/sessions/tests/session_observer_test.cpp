/*
 * Drives a session's input and reply paths over a socket pair and checks the exact bytes the
 * program would read. The fixture gives one end to the session's pane process and keeps the other
 * as `peer`. A test sets the terminal, calls `installSessionInput`, submits events to the encoder
 * and drains `peer` with `received`. The reply test fills the terminal's buffers by hand and calls
 * `flushReplies` instead.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/unique_fd.h"
#include "daemon/daemon.h"
#include "daemon/sessions/session.h"
#include "daemon/sessions/session_input_sink.h"
#include "pty/pane_process.h"
#include "pty/pty_input_encoder.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

constexpr uint32_t kPhysicalUp = 10;

// A session whose pane process is one end of a socket pair; the test reads
// what the program would read from the other end.
struct ObservedSession : testing::Test {
  ObservedSession() {
    int ends[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    session.paneProcess = std::make_unique<PaneProcess>(UniqueFd(ends[0]));
    peer = UniqueFd(ends[1]);
  }

  std::string received() {
    // One read of at most 256 bytes, which also drains them for the next check. The peer is
    // non-blocking, so with nothing waiting the read fails and gives an empty string instead of
    // hanging.
    char buffer[256];
    const ssize_t n = ::read(peer.get(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

  SinkStatus pressUp() {
    const InputEvent event = InputEvent::keys({KeyRecord{.physicalKey = kPhysicalUp, .action = KeyRecord::kPress}});
    return session.inputEncoder->submitEvent(InputKey{}, ClientIdentity{}, event);
  }

  Daemon daemon;
  Session session;
  UniqueFd peer;
};

TEST_F(ObservedSession, TheEncoderReadsTheSessionsTerminal) {
  // The terminal has to exist before the install, which otherwise leaves `inputEncoder` null.
  session.terminal = std::make_unique<Terminal>();
  (void)daemon.installSessionInput(session);
  ASSERT_NE(session.inputSink, nullptr);
  ASSERT_NE(session.inputEncoder, nullptr);
  EXPECT_EQ(pressUp(), SinkStatus::Written);
  EXPECT_EQ(received(), "\033[A");
  // Set straight in the terminal with no second install, so the changed sequence shows that the
  // encoder looks at the live modes on each press.
  session.terminal->modes.applicationCursorKeys = 1;  // DECCKM
  EXPECT_EQ(pressUp(), SinkStatus::Written);
  EXPECT_EQ(received(), "\033OA");
}

// Told apart by state, not by address: the allocator may well hand the
// new encoder the place of the one it replaces.
TEST_F(ObservedSession, InstallingAgainReplacesTheEncoder) {
  session.terminal = std::make_unique<Terminal>();
  (void)daemon.installSessionInput(session);
  ASSERT_NE(session.inputEncoder, nullptr);
  const uint8_t text[] = {'a', 'b'};
  // `kMore` leaves the paste open, and its entry in `pasteStates` is the mark that tells the old
  // encoder from the new.
  const InputEvent unfinished = InputEvent::paste(text, InputPaste::kMore);
  ASSERT_EQ(session.inputEncoder->submitEvent(InputKey{}, ClientIdentity{}, unfinished), SinkStatus::Written);
  ASSERT_EQ(session.inputEncoder->pasteStates().size(), 1u);
  EXPECT_EQ(received(), "ab");

  (void)daemon.installSessionInput(session);
  ASSERT_NE(session.inputEncoder, nullptr);
  EXPECT_TRUE(session.inputEncoder->pasteStates().empty());
  EXPECT_EQ(pressUp(), SinkStatus::Written);
  EXPECT_EQ(received(), "\033[A");
}

TEST_F(ObservedSession, WithoutATerminalThereIsNoEncoder) {
  (void)daemon.installSessionInput(session);
  EXPECT_NE(session.inputSink, nullptr);
  EXPECT_EQ(session.inputEncoder, nullptr);
}

TEST_F(ObservedSession, RepliesGoToTheProgramInOrder) {
  session.terminal = std::make_unique<Terminal>();
  Terminal& t = *session.terminal;
  std::memcpy(t.replies.replyBuffer, "\033[0n", 4);
  // Counts the four bytes ESC, [, 0 and n; the copy above leaves out the literal's terminating
  // null.
  t.replies.replyLength = 4;
  ASSERT_TRUE(t.replies.longReply.append(4, "\033[1n", 1 << 20));
  EXPECT_EQ(session.flushReplies(), 0);
  // The fixed buffer goes out ahead of the long reply.
  EXPECT_EQ(received(), "\033[0n\033[1n");
  EXPECT_EQ(t.replies.replyLength, 0);
  EXPECT_EQ(t.replies.longReply.length, 0);
}

}  // namespace
}  // namespace talvenrik
