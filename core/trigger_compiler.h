#pragma once

#include "core/trigger_patterns.h"

namespace talvenrik {

// Compiles a trigger's pattern text (NUL-terminated) into `pattern`.
//
// The language is a small regular-expression subset over bytes:
//   c        a literal byte; '(' ')' '|' '{' are plain characters
//   .        any byte
//   \c       the byte c taken literally; a '\' that ends the text is a literal '\'
//   [...]    a byte in the set, [^...] a byte not in it; a ']' right after
//            '[' or '[^' is a member, '\' takes the next byte as a member,
//            a-b is a range (either order), a '-' before the closing ']' is a member
//   * + ?    after an element: zero or more, one or more, zero or one (one only)
//   ^        as the first character: anchored at the start
//   $        as the last character: anchored at the end
//
// The whole pattern is zeroed first. Returns true and sets `valid` on
// success; returns false, leaving the pattern zeroed (valid 0), for a null
// text or pattern, a repeat with nothing before it (at the start, after '^'
// or after another repeat), a set that is not closed (which covers [] and
// [^]), or more than 127 elements. An empty text and "^" compile to patterns
// with no elements.
[[nodiscard]] bool compileBytePattern(const char* text, BytePattern* pattern) noexcept;

}  // namespace talvenrik
