// A client that stops acknowledging costs the host at most a window: a fake
// client on the real daemon's socket reads what a flood of pane output
// brings without sending an Ack, sees the host stop near its pacing window,
// and sees it go on once one Ack says the bytes arrived.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/tests/scratch_directory.h"
#include "core/version.h"
#include "host/tests/foreground_daemon.h"
#include "protocol/frames/client_payloads.h"
#include "protocol/frames/frame.h"
#include "protocol/frames/outbound_queue.h"
#include "protocol/greeting/welcome.h"

namespace talvenrik {
namespace {

using test_support::ForegroundDaemon;
using test_support::ScratchDirectory;
using test_support::sendAll;

using Clock = std::chrono::steady_clock;

// Reads until nothing came for `quiet` or `limit` ran out; the bytes read.
std::vector<uint8_t> readUntilQuiet(int fd, std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  std::vector<uint8_t> bytes;
  const Clock::time_point end = Clock::now() + limit;
  while (Clock::now() < end) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(quiet.count())) <= 0) break;
    uint8_t buffer[65536];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  return bytes;
}

// Reads until `done` holds for what was read, or the test's deadline passed.
template <typename Done>
std::vector<uint8_t> readUntil(int fd, Done done) {
  std::vector<uint8_t> bytes;
  const Clock::time_point end = Clock::now() + test_support::kWaitDeadline;
  while (!done(bytes) && Clock::now() < end) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    uint8_t buffer[65536];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  return bytes;
}

// The kinds of the whole frames in `bytes`.
std::vector<uint8_t> kindsOf(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> kinds;
  uint64_t at = 0;
  while (at < bytes.size()) {
    FrameHeader header;
    HeaderFault fault = HeaderFault::None;
    if (parseFrameHeader(bytes.data() + at, bytes.size() - at, header, fault) != HeaderResult::Complete) break;
    if (bytes.size() - at - header.headerSize < header.payloadLength) break;
    kinds.push_back(header.kind);
    at += header.headerSize + header.payloadLength;
  }
  return kinds;
}

std::vector<uint8_t> ackFrame(uint64_t receivedBytes) {
  Ack ack;
  ack.receivedBytes = receivedBytes;
  std::vector<uint8_t> payload;
  encodeAck(payload, ack);
  std::vector<uint8_t> frame;
  EXPECT_TRUE(writeFrame(frame, kind(FrameKind::Ack), 0, payload.data(), payload.size()));
  return frame;
}

TEST(PacingFromOutside, FramesStopAtTheWindowWithoutAcksAndResumeAtTheNext) {
  ScratchDirectory scratch;
  const std::string home = scratch.file("control");
  ForegroundDaemon daemon(home, "1500", {{"TALVENRIK_REQUIRE_TOKEN", "0"}, {"SHELL", "/bin/sh"}, {"ENV", "/dev/null"}});
  UniqueFd fd = daemon.connect();
  ASSERT_TRUE(fd.valid());

  // The person's app on a new session, mirroring a long history, so that
  // the host has far more than a window to send.
  Greet greet;
  greet.version = std::string(kVersionNumber);
  greet.buildIdentity = hostBuildIdentity();
  ASSERT_EQ(::getrandom(&greet.clientIdentity, sizeof greet.clientIdentity, 0),
            static_cast<ssize_t>(sizeof greet.clientIdentity));
  greet.clientKind = static_cast<uint8_t>(ClientKind::App);
  greet.requestedRole = static_cast<uint8_t>(ClientRole::Driver);
  greet.facts.columns = 80;
  greet.facts.rows = 24;
  greet.historyLineLimit = greet.initialHistoryLines = 100000;
  greet.capabilities = 15;
  std::vector<uint8_t> hello;
  ASSERT_TRUE(writeGreetFrame(hello, greet, {}));
  ASSERT_TRUE(sendAll(fd.get(), hello));
  const auto bound = [](const std::vector<uint8_t>& bytes) {
    const std::vector<uint8_t> kinds = kindsOf(bytes);
    return std::find(kinds.begin(), kinds.end(), kind(FrameKind::PaneBound)) != kinds.end();
  };
  std::vector<uint8_t> received = readUntil(fd.get(), bound);
  const std::vector<uint8_t> rest = readUntilQuiet(fd.get(), std::chrono::milliseconds(700), std::chrono::seconds(5));
  received.insert(received.end(), rest.begin(), rest.end());
  const std::vector<uint8_t> opening = kindsOf(received);
  ASSERT_NE(std::find(opening.begin(), opening.end(), kind(FrameKind::PaneBound)), opening.end());

  // Everything so far acknowledged; then the flood, never acknowledged.
  ASSERT_TRUE(sendAll(fd.get(), ackFrame(received.size())));
  const uint64_t acknowledged = received.size();
  std::vector<uint8_t> typed;
  ByteWriter writer{typed};
  writer.putU64(1);
  writer.putString("seq 1 400000\n");
  std::vector<uint8_t> input;
  ASSERT_TRUE(writeFrame(input, kind(FrameKind::TextInput), 1, typed.data(), typed.size()));
  ASSERT_TRUE(sendAll(fd.get(), input));
  // The host fills the window (a frame or chunk may pass its edge), and in
  // the two quiet seconds after it went no further.
  const uint64_t window = SendPacer{}.window;
  std::vector<uint8_t> flood = readUntil(fd.get(), [&](const std::vector<uint8_t>& bytes) {
    return received.size() + bytes.size() - acknowledged >= window - kMaxFramePayload;
  });
  const std::vector<uint8_t> past = readUntilQuiet(fd.get(), std::chrono::milliseconds(2000), std::chrono::seconds(20));
  flood.insert(flood.end(), past.begin(), past.end());
  received.insert(received.end(), flood.begin(), flood.end());

  const uint64_t outstanding = received.size() - acknowledged;
  EXPECT_GE(outstanding, window - kMaxFramePayload) << "the host stopped early";
  EXPECT_LE(outstanding, window + 2 * (kMaxFramePayload + 13)) << "the host sent past its window";
  const std::vector<uint8_t> kinds = kindsOf(flood);
  EXPECT_EQ(std::find(kinds.begin(), kinds.end(), kind(FrameKind::Farewell)), kinds.end());

  // One Ack for all of it: the host goes on.
  ASSERT_TRUE(sendAll(fd.get(), ackFrame(received.size())));
  std::vector<uint8_t> more =
      readUntil(fd.get(), [&](const std::vector<uint8_t>& bytes) { return bytes.size() >= window / 2; });
  const std::vector<uint8_t> after = readUntilQuiet(fd.get(), std::chrono::milliseconds(1500), std::chrono::seconds(5));
  more.insert(more.end(), after.begin(), after.end());
  EXPECT_GE(more.size(), window / 2) << "nothing much came after the Ack";
  EXPECT_LE(more.size(), window + 2 * (kMaxFramePayload + 13));
}

}  // namespace
}  // namespace talvenrik
