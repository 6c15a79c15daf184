#pragma once

#include <cstdint>

namespace talvenrik {

// The rule a terminal applies to a privileged action of a given capability
// kind while its owner installed no policy hook: level 0 allows everything,
// levels 1 and 2 allow the kinds of classes 2 to 4 (reading state, benign
// display changes), level 3 and above allow nothing.
[[nodiscard]] bool builtinPolicyAllows(uint16_t kind, uint8_t level) noexcept;

}  // namespace talvenrik
