#pragma once

// Saved connection inputs carry these 32 bytes where a Greet carries the
// build identity; the connection target puts this build's own identity in
// their place, so that saved greetings stay greetings from one commit to the
// next. Any other 32 bytes are another build's.

#include <cstddef>

namespace talvenrik::fuzz {

inline constexpr char kBuildMark[] = "<the build identity of the host>";
inline constexpr std::size_t kBuildMarkSize = sizeof kBuildMark - 1;
static_assert(kBuildMarkSize == 32);

}  // namespace talvenrik::fuzz
