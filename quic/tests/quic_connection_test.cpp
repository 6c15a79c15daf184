/*
 * Checks the parts of a connection that need no handshake: its stream and datagram queues, issued
 * IDs and poll timeout, then the send batch and random bytes. Most tests set up the object
 * directly and read its public fields after each step, without a peer. Two go to the system: one
 * sends a batch over loopback sockets, the other lowers the descriptor limit in a forked child so
 * that the test process keeps its own.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/unique_fd.h"
#include "quic/quic_connection.h"
#include "quic/quic_listener.h"

namespace talvenrik {
namespace {

// One step of a stream queue's life: append n bytes, or acknowledge up to an
// offset after marking everything appended as sent.
struct ChunkStep {
  char action;  // 'a' append, 's' mark sent, 'k' acknowledge [0, offset)
  std::uint64_t amount;
  // This and the two fields below are what the queue must show right after the step, not at the
  // end of the case.
  std::size_t chunks;
  std::uint64_t baseOffset;
  bool spare;
};

struct ChunkCase {
  const char* name;
  std::vector<ChunkStep> steps;
};

TEST(QuicSendQueue, ChunksFollowAppendsAndAcknowledgements) {
  // Chunks hold 16384 bytes, so 20000 take two. A partly acknowledged chunk stays whole: capped at
  // the sent 10000, the acknowledgement of 40000 releases nothing and the base stays 0. In the
  // last case the base is 100, so 16384 more bytes still fit one chunk, and the next byte opens a
  // second.
  const std::vector<ChunkCase> cases = {
      {"one byte takes one chunk", {{'a', 1, 1, 0, false}}},
      {"a full chunk stays one chunk", {{'a', 16384, 1, 0, false}}},
      {"the next byte opens a second", {{'a', 16385, 2, 0, false}}},
      {"acknowledging all of one chunk of two releases it as the spare",
       {{'a', 20000, 2, 0, false}, {'s', 20000, 2, 0, false}, {'k', 16384, 1, 16384, true}}},
      {"acknowledging everything releases the last chunk and moves the base to the end",
       {{'a', 100, 1, 0, false}, {'s', 100, 1, 0, false}, {'k', 100, 0, 100, true}}},
      {"an acknowledgement past the sent offset is capped there",
       {{'a', 40000, 3, 0, false}, {'s', 10000, 3, 0, false}, {'k', 40000, 3, 0, false}}},
      {"the spare is taken before a new chunk",
       {{'a', 16384, 1, 0, false}, {'s', 16384, 1, 0, false}, {'k', 16384, 0, 16384, true},
        {'a', 10, 1, 16384, false}}},
      {"a base that is not a chunk boundary keeps appends contiguous",
       {{'a', 100, 1, 0, false}, {'s', 100, 1, 0, false}, {'k', 100, 0, 100, true},
        {'a', 16384, 1, 100, false}, {'a', 1, 2, 100, false}}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    QuicConnection c;
    std::uint64_t written = 0;
    for (const auto& step : test.steps) {
      if (step.action == 'a') {
        std::vector<std::uint8_t> bytes(step.amount);
        // The value depends on the offset in the whole stream, not in this append, so the check
        // below can work it out again from the offset alone.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((written + i) * 7);
        c.appendStreamBytes(bytes);
        written += step.amount;
      } else if (step.action == 's') {
        // Nothing is really sent here; setting the offset is what lets the following
        // acknowledgement count.
        c.sentOffset = step.amount;
      } else {
        c.acknowledgeStream(0, step.amount);
      }
      EXPECT_EQ(c.sendChunks.size(), step.chunks);
      EXPECT_EQ(c.baseOffset, step.baseOffset);
      EXPECT_EQ(c.spareChunk != nullptr, step.spare);
      EXPECT_EQ(c.endOffset, written);
    }
    // Every byte still queued sits where its offset says.
    for (std::uint64_t offset = c.baseOffset; offset < c.endOffset; ++offset) {
      // Chunks are counted from the base, not from offset 0: with base 100, offset 16484 is
      // relative 16384, which is byte 0 of chunk 1.
      const std::uint64_t relative = offset - c.baseOffset;
      ASSERT_EQ((*c.sendChunks[relative / kQuicChunkSize])[relative % kQuicChunkSize],
                static_cast<std::uint8_t>(offset * 7))
          << offset;
    }
  }
}

TEST(QuicSendQueue, DatagramQueueDropsTheOldestPastItsLimit) {
  QuicConnection c;
  std::vector<std::uint8_t> payload(100000, 1);
  c.appendDatagram(payload);
  c.appendDatagram(payload);
  EXPECT_EQ(c.pendingDatagrams.size(), 2u);
  // A new fill value tells the newest payload from the two before it, so the last check shows that
  // the newcomer was kept.
  payload.assign(100000, 3);
  c.appendDatagram(payload);  // 300000 would pass 262144: the first goes
  EXPECT_EQ(c.pendingDatagrams.size(), 2u);
  EXPECT_EQ(c.pendingDatagramBytes, 200000u);
  EXPECT_EQ(c.pendingDatagrams.back()[0], 3);
}

TEST(QuicRouting, ThirtyThirdIssuedIdUnroutesTheOldest) {
  QuicConnection c;
  std::vector<QuicConnectionId> ids;
  // The IDs differ in their first byte alone, so a lookup must compare that byte to tell them
  // apart.
  for (std::uint8_t i = 0; i < 33; ++i) {
    const std::uint8_t bytes[8] = {i, 1, 2, 3, 4, 5, 6, 7};
    ids.push_back(QuicConnectionId::from(bytes, 8));
    c.rememberIssuedId(ids.back());
  }
  EXPECT_EQ(c.issuedIds.size(), 32u);
  EXPECT_FALSE(c.owns(ids[0].bytes.data(), 8));
  EXPECT_TRUE(c.owns(ids[1].bytes.data(), 8));
  EXPECT_TRUE(c.owns(ids[32].bytes.data(), 8));
  EXPECT_FALSE(c.owns(ids[1].bytes.data(), 7)) << "a prefix is another ID";
  c.forgetIssuedId(ids[5].bytes.data(), 8);
  EXPECT_FALSE(c.owns(ids[5].bytes.data(), 8));
  EXPECT_EQ(c.issuedIds.size(), 31u);
}

// Nanoseconds are rounded down to milliseconds and capped at 1000: 2500000 gives 2, 999999 gives
// 0, and 1001 ms gives 1000.
TEST(QuicTiming, ExpiryBecomesThePollTimeout) {
  struct Case {
    std::uint64_t leftNs;
    int timeoutMs;
  };
  const Case cases[] = {
      {0, 0},         {2'500'000, 2},          {999'999, 0},           {1'000'000'000, 1000},
      {1'001'000'000, 1000}, {1'500'000'000, 1000}, {60'000'000'000, 1000},
  };
  const std::uint64_t now = 5'000'000'000;
  for (const auto& test : cases) {
    EXPECT_EQ(quicExpiryTimeoutMs(now + test.leftNs, now), test.timeoutMs) << test.leftNs;
  }
  // An expiry already past must give 0; a plain unsigned subtraction would wrap to a huge wait and
  // end up at the cap.
  EXPECT_EQ(quicExpiryTimeoutMs(now - 1, now), 0);
}

TEST(QuicSendBatch, RefusesWhatItCannotHold) {
  QuicSendBatch batch;
  // One byte more than the longest packet taken, so the 2049 case has real memory behind it.
  const std::uint8_t packet[2049] = {};
  sockaddr_in6 address{};
  struct Case {
    std::size_t length;
    const void* address;
    std::uint32_t addressLength;
    bool taken;
  };
  const Case cases[] = {
      {0, &address, sizeof address, false},    {2049, &address, sizeof address, false},
      {100, &address, 0, false},               {100, &address, 129, false},
      {100, nullptr, sizeof address, false},   {2048, &address, sizeof address, true},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(batch.add(packet, test.length, test.address, test.addressLength), test.taken) << test.length;
  }
  // Only the last case was taken, so the refused ones must not have used up a place.
  EXPECT_EQ(batch.count, 1u);
}

TEST(QuicSendBatch, SeventeenPacketsLeaveInTwoSends) {
  // Non-blocking, so that the draining loop at the end stops on an empty socket instead of waiting
  // forever.
  UniqueFd receiver(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(receiver.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  // Binding to port 0 lets the system choose; this writes the chosen port back into the address,
  // which then serves as the destination.
  ASSERT_EQ(::getsockname(receiver.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  UniqueFd sender(::socket(AF_INET, SOCK_DGRAM, 0));

  QuicSendBatch batch;
  // Each packet carries its own index, so the receiving end can check order as well as number.
  for (std::uint8_t i = 0; i < 16; ++i) {
    const std::uint8_t packet[3] = {i, i, i};
    ASSERT_TRUE(batch.add(packet, sizeof packet, &address, sizeof address));
  }
  const std::uint8_t extra[1] = {16};
  EXPECT_FALSE(batch.add(extra, 1, &address, sizeof address)) << "a 17th packet waits for the next batch";
  batch.send(sender.get());
  // Sending empties the batch, which is what makes room for the packet just refused.
  EXPECT_EQ(batch.count, 0u);
  ASSERT_TRUE(batch.add(extra, 1, &address, sizeof address));
  batch.send(sender.get());
  batch.send(sender.get());  // empty: nothing more leaves

  std::vector<std::uint8_t> firsts;
  std::uint8_t buffer[16];
  for (ssize_t got; (got = ::recv(receiver.get(), buffer, sizeof buffer, 0)) > 0;) firsts.push_back(buffer[0]);
  ASSERT_EQ(firsts.size(), 17u);
  for (std::uint8_t i = 0; i < 17; ++i) EXPECT_EQ(firsts[i], i);
}

// At the descriptor limit, which the daemon runs into on purpose, random
// bytes must still come: no descriptor is involved.
TEST(QuicRandom, WorksWithNoDescriptorLeft) {
  // A lowered limit would hamper the tests that follow, so only the child gets it. It leaves
  // through _exit with a code for each failure, without running the test program's own exit
  // handlers.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Descriptor numbers must stay below 3, which leaves just 0, 1 and 2.
    rlimit limit{3, 3};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    // With 0 to 2 open the first dup already fails. Three tries also cover a start with some of
    // them closed: the successful ones fill the gaps, and three successes would mean the limit
    // isn't in force.
    if (::dup(0) >= 0 && ::dup(0) >= 0 && ::dup(0) >= 0) ::_exit(3);  // the limit holds
    std::uint8_t bytes[64] = {};
    if (!fillRandom(bytes, sizeof bytes)) ::_exit(4);
    // Overwrites the same buffer, so the zero check below judges these bytes and not those of the
    // call before.
    quicRand(bytes, sizeof bytes, nullptr);  // aborts on failure
    std::uint8_t zero = 0;
    for (auto byte : bytes) zero |= byte;
    ::_exit(zero != 0 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // An abort in the child ends it by a signal, so it shows up here and not as an exit code.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace talvenrik
