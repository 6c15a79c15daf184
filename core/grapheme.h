#pragma once

// Grapheme clusters, one code point at a time: whether the next code point
// continues the user-perceived character that the previous one belongs to.

#include <cstdint>

namespace talvenrik {

struct GraphemeState {
  uint8_t riCount = 0;               // regional indicators in the current run (1, then 2)
  uint8_t pictographic = 0;          // a pictographic character followed only by Extend so far
  uint8_t zwjAfterPictographic = 0;  // just after a ZWJ that followed such a run
  uint8_t previousProperty = 0;      // property byte of the last code point taken
  uint8_t conjunct = 0;              // 0 none, 1 after a consonant, 2 after consonant + linker
};

// Controls in the sense of cluster breaking: C0, DEL, C1 and the line and
// paragraph separators. Other format characters are ordinary.
[[nodiscard]] constexpr bool isGraphemeControl(uint32_t codePoint) noexcept {
  return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F) || codePoint == 0x2028 ||
         codePoint == 0x2029;
}

// True for the Indic_Conjunct_Break linkers (a virama and its kin).
[[nodiscard]] bool isConjunctLinker(uint32_t codePoint) noexcept;

// Starts a cluster at `codePoint`: sets `state` for it and returns its
// property byte. Up to U+00A8 and above U+10FFFF the state is all zero and 0
// is returned.
uint8_t graphemeBreakClass(GraphemeState& state, uint32_t codePoint) noexcept;

// True when `current` continues the cluster of `previous`, false at a
// boundary; either way `state` then describes the cluster that holds `current`.
[[nodiscard]] bool joinsGraphemeCluster(GraphemeState& state, uint32_t previous,
                                        uint32_t current) noexcept;

}  // namespace talvenrik
