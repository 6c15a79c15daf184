/*
 * Checks how a terminal decides whether an OSC action may proceed. An installed policy hook has
 * the last word and receives the kind, level, argument and data pointer; without one, the built-in
 * rule decides.
 */
#include <gtest/gtest.h>

#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

class RecordingPolicy : public TerminalPolicyHook {
 public:
  int32_t answer = 1;
  uint16_t kind = 0;
  uint8_t level = 0;
  int32_t argument = 0;
  const void* data = nullptr;
  int32_t allow(uint16_t k, uint8_t l, int32_t a, const void* d) override {
    kind = k;
    level = l;
    argument = a;
    data = d;
    return answer;
  }
};

TEST(TerminalPolicy, HookDecidesWithEverythingItNeeds) {
  // Declared before the terminal so that it is destroyed after it, since the terminal holds only a
  // plain pointer.
  RecordingPolicy policy;
  Terminal t;
  t.hooks.policyLevel = 3;  // the built-in rule would refuse everything
  t.installPolicyHook(&policy);
  const int payload = 5;
  EXPECT_TRUE(t.isOscAllowed(37, 52, &payload));
  EXPECT_EQ(policy.kind, 37);
  EXPECT_EQ(policy.level, 3);
  EXPECT_EQ(policy.argument, 52);
  EXPECT_EQ(policy.data, &payload);
  // Only an answer of exactly 1 allows (2 means "take the write over").
  policy.answer = 2;
  EXPECT_FALSE(t.isOscAllowed(11, 0, nullptr));
  policy.answer = 0;
  EXPECT_FALSE(t.isOscAllowed(21, 0, nullptr));
}

TEST(TerminalPolicy, BuiltinRuleWithoutAHook) {
  Terminal t;
  EXPECT_TRUE(t.isOscAllowed(0, 0, nullptr));
  // Level 1 tells kinds apart: 0 is refused while 21 passes, until level 3 refuses 21 too.
  t.hooks.policyLevel = 1;
  EXPECT_FALSE(t.isOscAllowed(0, 0, nullptr));
  EXPECT_TRUE(t.isOscAllowed(21, 0, nullptr));
  t.hooks.policyLevel = 3;
  EXPECT_FALSE(t.isOscAllowed(21, 0, nullptr));
}

}  // namespace
}  // namespace talvenrik
