#pragma once

#include <cstdint>
#include <vector>

namespace talvenrik {

// Unicode normalization over the Unicode 15.1 character data. Pane search
// normalizes both the text it looks for and the text on screen to NFC, so that
// precomposed and combining spellings of the same text match.

enum class NormalizationForm : std::uint8_t {
  Unchanged = 0,
  Nfc = 1,
  Nfd = 2,
  Nfkc = 3,  // compatibility decomposition, then composition
  Nfkd = 4,  // compatibility decomposition
};

// Replaces the contents of `codePoints` with their normalized form. Values that
// are no Unicode scalar values (surrogates, values above U+10FFFF, raw bytes
// kept with bit 31 set) pass through unchanged and never combine. A selector
// outside 0..4 leaves the array unchanged. Cannot fail; an array too large to
// double is the container's length error.
void normalizeCodePoints(std::vector<std::uint32_t>& codePoints, NormalizationForm form);

// Appends the full decomposition of `codePoint` to `out`, or the code point
// itself when it has none. Compatibility mappings apply only when
// `compatibility` is set; Hangul syllables always decompose.
void decomposeCodePoint(std::uint32_t codePoint, bool compatibility,
                        std::vector<std::uint32_t>& out);

}  // namespace talvenrik
