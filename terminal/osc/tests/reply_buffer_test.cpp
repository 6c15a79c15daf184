#include "terminal/osc/reply_buffer.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "terminal/osc/osc_policy.h"

namespace talvenrik {
namespace {

std::string textOf(const ReplyBuffer& buffer) { return std::string(buffer.text, buffer.length); }

TEST(ReplyBuffer, NumbersInDecimal) {
  ReplyBuffer buffer;
  buffer.appendInt(0);
  buffer.append(";");
  buffer.appendInt(-42);
  buffer.append(";");
  buffer.appendInt(INT_MIN);
  buffer.append(";");
  buffer.appendInt(99999);
  EXPECT_EQ(textOf(buffer), "0;-42;-2147483648;99999");
  EXPECT_FALSE(buffer.overflow);
}

TEST(ReplyBuffer, AppendThatDoesNotFitWritesNothing) {
  ReplyBuffer buffer;
  const std::string fill(94, 'x');
  buffer.append(fill.data(), fill.size());
  buffer.appendInt(123);  // 3 bytes into 2 of room
  EXPECT_TRUE(buffer.overflow);
  EXPECT_EQ(buffer.length, 94u);
  buffer.overflow = false;
  buffer.appendPair('a', 'b');  // exactly the room left
  EXPECT_FALSE(buffer.overflow);
  EXPECT_EQ(buffer.length, 96u);
  buffer.appendPair('c', 'd');
  EXPECT_TRUE(buffer.overflow);
  EXPECT_EQ(buffer.length, 96u);
}

TEST(ReplyBuffer, PairNeedsTwoBytesOfRoom) {
  ReplyBuffer buffer;
  const std::string fill(95, 'x');
  buffer.append(fill.data(), fill.size());
  buffer.appendPair('a', 'b');
  EXPECT_TRUE(buffer.overflow);
  EXPECT_EQ(buffer.length, 95u);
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
