#include "terminal/osc/osc_policy.h"

#include <iterator>

#include "terminal/osc/terminal_capability.h"

namespace talvenrik {
namespace {

// Running a command and remapping keys have no class and are refused at
// every level but 0; the class of every later kind, from SetTitle on.
constexpr uint16_t kFirstClassedKind = capabilityKind(TerminalCapability::SetTitle);
constexpr uint8_t kKindClass[] = {3, 2, 2, 2, 0, 2, 2, 2, 2, 0, 4, 0, 0, 0, 0, 0, 2, 0, 0, 3,
                                  3, 3, 3, 3, 1, 3, 1, 3, 3, 3, 3, 3, 3, 0, 3, 1, 0, 4, 3};
static_assert(std::size(kKindClass) == kTerminalCapabilityCount - kFirstClassedKind);

}  // namespace

bool builtinPolicyAllows(uint16_t kind, uint8_t level) noexcept {
  if (level == 0) return true;
  if (level >= 3) return false;
  if (kind < kFirstClassedKind || kind >= kTerminalCapabilityCount) return false;
  // Level 2 names the clipboard write and desktop notifications as refused;
  // both are of class 0, which no level above 0 allows anyway.
  if (level == 2 && (kind == capabilityKind(TerminalCapability::WriteClipboard) ||
                     kind == capabilityKind(TerminalCapability::PostNotification))) {
    return false;
  }
  const uint8_t cls = kKindClass[kind - kFirstClassedKind];
  return cls >= 2 && cls <= 4;
}

}  // namespace talvenrik
