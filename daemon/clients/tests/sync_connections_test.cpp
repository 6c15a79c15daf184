/*
 * Hands hello bytes and acknowledgements to a daemon by direct call and checks the client records
 * and stream offsets that result. A granted token is encoded into a hello and fed in pieces, and
 * the client is then looked up by its connection's address. The output tests skip the hello: they
 * add a client, fill its buffer, flush, and acknowledge by hand to make room. A last table checks
 * the texts of close codes.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "core/host_helpers.h"
#include "core/sha256.h"
#include "daemon/daemon.h"
#include "daemon/clients/quic_close_reasons.h"
#include "quic/sync_hello.h"

namespace talvenrik {
namespace {

// QUIC clients without a listener: the connection records stand alone, so
// the hello and the output queue are seen without a network.
class SyncFixture : public testing::Test {
 protected:
  std::array<uint8_t, 32> grant() {
    std::array<uint8_t, 32> token{};
    EXPECT_TRUE(daemon.grantSyncToken(77, token));
    return token;
  }
  // Pieces follow each other without a gap, the last one shorter where needed: 10 bytes in pieces
  // of 7 arrive as 7 and 3. A piece of 0 would never advance.
  void feed(QuicConnection& connection, const std::vector<uint8_t>& bytes, std::size_t piece) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      daemon.onSyncConnectionFrame(connection, bytes.data() + at, std::min(piece, bytes.size() - at));
    }
  }
  const Client& clientOf(const QuicConnection& connection) {
    const std::optional<std::size_t> index = daemon.clientOfConnection(&connection);
    EXPECT_TRUE(index.has_value());
    return daemon.clientTable.clients[index.value_or(0)];
  }

  Daemon daemon;
};

TEST_F(SyncFixture, ASyncTokenGivesStandingOnceHoweverItIsCut) {
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{100}}) {
    SCOPED_TRACE(piece);
    // The round before left clients whose connections have gone out of scope; they are dropped
    // before new ones are looked up by address.
    daemon.clientTable.clients.clear();
    const std::array<uint8_t, 32> token = grant();
    const std::vector<uint8_t> hello = encodeSyncTokenHello(token);
    QuicConnection first;
    feed(first, hello, piece);
    const Client& client = clientOf(first);
    EXPECT_TRUE(client.syncReady);
    EXPECT_FALSE(client.closing);
    EXPECT_TRUE(client.hasToken);
    EXPECT_EQ(client.tokenScopes, kSyncTokenScopes);
    EXPECT_TRUE(client.tokenStoreExempt);
    EXPECT_TRUE(client.actsForPerson);
    EXPECT_EQ(client.tokenFingerprint, hexEncode(sha256(token)));
    EXPECT_TRUE(daemon.quicState.resumeEntries.empty()) << "a sync token is good once";

    QuicConnection second;
    feed(second, hello, piece);
    EXPECT_TRUE(clientOf(second).closing) << "the spent token is refused";
    EXPECT_FALSE(clientOf(second).syncReady);
  }
}

TEST_F(SyncFixture, RefusedHellosEndTheClient) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const std::array<uint8_t, 32> token = grant();
  std::vector<uint8_t> unknown = encodeSyncTokenHello(token);
  // Byte 5 lies past the kind and length bytes, so the hello keeps its form and only the token
  // differs from the granted one.
  unknown[5] ^= 1;
  const std::vector<Case> cases = {
      {"kind 0", {0, 1, 1}},
      {"kind 3", {3, 1, 1}},
      {"token length 0", {1, 0}},
      {"token length 65", {1, 65}},
      {"a token never issued", unknown},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    QuicConnection connection;
    feed(connection, test.bytes, test.bytes.size());
    EXPECT_TRUE(clientOf(connection).closing);
    EXPECT_FALSE(clientOf(connection).syncReady);
    // Closed at once with one reason for all, not left to its idle time.
    EXPECT_TRUE(clientOf(connection).quicClosePending);
    EXPECT_EQ(clientOf(connection).quicCloseCode, codeOf(FarewellCode::TokenUnknown));
  }
  ASSERT_EQ(daemon.quicState.resumeEntries.size(), 1u) << "a refused hello spends no token";

  // Moves the expiry to 1 ms in the past instead of waiting. The granted token is still in the
  // table, so its age alone is what refuses it.
  daemon.quicState.resumeEntries[0].expiresAtMs = monotonicMilliseconds() - 1;
  QuicConnection late;
  feed(late, encodeSyncTokenHello(token), 100);
  EXPECT_TRUE(clientOf(late).closing) << "a token past its 60 s is refused";
}

TEST_F(SyncFixture, BytesAfterTheHelloReachTheReader) {
  const std::array<uint8_t, 32> token = grant();
  std::vector<uint8_t> stream = encodeSyncTokenHello(token);
  stream.push_back(0x01);  // the first byte of a protocol frame
  QuicConnection connection;
  // One call carries both the hello and the byte after it, so the hello's reader must pass on what
  // it did not use.
  feed(connection, stream, stream.size());
  EXPECT_TRUE(clientOf(connection).syncReady);
  EXPECT_EQ(clientOf(connection).preambleState, PreambleState::Protocol);
}

// A QUIC client's output is never cut out of its reliable stream: what does
// not fit the stream queue waits in the outbound buffer, in order.
TEST_F(SyncFixture, OutputBeyondTheStreamQueueWaitsAndKeepsItsOrder) {
  QuicConnection connection;
  connection.streamId = 0;
  const std::size_t index = daemon.addClient(&connection);
  std::vector<uint8_t> output(600000);
  // The division keeps the pattern from repeating every 256 bytes: index 0 gives 0 and index 256
  // gives 3329, which is 1 as a byte. A block put at the wrong offset therefore shows.
  for (std::size_t i = 0; i < output.size(); ++i) output[i] = static_cast<uint8_t>(i * 13 + i / 251);
  daemon.clientTable.clients[index].outBuffer = output;

  // Each flush adds at most 262144 bytes to the emptied queue, so 600000 goes out as 262144,
  // 262144 and 75712, leaving 337856, 75712 and 0 unsent.
  const std::uint64_t expectedEnds[] = {262144, 524288, 600000};
  for (const std::uint64_t end : expectedEnds) {
    daemon.flushClientOutput(index);
    ASSERT_EQ(connection.endOffset, end);
    for (std::uint64_t offset = connection.baseOffset; offset < connection.endOffset; ++offset) {
      const std::uint64_t relative = offset - connection.baseOffset;
      ASSERT_EQ((*connection.sendChunks[relative / kQuicChunkSize])[relative % kQuicChunkSize], output[offset]) << offset;
    }
    EXPECT_EQ(daemon.clientTable.clients[index].unsentBytes(), output.size() - end);
    daemon.flushClientOutput(index);
    EXPECT_EQ(connection.endOffset, end) << "nothing more fits before an acknowledgement";
    connection.sentOffset = connection.endOffset;
    connection.acknowledgeStream(0, connection.endOffset);
  }
  EXPECT_TRUE(daemon.clientTable.clients[index].outBuffer.empty());
  // The connection is a local and ends before the fixture's daemon does, so the client must let go
  // of the pointer first.
  daemon.clientTable.clients[index].quicConnection = nullptr;
}

// While the listener exists, what the stream holds until acknowledged is
// owed to the client like its buffer: it counts in the queued, outbound and
// retained bytes, and its acknowledgements count as stall progress.
TEST_F(SyncFixture, TheStreamsQueueCountsTowardsTheClientsBudgets) {
  QuicConnection connection;
  connection.streamId = 0;
  const std::size_t index = daemon.addClient(&connection);
  daemon.clientTable.clients[index].outBuffer.assign(300000, 7);
  daemon.flushClientOutput(index);
  ASSERT_EQ(connection.endOffset, 262144u);
  // Taken before the listener exists, as the base for the later sum: 37856 bytes are still in the
  // buffer and 262144 in the stream.
  const uint64_t retainedWithout = daemon.clientRetainedBytes(daemon.clientTable.clients[index]);
  EXPECT_EQ(daemon.clientQueuedBytes(index), 300000u - 262144u);

  daemon.quicState.quicListener = std::make_unique<QuicListener>();
  EXPECT_EQ(daemon.clientQueuedBytes(index), 300000u);
  EXPECT_EQ(daemon.clientOutboundBytes(index), 300000u);
  EXPECT_EQ(daemon.clientRetainedBytes(daemon.clientTable.clients[index]), retainedWithout + 262144u);

  // A stalled client whose buffer stays as it was still makes progress as
  // the stream is acknowledged: 65535 bytes are not enough, 65536 are.
  const uint64_t now = monotonicMilliseconds();
  Client& client = daemon.clientTable.clients[index];
  client.stallSince = now;
  client.stallPending = daemon.clientQueuedBytes(index);
  connection.sentOffset = connection.endOffset;
  connection.acknowledgeStream(0, 65535);
  EXPECT_FALSE(daemon.stallExtends(index, now));
  // Acknowledged offsets are totals, not steps: this is one byte more than the call before. What
  // is owed falls from 300000 to 234464, and that becomes the mark the next stall check measures
  // from.
  connection.acknowledgeStream(0, 65536);
  EXPECT_TRUE(daemon.stallExtends(index, now));
  EXPECT_EQ(client.stallPending, 300000u - 65536u);
  client.quicConnection = nullptr;
}

TEST(QuicCloseReasons, CodesAndTexts) {
  struct Case {
    uint8_t code;
    std::size_t length;
    std::string_view start;
  };
  // Sizes are in bytes: the apostrophe in the last row takes three in UTF-8. That row's start
  // covers 53 of its 68 bytes, so the texts are compared as prefixes. Codes 0, 23 and 255 share
  // the general text.
  const Case cases[] = {
      {13, 43, "The access token for this host has expired."},
      {7, 43, "This workspace moved to another connection."},
      {0, 21, "The connection ended."},
      {23, 21, "The connection ended."},
      {255, 21, "The connection ended."},
      {2, 68, "The connection ended on data that couldn\u2019t be read."},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(quicCloseText(test.code).size(), test.length) << int(test.code);
    EXPECT_TRUE(quicCloseText(test.code).starts_with(test.start)) << int(test.code);
  }
  // The base leaves its low byte at zero, so 13 shows there as 0x0D.
  EXPECT_EQ(kQuicCloseCodeBase + 13, 0x5456520Du);
}

}  // namespace
}  // namespace talvenrik
