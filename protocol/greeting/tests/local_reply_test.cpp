/*
 * Checks which field combinations encodeLocalAttachReply refuses and for which reason, where the
 * fields land in the 59 bytes, and which pairs of tag and text OptionalText accepts. Replies start
 * from withTarget, which fills in the required identity fields, so that a case can isolate the
 * rule it tests.
 */
#include "protocol/greeting/local_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvenrik {
namespace {

// Origin, identity and serial are non-zero and the variant stays absent, so a refusal of the plain
// result comes from the kind or target arguments. identity[1] is left at zero, since one non-zero
// half is enough.
LocalAttachReply withTarget(uint8_t kind, uint32_t number, uint64_t first, uint64_t second) {
  LocalAttachReply r;
  r.origin = 1;
  r.identity[0] = 2;
  r.serial = 3;
  r.kind = kind;
  r.targetNumber = number;
  r.targetFirst = first;
  r.targetSecond = second;
  return r;
}

TEST(LocalAttachReply, RefusalsFollowTheFieldRules) {
  struct Case {
    const char* name;
    LocalAttachReply reply;
    int refusal;  // 0: accepted
  };
  // Kind 3 is accepted with no target, so the cleared field alone causes the refusal.
  LocalAttachReply noOrigin = withTarget(3, 0, 0, 0);
  noOrigin.origin = 0;
  LocalAttachReply noIdentity = withTarget(3, 0, 0, 0);
  noIdentity.identity[0] = 0;
  LocalAttachReply noSerial = withTarget(3, 0, 0, 0);
  noSerial.serial = 0;
  // Number 5 with second 6 suits kind 1, which leaves the variant as the fault.
  LocalAttachReply variantOnKind1 = withTarget(1, 5, 0, 6);
  variantOnKind1.variant = 2;
  LocalAttachReply kind5 = withTarget(5, 0, 0, 0);
  kind5.variant = 5;
  LocalAttachReply kind5Variant0 = withTarget(5, 0, 0, 0);
  kind5Variant0.variant = 0;
  LocalAttachReply kind5Variant6 = withTarget(5, 0, 0, 0);
  kind5Variant6.variant = 6;
  const std::vector<Case> cases = {
      {"no origin", noOrigin, 2},
      {"no identity", noIdentity, 2},
      {"no serial", noSerial, 2},
      {"kind 0 without target", withTarget(0, 0, 0, 0), 0},
      {"kind 0 with a target number", withTarget(0, 5, 0, 6), 3},
      {"kind 3 without target", withTarget(3, 0, 0, 0), 0},
      {"kind 4 with first", withTarget(4, 5, 9, 0), 0},
      {"kind 1 with number and second", withTarget(1, 5, 0, 6), 0},
      {"kind 2 without target", withTarget(2, 0, 0, 0), 3},
      {"first without number", withTarget(3, 0, 9, 0), 3},
      {"number without second", withTarget(3, 5, 0, 0), 3},
      {"second without number", withTarget(3, 0, 0, 6), 3},
      {"variant on kind 1", variantOnKind1, 3},
      {"kind 5 without variant", withTarget(5, 0, 0, 0), 3},
      {"kind 5 variant 5", kind5, 0},
      {"kind 5 variant 0", kind5Variant0, 3},
      {"kind 5 variant 6", kind5Variant6, 3},
      {"kind 6", withTarget(6, 0, 0, 0), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = encodeLocalAttachReply(c.reply);
    if (c.refusal == 0) {
      EXPECT_TRUE(result.index() == 0);
    } else {
      ASSERT_TRUE(std::holds_alternative<LocalReplyRefusal>(result));
      EXPECT_EQ(static_cast<int>(std::get<LocalReplyRefusal>(result)), c.refusal);
    }
  }
}

TEST(LocalAttachReply, LayoutIsLittleEndianAt59Bytes) {
  // Kind 5 is accepted with or without a target, so the variant can be tested beside a full one.
  // The digits differ from byte to byte, which shows field position and byte order alike.
  LocalAttachReply r = withTarget(5, 0x01020304, 0x1112131415161718, 0x2122232425262728);
  r.identity[1] = 0x3132333435363738;
  r.variant = 4;
  const auto result = encodeLocalAttachReply(r);
  ASSERT_TRUE(result.index() == 0);
  const auto& bytes = std::get<0>(result);
  EXPECT_EQ(bytes[0], 0x81);
  EXPECT_EQ(bytes[1], 54);
  EXPECT_EQ(bytes[4], 0);
  EXPECT_EQ(bytes[5], 1);    // origin
  EXPECT_EQ(bytes[13], 2);   // identity, low half
  EXPECT_EQ(bytes[21], 0x38);
  EXPECT_EQ(bytes[29], 3);   // serial
  EXPECT_EQ(bytes[37], 5);   // kind
  EXPECT_EQ(bytes[38], 0x04);
  EXPECT_EQ(bytes[42], 0x18);
  // targetSecond fills bytes 50 to 57, so its highest byte comes last, just before the variant.
  EXPECT_EQ(bytes[57], 0x21);
  EXPECT_EQ(bytes[58], 4);   // variant
  const auto plain = encodeLocalAttachReply(withTarget(0, 0, 0, 0));
  EXPECT_EQ(std::get<0>(plain)[58], 0) << "an absent variant is written as 0";
}

TEST(OptionalText, Validity) {
  struct Case {
    uint8_t tag;
    std::string text;
    bool valid;
  };
  // The explicit length 3 keeps the NUL inside the text. C0 80 is an overlong form of NUL and not
  // valid UTF-8, and 65535 bytes is the longest text accepted.
  const std::vector<Case> cases = {
      {0, "", true},          {2, "", true},         {1, "text", true},
      {1, "", false},         {0, "x", false},       {2, "x", false},
      {3, "", false},         {1, std::string("a\0b", 3), false},
      {1, "\xC0\x80", false}, {1, std::string(65535, 'a'), true},
      {1, std::string(65536, 'a'), false},
  };
  for (const Case& c : cases) {
    // The extra parentheses keep the macro from splitting its argument at the comma in the braces;
    // the int cast prints the tag as a number.
    EXPECT_EQ((OptionalText{c.tag, c.text}.isValid()), c.valid) << int(c.tag) << " " << c.text.size();
  }
}

}  // namespace
}  // namespace talvenrik
