/*
 * Checks how replies are queued on their way back to the program. Short replies go to a fixed
 * buffer and spill into a growing long buffer, and both paths apply the 8-bit control conversion
 * and the policy checks. The tests either read the buffers directly or empty them with
 * drainReplies. Later tests cover the size limit of the long buffer, the values a terminal takes
 * from its owner's hooks, and the hex decoder.
 */
#include <gtest/gtest.h>

#include <string>

#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::drainReplies;
using testing_support::queued;

constexpr uint16_t kStatus = capabilityKind(TerminalCapability::ReadStatus);

// Refuses a single kind and counts the questions, so a test can tell a refused reply from one that
// was never put to the policy.
class RefusingPolicy : public TerminalPolicyHook {
 public:
  uint16_t refusedKind = 0xFFFF;
  int32_t asked = 0;
  int32_t allow(uint16_t kind, uint8_t, int32_t, const void*) override {
    // Counted before the comparison, so refusals are included.
    ++asked;
    return kind == refusedKind ? 0 : 1;
  }
};

TEST(Replies, FixedBufferUntilTheRoomRunsOutThenTheLongBufferInOrder) {
  Terminal t;
  const std::string first(200, 'a');
  // 200 + 56 = 256 fills the fixed buffer to its last byte, so the next single byte has to go
  // elsewhere.
  const std::string exact(56, 'b');
  t.writeReply(kStatus, first.data(), first.size());
  t.writeReply(kStatus, exact.data(), exact.size());
  EXPECT_EQ(t.replies.replyLength, 256);
  EXPECT_EQ(t.replies.longReply.length, 0);
  t.writeReply(kStatus, "c", 1);  // no room left: the long buffer takes it
  EXPECT_EQ(t.replies.replyLength, 256);
  EXPECT_EQ(t.replies.longReply.length, 1);
  // While the long buffer holds bytes, even a short reply follows it there.
  t.replies.replyLength = 0;
  t.writeReply(kStatus, "d", 1);
  EXPECT_EQ(t.replies.replyLength, 0);
  // Had "d" gone into the emptied fixed buffer, the two replies would sit in separate queues and
  // their order would be lost.
  EXPECT_EQ(std::string(t.replies.longReply.data, 2), "cd");
}

TEST(Replies, EightBitControlsConversion) {
  struct Case {
    std::string in;
    std::string out;
  };
  // ESC and a byte from 0x40 to 0x5F become that byte plus 0x40: "[" is 0x5B and gives 0x9B, "P"
  // is 0x50 and gives 0x90. In the last row the first ESC is followed by 0x1B, which is outside
  // the range, so just the second one pairs up.
  const Case cases[] = {
      {"\x1b[?6c", "\x9b?6c"},
      {"\x1bP!|x\x1b\\", "\x90!|x\x9c"},
      {"\x1b]11;rgb:0/0/0\x1b\\", "\x9d" "11;rgb:0/0/0\x9c"},
      {"ab\x1b", "ab\x1b"},        // a lone ESC at the end stays
      {"\x1b" "a", "\x1b" "a"},    // ESC before a byte outside 0x40..0x5F stays two bytes
      {"\x1b\x1b[", "\x1b\x9b"},
  };
  for (const auto& c : cases) {
    Terminal t;
    t.eightBitControls = 1;
    t.writeReply(kStatus, c.in.data(), c.in.size());
    // Draining here also empties the queue, otherwise the comparison after the long write would
    // see both replies.
    EXPECT_EQ(drainReplies(t), c.out);
    // The long path converts the same way.
    ASSERT_TRUE(t.writeLongReply(kStatus, c.in.data(), c.in.size()));
    EXPECT_EQ(drainReplies(t), c.out);
  }
}

TEST(Replies, LongEightBitReplyCrossesTheWorkArea) {
  Terminal t;
  t.eightBitControls = 1;
  std::string in;
  std::string out;
  // 9000 bytes go in and 6000 must come out. With a three-byte unit, an ESC and its "[" can fall
  // on either side of a block edge, where a converter that forgets a pending ESC would fail.
  for (int i = 0; i < 3000; ++i) {
    in += "\x1b[x";
    out += "\x9bx";
  }
  ASSERT_TRUE(t.writeLongReply(kStatus, in.data(), in.size()));
  EXPECT_EQ(drainReplies(t), out);
}

TEST(Replies, MutedOrRefusedRepliesAreDropped) {
  Terminal muted;
  muted.hooks.repliesMuted = 1;
  EXPECT_EQ(testing_support::feed(muted, "\x1b[c\x1b[5n\x1b[>q"), "");

  Terminal level;
  level.hooks.policyLevel = 3;
  EXPECT_EQ(testing_support::feed(level, "\x1b[c"), "");
  level.hooks.policyLevel = 1;  // identity and status reads are of an allowed class
  EXPECT_EQ(testing_support::feed(level, "\x1b[5n"), "\x1b[0n");

  // The owner keeps its hooks alive longer than the terminal.
  RefusingPolicy policy;
  // Declared after the policy, so it is destroyed before it.
  Terminal hooked;
  policy.refusedKind = capabilityKind(TerminalCapability::ReadIdentity);
  hooked.installPolicyHook(&policy);
  EXPECT_EQ(testing_support::feed(hooked, "\x1b[c\x1b[5n"), "\x1b[0n");
  // Both requests were put to the policy, though one reply came out.
  EXPECT_EQ(policy.asked, 2);
  std::string big(300, 'x');
  // A reply dropped by policy still returns true. False is what the limit test below gets when the
  // bytes do not fit.
  EXPECT_TRUE(hooked.writeLongReply(policy.refusedKind, big.data(), big.size()));
  EXPECT_EQ(hooked.replies.longReply.length, 0);
}

TEST(Replies, LongBufferLimitLeavesEarlierRepliesAlone) {
  for (uint8_t eightBit : {0, 1}) {
    Terminal t;
    t.eightBitControls = eightBit;
    const std::string chunk(0x100000, 'z');
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.writeLongReply(kStatus, chunk.data(), chunk.size()));
    const int32_t before = t.replies.longReply.length;
    // Three chunks make 3 MiB, and this adds 1 MiB and one byte. The test therefore needs
    // kLongReplyLimit to be at least 3 MiB and at most 4 MiB.
    const std::string tooMuch(0x100001, 'y');
    EXPECT_FALSE(t.writeLongReply(kStatus, tooMuch.data(), tooMuch.size())) << int(eightBit);
    EXPECT_EQ(t.replies.longReply.length, before);
    // The failed write must leave the zero byte after the contents in place as well as the length.
    EXPECT_EQ(t.replies.longReply.data[before], 0);
    // Exactly up to the limit still fits.
    const std::string rest(static_cast<size_t>(kLongReplyLimit - before), 'w');
    EXPECT_TRUE(t.writeLongReply(kStatus, rest.data(), rest.size()));
    EXPECT_EQ(t.replies.longReply.length, kLongReplyLimit);
  }
}

struct CountingBell : TerminalBellHook {
  int rings = 0;
  void ring() override { ++rings; }
};

struct FixedTick : TerminalValueHook {
  uint32_t value() override { return 7; }
};

// An owner that offers the process's clock through the host hook.
struct ClockHost : TerminalHost {
  // Empty until a test sets it, which stands for an owner that has no clock to offer.
  std::optional<uint32_t> now;
  std::optional<uint32_t> clock() override { return now; }
};

TEST(Replies, TerminatorBellTickAndPixelSize) {
  CountingBell bell;
  FixedTick tick;
  ClockHost host;
  Terminal t;
  EXPECT_EQ(std::string(t.oscTerminator().bytes, t.oscTerminator().length), "\x1b\\");
  t.sequence.oscEndedWithBel = 1;
  EXPECT_EQ(std::string(t.oscTerminator().bytes, t.oscTerminator().length), "\a");

  t.installBellHook(&bell);
  t.ringBell();
  t.ringBell();
  EXPECT_EQ(bell.rings, 2);
  EXPECT_EQ(t.stateRevision, 1u);  // several changes before publishing count once
  // Clearing the flag stands for publishing: the next ring finds it at 0 and raises the revision
  // again.
  t.stateChanged = 0;
  t.ringBell();
  EXPECT_EQ(t.stateRevision, 2u);

  EXPECT_FALSE(t.ownerValue().has_value());  // no owner at all
  t.installHost(&host);
  EXPECT_FALSE(t.ownerValue().has_value());  // an owner without a clock
  host.now = 4242;
  EXPECT_EQ(t.ownerValue(), 4242u);
  t.installValueHook(&tick);
  // The value hook wins over the host's clock, which would still answer 4242.
  EXPECT_EQ(t.ownerValue(), 7u);

  t.geometry.textAreaPixels = PixelSize{640, 384};
  t.ownerTextAreaPixels = PixelSize{800, 0};
  t.modes.useOwnerTextAreaPixels = 1;
  EXPECT_EQ(t.textAreaPixelSize().width, 640);  // the owner's size is incomplete
  t.ownerTextAreaPixels.height = 600;
  EXPECT_EQ(t.textAreaPixelSize().width, 800);
  t.modes.useOwnerTextAreaPixels = 0;
  EXPECT_EQ(t.textAreaPixelSize().height, 384);
}

TEST(Replies, DecodeHexBytes) {
  uint8_t out[4] = {};
  EXPECT_EQ(decodeHexBytes(2, "4a", out, 4), 1);
  EXPECT_EQ(out[0], 0x4A);
  EXPECT_EQ(decodeHexBytes(2, "4A", out, 4), 1);
  EXPECT_EQ(out[0], 0x4A);
  EXPECT_EQ(decodeHexBytes(1, "4", out, 4), -1);
  EXPECT_EQ(decodeHexBytes(2, "4g", out, 4), -1);
  EXPECT_EQ(decodeHexBytes(0, "", out, 4), 0);
  // Ten digits are five bytes and the array holds four. An odd length and a non-hex digit give the
  // same -1, while empty input is valid and gives 0.
  EXPECT_EQ(decodeHexBytes(10, "0102030405", out, 4), -1);  // more than the capacity
  EXPECT_EQ(decodeHexBytes(8, "DEADbeef", out, 4), 4);
  EXPECT_EQ(out[3], 0xEF);
}

}  // namespace
}  // namespace talvenrik
