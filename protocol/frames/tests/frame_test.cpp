/*
 * Pins down the frame format from both sides: a kind byte, a varint pane reference, a varint
 * payload length, then the payload. A table fixes what parseFrameHeader says about hand-made
 * bytes, and a seeded loop feeds writeFrame's output back to it at each possible cut of the
 * header. The parser tells a header that may still grow (NeedMore) from one that no further byte
 * can mend (Invalid), and the tests hold it to that line. The rest covers the writers' refusals
 * and which side or role may send a kind.
 */
#include "protocol/frames/frame.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/tests/exact_buffer.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::ExactBuffer;

// The defaults let a row that does not complete name just its bytes, result and fault; its header
// is not compared.
struct HeaderCase {
  Bytes bytes;
  HeaderResult result;
  HeaderFault fault = HeaderFault::None;
  FrameHeader header = {};
};

// A connection kind such as 1 must carry reference 0 and a pane kind such as 32 must not. Faults
// are found in byte order, so a bad kind is reported before the reference is looked at, and a bad
// reference before the length.
TEST(ParseFrameHeader, Table) {
  // Varints hold seven bits a byte, lowest first. In a reference, ff ff ff ff 0f is 4294967295,
  // while a fifth byte of 0x10 passes 32 bits and 0x8f asks for a sixth byte, so both fail at
  // once. In a length, ff ff 03 is 65535 and 80 80 04 is 65536, one too many; a third byte of 0x83
  // still continues and is refused without waiting. 80 00 is zero written too long, refused in
  // either field.
  const HeaderCase cases[] = {
      {{}, HeaderResult::NeedMore},
      {{0}, HeaderResult::Invalid, HeaderFault::UndefinedKind},
      {{18}, HeaderResult::Invalid, HeaderFault::UndefinedKind},
      {{31}, HeaderResult::Invalid, HeaderFault::UndefinedKind},
      {{35}, HeaderResult::Invalid, HeaderFault::UndefinedKind},
      {{38}, HeaderResult::Invalid, HeaderFault::UndefinedKind},
      {{47}, HeaderResult::Invalid, HeaderFault::UndefinedKind},
      {{57}, HeaderResult::Invalid, HeaderFault::UndefinedKind},
      {{63}, HeaderResult::Invalid, HeaderFault::UndefinedKind},
      {{78}, HeaderResult::Invalid, HeaderFault::UndefinedKind},
      {{255}, HeaderResult::Invalid, HeaderFault::UndefinedKind},
      {{1}, HeaderResult::NeedMore},
      {{1, 0}, HeaderResult::NeedMore},
      {{1, 0, 0}, HeaderResult::Complete, {}, {1, 0, 0, 3}},
      {{1, 1, 0}, HeaderResult::Invalid, HeaderFault::BadReference},
      {{32, 0, 0}, HeaderResult::Invalid, HeaderFault::BadReference},
      {{32, 0x80, 0x00, 0}, HeaderResult::Invalid, HeaderFault::BadReference},
      {{32, 0xff, 0xff, 0xff, 0xff, 0x0f, 5}, HeaderResult::Complete, {}, {32, 4294967295u, 5, 7}},
      {{32, 0xff, 0xff, 0xff, 0xff, 0x10, 5}, HeaderResult::Invalid, HeaderFault::BadReference},
      {{32, 0xff, 0xff, 0xff, 0xff, 0x8f}, HeaderResult::Invalid, HeaderFault::BadReference},
      {{32, 0xff, 0xff, 0xff, 0xff}, HeaderResult::NeedMore},
      {{32, 0x7f, 0}, HeaderResult::Complete, {}, {32, 127, 0, 3}},
      {{10, 0, 0x80, 0x00}, HeaderResult::Invalid, HeaderFault::BadLength},
      {{10, 0, 0x80, 0x80, 0x04}, HeaderResult::Invalid, HeaderFault::BadLength},
      {{10, 0, 0xff, 0xff, 0x83}, HeaderResult::Invalid, HeaderFault::BadLength},
      {{10, 0, 0xff, 0xff, 0x03}, HeaderResult::Complete, {}, {10, 0, 65535, 5}},
      {{10, 0, 0x80, 0x01}, HeaderResult::Complete, {}, {10, 0, 128, 4}},
      {{10, 0, 0x80}, HeaderResult::NeedMore},
      {{77, 0x80, 0x01, 0xff, 0xff, 0x03}, HeaderResult::Complete, {}, {77, 128, 65535, 6}},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    ExactBuffer input(c.bytes);
    FrameHeader header;
    HeaderFault fault = HeaderFault::None;
    const HeaderResult result = parseFrameHeader(input.span().data(), c.bytes.size(), header, fault);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(fault, c.fault);
    if (result == HeaderResult::Complete) {
      EXPECT_EQ(header.kind, c.header.kind);
      EXPECT_EQ(header.paneReference, c.header.paneReference);
      EXPECT_EQ(header.payloadLength, c.header.payloadLength);
      EXPECT_EQ(header.headerSize, c.header.headerSize);
    }
  }
}

// Every defined kind is judged from its first byte alone.
TEST(ParseFrameHeader, KindJudgedOnOneByte) {
  for (unsigned k = 0; k < 256; ++k) {
    const uint8_t byte = static_cast<uint8_t>(k);
    FrameHeader header;
    HeaderFault fault = HeaderFault::None;
    const HeaderResult result = parseFrameHeader(&byte, 1, header, fault);
    // A header has at least three bytes, so one byte can never complete it: a defined kind asks
    // for more and any other fails right away.
    EXPECT_EQ(result, isDefinedKind(byte) ? HeaderResult::NeedMore : HeaderResult::Invalid) << k;
  }
}

// Writing then parsing gives the frame back, and a header cut anywhere asks
// for more and then yields the same header.
TEST(ParseFrameHeader, WrittenFramesReadBackWhateverTheCut) {
  std::mt19937_64 rng(0x9101);
  std::vector<uint8_t> kinds;
  for (unsigned k = 0; k < 256; ++k) {
    if (isDefinedKind(static_cast<uint8_t>(k))) kinds.push_back(static_cast<uint8_t>(k));
  }
  for (int round = 0; round < 3000; ++round) {
    const uint8_t k = kinds[rng() % kinds.size()];
    uint32_t reference = 0;
    // The shift of 33 to 63 leaves at most 31 bits, and adding 1 gives 1 to 2^31. Zero must not
    // occur here, since writeFrame refuses it for a pane kind.
    if (!isConnectionKind(k)) reference = 1 + static_cast<uint32_t>(rng() >> (33 + rng() % 31));
    // One round in four draws from the full range up to 65535; the others stay below 300, around
    // the step at 128 where the length grows to two bytes.
    const uint64_t length = (rng() % 4 == 0) ? rng() % 65536 : rng() % 300;
    Bytes payload(length, static_cast<uint8_t>(round));
    Bytes out;
    ASSERT_TRUE(writeFrame(out, k, reference, payload.data(), length));
    ASSERT_EQ(out.size(), frameSize(reference, length));
    const uint64_t headerSize = out.size() - length;
    for (uint64_t cut = 0; cut <= headerSize; ++cut) {
      ExactBuffer input(std::span<const uint8_t>(out.data(), cut));
      FrameHeader header;
      HeaderFault fault = HeaderFault::None;
      const HeaderResult result = parseFrameHeader(input.span().data(), cut, header, fault);
      if (cut < headerSize) {
        ASSERT_EQ(result, HeaderResult::NeedMore);
        continue;
      }
      // The header completes with no payload byte present, so a stream reader can learn the length
      // before the payload arrives.
      ASSERT_EQ(result, HeaderResult::Complete);
      EXPECT_EQ(header.kind, k);
      EXPECT_EQ(header.paneReference, reference);
      EXPECT_EQ(header.payloadLength, length);
      EXPECT_EQ(header.headerSize, headerSize);
    }
    // As a datagram: whole is fine; one byte short or one byte long is not.
    HeaderFault fault = HeaderFault::None;
    EXPECT_TRUE(parseDatagramFrame(out.data(), out.size(), fault).ok);
    // For an empty payload the missing byte is the last one of the header itself. The fault is the
    // same as for a payload cut short.
    EXPECT_FALSE(parseDatagramFrame(out.data(), out.size() - 1, fault).ok);
    EXPECT_EQ(fault, HeaderFault::BadReference);
    out.push_back(0);
    EXPECT_FALSE(parseDatagramFrame(out.data(), out.size(), fault).ok);
    EXPECT_EQ(fault, HeaderFault::BadReference);
  }
}

TEST(WriteFrame, RefusalsAndSizes) {
  EXPECT_EQ(frameSize(0, 0), 3u);
  // 1 for the kind, 2 for reference 128, 2 for length 128 and the 128 payload bytes: 133.
  EXPECT_EQ(frameSize(128, 128), 133u);
  Bytes payload(65536, 1);
  Bytes out;
  ASSERT_TRUE(writeFrame(out, 33, 1, payload.data(), 65535));
  EXPECT_EQ(out.size(), 1 + 1 + 3 + 65535u);
  out.clear();
  // Four refusals: a payload over 65535, a pane kind without a pane, a connection kind with one,
  // and a pane kind through the connection writer. None may leave bytes behind, since half a
  // header in the buffer would corrupt the frames after it.
  EXPECT_FALSE(writeFrame(out, 33, 1, payload.data(), 65536));
  EXPECT_FALSE(writeFrame(out, 33, 0, payload.data(), 1));
  EXPECT_FALSE(writeFrame(out, 2, 1, payload.data(), 1));
  EXPECT_FALSE(writeConnectionFrame(out, 33, payload.data(), 1));
  EXPECT_TRUE(out.empty());
  // A null payload is fine when the length is 0.
  ASSERT_TRUE(writeConnectionFrame(out, 10, nullptr, 0));
  EXPECT_EQ(out, (Bytes{10, 0, 0}));
}

TEST(FrameDirection, ClassesAndRoles) {
  // Either is also the answer for undefined kinds such as 0, 18 and 255, so it does not show that
  // a kind exists. The plus sign makes a failure print a number instead of a character.
  for (uint8_t k : {5, 6, 9, 10, 0, 18, 35, 78, 255}) EXPECT_EQ(frameDirection(k), FrameDirection::Either) << +k;
  for (uint8_t k : {2, 7, 8, 12, 14, 15, 16, 17, 32, 33, 37, 40, 41, 42, 48, 56, 64, 71, 72}) {
    EXPECT_EQ(frameDirection(k), FrameDirection::HostToClient) << +k;
  }
  for (uint8_t k : {1, 3, 4, 11, 13, 34, 36, 43, 65, 69, 70, 73, 77}) {
    EXPECT_EQ(frameDirection(k), FrameDirection::ClientToHost) << +k;
  }
  // Roles are not a simple ranking: 3 may send kind 69 but not 73, while 1 may send 73. Kind 2
  // travels from host to client, so a client role is refused.
  EXPECT_TRUE(roleMaySend(69, 3));
  EXPECT_FALSE(roleMaySend(69, 2));
  EXPECT_FALSE(roleMaySend(73, 3));
  EXPECT_TRUE(roleMaySend(73, 1));
  EXPECT_FALSE(roleMaySend(2, 0));
}

}  // namespace
}  // namespace talvenrik
