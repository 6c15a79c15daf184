#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvenrik {

// True when the whole text is well-formed UTF-8 in the sense of the Unicode
// standard: no overlong forms, no surrogates, nothing above U+10FFFF, no
// sequence cut short. The empty text is well-formed.
[[nodiscard]] bool isWellFormedUtf8(std::string_view text) noexcept;

// Replaces each maximal ill-formed subpart of `text` with U+FFFD (EF BF BD),
// keeping every well-formed sequence, control characters included. A text that
// is already well-formed is left untouched (not copied, not reallocated).
// Returns whether anything was replaced.
bool repairUtf8(std::string& text);

}  // namespace talvenrik
