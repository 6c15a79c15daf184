// Local records: the header check both readers share, and the descriptor
// stream's frame reader, which this platform never serves (no peer identity
// is attested) and which is driven here with an identity the test attests.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/host_helpers.h"
#include "core/pending_ops.h"
#include "core/sha256.h"
#include "daemon/daemon.h"
#include "daemon/clients/local_request.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;

// The head of a record in five bytes: the type, then the length with its low byte first. Type 1
// with a length of 75 gives 1, 75, 0, 0, 0. A caller that wants a payload appends it.
Bytes header(uint8_t type, uint32_t length) {
  return {type, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 24)};
}

TEST(LocalRecords, HeadersAreCheckedByLengthThenType) {
  struct Case {
    uint8_t type;
    uint32_t length;
    HandshakeVerdict verdict;
  };
  // The pairs sit on either side of a bound, such as 72 and 73 for type 1. A length of 37748809
  // gives NeedMore even for type 0, which is Invalid at 32, so the length limit has to be tested
  // before the type.
  const Case cases[] = {
      {1, 72, HandshakeVerdict::Invalid},        {1, 73, HandshakeVerdict::Valid},
      {2, 31, HandshakeVerdict::Invalid},        {2, 32, HandshakeVerdict::Valid},
      {3, 33, HandshakeVerdict::Invalid},        {4, 32, HandshakeVerdict::Valid},
      {129, 54, HandshakeVerdict::Valid},        {129, 53, HandshakeVerdict::Invalid},
      {130, 33, HandshakeVerdict::Valid},        {0, 32, HandshakeVerdict::Invalid},
      {5, 32, HandshakeVerdict::Invalid},        {1, 37748808, HandshakeVerdict::Valid},
      {1, 37748809, HandshakeVerdict::NeedMore}, {0, 37748809, HandshakeVerdict::NeedMore},
      {1, 0xFFFFFFFF, HandshakeVerdict::NeedMore},
  };
  for (const Case& c : cases) {
    const HandshakeRecord record = parseHandshakeRecord(header(c.type, c.length).data(), kLocalRecordLimit);
    EXPECT_EQ(record.verdict, c.verdict) << int(c.type) << " " << c.length;
    if (c.verdict == HandshakeVerdict::Valid) {
      EXPECT_EQ(record.length, c.length);
    }
  }
}

std::optional<PeerExecutable> attested() {
  PeerExecutable identity;
  identity.identity = {1, 2, 4242};
  identity.digest[0] = 0xAB;
  return identity;
}

constexpr BinaryIdentity kStreamAppBinary{3, 4};

// The person's own app on a socket pair, as a descriptor stream opens.
class StreamFixture : public testing::Test {
 protected:
  StreamFixture() {
    daemon.hostFacts.instanceId = 5;
    daemon.clientTable.trustedAppBinaries = {kStreamAppBinary};
    daemon.clientTable.pendingOps = PendingOpTable::create(daemon.hostFacts.instanceId, 4, 4);
  }

  // Adds a client record straight to the table, without an accept, and returns its index. The
  // client owns one end of the pair and the fixture the other; a further call replaces peer and so
  // closes the end held before.
  std::size_t app() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    Client client;
    client.connection = UniqueFd(ends[0]);
    client.isLocal = 1;
    client.clientId = daemon.clientTable.nextConnectionId++;
    client.connectedMonotonicMs = monotonicMilliseconds();
    client.peerExecutablePath = "/opt/app";
    client.peerBinary = kStreamAppBinary;
    client.peerBinaryKnown = true;
    daemon.clientTable.clients.push_back(std::move(client));
    peer = UniqueFd(ends[1]);
    return daemon.clientTable.clients.size() - 1;
  }

  // The preamble is handed to readClient directly rather than written to the socket. The 9 is the
  // request number that the answer must carry back.
  void open(std::size_t index) {
    const auto preamble = encodeLocalRequest({LocalRequestKind::DescriptorStream, 9});
    daemon.readClient(index, preamble.data(), preamble.size());
  }

  // Drains what the daemon wrote. End of stream and nothing waiting both stop the loop, so an
  // empty result shows silence but not whether the connection has closed; the tests look at
  // closing for that.
  Bytes received() {
    Bytes bytes;
    uint8_t buffer[4096];
    for (;;) {
      const ssize_t got = ::recv(peer.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (got <= 0) break;
      bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
  }

  Daemon daemon;
  UniqueFd peer;
};

TEST_F(StreamFixture, WithoutAnAttestedPeerTheStreamEndsUnanswered) {
  const std::size_t index = app();
  open(index);
  EXPECT_TRUE(daemon.clientTable.clients[index].closing);
  EXPECT_TRUE(received().empty());
}

// Four words of eight bytes, low byte first, make up the 32 bytes the head announces, so a whole
// frame is 37 bytes.
Bytes operationFrame(uint8_t type, std::array<uint64_t, 4> words) {
  Bytes frame = header(type, 32);
  for (const uint64_t word : words) {
    for (int i = 0; i < 8; ++i) frame.push_back(static_cast<uint8_t>(word >> (8 * i)));
  }
  return frame;
}

TEST_F(StreamFixture, AnAttestedStreamIsAnsweredAndEachBadFrameEndsIt) {
  daemon.clientTable.identityReference = attested();
  daemon.clientTable.readPeerIdentity = [](int) { return attested(); };
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The 72 fixed bytes are five words (40) and a digest (32); the blob adds 3, which the last word
  // repeats. Digest and length agree with the blob, which leaves the missing terminal as the
  // reason to refuse the frame.
  Bytes adopt = header(1, 72 + 3);
  for (const uint64_t word : {1ull, 1ull, 0ull, 1ull, 3ull}) {
    for (int i = 0; i < 8; ++i) adopt.push_back(static_cast<uint8_t>(word >> (8 * i)));
  }
  const Bytes blob{'a', 'b', 'c'};
  const std::array<uint8_t, 32> digest = sha256(blob);
  adopt.insert(adopt.end(), digest.begin(), digest.end());
  adopt.insert(adopt.end(), blob.begin(), blob.end());
  // The entries made by header alone carry no payload, so the stream must end on those five bytes.
  // Type 130 with 33 bytes passes parseHandshakeRecord and is refused here for its direction.
  const Case cases[] = {
      {"type 5", header(5, 32)},
      {"type 2 of 31 bytes", header(2, 31)},
      {"type 1 of 72 bytes", header(1, 72)},
      {"a host-to-app type", header(130, 33)},
      {"a frame past the cap", header(1, 37748809)},
      {"type 1 without a terminal", adopt},
      {"w0 zero", operationFrame(2, {0, 1, 1, 1})},
      {"w1 and w2 zero", operationFrame(3, {1, 0, 0, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t index = app();
    open(index);
    ASSERT_FALSE(daemon.clientTable.clients[index].closing);
    const Bytes reply = received();
    ASSERT_EQ(reply.size(), kLocalReplyHeadLength);
    EXPECT_EQ(reply[16], 0x83);
    EXPECT_EQ(reply[17], 0);
    EXPECT_EQ(readLocalU64(reply.data() + 18), 9u);
    EXPECT_NE(daemon.clientTable.clients[index].frameReader, nullptr);
    daemon.readClient(index, c.bytes.data(), c.bytes.size());
    EXPECT_TRUE(daemon.clientTable.clients[index].closing);
    EXPECT_EQ(daemon.clientTable.clients[index].frameReader, nullptr);
    EXPECT_TRUE(received().empty());
  }
}

TEST_F(StreamFixture, APartFrameWaitsAndAPeerThatChangedEndsTheStream) {
  daemon.clientTable.identityReference = attested();
  daemon.clientTable.readPeerIdentity = [](int) { return attested(); };
  const std::size_t index = app();
  open(index);
  (void)received();
  const Bytes frame = operationFrame(2, {1, 1, 0, 1});
  daemon.readClient(index, frame.data(), 3);
  EXPECT_FALSE(daemon.clientTable.clients[index].closing);
  EXPECT_NE(daemon.clientTable.clients[index].completionDeadline, 0u);
  // Another program behind the same socket is no longer the attested peer.
  daemon.clientTable.readPeerIdentity = [](int) {
    std::optional<PeerExecutable> other = attested();
    other->digest[0] = 0xAC;
    return other;
  };
  // The other 34 bytes complete the frame. The identity numbers are unchanged and only the first
  // digest byte differs, 0xAC for 0xAB, so the digest must be compared again after the opening.
  daemon.readClient(index, frame.data() + 3, frame.size() - 3);
  EXPECT_TRUE(daemon.clientTable.clients[index].closing);
}

TEST_F(StreamFixture, AnOpenStreamOwesItsAdoptionWithinTheDeadline) {
  daemon.clientTable.identityReference = attested();
  daemon.clientTable.readPeerIdentity = [](int) { return attested(); };
  const std::size_t index = app();
  open(index);
  ASSERT_FALSE(daemon.clientTable.clients[index].closing);
  EXPECT_NE(daemon.clientTable.clients[index].completionDeadline, 0u);
  // Once the adoption is answered the stream owes nothing more.
  daemon.clientTable.clients[index].adoptionAnswered = 1;
  // With the flag set by hand and no partial input waiting, nothing is owed, so arming again must
  // clear the deadline to 0.
  daemon.armPartialInputDeadline(index);
  EXPECT_EQ(daemon.clientTable.clients[index].completionDeadline, 0u);
}

TEST_F(StreamFixture, ARemovalWhileTheReaderRunsKeepsItsReader) {
  const std::size_t index = app();
  daemon.clientTable.clients[index].frameReader = std::make_unique<LocalFrameReader>();
  // The flag stands for a reader that is still on the call stack: freeing it then would destroy
  // the object whose code is running. The record itself stays at its index, so a second removal
  // can release the reader.
  daemon.clientTable.clients[index].receiving = true;
  daemon.removeClient(index);
  EXPECT_NE(daemon.clientTable.clients[index].frameReader, nullptr);
  daemon.clientTable.clients[index].receiving = false;
  daemon.removeClient(index);
  EXPECT_EQ(daemon.clientTable.clients[index].frameReader, nullptr);
}

}  // namespace
}  // namespace talvenrik
