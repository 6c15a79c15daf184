#pragma once

// Test shorthand for the modifier bits and the physical key the input tests
// press.

#include <cstdint>

#include "pty/key_forms.h"

namespace talvenrik::test_support {

inline constexpr uint32_t kShift = kModifierShift;
inline constexpr uint32_t kAlt = kModifierAlt;
inline constexpr uint32_t kCtrl = kModifierCtrl;
// The up arrow's physical key number.
inline constexpr uint32_t kPhysicalUp = 10;

}  // namespace talvenrik::test_support
