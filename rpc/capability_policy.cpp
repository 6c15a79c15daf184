/*
 * Answers whether a capability may be used: allow, ask or deny. The code maps to a class, and
 * level and class pick an entry of the policy's table, with built-in defaults where that entry is
 * not explicit. A deny ends the matter before grants are looked at; otherwise a matching grant
 * allows, and an ask left over is queued as a question. Grants and questions are reached through
 * the policy's pointers, so a call can change state held outside it.
 */
#include "rpc/capability_policy.h"

#include <functional>

namespace talvenrik {

namespace {

// Class of each code 0..40.
constexpr std::array<uint8_t, 41> kCapabilityClassOfCode = {
    0, 0,                                // 0, 1: outside the table
    3, 2, 2, 2, 0, 2, 2, 2, 2, 0,        // 2..11
    4, 0, 0, 0, 0, 0, 2, 0, 0, 3,        // 12..21
    3, 3, 3, 3, 1, 3, 1, 3, 3, 3,        // 22..31
    3, 3, 3, 0, 3, 1, 0, 4, 3,           // 32..40
};

// Default decisions by level, for classes 2..4 and for classes 0 and 1.
constexpr std::array<uint8_t, kCapabilityLevels> kDefaultTrusted = {kCapabilityAllow, kCapabilityAllow,
                                                                    kCapabilityAllow};
constexpr std::array<uint8_t, kCapabilityLevels> kDefaultGuarded = {kCapabilityAllow, kCapabilityAsk,
                                                                    kCapabilityDeny};

// Indexes by level without a check, so the level must be below 3; capabilityAllowed turns away
// higher ones first. Code 13 gives allow, ask, ask for levels 0, 1, 2, while code 14 ends in deny.
[[nodiscard]] uint8_t defaultDecision(uint16_t code, uint8_t level, uint8_t klass) {
  if (klass >= 2) return kDefaultTrusted[level];
  // Two guarded codes are put to a person even at the least trusted level.
  if (level == 2 && (code == 11 || code == 13)) return kCapabilityAsk;
  return kDefaultGuarded[level];
}

}  // namespace

std::size_t CapabilityKeyHash::operator()(const CapabilityKey& key) const noexcept {
  const std::size_t head = (static_cast<std::size_t>(key.code) << 8) | key.level;
  return std::hash<std::string>{}(key.principal) ^ (head * 0x9E3779B97F4A7C15ULL);
}

uint8_t capabilityClass(uint16_t code) noexcept {
  return code < kCapabilityClassOfCode.size() ? kCapabilityClassOfCode[code] : 0;
}

uint8_t capabilityAllowed(CapabilityPolicy& policy, uint16_t code, uint8_t level, std::string_view principal) {
  if (level >= kCapabilityLevels) return kCapabilityDeny;
  const uint8_t klass = capabilityClass(code);
  const CapabilityDecision& entry = policy.decisions[kCapabilityClasses * level + klass];
  const uint8_t decision = entry.explicitDecision != 0 ? entry.decision : defaultDecision(code, level, klass);
  if (decision == kCapabilityDeny) return kCapabilityDeny;
  if (principal.empty()) return decision;
  // Most replies are allowed outright; with no grant to spend nothing is
  // looked up.
  if (decision == kCapabilityAllow && (policy.grants == nullptr || policy.grants->empty())) return decision;

  CapabilityKey key{.code = code, .level = level, .principal = std::string(principal)};
  if (policy.grants != nullptr) {
    const auto grant = policy.grants->find(key);
    // A once or session grant given in session 5 does not count for a policy of session 7 and
    // stays in the map; a 0 on either side matches any session.
    const bool elsewhere = grant != policy.grants->end() && grant->second.lifetime != kGrantLasting &&
                           grant->second.session != 0 && policy.session != 0 &&
                           grant->second.session != policy.session;
    if (grant != policy.grants->end() && !elsewhere) {
      // A once-grant is spent even when the decision was already allow.
      if (grant->second.lifetime == kGrantOnce) policy.grants->erase(grant);
      return kCapabilityAllow;
    }
  }
  if (decision == kCapabilityAllow) return kCapabilityAllow;
  // The insert succeeds only for a new key, so a repeated ask adds no second list entry.
  if (policy.pendingQuestions != nullptr && policy.pendingQuestions->set.insert(key).second) {
    policy.pendingQuestions->list.push_back(std::move(key));
  }
  return kCapabilityAsk;
}

int32_t CapabilityPolicyHook::allow(uint16_t kind, uint8_t policyLevel, int32_t argument, const void* data) {
  (void)argument, (void)data;
  return capabilityAllowed(policy, kind, policyLevel, policy.principal);
}

}  // namespace talvenrik
