#pragma once

#include <cstdint>
#include <string>

namespace talvenrik {

// The text form of an object identity, as results and messages carry it: the
// kind's word ("workspace", "session", "window", "tab", "pane", "client" for
// kinds 0..5, "object" for any other), a colon, and the number in decimal
// ("tab:3"). The number is written even when it is 0.
[[nodiscard]] std::string formatObjectIdentity(uint8_t kind, uint64_t number);

}  // namespace talvenrik
