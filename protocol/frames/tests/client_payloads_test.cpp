/*
 * Exercises the host's handling of what a client sends: Acks, HistoryWants, bulk chunks,
 * typography facts and pane datagrams. The decoder tests build a good payload with the matching
 * encoder or a ByteWriter, then bend one field or the length and expect ok to turn false. The
 * window tests follow a second path, in which a record enters AckWindow, its bytes are added to
 * SendPacer's awaiting count by hand, and acknowledging or reading a datagram must take both away
 * together. ExpireInFlight does the same accounting for records that time out.
 */
#include "protocol/frames/client_payloads.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/tests/exact_buffer.h"
#include "protocol/frames/ack_window.h"
#include "protocol/frames/frame.h"
#include "protocol/frames/outbound_queue.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::ExactBuffer;

// Reduces the window to (binding, endMark) pairs in stored order, so one comparison shows both
// which records survived and that their order was kept.
std::vector<std::pair<uint32_t, uint64_t>> keys(const AckWindow& window) {
  std::vector<std::pair<uint32_t, uint64_t>> out;
  for (const AckRecord& r : window.records) out.emplace_back(r.binding, r.endMark);
  return out;
}

TEST(AckWindow, AcknowledgeAndForget) {
  SendPacer pacer;
  AckWindow window;
  // Each record is binding, end mark, bytes and a time. The marks of binding 3 run 4, 10, 11, 9,
  // so a scan that stopped at the first mark above 10 would miss the last record. The bytes add up
  // to 1311.
  const AckRecord records[] = {{3, 4, 100, 0}, {4, 5, 10, 0}, {3, 10, 200, 0}, {3, 11, 1, 0}, {3, 9, 1000, 0}};
  for (const AckRecord& r : records) {
    window.records.push_back(r);
    // The window does not add to the pacer when a record is pushed straight into it, so the test
    // must keep the two in step itself.
    pacer.datagramBytesAwaiting += r.bytes;
  }
  window.acknowledge(3, 2, pacer);  // below every mark: nothing
  EXPECT_EQ(window.records.size(), 5u);
  AckWindow copy = window;
  SendPacer copyPacer = pacer;

  // An acknowledgement is cumulative within one binding: marks 4, 10 and 9 of binding 3 go, which
  // credits 100 + 200 + 1000 = 1300 bytes and leaves 10 + 1 = 11 awaiting.
  window.acknowledge(3, 10, pacer);
  EXPECT_EQ(keys(window), (std::vector<std::pair<uint32_t, uint64_t>>{{4, 5}, {3, 11}}));
  EXPECT_EQ(pacer.datagramBytesAwaiting, 11u);
  EXPECT_EQ(pacer.acknowledgedDatagramBytes, 1300u);

  // Forgetting matches one exact mark, so marks 4 and 9 stay although they are lower. The 200
  // bytes stop being awaited, 1311 - 200 = 1111, but are not credited as acknowledged.
  copy.forget(3, 10, copyPacer);
  EXPECT_EQ(keys(copy), (std::vector<std::pair<uint32_t, uint64_t>>{{3, 4}, {4, 5}, {3, 11}, {3, 9}}));
  EXPECT_EQ(copyPacer.acknowledgedDatagramBytes, 0u);
  EXPECT_EQ(copyPacer.datagramBytesAwaiting, 1111u);

  // Mark 100 covers what is left of binding 3 only; binding 4 needs its own call.
  window.acknowledge(3, 100, pacer);
  window.acknowledge(4, 100, pacer);
  EXPECT_TRUE(window.records.empty());
  EXPECT_EQ(pacer.datagramBytesAwaiting, 0u);
}

TEST(ReadPaneDatagram, KeepsOthersAndTakesItsOwn) {
  // The frame generation equals the end mark of the record pushed below, and that record is gone
  // once this header has been read.
  PaneFrameHeader head{.baseIsAcknowledged = 1, .baseGeneration = 5, .frameGeneration = 10, .stateByte = 2};
  Bytes payload;
  encodePaneFrameHeader(payload, head);
  payload.push_back(0xee);  // content
  Bytes own;
  ASSERT_TRUE(writeFrame(own, 33, 3, payload.data(), payload.size()));
  Bytes other;
  ASSERT_TRUE(writeFrame(other, 33, 4, payload.data(), payload.size()));
  // One byte is too short for a pane frame header, yet the frame around it is well formed and
  // addressed to pane 3.
  const uint8_t bad[] = {0};
  Bytes unreadable;
  ASSERT_TRUE(writeFrame(unreadable, 33, 3, bad, 1));

  SendPacer pacer;
  AckWindow window;
  window.records.push_back({3, 10, 50, 0});
  pacer.datagramBytesAwaiting = 50;
  bool taken = false;
  EXPECT_FALSE(readPaneDatagram(other, 3, window, pacer, taken));
  EXPECT_FALSE(taken);
  // The frame is for this pane, so it is taken even though its header cannot be read; the window
  // must then stay as it was, with its one record.
  EXPECT_TRUE(readPaneDatagram(unreadable, 3, window, pacer, taken));
  EXPECT_TRUE(taken);
  EXPECT_EQ(window.records.size(), 1u);
  EXPECT_TRUE(readPaneDatagram(own, 3, window, pacer, taken));
  EXPECT_TRUE(window.records.empty());
  EXPECT_EQ(pacer.datagramBytesAwaiting, 0u);
  own.push_back(0);  // a length that disagrees with the datagram
  EXPECT_FALSE(readPaneDatagram(own, 3, window, pacer, taken));
}

TEST(DecodeAck, Cases) {
  Ack ack;
  ack.echoTime = 7;
  ack.holdTime = 3;
  ack.receivedBytes = 1000;
  Bytes empty;
  encodeAck(empty, ack);
  // Two 8-byte values, one 4-byte value and a one-byte count of zero: 8 + 4 + 8 + 1 = 21. The
  // cases below swap that last byte for another count.
  EXPECT_EQ(empty.size(), 21u);
  EXPECT_TRUE(decodeAck(empty).ok);

  Bytes tooMany = empty;
  tooMany.pop_back();
  ByteWriter{tooMany}.putVarint(257);
  // An entry takes at least 25 bytes, a one-byte pane and three 8-byte values, so 257 of them fit
  // here and the refusal is not for lack of bytes.
  tooMany.resize(tooMany.size() + 257 * 25);
  EXPECT_FALSE(decodeAck(tooMany).ok);

  // The count byte appended, not assigned through back(): GCC 12 at -O3
  // misreads the latter as writing before the copied buffer.
  Bytes shortList(empty.begin(), empty.end() - 1);
  shortList.push_back(2);
  // Two entries need at least 50 bytes; 40 hold one whole entry and part of the next.
  shortList.resize(shortList.size() + 40);
  EXPECT_FALSE(decodeAck(shortList).ok);

  Bytes longPane(empty.begin(), empty.end() - 1);
  longPane.push_back(1);
  // 0x80 0x00 spells zero in two varint bytes where one would do. The 24 bytes added next complete
  // the entry, so only the overlong pane is at odds with the format.
  longPane.insert(longPane.end(), {0x80, 0x00});
  longPane.resize(longPane.size() + 24);
  EXPECT_FALSE(decodeAck(longPane).ok);
}

// Seeded random Acks and HistoryWants read back; every truncation and any
// trailing byte is refused.
TEST(ClientPayloads, RoundTripsAndTruncations) {
  std::mt19937_64 rng(0x9110);
  for (int round = 0; round < 300; ++round) {
    Ack ack;
    ack.echoTime = rng();
    ack.holdTime = static_cast<uint32_t>(rng());
    ack.receivedBytes = rng();
    const size_t count = rng() % 6;
    for (size_t i = 0; i < count; ++i) {
      // The shift lies between 32 and 63, so the pane fits 32 bits and its size varies widely,
      // which gives varints of different lengths.
      ack.entries.push_back({static_cast<uint32_t>(rng() >> (rng() % 64 | 32)), rng(), rng(), rng()});
    }
    Bytes bytes;
    encodeAck(bytes, ack);
    const Ack back = decodeAck(ExactBuffer(bytes).span());
    ASSERT_TRUE(back.ok);
    ASSERT_EQ(back.entries.size(), count);
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(back.entries[i].pane, ack.entries[i].pane);
      EXPECT_EQ(back.entries[i].effectsThrough, ack.entries[i].effectsThrough);
    }
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      EXPECT_FALSE(decodeAck(ExactBuffer(std::span<const uint8_t>(bytes.data(), cut)).span()).ok);
    }
    bytes.push_back(0);
    EXPECT_FALSE(decodeAck(ExactBuffer(bytes).span()).ok);

    HistoryWant want;
    want.epoch = static_cast<uint32_t>(rng());
    want.list = static_cast<uint8_t>(rng() % 3);
    uint64_t at = rng() % 1000;
    for (size_t i = rng() % 5; i > 0; --i) {
      // Each range starts 0 to 2 past the end of the one before and holds at least one line, so
      // the list rises, may touch and never overlaps, as the decoder requires.
      const uint64_t start = at + rng() % 3;
      const uint64_t end = start + 1 + rng() % 50;
      want.ranges.push_back({start, end});
      at = end;
    }
    Bytes wire;
    encodeHistoryWant(wire, want);
    const HistoryWant wantBack = decodeHistoryWant(ExactBuffer(wire).span());
    ASSERT_TRUE(wantBack.ok);
    EXPECT_EQ(wantBack.ranges, want.ranges);
    EXPECT_EQ(wantBack.list, want.list);
    for (size_t cut = 0; cut < wire.size(); ++cut) {
      EXPECT_FALSE(decodeHistoryWant(ExactBuffer(std::span<const uint8_t>(wire.data(), cut)).span()).ok);
    }
    wire.push_back(0);
    EXPECT_FALSE(decodeHistoryWant(ExactBuffer(wire).span()).ok);
  }
}

// The encoder writes these ranges without judging them, so the decoder is what refuses. Ranges may
// touch, as 9 and 9 do, but may not overlap, as 8 < 9 does, or be empty, and list 3 is past the
// highest one, 2.
TEST(DecodeHistoryWant, Ranges) {
  auto decode = [](std::vector<LineRange> ranges, uint8_t list) {
    Bytes wire;
    encodeHistoryWant(wire, {.epoch = 1, .ranges = ranges, .list = list});
    return decodeHistoryWant(wire).ok;
  };
  EXPECT_TRUE(decode({{5, 9}, {9, 12}}, 0));
  EXPECT_FALSE(decode({{5, 9}, {8, 12}}, 0));
  EXPECT_FALSE(decode({{7, 7}}, 0));
  EXPECT_FALSE(decode({{5, 9}}, 3));
}

TEST(DecodeBulkChunk, Tails) {
  Bytes chunk;
  encodeBulkChunk(chunk, {.transferId = 4, .sequence = 2, .final = true, .data = {}, .digest = sha256({})});
  EXPECT_TRUE(decodeBulkChunk(chunk).ok);
  Bytes withZero = chunk;
  // The optional tail starts with a byte that must be 1; a sender with no extra value leaves the
  // tail out instead of writing a zero.
  withZero.push_back(0);
  EXPECT_FALSE(decodeBulkChunk(withZero).ok);
  Bytes withExtra = chunk;
  // The marker 1, then four bytes read with the lowest first: 1, 2, 3, 4 become 0x04030201.
  withExtra.insert(withExtra.end(), {1, 1, 2, 3, 4});
  const ClientBulkChunk extra = decodeBulkChunk(withExtra);
  EXPECT_TRUE(extra.ok);
  EXPECT_EQ(extra.extraValue, 0x04030201u);
  // Nine bytes cover the transfer id, the sequence and the final flag; the data length comes next.
  // All 65536 data bytes are supplied, so the length itself is what breaks the bound.
  Bytes tooLong = {1, 0, 0, 0, 0, 0, 0, 0, 0};
  ByteWriter{tooLong}.putVarint(65536);
  tooLong.resize(tooLong.size() + 65536);
  EXPECT_FALSE(decodeBulkChunk(tooLong).ok);
  // The ninth byte is the final flag, which may be 0 or 1 but not 2.
  Bytes badFinal = {1, 0, 0, 0, 0, 0, 0, 0, 2, 0};
  EXPECT_FALSE(decodeBulkChunk(badFinal).ok);
}

TEST(DecodeTypographyFacts, Bounds) {
  Bytes head;
  ByteWriter w{head};
  // Five 16-bit values and two single bytes make the 12-byte head. The first value is the width,
  // and the last byte, index 11, counts the font records that follow.
  for (uint16_t v : {640, 1280, 10, 20, 30}) w.putU16(v);
  w.putU8(0);
  w.putU8(0);
  ASSERT_EQ(head.size(), 12u);
  EXPECT_TRUE(decodeTypographyFacts(head).ok);
  Bytes zeroWidth = head;
  zeroWidth[0] = zeroWidth[1] = 0;
  EXPECT_FALSE(decodeTypographyFacts(zeroWidth).ok);

  // Appends one whole font record to the good head, so only the name length and the first byte
  // after the name differ between calls. The limits are 47 bytes and 2.
  auto withFont = [&](size_t nameLength, uint8_t byte1) {
    Bytes bytes = head;
    bytes[11] = 1;
    ByteWriter writer{bytes};
    writer.putString(std::string(nameLength, 'f'));
    writer.putU8(byte1);
    writer.putU8(0);
    for (uint16_t v : {1, 2, 3, 4}) writer.putU16(v);
    bytes.resize(bytes.size() + 1120);
    return decodeTypographyFacts(ExactBuffer(bytes).span()).ok;
  };
  EXPECT_TRUE(withFont(47, 2));
  EXPECT_FALSE(withFont(48, 2));
  EXPECT_FALSE(withFont(47, 3));
}

TEST(ExpireInFlight, LossTimeout) {
  InFlightSweep sweep;
  sweep.minimumTimeout = 1000;
  sweep.bytesInFlight = 500;
  // 200 bytes, sent at 10'000. With a minimum timeout of 1000 the record expires at 11'000
  // exactly, not at 10'999, and its bytes then leave the flight: 500 - 200 = 300.
  const InFlightRecord record{1, 2, 200, 10'000};
  EXPECT_FALSE(expireInFlight(record, 10'999, sweep));
  EXPECT_TRUE(expireInFlight(record, 11'000, sweep));
  EXPECT_EQ(sweep.bytesInFlight, 300u);
  EXPECT_EQ(sweep.expired.size(), 1u);
  // The timeout becomes 2 * 800 = 1600, so the record lives until 11'600.
  sweep.smoothedRoundTrip = 800;  // twice the round trip beats the minimum
  EXPECT_FALSE(expireInFlight(record, 11'599, sweep));
}

}  // namespace
}  // namespace talvenrik
