#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "terminal/owner/terminal_hooks.h"

namespace talvenrik {

inline constexpr uint8_t kCapabilityDeny = 0;
inline constexpr uint8_t kCapabilityAllow = 1;
inline constexpr uint8_t kCapabilityAsk = 2;

inline constexpr std::size_t kCapabilityLevels = 3;
inline constexpr std::size_t kCapabilityClasses = 5;

// One standing decision; a decision that is not explicit leaves the default
// rule in force.
struct CapabilityDecision {
  uint8_t decision = kCapabilityDeny;
  uint8_t explicitDecision = 0;
};

// A capability asked for at a level by a principal.
struct CapabilityKey {
  uint16_t code = 0;
  uint8_t level = 0;
  std::string principal;

  bool operator==(const CapabilityKey&) const = default;
};

struct CapabilityKeyHash {
  [[nodiscard]] std::size_t operator()(const CapabilityKey& key) const noexcept;
};

// Lifetime of a grant: once is spent by its first use; any other value stays.
inline constexpr uint8_t kGrantOnce = 0;
inline constexpr uint8_t kGrantSession = 1;
inline constexpr uint8_t kGrantLasting = 2;  // the only kind the grant file keeps
struct CapabilityGrant {
  uint8_t lifetime = kGrantOnce;
  uint32_t session = 0;  // the session it was given in (0 none)
  bool operator==(const CapabilityGrant&) const = default;
};
using CapabilityGrants = std::unordered_map<CapabilityKey, CapabilityGrant, CapabilityKeyHash>;

// Questions not yet put or answered, each once, in the order they arose.
struct PendingCapabilityQuestions {
  std::unordered_set<CapabilityKey, CapabilityKeyHash> set;
  std::vector<CapabilityKey> list;
};

// A session's capability policy.
struct CapabilityPolicy {
  // Level-major: the entry of level L and class C is [5 * L + C].
  std::array<CapabilityDecision, kCapabilityLevels * kCapabilityClasses> decisions{};
  CapabilityGrants* grants = nullptr;
  PendingCapabilityQuestions* pendingQuestions = nullptr;
  // The key the session's own requests are decided under.
  std::string principal;
  // The session decided for (0 any): a once or session grant given in
  // another session does not count here.
  uint32_t session = 0;
};

// The highest capability code and policy level a grant or consent may name.
inline constexpr uint16_t kHighestCapability = 40;
inline constexpr uint8_t kHighestPolicyLevel = 2;

// The class of a capability code; codes outside 2..40 count as class 0.
[[nodiscard]] uint8_t capabilityClass(uint16_t code) noexcept;

// Deny, allow or ask for `code` at `level` on behalf of `principal`. Spends a
// once-grant it uses and records a question when it answers ask; an empty
// principal consults and records nothing.
[[nodiscard]] uint8_t capabilityAllowed(CapabilityPolicy& policy, uint16_t code, uint8_t level,
                                        std::string_view principal);

// The hook through which a session's terminal asks before a privileged
// action, decided under the policy's own principal.
class CapabilityPolicyHook final : public TerminalPolicyHook {
 public:
  int32_t allow(uint16_t kind, uint8_t policyLevel, int32_t argument, const void* data) override;

  CapabilityPolicy policy;
};

}  // namespace talvenrik
