/*
 * Checks the fixed 96-byte buffer in which replies are built, and the built-in policy's answers by
 * kind and level. An append that runs out of room raises an overflow flag; later appends that fit
 * still go in but leave the flag set, so it can be tested once after a whole reply is built.
 */
#include "terminal/osc/reply_buffer.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "terminal/osc/osc_policy.h"

namespace talvenrik {
namespace {

std::string textOf(const ReplyBuffer& buffer) { return std::string(buffer.bytes, buffer.length); }

// The length must be at most 96: a longer fill would not fit, and the buffer would come back empty
// with its flag set.
ReplyBuffer filledTo(size_t length) {
  ReplyBuffer buffer;
  const std::string fill(length, 'x');
  buffer.appendBytes(fill.size(), fill.data());
  return buffer;
}

TEST(ReplyBuffer, NumbersInDecimal) {
  ReplyBuffer buffer;
  buffer.appendInt(0);
  buffer.appendByte(";");
  buffer.appendInt(-7);
  buffer.appendByte(";");
  // INT_MIN has no positive counterpart in int, so negating it as an int to take its digits would
  // overflow.
  buffer.appendInt(INT_MIN);
  buffer.appendByte(";");
  buffer.appendInt(99999);
  EXPECT_EQ(textOf(buffer), "0;-7;-2147483648;99999");
  EXPECT_EQ(buffer.overflow, 0);
}

TEST(ReplyBuffer, MostNegativeIntegerIsElevenCharacters) {
  ReplyBuffer buffer;
  buffer.appendInt(INT_MIN);
  EXPECT_EQ(buffer.length, 11u);
}

TEST(ReplyBuffer, AppendThatDoesNotFitWritesNothingAndStaysOverflowed) {
  ReplyBuffer buffer = filledTo(87);
  buffer.appendBytes(10, "0123456789");  // 10 bytes into 9 of room
  EXPECT_EQ(buffer.overflow, 1);
  EXPECT_EQ(buffer.length, 87u);
  buffer.appendPair("ab");  // fits, but the flag stays
  EXPECT_EQ(buffer.length, 89u);
  EXPECT_EQ(buffer.overflow, 1);
}

TEST(ReplyBuffer, FixedWidthAppendsNeedTheirRoom) {
  struct Case {
    size_t filled;
    int append;  // 1, 2 or 3 bytes
    uint64_t length;
    uint8_t overflow;
  };
  // Filling to exactly 96 is allowed: 94 + 2 fits, while 95 + 2 would reach 97 and writes nothing,
  // not even the one byte there is room for.
  const Case cases[] = {
      {95, 1, 96, 0}, {96, 1, 96, 1}, {95, 2, 95, 1}, {94, 2, 96, 0},
      {94, 3, 94, 1}, {93, 3, 96, 0}, {0, 3, 3, 0},
  };
  for (const auto& c : cases) {
    ReplyBuffer buffer = filledTo(c.filled);
    if (c.append == 1) buffer.appendByte("a");
    if (c.append == 2) buffer.appendPair(";1");
    if (c.append == 3) buffer.appendTriple(";4:");
    EXPECT_EQ(buffer.length, c.length) << c.filled << " + " << c.append;
    EXPECT_EQ(buffer.overflow, c.overflow) << c.filled << " + " << c.append;
  }
}

TEST(ReplyBuffer, IntegerIsWrittenUntilTheRoomEnds) {
  ReplyBuffer buffer = filledTo(93);
  // Unlike the byte appends, an integer is not all or nothing: of its five digits, the leading
  // three that fit are kept.
  buffer.appendInt(12345);
  EXPECT_EQ(buffer.overflow, 1);
  EXPECT_EQ(buffer.length, 96u);
  EXPECT_EQ(textOf(buffer).substr(93), "123");
}

TEST(ReplyBuffer, ZeroBytesOnAFullBufferChangeNothing) {
  ReplyBuffer buffer = filledTo(96);
  // 96 + 0 still fits, so being full is not in itself an overflow.
  buffer.appendBytes(0, "");
  EXPECT_EQ(buffer.overflow, 0);
  EXPECT_EQ(buffer.length, 96u);
}

TEST(ReplyBuffer, ColonList) {
  ReplyBuffer buffer;
  const int32_t values[] = {7, 8, -6, 48};
  buffer.appendColonList(values, 4);
  EXPECT_EQ(textOf(buffer), "7:8:-6:48");
  // An empty list adds neither a value nor a colon.
  buffer.appendColonList(values, 0);
  EXPECT_EQ(textOf(buffer), "7:8:-6:48");
}

TEST(BuiltinPolicy, LevelsAndClasses) {
  // Level 0 allows everything, 3 and above nothing.
  for (uint16_t kind = 0; kind <= 40; ++kind) {
    EXPECT_TRUE(builtinPolicyAllows(kind, 0)) << kind;
    EXPECT_FALSE(builtinPolicyAllows(kind, 3)) << kind;
    EXPECT_FALSE(builtinPolicyAllows(kind, 200)) << kind;
  }
  struct Case {
    uint16_t kind;
    bool allowed;  // at levels 1 and 2
  };
  // Levels 1 and 2 must agree on each kind listed; 41 lies just past the range of the loop above.
  const Case cases[] = {{0, false},  {1, false},  {2, true},  {3, true},  {6, false}, {11, false},
                        {12, true},  {13, false}, {18, true}, {21, true}, {23, true}, {26, false},
                        {27, true},  {28, false}, {35, false}, {37, false}, {38, false}, {39, true},
                        {40, true},  {41, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(builtinPolicyAllows(c.kind, 1), c.allowed) << c.kind;
    EXPECT_EQ(builtinPolicyAllows(c.kind, 2), c.allowed) << c.kind;
  }
}

}  // namespace
}  // namespace talvenrik
