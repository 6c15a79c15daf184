// The client paths of the daemon over real socket pairs, without the loop:
// each case drives one step and looks at what the peer end receives.

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/host_helpers.h"
#include "daemon/clients/client_connections.h"
#include "daemon/daemon.h"
#include "daemon/clients/local_request.h"
#include "daemon/sessions/session.h"
#include "protocol/frames/frame.h"
#include "protocol/greeting/welcome.h"

namespace talvenrik {
namespace {

// A daemon whose clients are socket pairs; `peers[i]` is client i's far end.
class ClientFixture : public testing::Test {
 protected:
  // Opens one client without the accept path. Both ends are non-blocking, and the returned index
  // works for `clients` and `peers` alike as long as every record comes from here and none is
  // erased or added elsewhere.
  std::size_t connect() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    Client client;
    client.connection = UniqueFd(ends[0]);
    client.isLocal = 1;
    client.clientId = daemon.clientTable.nextConnectionId++;
    client.connectedMonotonicMs = monotonicMilliseconds();
    daemon.clientTable.clients.push_back(std::move(client));
    peers.emplace_back(ends[1]);
    return daemon.clientTable.clients.size() - 1;
  }

  // Everything the peer can read now.
  std::vector<uint8_t> received(std::size_t peer) {
    // Drains the far end, so a second call returns just what was sent in between. A result of 0
    // (end of file) and -1 (nothing waiting) both end the loop, so an empty vector does not tell a
    // closed connection from a silent one.
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    for (;;) {
      const ssize_t got = ::recv(peers[peer].get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (got <= 0) break;
      bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
  }

  // The code of the Farewell frame the peer got, or -1.
  int farewellCode(std::size_t peer) {
    // The bytes must be exactly one frame: anything before or after the Farewell gives -1. A
    // matching code therefore also proves that nothing else was sent. The call consumes the bytes,
    // so ask once per notice.
    const std::vector<uint8_t> bytes = received(peer);
    FrameHeader header;
    HeaderFault fault = HeaderFault::None;
    if (parseFrameHeader(bytes.data(), bytes.size(), header, fault) != HeaderResult::Complete ||
        header.kind != kind(FrameKind::Farewell) || bytes.size() != header.headerSize + header.payloadLength) {
      return -1;
    }
    const DecodedFarewell decoded =
        decodeFarewell({bytes.data() + header.headerSize, static_cast<std::size_t>(header.payloadLength)});
    return decoded.ok ? decoded.farewell.code : -1;
  }

  // Hands the bytes straight to the parsing step, past the socket. The vector dies when the call
  // returns, so a case that feeds in pieces also shows that the daemon keeps what it needs of the
  // earlier ones.
  void feed(std::size_t index, std::vector<uint8_t> bytes) { daemon.readClient(index, bytes.data(), bytes.size()); }

  Daemon daemon;
  // Declared after `daemon`, so the far ends close first when a case is torn down.
  std::vector<UniqueFd> peers;
};

TEST_F(ClientFixture, MalformedFramesEndWithTheirFarewellCode) {
  struct Case {
    std::vector<uint8_t> bytes;
    int code;
  };
  // The length is written seven bits a byte, lowest first: 0x80 0x80 0x04 is 4 × 16384 = 65536,
  // one more than the largest payload. That header is refused without waiting for any payload.
  const Case cases[] = {
      {{0x00}, 4},                          // undefined kind
      {{0x01, 0x01, 0x00}, 2},              // a Greet with a pane reference
      {{0x02, 0x00, 0x00}, 2},              // a Welcome from the client
      {{0x0d, 0x00, 0x80, 0x80, 0x04}, 3},  // a payload length over 65535
      {{0x0d, 0x00, 0x00}, 2},              // a Call before Greet
      {{0x01, 0x00, 0x00}, 2},              // a Greet without even its version
  };
  // Each row takes a fresh connection, since a closing one can give no second verdict. The
  // Farewell is read without a flush in between, so the daemon must have written it during the
  // feed.
  for (const Case& c : cases) {
    const std::size_t index = connect();
    feed(index, c.bytes);
    EXPECT_EQ(farewellCode(index), c.code) << "first byte " << int(c.bytes[0]);
    EXPECT_TRUE(daemon.clientTable.clients[index].closing);
  }
}

// The same oversized header as in the table above, one byte per call. The length is known only
// with the fifth byte, so the parser has to carry its state over the four calls before it to reach
// code 3.
TEST_F(ClientFixture, ChunkingDoesNotChangeTheOutcome) {
  const std::vector<uint8_t> bytes{0x0d, 0x00, 0x80, 0x80, 0x04};
  const std::size_t index = connect();
  for (const uint8_t byte : bytes) feed(index, {byte});
  EXPECT_EQ(farewellCode(index), 3);
}

TEST_F(ClientFixture, HalfAFrameArmsTheCompletionDeadline) {
  const std::size_t index = connect();
  // The header promises 5 payload bytes and one arrives. Four are missing, which is no error yet:
  // the connection stays open and only the deadline for the rest is set.
  feed(index, {0x01, 0x00, 0x05, 0xaa});
  EXPECT_GT(daemon.clientTable.clients[index].completionDeadline, monotonicMilliseconds());
  EXPECT_FALSE(daemon.clientTable.clients[index].closing);
}

TEST_F(ClientFixture, APreambleByteByByteIsGatheredAndReArmsTheDeadline) {
  const std::size_t index = connect();
  const auto request = encodeLocalRequest({LocalRequestKind::CredentialReload, 7});
  uint64_t last = 0;
  // Stops one byte short, since the last byte would complete the request and have it judged. The
  // request is 25 bytes, so 24 are gathered.
  for (std::size_t i = 0; i + 1 < request.size(); ++i) {
    feed(index, {request[i]});
    ASSERT_FALSE(daemon.clientTable.clients[index].closing) << "byte " << i;
    // Not strictly greater: two bytes may arrive within the same millisecond and get the same
    // deadline.
    EXPECT_GE(daemon.clientTable.clients[index].completionDeadline, last);
    last = daemon.clientTable.clients[index].completionDeadline;
    EXPECT_NE(last, 0u);
  }
  EXPECT_EQ(daemon.clientTable.clients[index].preambleGathered, 24u);
}

TEST_F(ClientFixture, WrongPreambleBytesCloseWithoutReply) {
  // Sized for the whole 25-byte request, so the byte pushed after the copy is the 26th, one past
  // its end.
  auto extra = std::vector<uint8_t>(25);
  const auto request = encodeLocalRequest({LocalRequestKind::CredentialReload, 7});
  std::copy(request.begin(), request.end(), extra.begin());
  extra.push_back(0);
  struct Case {
    std::vector<uint8_t> bytes;
    const char* name;
  };
  // Each row breaks one thing in an otherwise valid request. Byte 16 holds the kind and bytes 17
  // to 24 the serial, so the last two rows change just those fields and leave the bytes before
  // them as encoded.
  const Case cases[] = {
      {{0xF9, 'X'}, "wrong letter"},
      {extra, "a byte after a reload request"},
      {[&] { auto b = std::vector<uint8_t>(request.begin(), request.end()); b[16] = 6; return b; }(), "kind 6"},
      {[&] { auto b = std::vector<uint8_t>(request.begin(), request.end()); std::fill(b.begin() + 17, b.end(), 0); return b; }(),
       "serial 0"},
  };
  for (const Case& c : cases) {
    const std::size_t index = connect();
    feed(index, c.bytes);
    EXPECT_TRUE(daemon.clientTable.clients[index].closing) << c.name;
    // Unlike a malformed frame, a bad preamble gets no Farewell: the peer has not shown that it
    // speaks the frame protocol, and it sees only silence.
    EXPECT_TRUE(received(index).empty()) << c.name;
  }
}

TEST_F(ClientFixture, AReloadFromAnotherExecutableGetsNoReply) {
  // The test binary is not the daemon's own executable, so it is not trusted.
  daemon.hostFacts.instanceId = 5;
  // The list of app binaries stays empty and the client's own binary identity is not set, so
  // nothing but the path describes the peer. The request itself is well formed, and the silence
  // comes from who sent it.
  const std::size_t index = connect();
  daemon.clientTable.clients[index].peerExecutablePath = "/usr/bin/other";
  const auto request = encodeLocalRequest({LocalRequestKind::CredentialReload, 7});
  daemon.readClient(index, request.data(), request.size());
  EXPECT_TRUE(daemon.clientTable.clients[index].closing);
  EXPECT_TRUE(received(index).empty());
}

TEST_F(ClientFixture, ATrustedReloadIsAnswered) {
  daemon.hostFacts.instanceId = 5;
  // The reload is accepted because the client's `peerBinary` equals an entry of this list. The
  // pair {1, 2} is arbitrary and has only to match on both sides.
  daemon.clientTable.trustedAppBinaries.push_back({1, 2});
  const std::size_t index = connect();
  Client& client = daemon.clientTable.clients[index];
  client.peerExecutablePath = "/opt/talvenrik-host";
  client.peerBinary = {1, 2};
  client.peerBinaryKnown = true;
  const auto request = encodeLocalRequest({LocalRequestKind::CredentialReload, 7});
  daemon.readClient(index, request.data(), request.size());
  LocalReplyCheck check(LocalRequestKind::CredentialReload, 7);
  LocalReplyCheck::Verdict verdict = LocalReplyCheck::Verdict::NeedMore;
  // The verdict of the last byte is the one kept. Since a byte too many is a violation, Complete
  // here means that the reply has exactly the right length; with no reply at all the verdict would
  // stay NeedMore.
  for (const uint8_t byte : received(index)) verdict = check.feed(byte);
  EXPECT_EQ(verdict, LocalReplyCheck::Verdict::Complete);
  EXPECT_EQ(check.status(), 0);
}

TEST(LocalReplyCheck, RefusesWhatBreaksTheReply) {
  // Builds a reply head and appends `extra` zero bytes, so a row can be too long without changing
  // any field of the head.
  const auto reply = [](uint8_t kindByte, uint8_t status, uint64_t serial, std::size_t extra) {
    std::vector<uint8_t> bytes;
    appendLocalReplyHead(bytes, {kindByte, status, serial, 9});
    bytes.resize(bytes.size() + extra);
    return bytes;
  };
  struct Case {
    LocalRequestKind kind;
    std::vector<uint8_t> bytes;
    LocalReplyCheck::Verdict verdict;
  };
  using V = LocalReplyCheck::Verdict;
  // The checker is made for serial 1. In order: a token reply of status 1 that ends with its head,
  // the same with one byte too many, a status the reload does not allow, a serial of another
  // request, and a reply kind that belongs to the other request.
  const Case cases[] = {
      {LocalRequestKind::QuicBootstrapToken, reply(0x82, 1, 1, 0), V::Complete},
      {LocalRequestKind::QuicBootstrapToken, reply(0x82, 1, 1, 1), V::Violation},
      {LocalRequestKind::CredentialReload, reply(0x81, 2, 1, 0), V::Violation},
      {LocalRequestKind::CredentialReload, reply(0x81, 0, 2, 0), V::Violation},
      {LocalRequestKind::CredentialReload, reply(0x82, 0, 1, 0), V::Violation},
  };
  for (const Case& c : cases) {
    LocalReplyCheck check(c.kind, 1);
    V verdict = V::NeedMore;
    for (const uint8_t byte : c.bytes) {
      verdict = check.feed(byte);
      // Stops at the first violation so that no later byte can replace the verdict. Complete does
      // not stop the loop, which is how the row with a byte too many gets that byte checked.
      if (verdict == V::Violation) break;
    }
    EXPECT_EQ(verdict, c.verdict);
  }
}

TEST_F(ClientFixture, ReadsAtMostEightPiecesPerCall) {
  const std::size_t index = connect();
  // The peer's end does not block, so with a small send buffer the single send below would be cut
  // short. The assertion on its result catches a system that grants too little.
  int size = 1 << 20;
  ASSERT_EQ(::setsockopt(peers[index].get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
  // One Greet of the largest payload, longer than a call reads.
  std::vector<uint8_t> bytes{0x01, 0x00, 0xff, 0xff, 0x03};
  // The frame is 5 + 65535 = 65540 bytes and one call reads 8 × 8192 = 65536, so the Greet is
  // still four bytes short when the call returns. That is why the client is still open: the filler
  // payload has not been judged.
  bytes.resize(200000, 0x20);
  ASSERT_EQ(::send(peers[index].get(), bytes.data(), bytes.size(), 0), 200000);
  daemon.readClientInput(index);
  int left = 0;
  ASSERT_EQ(::ioctl(daemon.clientTable.clients[index].connection.get(), FIONREAD, &left), 0);
  // What the daemon left in its socket: 200000 - 65536 = 134464 bytes, for later calls. The limit
  // keeps one busy client from holding up the others.
  EXPECT_EQ(left, 200000 - 8 * 8192);
  EXPECT_FALSE(daemon.clientTable.clients[index].closing);
}

TEST_F(ClientFixture, ADescriptorOnAProtocolConnectionRemovesIt) {
  const std::size_t index = connect();
  feed(index, {0x01});  // the connection speaks the protocol
  int passed = ::dup(STDIN_FILENO);
  // A stream socket carries a descriptor only along with at least one byte of data. 0x00 is a
  // valid next header byte after the 0x01 already fed, so the closing is due to the descriptor and
  // not to the byte.
  uint8_t byte = 0x00;
  iovec vector{&byte, 1};
  // The control macros read and write a `cmsghdr` in place, so the plain char array needs that
  // type's alignment. CMSG_SPACE counts the padding after the descriptor, while the header's own
  // length below uses CMSG_LEN, which does not.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &passed, sizeof passed);
  // Once the message is sent it holds its own reference to the open file, so the local copy can be
  // closed before the daemon reads.
  ASSERT_EQ(::sendmsg(peers[index].get(), &message, 0), 1);
  ::close(passed);
  daemon.readClientInput(index);
  EXPECT_TRUE(daemon.clientTable.clients[index].closing);
}

TEST_F(ClientFixture, RemovingTwiceChangesNothing) {
  const std::size_t index = connect();
  // Removal has two stages. `removeClient` only marks the record, so the indexes held by callers
  // stay valid, and repeating it is harmless; `closeClient` erases the record and closes the
  // socket, which the peer sees as end of file.
  daemon.removeClient(index);
  daemon.removeClient(index);
  EXPECT_TRUE(daemon.clientTable.clients[index].closing);
  EXPECT_EQ(daemon.clientTable.clients.size(), 1u);
  daemon.closeClient(index);
  EXPECT_TRUE(daemon.clientTable.clients.empty());
  EXPECT_EQ(::recv(peers[0].get(), nullptr, 0, MSG_DONTWAIT), 0);  // end of file
}

TEST_F(ClientFixture, AQuestionThatFailsLeavesTheBufferAsItWas) {
  const std::size_t index = connect();
  Client& client = daemon.clientTable.clients[index];
  // The client may be charged 100 bytes. It has 40 queued and 10 of them sent, so 30 are pending:
  // 100 more make 130 and do not fit, while the 20 asked for at the end make 50 and do.
  client.outboundCharge = std::make_shared<ByteBudget>(ByteBudget{100, 0});
  daemon.clientTable.outboundBudget = std::make_shared<ByteBudget>(ByteBudget{kAggregateOutboundCap, 0});
  client.outBuffer.assign(40, 7);
  client.outBuffer.shrink_to_fit();
  client.outSent = 10;
  const std::vector<uint8_t> before = client.outBuffer;
  // Asking is kept apart from acting on the answer. A refusal must not compact the buffer, move
  // the sent mark or close the client, so that the caller can still choose what to do.
  EXPECT_FALSE(daemon.clientOutputFits(index, 100));
  EXPECT_EQ(client.outBuffer, before);
  EXPECT_EQ(client.outSent, 10u);
  EXPECT_FALSE(client.closing);
  // A request for no bytes is refused as well, so a caller cannot use zero to ask whether the
  // client is in good order.
  EXPECT_FALSE(daemon.clientOutputFits(index, 0));
  EXPECT_FALSE(daemon.clientOutputFits(index, kPerClientOutboundCap + 1));
  EXPECT_TRUE(daemon.clientOutputFits(index, 20));
}

TEST_F(ClientFixture, OneByteOverTheOutboundCapClosesWithReason21) {
  const std::size_t index = connect();
  std::vector<uint8_t> frame{0x01, 0x00, 0x00};
  daemon.readClient(index, frame.data(), 2);  // an attachment, mid-Greet
  Client& client = daemon.clientTable.clients[index];
  // Exactly at the cap, which is still allowed; the single byte queued below is what goes over it.
  client.outBuffer.assign(kPerClientOutboundCap, 0);
  testing::internal::CaptureStderr();
  const uint8_t one = 1;
  daemon.queueClientOutput(index, &one, 1);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log,
            "daemon: outbound buffer dropped client 0 — per-client high water (pending 75563035, adding 1, cap "
            "75563035)\n");
  EXPECT_TRUE(client.closing);
  // The client is closing but its record stays until this deadline, which leaves the peer time to
  // read the notice. The peer then finds the Farewell alone, so the 75563035 pending bytes were
  // dropped: none had been sent, and no frame was left half written.
  EXPECT_NE(client.drainDeadline, 0u);
  // Written at once, not left for a later flush.
  EXPECT_EQ(farewellCode(index), 21);
}

TEST_F(ClientFixture, AClientThatFellBehindHasTimeToReadItsNoticeOnceItReadsAgain) {
  // Its socket full, as a client's is that stopped reading: the notice waits
  // behind what the socket holds, and stays for longer than the 2 s drain
  // every other notice gets, since the client is not reading now.
  const std::size_t index = connect();
  feed(index, {0x01, 0x00});
  Client& client = daemon.clientTable.clients[index];
  const std::vector<uint8_t> filler(65536, 0);
  // Fills the daemon's own sending side until the kernel takes no more and `send` fails.
  // MSG_DONTWAIT turns a full socket into that failure instead of a wait.
  while (::send(client.connection.get(), filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  const uint64_t before = monotonicMilliseconds();
  daemon.closeClientWithNotice(index, 21, "The client fell too far behind reading the host's output.");
  EXPECT_GE(client.drainDeadline, before + kStallLimitMs);
  EXPECT_GT(client.unsentBytes(), 0u);
  // The contrast: this client's socket is empty, so its notice goes out at once and the shorter
  // deadline is enough. `connect` adds a record and may move the others, so the reference taken
  // above is not used after this.
  daemon.closeClientWithNotice(connect(), 22, "The host heard nothing from this connection while it awaited an answer.");
  EXPECT_LT(daemon.clientTable.clients.back().drainDeadline, before + kStallLimitMs);
}

TEST_F(ClientFixture, AClientRetainingMoreThanItsCapIsClosedByTheLoop) {
  // Replies queued for a client that never reads are no bulk transfer to
  // give up: past the cap the client itself goes, alone.
  const std::size_t quiet = connect();
  const std::size_t flooding = connect();
  // One protocol byte gives each client its attachment, without completing a Greet.
  for (const std::size_t index : {quiet, flooding}) daemon.readClient(index, std::vector<uint8_t>{0x01}.data(), 1);
  // Only capacity is reserved and nothing is queued, which is why the log says `unsent 0`. The cap
  // is on the memory a client makes the daemon hold, and not just on the bytes it still has to
  // read.
  daemon.clientTable.clients[flooding].outBuffer.reserve(kPerClientOutboundCap + 1);
  testing::internal::CaptureStderr();
  daemon.applyOutboundBudget();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("daemon: outbound budget dropped client 1 — per-client cap (retained "), std::string::npos) << log;
  // The retained figure between the two matched parts is left open, since it depends on how much
  // the buffer really allocates.
  EXPECT_NE(log.find(", unsent 0, cap 75563035)\n"), std::string::npos) << log;
  EXPECT_FALSE(daemon.clientTable.clients[quiet].closing);
  EXPECT_TRUE(daemon.clientTable.clients[flooding].closing);
  // The budget pass queues the notice and marks the client; here the case itself does the flush
  // before it looks at the far end.
  daemon.flushClientOutput(flooding);
  EXPECT_EQ(farewellCode(flooding), 21);
}

TEST_F(ClientFixture, WhatAllClientsRetainIsHeldToTheAggregateCap) {
  // Five clients that never read, each under its own cap, hold more than
  // the aggregate together; a newer client that reads holds little. The
  // newest of those holding much goes, and only it.
  constexpr uint64_t kEach = 70'000'000;
  for (int i = 0; i < 5; ++i) daemon.clientTable.clients[connect()].outBuffer.reserve(kEach);
  const std::size_t reading = connect();
  // This client is the newest of all but holds only 4096 bytes. Dropping it would free next to
  // nothing, so the rule passes over it and takes index 4.
  daemon.clientTable.clients[reading].outBuffer.reserve(4096);
  testing::internal::CaptureStderr();
  daemon.applyOutboundBudget();
  const std::string log = testing::internal::GetCapturedStderr();
  // `rfind` from position 0 matches only at the start of the log, so this is a test for a prefix.
  // Together with the count of line ends it proves that one client was dropped and nothing else
  // was logged.
  EXPECT_EQ(log.rfind("daemon: outbound budget dropped client 4 — aggregate retained cap (retained ", 0), 0u) << log;
  EXPECT_NE(log.find(" of 302252140)\n"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  for (std::size_t i = 0; i < daemon.clientTable.clients.size(); ++i)
    EXPECT_EQ(daemon.clientTable.clients[i].closing, i == 4) << i;
}

TEST_F(ClientFixture, ACloseNoticeFollowsThePartlySentFrame) {
  const std::size_t index = connect();
  daemon.readClient(index, std::vector<uint8_t>{0x01, 0x00}.data(), 2);
  Client& client = daemon.clientTable.clients[index];
  std::vector<uint8_t> frame;
  std::vector<uint8_t> payload(10000, 'x');
  // The frame is 10,000 payload bytes and a short header. With 4000 bytes marked as sent the peer
  // is in the middle of the payload, and a notice put there would be read as part of it.
  ASSERT_TRUE(writeFrame(frame, kind(FrameKind::Notice), 0, payload.data(), payload.size()));
  client.outBuffer = frame;
  client.outSent = 4000;
  const uint64_t before = monotonicMilliseconds();
  daemon.closeClientWithNotice(index, 21, "The client fell too far behind reading the host's output.");
  // Guards the index used two lines on: something must follow the rest of the frame before its
  // first byte is looked at.
  ASSERT_GT(client.outBuffer.size(), frame.size() - 4000);
  // The sent bytes are gone from the buffer, so what was at offset 4000 of the frame is now at the
  // start, and the Farewell begins right where the frame ends.
  EXPECT_TRUE(std::equal(frame.begin() + 4000, frame.end(), client.outBuffer.begin()));
  EXPECT_EQ(client.outBuffer[frame.size() - 4000], kind(FrameKind::Farewell));
  EXPECT_GE(client.drainDeadline, before + kDrainDeadlineMs);
}

TEST_F(ClientFixture, InboundBudgetTable) {
  struct Case {
    std::vector<uint64_t> retained;
    std::vector<bool> dropped;
    const char* reason;
  };
  // The cap itself is allowed and one byte more is not. Ten clients at the cap make 63,571,680;
  // nine make 57,214,512, which fits, so one drop is enough.
  const Case cases[] = {
      {{kPerClientInboundCap}, {false}, ""},
      {{kPerClientInboundCap + 1}, {true}, "per-client cap"},
      // 10 × 6,357,168 is over the aggregate: the newest goes until it fits.
      {std::vector<uint64_t>(10, kPerClientInboundCap),
       {false, false, false, false, false, false, false, false, false, true},
       "aggregate cap"},
  };
  for (const Case& c : cases) {
    // Both lists are emptied together, or the indexes from `connect` would no longer match the far
    // ends.
    daemon.clientTable.clients.clear();
    peers.clear();
    for (const uint64_t bytes : c.retained) {
      const std::size_t index = connect();
      feed(index, {0x01});
      // As if a payload buffer were held beside the header byte.
      FrameAssembler& assembler = daemon.clientTable.clients[index].attachment->assembler;
      // The header byte already fed counts too, so the capacity is set to one less than the row's
      // figure. For the first row 6,357,167 + 1 is the cap exactly. Only the number is changed and
      // no such buffer is allocated.
      assembler.capacity = bytes - assembler.headerLength;
    }
    testing::internal::CaptureStderr();
    daemon.applyInboundBudget();
    const std::string log = testing::internal::GetCapturedStderr();
    for (std::size_t i = 0; i < c.dropped.size(); ++i)
      EXPECT_EQ(daemon.clientTable.clients[i].closing, c.dropped[i]) << i;
    // An empty reason marks a row in which nothing is dropped, and then the log has to be empty
    // too.
    if (c.reason[0] != '\0') {
      EXPECT_NE(log.find(std::string("— ") + c.reason + " (pending"), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

TEST_F(ClientFixture, RepliesAClientHasNotReadWeighOnNoInboundCap) {
  // A client that does not read holds more queued output than all clients
  // together may hold of input: that is the outbound budget's to judge, so
  // neither it nor a newer client is dropped or refused a frame for it.
  const std::size_t slow = connect();
  const std::size_t other = connect();
  for (const std::size_t index : {slow, other}) feed(index, {0x01});
  const std::vector<uint8_t> payload(65000, 'r');
  Attachment& attachment = *daemon.clientTable.clients[slow].attachment;
  // Queues replies until this one client holds more output than the inbound aggregate. The
  // assertion inside ends the case if the queue refuses a frame; otherwise the loop would never
  // finish.
  while (attachment.queuedBytes() <= kAggregateInboundCap) {
    ASSERT_NE(attachment.queue.pushFrame(kind(FrameKind::Notice), 0, payload.data(), payload.size(), 0), 0u);
  }
  EXPECT_TRUE(daemon.inboundFits(other, 65536));
  // The hook must be there before it is called. It has to agree with `inboundFits`, since it is
  // what the attachment itself asks before it takes in a frame.
  ASSERT_TRUE(daemon.clientTable.clients[other].attachment->hooks.frameAdmission);
  EXPECT_TRUE(daemon.clientTable.clients[other].attachment->hooks.frameAdmission(65536));
  testing::internal::CaptureStderr();
  daemon.applyInboundBudget();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(daemon.clientTable.clients[slow].closing);
  EXPECT_FALSE(daemon.clientTable.clients[other].closing);
}

TEST_F(ClientFixture, UnsentOutputDropsOnlyPastTheAggregateCap) {
  // Four clients each at the per-client cap make exactly the aggregate cap;
  // none is over its own cap, so only the aggregate rule can act.
  for (int i = 0; i < 4; ++i) daemon.clientTable.clients[connect()].outBuffer.assign(kPerClientOutboundCap, 0);
  testing::internal::CaptureStderr();
  daemon.applyOutboundBudget();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  for (const Client& client : daemon.clientTable.clients) EXPECT_FALSE(client.closing);

  // One byte more from a fifth client: the newest goes, and only it.
  daemon.clientTable.clients[connect()].outBuffer.assign(1, 0);
  testing::internal::CaptureStderr();
  daemon.applyOutboundBudget();
  // The fifth client goes although it holds a single byte. For unsent bytes the rule picks the
  // newest whatever it holds, unlike the rule for retained memory, which passes over clients that
  // hold little.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "daemon: outbound budget dropped client 4 — aggregate cap (queued 1, aggregate 302252141 of 302252140)\n");
  for (std::size_t i = 0; i < daemon.clientTable.clients.size(); ++i)
    EXPECT_EQ(daemon.clientTable.clients[i].closing, i == 4) << i;
}

TEST_F(ClientFixture, StallRuleExtendsOnlyOnProgress) {
  struct Case {
    uint64_t pendingBefore;
    uint64_t queuedNow;
    uint64_t stalledForMs;
    bool extends;
  };
  // Progress is what was pending at the last check less what is queued now. 65536 bytes extend the
  // deadline and 65535 do not; a stall of 60000 ms gets no more time even with enough progress.
  const Case cases[] = {
      {200000, 200000 - 65536, 1000, true},
      {200000, 200000 - 65535, 1000, false},
      {200000, 200000 - 65536, 60000, false},
      {200000, 0, 1000, false},  // nothing left: the stall ends
  };
  for (const Case& c : cases) {
    const std::size_t index = connect();
    Client& client = daemon.clientTable.clients[index];
    client.outBuffer.assign(c.queuedNow, 0);
    client.stallPending = c.pendingBefore;
    // Set well ahead of the clock so that taking off 60000 ms cannot go below zero on a machine
    // that has just started.
    const uint64_t now = monotonicMilliseconds() + 100000;
    client.stallSince = now - c.stalledForMs;
    EXPECT_EQ(daemon.stallExtends(index, now), c.extends) << c.queuedNow << " " << c.stalledForMs;
    if (c.extends) {
      EXPECT_EQ(client.stallDeadline, now + kStallStepMs);
    }
  }
}

TEST_F(ClientFixture, AnExpiredTokenIsToldOnceAndTheLoopDoesNotSpin) {
  const std::size_t index = connect();
  daemon.clientTable.clients[index].greeted = true;
  daemon.clientTable.clients[index].hasToken = true;
  // Token expiry is in seconds of wall-clock time, unlike the deadlines here, which are monotonic
  // milliseconds. One second ago is enough to be expired.
  daemon.clientTable.clients[index].tokenExpiry = static_cast<int64_t>(::time(nullptr)) - 1;
  // The peer reads nothing: its receive buffer keeps whatever is sent.
  daemon.expireCredentials();
  // The second pass must add nothing: `farewellCode` accepts exactly one frame, so a repeated
  // notice would turn its result into -1.
  daemon.expireCredentials();
  EXPECT_EQ(farewellCode(index), 13);
  EXPECT_FALSE(daemon.clientTable.clients[index].closing);
  // The expired time must not count as work due now. A timeout of 0 would wake the loop again and
  // again while the client is still there; instead it sleeps until the stall deadline at the
  // latest.
  EXPECT_GT(daemon.pollTimeout(), 0);
  EXPECT_LE(daemon.pollTimeout(), static_cast<int>(kStallStepMs));
  // The stall rule ends it once its deadline passes without progress.
  daemon.clientTable.clients[index].stallDeadline = monotonicMilliseconds() - 1;
  daemon.sweepClients();
  EXPECT_TRUE(daemon.clientTable.clients.empty());
}

TEST_F(ClientFixture, AClientWithNothingToDoLeavesTheTimeoutOpen) {
  // -1 tells `poll` to wait without limit, which is right only while no client has a deadline. A
  // connection that has not greeted sets one, and greeting takes it away again.
  EXPECT_EQ(daemon.pollTimeout(), -1);
  const std::size_t index = connect();
  EXPECT_LE(daemon.pollTimeout(), static_cast<int>(kGreetDeadlineMs) + 1);
  daemon.clientTable.clients[index].greeted = true;
  EXPECT_EQ(daemon.pollTimeout(), -1);
}

TEST_F(ClientFixture, ANewClientRecordStartsEmpty) {
  const std::size_t index = daemon.addClient();
  const Client& client = daemon.clientTable.clients[index];
  // Ids start at 1 while indexes start at 0, so the two differ from the first client on and must
  // not be mixed up.
  EXPECT_EQ(client.clientId, 1u);
  EXPECT_FALSE(client.connection.valid());
  EXPECT_EQ(client.isLocal, 0);
  EXPECT_EQ(client.viewportReport.present, 0);
  EXPECT_EQ(client.viewportReport.values, (std::array<int32_t, 6>{}));
  EXPECT_EQ(daemon.addClient(), 1u);
  EXPECT_EQ(daemon.clientTable.clients[1].clientId, 2u);
}

TEST_F(ClientFixture, TheLastToLeaveASessionThatEndsUnattendedStartsItsGraceTime) {
  // A client counts as a person's when its binary is in this list. The agents below get {9, 91},
  // which shares the first number, so the whole pair has to match.
  constexpr BinaryIdentity kApp{9, 90};
  daemon.clientTable.trustedAppBinaries = {kApp};
  // One row describes who leaves, who stays and the state of the session before. When `armed` is
  // false, the deadline must still be `deadlineBefore`, be that 0 or 77.
  struct Case {
    const char* what;
    bool endsUnattended;
    uint64_t deadlineBefore;
    bool leavingIsAgent;
    bool leaveNow;
    std::vector<bool> staying;  // whether each client that stays is an agent
    bool armed;
    uint8_t forPersons;
    // The clients that stay bound only by following every session (whether
    // each is an agent), and whether the leaving one was bound only so.
    std::vector<bool> followers = {};
    bool leavingFollowed = false;
  };
  // The grace time starts when a person leaves and no other person is bound, or when an agent
  // leaves and nobody is. Followers do not count on either side: they do not keep a session
  // attended, and their leaving does not start its end. A deadline already running is not moved.
  const Case cases[] = {
      {"the person leaves an empty session", true, 0, false, false, {}, true, 1},
      {"the person leaves agents alone", true, 0, false, false, {true, true}, true, 1},
      {"an agent leaves an empty session", true, 0, true, false, {}, true, 0},
      {"an agent leaves other agents", true, 0, true, false, {true}, false, 0},
      {"a person stays", true, 0, true, false, {false, true}, false, 0},
      {"another person stays", true, 0, false, false, {false}, false, 0},
      {"leaving at once", true, 0, false, true, {}, true, 1},
      {"a session that stays whoever leaves", false, 0, false, false, {}, false, 0},
      {"a deadline already running", true, 77, false, false, {}, false, 0},
      {"an agent leaves a person who follows every session", true, 0, true, false, {}, true, 0, {false}},
      {"an agent leaves an agent who follows every session", true, 0, true, false, {}, true, 0, {true}},
      {"the person leaves agents and a follower", true, 0, false, false, {true}, true, 1, {false}},
      {"a follower leaves the agent it never attended", true, 0, false, false, {true}, false, 0, {}, true},
      {"a follower leaves an empty session", true, 0, false, false, {}, false, 0, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daemon.clientTable.clients.clear();
    daemon.sessionTable.sessions.clear();
    auto made = std::make_unique<Session>();
    made->id = 5;
    made->endWhenUnattended = c.endsUnattended ? 1 : 0;
    made->lingerDeadline = c.deadlineBefore;
    // Taken before the pointer is moved into the table. The session stays where it is on the heap,
    // so the reference is good until the table is cleared.
    Session& session = *made;
    daemon.sessionTable.sessions.push_back(std::move(made));
    // These records have no socket, as only the bindings matter here. What makes a follower is the
    // subscription that names the session, in addition to the binding every client gets.
    const auto join = [&](bool agent, bool follows) {
      Client client;
      client.clientId = daemon.clientTable.nextConnectionId++;
      client.greeted = true;
      client.isLocal = 1;
      client.peerExecutablePath = agent ? "/usr/bin/agent" : "/opt/talvenrik/app";
      client.peerBinaryKnown = true;
      client.peerBinary = agent ? BinaryIdentity{9, 91} : kApp;
      client.sessionBindings = {session.id};
      if (follows) {
        client.subscribed = true;
        client.subscriptionPanes = {session.id};
      }
      daemon.clientTable.clients.push_back(std::move(client));
    };
    // The one that leaves joins first, so it is index 0 for the `closeClient` below.
    join(c.leavingIsAgent, c.leavingFollowed);
    daemon.clientTable.clients[0].leaveNow = c.leaveNow;
    for (const bool agent : c.staying) join(agent, false);
    for (const bool agent : c.followers) join(agent, true);
    const uint64_t before = monotonicMilliseconds();
    daemon.closeClient(0);
    const uint64_t after = monotonicMilliseconds();
    EXPECT_EQ(daemon.clientTable.clients.size(), c.staying.size() + c.followers.size());
    if (!c.armed) {
      EXPECT_EQ(session.lingerDeadline, c.deadlineBefore);
      continue;
    }
    // Leaving at once shortens the grace to nothing but still sets the deadline, to the present
    // moment. The clock is read before and after the close, so the bounds hold however long the
    // call takes.
    const uint64_t grace = c.leaveNow ? 0 : kUnattendedGraceMs;
    EXPECT_GE(session.lingerDeadline, before + grace);
    EXPECT_LE(session.lingerDeadline, after + grace);
    EXPECT_EQ(session.lingerForPersons, c.forPersons);
  }
  daemon.sessionTable.sessions.clear();
}

TEST(ProcessStartTime, ReadsTheOwnProcessAndRefusesPidZero) {
  // Pid 0 names no process that could be a peer, so there is no start time to give. An empty
  // result keeps that apart from a real time.
  EXPECT_FALSE(processStartTime(0).has_value());
  EXPECT_TRUE(processStartTime(static_cast<uint32_t>(::getpid())).has_value());
}

}  // namespace
}  // namespace talvenrik
