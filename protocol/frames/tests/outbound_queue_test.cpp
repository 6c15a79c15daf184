/*
 * Drives OutboundQueue the way a connection does: frames and bulk transfers are pushed, then
 * repeated calls to fill append to a send buffer, each reporting whether it moved an ordinary
 * frame, a special or nothing. Specials are transfer chunks and kind-56 frames; a transfer's
 * chunks wait until the frame that announces it has left. The tests cut the buffer back into
 * frames and also watch the byte counters, which must return to zero once frames are sent,
 * cancelled or dropped. A last test checks how many bytes SendPacer lets into flight.
 */
#include "protocol/frames/outbound_queue.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "protocol/frames/client_payloads.h"
#include "protocol/frames/frame.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;

// Owns a copy of its payload, so it stays valid after the buffer is cleared or refilled.
struct Moved {
  FrameHeader header;
  Bytes payload;
};

// Cuts a send buffer back into frames.
std::vector<Moved> framesOf(const Bytes& buffer) {
  std::vector<Moved> frames;
  uint64_t at = 0;
  while (at < buffer.size()) {
    Moved m;
    HeaderFault fault = HeaderFault::None;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot stand
    // in a function that returns one. The buffer must hold whole frames only.
    EXPECT_EQ(parseFrameHeader(buffer.data() + at, buffer.size() - at, m.header, fault), HeaderResult::Complete);
    at += m.header.headerSize;
    m.payload.assign(buffer.begin() + static_cast<long>(at),
                     buffer.begin() + static_cast<long>(at + m.header.payloadLength));
    at += m.header.payloadLength;
    frames.push_back(std::move(m));
  }
  return frames;
}

TEST(OutboundQueue, PushRefusals) {
  OutboundQueue queue;
  const uint8_t payload[] = {1, 2, 3};
  // A refused push returns 0 and queues nothing, as the empty queue and zero byte count below
  // confirm. Kind 9 is refused with or without a pane, kind 2 for having a pane, kind 33 for
  // lacking one, and the big frame for passing 65535 bytes.
  EXPECT_EQ(queue.pushFrame(9, 0, payload, 3, 0), 0u);
  EXPECT_EQ(queue.pushFrame(9, 1, payload, 3, 0), 0u);
  EXPECT_EQ(queue.pushFrame(2, 1, payload, 3, 0), 0u);
  EXPECT_EQ(queue.pushFrame(33, 0, payload, 3, 0), 0u);
  Bytes big(65536);
  EXPECT_EQ(queue.pushFrame(33, 1, big.data(), big.size(), 0), 0u);
  EXPECT_EQ(queue.pushFrameWithBlob(7, 0, payload, 3, payload, 3), 0u);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.queuedBytes(), 0u);
  // The return value is the size on the wire, a 3-byte header and 3 payload bytes.
  EXPECT_EQ(queue.pushFrame(14, 0, payload, 3, 1), 6u);
  EXPECT_EQ(queue.replyCount(), 1u);
}

// An empty transfer sends exactly one chunk: sequence 0, final, no data, the digest.
TEST(OutboundQueue, EmptyTransferSendsOneFinalChunk) {
  OutboundQueue queue;
  const uint8_t head[] = {0, 0, 0, 0};
  ASSERT_TRUE(queue.pushSequencedFrame(32, 1, head, 4, {}, 0, 0, 0));
  Bytes buffer;
  // One call moves one thing, so the announcing frame and its chunk take two calls and the third
  // finds nothing left. Fill appends, which is why both frames are found in one buffer.
  EXPECT_EQ(queue.fill(buffer, true, 65535), FillResult::Ordinary);
  EXPECT_EQ(queue.fill(buffer, true, 65535), FillResult::Special);
  EXPECT_EQ(queue.fill(buffer, true, 65535), FillResult::Nothing);
  const auto frames = framesOf(buffer);
  ASSERT_EQ(frames.size(), 2u);
  const ClientBulkChunk chunk = decodeBulkChunk(frames[1].payload);
  ASSERT_TRUE(chunk.ok);
  EXPECT_EQ(chunk.sequence, 0u);
  EXPECT_TRUE(chunk.final);
  EXPECT_TRUE(chunk.data.empty());
  EXPECT_EQ(chunk.digest, sha256({}));
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.queuedBytes(), 0u);
}

TEST(OutboundQueue, TransferOneByteOverAChunkSplitsInTwo) {
  OutboundQueue queue;
  // A chunk carries at most 65486 data bytes: the 65535 payload limit less 49 for id, sequence,
  // flag, length, digest and the optional extra value. One more byte forces a second chunk.
  Bytes data(65487);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  const Sha256Digest digest = sha256(data);
  const uint8_t head[] = {1};
  ASSERT_TRUE(queue.pushSequencedFrame(16, 0, head, 1, data, 1, 0, 0));
  EXPECT_EQ(queue.specialBytes(), 65487u);
  Bytes buffer;
  // Before its announcing frame left, no chunk may go: the frame goes first.
  EXPECT_EQ(queue.fill(buffer, true, 65535), FillResult::Ordinary);
  EXPECT_EQ(queue.fill(buffer, true, 65535), FillResult::Special);
  EXPECT_EQ(queue.fill(buffer, true, 65535), FillResult::Special);
  const auto frames = framesOf(buffer);
  ASSERT_EQ(frames.size(), 3u);
  const ClientBulkChunk first = decodeBulkChunk(frames[1].payload);
  const ClientBulkChunk second = decodeBulkChunk(frames[2].payload);
  ASSERT_TRUE(first.ok && second.ok);
  EXPECT_EQ(first.data.size(), 65486u);
  EXPECT_FALSE(first.final);
  EXPECT_EQ(second.data.size(), 1u);
  EXPECT_EQ(second.sequence, 1u);
  EXPECT_TRUE(second.final);
  // The digest covers the whole transfer, not the last chunk's single byte.
  EXPECT_EQ(second.digest, digest);
  EXPECT_EQ(queue.queuedBytes(), 0u);
  EXPECT_EQ(queue.specialBytes(), 0u);
}

TEST(OutboundQueue, CompressedFinalChunkFillsThePayloadLimit) {
  OutboundQueue queue;
  Bytes data(65486, 3);
  const uint8_t head[] = {1};
  // The last argument packs two things: the low bit says that an extra value follows, and the
  // upper 32 bits hold it, here 99999.
  ASSERT_TRUE(queue.pushSequencedFrame(16, 0, head, 1, data, 1, 0, 1 | (uint64_t{99999} << 32)));
  Bytes buffer;
  ASSERT_EQ(queue.fill(buffer, true, 65535), FillResult::Ordinary);
  buffer.clear();
  ASSERT_EQ(queue.fill(buffer, true, 65535), FillResult::Special);
  const auto frames = framesOf(buffer);
  ASSERT_EQ(frames.size(), 1u);
  // 4 + 4 + 1 for id, sequence and flag, 3 for the length, 65486 data, 32 for the digest and 5 for
  // the extra value make exactly 65535. A larger chunk size would push this frame over the limit.
  EXPECT_EQ(frames[0].payload.size(), 65535u);
  const ClientBulkChunk chunk = decodeBulkChunk(frames[0].payload);
  ASSERT_TRUE(chunk.ok);
  EXPECT_TRUE(chunk.hasExtra);
  EXPECT_EQ(chunk.extraValue, 99999u);
}

// With ordinary frames waiting, specials stay under the share and never
// follow each other.
TEST(OutboundQueue, SpecialsKeepToTheirShare) {
  OutboundQueue queue;
  Bytes frame(1000, 1);
  const uint8_t head[] = {1};
  // A 1 MiB transfer competes with 400 ordinary frames, and the 40 kind-56 frames below count as
  // specials too.
  ASSERT_TRUE(queue.pushSequencedFrame(16, 0, head, 1, Bytes(1 << 20, 2), 1, 0, 0));
  for (int i = 0; i < 400; ++i) ASSERT_GT(queue.pushFrame(33, 1, frame.data(), frame.size(), 0), 0u);
  for (int i = 0; i < 40; ++i) ASSERT_GT(queue.pushFrame(56, 1, frame.data(), 200, 0), 0u);
  Bytes buffer;
  bool previousSpecial = false;
  int ordinary = 0;
  for (;;) {
    // Read before the call, because the share is judged on what had moved when fill made its
    // choice.
    const uint64_t specialBefore = queue.movedSpecial();
    const uint64_t totalBefore = queue.movedTotal();
    const FillResult result = queue.fill(buffer, true, 4096);
    if (result == FillResult::Nothing) break;
    // The limits hold while ordinary frames wait. Once they run out, specials may follow one
    // another freely, so the check stops just before that point.
    if (ordinary < 400) {
      if (result == FillResult::Special) {
        EXPECT_FALSE(previousSpecial);
        // Special bytes below 25 percent of the total, written without a division. With nothing
        // moved yet 0 < 0 is false, so a special cannot open the run.
        EXPECT_LT(specialBefore * 1000, 250 * totalBefore);
      }
    }
    if (result == FillResult::Ordinary) ++ordinary;
    previousSpecial = result == FillResult::Special;
  }
  // The 400 pushed frames and the one that announces the transfer.
  EXPECT_EQ(ordinary, 401);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.queuedBytes(), 0u);
  // The moved counters start again from zero when the queue runs empty, so an old burst does not
  // weigh on the next share.
  EXPECT_EQ(queue.movedTotal(), 0u);
}

TEST(OutboundQueue, LargeOsc72FrameWaitsForRoomAndLeavesWhole) {
  OutboundQueue queue;
  Bytes big(65535, 5);
  // One byte for the kind, one for the pane and three for the length come on top of the payload.
  ASSERT_EQ(queue.pushFrame(56, 1, big.data(), big.size(), 0), 65535u + 5);
  Bytes small(10, 1);
  ASSERT_GT(queue.pushFrame(33, 1, small.data(), small.size(), 0), 0u);
  Bytes buffer;
  // Too large for a room of 1000: the ordinary frame moves, the kind-56 waits.
  EXPECT_EQ(queue.fill(buffer, true, 1000), FillResult::Ordinary);
  // Nothing does not mean empty: a frame still waits here, and it takes an offer with more room to
  // move it.
  EXPECT_EQ(queue.fill(buffer, true, 1000), FillResult::Nothing);
  // The largest offer a drainer makes takes it whole, never split.
  buffer.clear();
  EXPECT_EQ(queue.fill(buffer, true, 65535), FillResult::Special);
  EXPECT_EQ(buffer.size(), 65535u + 5);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.specialBytes(), 0u);
}

TEST(OutboundQueue, CancelAndDrop) {
  OutboundQueue queue;
  const uint8_t head[] = {1, 2};
  // Must be read before the push, since it is the id the coming transfer will get and the one
  // cancelBulkTransfer expects.
  const uint32_t first = queue.nextSequence();
  ASSERT_TRUE(queue.pushSequencedFrame(41, 2, head, 2, Bytes(100000, 1), 2, 0, 0));
  const uint32_t second = queue.nextSequence();
  ASSERT_TRUE(queue.pushSequencedFrame(41, 2, head, 2, Bytes(10, 1), 2, 1, 0));
  ASSERT_GT(queue.pushFrame(50, 2, head, 2, 0), 0u);
  ASSERT_GT(queue.pushFrame(56, 2, head, 2, 0), 0u);
  EXPECT_EQ(queue.cancelBulkTransfer(99), CancelResult::Unknown);
  // The second transfer's frame has not left, so the frame goes together with the data and its
  // reply is no longer counted.
  EXPECT_EQ(queue.cancelBulkTransfer(second), CancelResult::BeforeAnnounced);
  EXPECT_EQ(queue.replyCount(), 0u);
  EXPECT_TRUE(queue.holdsFrame(41, 2));  // the first transfer's frame still waits
  // Dropping kind 41 leaves the sequenced frame; kinds 50 and 56 go.
  EXPECT_EQ(queue.dropPaneFrames(41, 2), 0u);
  // A 3-byte header and 2 payload bytes; the return value is bytes, not frames.
  EXPECT_EQ(queue.dropPaneFrames(50, 2), 5u);
  EXPECT_EQ(queue.dropPaneFrames(56, 2), 5u);
  Bytes buffer;
  EXPECT_EQ(queue.fill(buffer, true, 65535), FillResult::Ordinary);
  EXPECT_FALSE(queue.holdsFrame(41, 2));
  // One chunk takes 65486 of the 100000 bytes. The transfer is therefore still under way when it
  // is cancelled, and the 34514 bytes left must come off the counters.
  EXPECT_EQ(queue.fill(buffer, true, 65535), FillResult::Special);
  EXPECT_EQ(queue.cancelBulkTransfer(first), CancelResult::UnderWay);
  EXPECT_FALSE(queue.hasBulkTransfer(first));
  EXPECT_EQ(queue.queuedBytes(), 0u);
  EXPECT_EQ(queue.specialBytes(), 0u);
  EXPECT_EQ(queue.movedTotal(), 0u);
}

TEST(OutboundQueue, SourceTransfersAndClear) {
  auto first = std::make_shared<ByteBudget>(ByteBudget{1 << 20, 0});
  auto second = std::make_shared<ByteBudget>(ByteBudget{1 << 20, 0});
  BudgetCharge charge;
  // Charges 5000 bytes to both budgets. The charge then moves into the buffer, which the queue
  // owns, so the budgets are paid back when clear destroys that buffer.
  ASSERT_TRUE(charge.charge(first, 0, second, 0, 5000));
  OutboundQueue queue;
  const uint8_t head[] = {1};
  ASSERT_TRUE(queue.pushSequencedFrameFromSource(52, 1, head, 1,
                                                 std::make_unique<ChargedBuffer>(Bytes(5000, 9), std::move(charge)),
                                                 5));
  EXPECT_EQ(queue.sourceBytes(), 5000u);
  EXPECT_EQ(first->used, 5000u);
  ASSERT_TRUE(queue.pushSequencedFrame(16, 0, head, 1, Bytes(300, 1), 1, 0, 0));
  queue.clear();
  EXPECT_EQ(first->used, 0u);
  EXPECT_EQ(second->used, 0u);
  EXPECT_EQ(queue.sourceBytes(), 0u);
  // The frame lines stay.
  EXPECT_EQ(queue.queuedBytes(), 2 * frameSize(1, 1));
}

TEST(SendPacer, Allows) {
  SendPacer pacer;
  // A send of zero bytes passes however much is in flight.
  EXPECT_TRUE(pacer.allows(100'000'000, 0, 0));
  // Without an estimate the window is 262144 bytes, and reaching it exactly is allowed; one byte
  // more is not.
  EXPECT_TRUE(pacer.allows(262144 - 10, 0, 10));
  EXPECT_FALSE(pacer.allows(262144 - 9, 0, 10));
  // A fresh estimate: 10 MB/s over a 100 ms round trip allows 2 MB.
  pacer.rateSamples.push_back({0, 10'000'000});
  pacer.smoothedRoundTrip = 100'000;
  pacer.estimateValid = true;
  pacer.lastRoundTripTime = 1'000;
  // 10'000'000 bytes a second over 0.1 s is 1'000'000, and the pacer allows twice that. 1'999'990
  // + 10 meets the limit exactly.
  EXPECT_TRUE(pacer.allows(1'999'990, 2'000, 10));
  EXPECT_FALSE(pacer.allows(1'999'991, 2'000, 10));
  // A stale one counts the window alone.
  EXPECT_FALSE(pacer.allows(300'000, 1'000 + 10'000'001, 10));
}

}  // namespace
}  // namespace talvenrik
