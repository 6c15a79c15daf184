#pragma once

#include <string_view>

namespace talvenrik {

// The version number every surface reports (XTVERSION, --version, Greet).
inline constexpr std::string_view kVersionNumber = "0.2.0";

// "0.2.0 (" + eight lowercase hex digits naming the build + ")".
[[nodiscard]] std::string_view versionText() noexcept;

}  // namespace talvenrik
