#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace talvenrik {

// The words of the object kinds, indexed by kind: workspace 0 to client 5.
inline constexpr std::array<std::string_view, 6> kObjectKindWords = {
    "workspace", "session", "window", "tab", "pane", "client"};

// An object carries at most this many tags, each 1 to 64 bytes; records carry
// tag lists under the same limits.
inline constexpr std::size_t kMaxTagsPerObject = 16;
inline constexpr std::size_t kTagByteLimit = 64;

// The text form of an object identity, as results and messages carry it: the
// kind's word ("workspace", "session", "window", "tab", "pane", "client" for
// kinds 0..5, "object" for any other), a colon, and the number in decimal
// ("tab:3"). The number is written even when it is 0.
[[nodiscard]] std::string formatObjectIdentity(uint8_t kind, uint64_t number);

}  // namespace talvenrik
