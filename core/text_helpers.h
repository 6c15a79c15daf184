#pragma once

#include <string>
#include <string_view>

namespace talvenrik {

// True when the two media types are equal up to their first ';' (a text
// without one is taken whole), ASCII letters compared without case. Nothing
// is trimmed, so "text/plain " differs from "text/plain".
[[nodiscard]] bool sameMediaType(std::string_view a, std::string_view b) noexcept;

[[nodiscard]] constexpr bool isAsciiDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// True when the texts are equal with ASCII letters compared without case.
[[nodiscard]] bool equalsFolded(std::string_view a, std::string_view b) noexcept;

// The path without a trailing " (deleted)", the mark the kernel gives the
// link of an executable that was replaced. A text that is only the mark is
// kept whole.
[[nodiscard]] std::string stripDeletedSuffix(std::string_view path);

}  // namespace talvenrik
