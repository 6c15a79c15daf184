#include "terminal/osc/osc_policy.h"

#include <iterator>

#include "terminal/osc/terminal_capability.h"

namespace talvenrik {
namespace {

// Class of each capability kind from 2 to 40. Kinds 0 and 1 (running a
// command, remapping keys) have no class and are refused at every level but 0.
constexpr uint8_t kKindClass[39] = {3, 2, 2, 2, 0, 2, 2, 2, 2, 0, 4, 0, 0, 0, 0, 0, 2, 0, 0, 3,
                                    3, 3, 3, 3, 1, 3, 1, 3, 3, 3, 3, 3, 3, 0, 3, 1, 0, 4, 3};

}  // namespace

bool builtinPolicyAllows(uint16_t kind, uint8_t level) noexcept {
  if (level == 0) return true;
  if (level >= 3) return false;
  if (kind < 2 || kind > 40) return false;
  // Level 2 names the clipboard write and desktop notifications as refused;
  // both are of class 0, which no level above 0 allows anyway.
  if (level == 2 && (kind == 11 || kind == 13)) return false;
  const uint8_t cls = kKindClass[kind - 2];
  return cls >= 2 && cls <= 4;
}

}  // namespace talvenrik
