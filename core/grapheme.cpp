/*
 * Decides, one code point at a time, whether text goes on within the same user-perceived
 * character, after the Unicode cluster rules. A caller starts with graphemeBreakClass and then
 * passes each following pair to joinsGraphemeCluster with the same state. The state holds what the
 * pair alone cannot tell, including the class of the previous code point, so no code point may be
 * skipped.
 */
#include "core/grapheme.h"

#include <algorithm>

#include "core/char_width.h"
#include "core/unicode_data.h"

namespace talvenrik {

namespace {

constexpr uint32_t kLastZeroState = 0xA8;
constexpr uint32_t kZeroWidthNonJoiner = 0x200C;
constexpr uint32_t kFirstSyllable = 0xAC00;
constexpr uint32_t kTrailingConsonants = 28;  // syllables per L+V pair

// One bit per 256 code points up to U+11FFF: the pages that hold a linker.
// Most code points are ruled out by this before any search.
constexpr uint32_t kLinkerPageLimit = 0x12000;
struct LinkerPages {
  // 0x12000 / 256 is 288 pages, or 4.5 words of 64 bits, hence the extra word.
  uint64_t bits[kLinkerPageLimit / 256 / 64 + 1] = {};
  constexpr LinkerPages() {
    for (uint32_t cp : kConjunctLinkers) {
      bits[(cp >> 8) / 64] |= uint64_t{1} << ((cp >> 8) % 64);
    }
  }
};
constexpr LinkerPages kLinkerPages;

// Also used after some joins, where only the latest code point matters for the next pair.
void restart(GraphemeState& state, uint8_t property) noexcept {
  const uint8_t c = propertyGraphemeClass(property);
  state.riCount = c == kGraphemeRegionalIndicator ? 1 : 0;
  state.pictographic = (property & kPropertyPictographic) ? 1 : 0;
  state.zwjAfterPictographic = 0;
  state.previousProperty = property;
  state.conjunct = c == kGraphemeConjunctConsonant ? 1 : 0;
}

}  // namespace

bool isConjunctLinker(uint32_t codePoint) noexcept {
  // A linker added at or above this limit would be denied here, so the limit has to grow with the
  // list.
  if (codePoint >= kLinkerPageLimit) return false;
  const uint32_t page = codePoint >> 8;
  if (!(kLinkerPages.bits[page / 64] & (uint64_t{1} << (page % 64)))) return false;
  // Needs kConjunctLinkers in ascending order.
  return std::binary_search(kConjunctLinkers, kConjunctLinkers + kConjunctLinkerCount, codePoint);
}

uint8_t graphemeBreakClass(GraphemeState& state, uint32_t codePoint) noexcept {
  if (codePoint <= kLastZeroState || codePoint >= kCodePointLimit) {
    state = GraphemeState{};
    return 0;
  }
  const uint8_t property = gCodePointProperties.bytes[codePoint];
  restart(state, property);
  return property;
}

bool joinsGraphemeCluster(GraphemeState& state, uint32_t previous, uint32_t current) noexcept {
  if (isGraphemeControl(previous) || isGraphemeControl(current)) {
    graphemeBreakClass(state, current);
    return previous == 0x0D && current == 0x0A;
  }
  const uint8_t p = propertyGraphemeClass(state.previousProperty);
  const uint8_t property = codePointProperty(current);
  const uint8_t c = propertyGraphemeClass(property);
  state.previousProperty = property;

  if (c == kGraphemeExtend || c == kGraphemeZwj) {
    if (c == kGraphemeZwj) {
      // The flag moves from the pictograph to the ZWJ. Extend marks leave it set, so U+2764 U+FE0F
      // U+200D U+1F525 stays one cluster.
      state.zwjAfterPictographic = state.pictographic;
      state.pictographic = 0;
    } else {
      state.zwjAfterPictographic = 0;
      if (state.conjunct != 0) {
        // A non-joiner cancels the conjunct; other marks, and a ZWJ, leave it as it was.
        if (current == kZeroWidthNonJoiner) {
          state.conjunct = 0;
        } else if (isConjunctLinker(current)) {
          state.conjunct = 2;
        }
      }
    }
    state.riCount = 0;
    return true;
  }
  if (c == kGraphemeSpacingMark) {
    state.riCount = 0;
    state.pictographic = 0;
    state.zwjAfterPictographic = 0;
    state.conjunct = 0;
    return true;
  }
  if (state.zwjAfterPictographic && (property & kPropertyPictographic)) {
    state.pictographic = 1;
    state.zwjAfterPictographic = 0;
    state.riCount = 0;
    return true;
  }

  bool joins = false;
  if (p == kGraphemePrepend) {
    joins = true;
  } else if (p == kGraphemeRegionalIndicator && c == kGraphemeRegionalIndicator) {
    // An odd count means an unpaired indicator. Of four in a row, the second joins (count 2), the
    // third breaks and restarts at 1, and the fourth joins: two flags.
    if (state.riCount & 1) {
      ++state.riCount;
      state.pictographic = 0;
      state.zwjAfterPictographic = 0;
      return true;
    }
  } else if (p == kGraphemeL) {
    joins = c == kGraphemeL || c == kGraphemeV || c == kGraphemeSyllable;
  } else if (p == kGraphemeV) {
    joins = c == kGraphemeV || c == kGraphemeT;
  } else if (p == kGraphemeSyllable) {
    // A remainder of 0 means no trailing consonant yet: U+AC00 can still take a vowel, U+AC01
    // cannot.
    const bool lv = (previous - kFirstSyllable) % kTrailingConsonants == 0;
    joins = c == kGraphemeT || (lv && c == kGraphemeV);
  } else if (p == kGraphemeT) {
    joins = c == kGraphemeT;
  }
  if (!joins && state.conjunct == 2 && c == kGraphemeConjunctConsonant) joins = true;
  restart(state, property);
  return joins;
}

}  // namespace talvenrik
