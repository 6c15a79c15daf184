/*
 * Checks how a request, named by code, level and principal, is answered with allow, ask or deny.
 * Table-driven cases cover the default rule and the code classes, and a longer sequence shows
 * explicit decisions taking precedence over grants and grants over a default ask. The policy holds
 * pointers to the grant map and the pending questions, so entries a test adds after wiring them up
 * are seen by the next call, and a call can itself change both. The later tests cover the
 * terminal's hook and the session bound to a grant.
 */
#include "rpc/capability_policy.h"

#include <gtest/gtest.h>

namespace talvenrik {
namespace {

TEST(CapabilityAllowed, DefaultRuleByLevelAndClass) {
  struct Case {
    uint16_t code;
    uint8_t level;
    uint8_t decision;
  };
  // Codes 6, 11, 13 and 41 share class 0, yet at level 2 codes 11 and 13 ask while 6 and 41 are
  // denied, so class and level alone don't settle the default. Levels above 2 deny even code 3,
  // which level 2 allows.
  const Case cases[] = {
      {6, 0, kCapabilityAllow},  {6, 1, kCapabilityAsk},   {6, 2, kCapabilityDeny},
      {11, 2, kCapabilityAsk},   {13, 2, kCapabilityAsk},  {26, 2, kCapabilityDeny},
      {41, 0, kCapabilityAllow}, {41, 1, kCapabilityAsk},  {41, 2, kCapabilityDeny},
      {0, 2, kCapabilityDeny},   {3, 2, kCapabilityAllow}, {2, 2, kCapabilityAllow},
      {12, 1, kCapabilityAllow}, {39, 2, kCapabilityAllow}, {6, 3, kCapabilityDeny},
      {3, 255, kCapabilityDeny},
  };
  for (const Case& c : cases) {
    CapabilityPolicy policy;
    EXPECT_EQ(capabilityAllowed(policy, c.code, c.level, ""), c.decision) << c.code << "@" << int{c.level};
  }
}

TEST(CapabilityAllowed, ClassesFollowTheCodeTable) {
  struct Case {
    uint8_t klass;
    std::initializer_list<uint16_t> codes;
  };
  // The rows name each code from 0 to 41 exactly once. 65535 shows that a code far beyond them
  // falls into class 0.
  const Case cases[] = {
      {0, {0, 1, 6, 11, 13, 14, 15, 16, 17, 19, 20, 35, 38, 41, 65535}},
      {1, {26, 28, 37}},
      {2, {3, 4, 5, 7, 8, 9, 10, 18}},
      {3, {2, 21, 22, 23, 24, 25, 27, 29, 30, 31, 32, 33, 34, 36, 40}},
      {4, {12, 39}},
  };
  for (const Case& c : cases) {
    for (const uint16_t code : c.codes) EXPECT_EQ(capabilityClass(code), c.klass) << code;
  }
}

TEST(CapabilityAllowed, GrantsAndPendingQuestions) {
  CapabilityGrants grants;
  PendingCapabilityQuestions pending;
  CapabilityPolicy policy;
  policy.grants = &grants;
  policy.pendingQuestions = &pending;

  // Level 3 is denied before any grant is looked at.
  grants[{.code = 6, .level = 3, .principal = "p"}] = CapabilityGrant{kGrantSession};
  EXPECT_EQ(capabilityAllowed(policy, 6, 3, "p"), kCapabilityDeny);

  // An explicit deny is final, whatever grant exists.
  policy.decisions[5 * 1 + 3] = {.decision = kCapabilityDeny, .explicitDecision = 1};
  // The decision slot is 5 * level + class. Code 2 has class 3, so level 1 uses slot 8, the one
  // just set to deny.
  grants[{.code = 2, .level = 1, .principal = "p"}] = CapabilityGrant{kGrantSession};
  EXPECT_EQ(capabilityAllowed(policy, 2, 1, "p"), kCapabilityDeny);

  // An explicit allow spends a once-grant and still allows afterwards.
  policy.decisions[5 * 2 + 2] = {.decision = kCapabilityAllow, .explicitDecision = 1};
  grants[{.code = 3, .level = 2, .principal = "p"}] = CapabilityGrant{kGrantOnce};
  EXPECT_EQ(capabilityAllowed(policy, 3, 2, "p"), kCapabilityAllow);
  // The once-grant is used up even though the explicit decision in slot 5 * 2 + 2 would have
  // allowed the call alone.
  EXPECT_FALSE(grants.contains({.code = 3, .level = 2, .principal = "p"}));
  EXPECT_EQ(capabilityAllowed(policy, 3, 2, "p"), kCapabilityAllow);

  // A lasting grant turns a default ask into allow and stays.
  grants[{.code = 6, .level = 1, .principal = "p"}] = CapabilityGrant{kGrantSession};
  EXPECT_EQ(capabilityAllowed(policy, 6, 1, "p"), kCapabilityAllow);
  EXPECT_TRUE(grants.contains({.code = 6, .level = 1, .principal = "p"}));

  // An ask without a grant is recorded once; an empty principal records nothing.
  EXPECT_EQ(capabilityAllowed(policy, 6, 1, "q"), kCapabilityAsk);
  EXPECT_EQ(capabilityAllowed(policy, 6, 1, "q"), kCapabilityAsk);
  EXPECT_EQ(capabilityAllowed(policy, 11, 2, "q"), kCapabilityAsk);
  EXPECT_EQ(capabilityAllowed(policy, 6, 1, ""), kCapabilityAsk);
  // Three asks under "q" name two different keys, so two entries remain, in the order first asked.
  // The size is asserted because the next lines index the list.
  ASSERT_EQ(pending.list.size(), 2U);
  EXPECT_EQ(pending.list[0], (CapabilityKey{.code = 6, .level = 1, .principal = "q"}));
  EXPECT_EQ(pending.list[1], (CapabilityKey{.code = 11, .level = 2, .principal = "q"}));
  EXPECT_EQ(pending.set.size(), 2U);
}

TEST(CapabilityPolicyHook, DecidesUnderTheSessionsOwnPrincipal) {
  CapabilityGrants grants;
  CapabilityPolicyHook hook;
  hook.policy.grants = &grants;
  hook.policy.principal = "session:1";
  TerminalPolicyHook& asTerminalSees = hook;
  EXPECT_EQ(asTerminalSees.allow(6, 1, 0, nullptr), kCapabilityAsk);
  // The key must carry the same principal as hook.policy. As a once-grant it turns exactly one ask
  // into an allow.
  grants[{.code = 6, .level = 1, .principal = "session:1"}] = CapabilityGrant{kGrantOnce};
  EXPECT_EQ(asTerminalSees.allow(6, 1, 0, nullptr), kCapabilityAllow);
  EXPECT_EQ(asTerminalSees.allow(6, 1, 0, nullptr), kCapabilityAsk);
}

TEST(CapabilityPolicy, AGrantGivenInOneSessionCountsThereAndLastingOnesEverywhere) {
  struct Case {
    uint8_t lifetime;
    uint32_t grantSession;
    uint32_t policySession;
    uint8_t decision;
  };
  // A session or once grant counts when both session numbers match, or when either is 0. A lasting
  // grant ignores the numbers, so 5 against 6 still allows.
  const Case cases[] = {
      {kGrantSession, 5, 5, kCapabilityAllow}, {kGrantSession, 5, 6, kCapabilityAsk},
      {kGrantOnce, 5, 6, kCapabilityAsk},      {kGrantOnce, 5, 5, kCapabilityAllow},
      {kGrantLasting, 5, 6, kCapabilityAllow}, {kGrantSession, 0, 6, kCapabilityAllow},
      {kGrantSession, 5, 0, kCapabilityAllow},
  };
  for (const Case& c : cases) {
    CapabilityGrants grants;
    grants[{.code = 37, .level = 1, .principal = "token:a"}] = CapabilityGrant{c.lifetime, c.grantSession};
    CapabilityPolicy policy;
    policy.grants = &grants;
    policy.session = c.policySession;
    EXPECT_EQ(capabilityAllowed(policy, 37, 1, "token:a"), c.decision)
        << int{c.lifetime} << " " << c.grantSession << " " << c.policySession;
    // A grant that did not count is not spent either.
    if (c.decision == kCapabilityAsk) {
      EXPECT_EQ(grants.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace talvenrik
