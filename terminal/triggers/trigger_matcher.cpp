/*
 * Matches compiled byte patterns by backtracking and searches a row for the first start that fits.
 * matchBytePattern walks the nodes in a loop and recurses only where a repeat leaves a choice,
 * handing the rest of the pattern to the deeper call. The budget is passed by reference through
 * every call, so failed attempts and earlier starts count against the same limit.
 */
#include "terminal/triggers/trigger_matcher.h"

namespace talvenrik {

bool matchBytePattern(const BytePattern& pattern, int32_t node, const uint8_t* text, int32_t length,
                      int32_t position, int32_t* endOut, int64_t& budget) noexcept {
  // Counted before the arguments are checked, so a refused call costs a step as well.
  if (--budget < 0) return false;
  if (length < 0 || (length > 0 && text == nullptr)) return false;
  if (position < 0 || position > length) return false;

  for (; node >= 0 && node < kPatternNodeSlots; ++node) {
    const PatternNode& n = pattern.nodes[node];
    if (n.type == kPatternEnd) {
      if (endOut != nullptr) *endOut = position;
      return true;
    }
    if (n.type == kPatternEndOfText) {
      if (position != length) return false;
      continue;
    }
    switch (n.quantifier) {
      case kRepeatOnce:
        if (position >= length || !pattern.matchesByte(node, text[position])) return false;
        ++position;
        break;
      case kRepeatZeroOrOne:
        if (position < length && pattern.matchesByte(node, text[position]) &&
            matchBytePattern(pattern, node + 1, text, length, position + 1, endOut, budget)) {
          return true;
        }
        // Without this test the walk could go on to succeed after the
        // budget ran out inside the attempt above.
        if (budget < 0) return false;
        break;  // the rest, with nothing taken
      case kRepeatZeroOrMore:
      case kRepeatOneOrMore: {
        const int32_t least = n.quantifier == kRepeatOneOrMore ? 1 : 0;
        int32_t run = 0;
        while (position + run < length && pattern.matchesByte(node, text[position + run])) ++run;
        if (run < least) return false;
        // Longest first: on "aaa", a* followed by a tries 3, fails, and succeeds with 2.
        for (int32_t take = run; take >= least; --take) {
          if (matchBytePattern(pattern, node + 1, text, length, position + take, endOut, budget)) return true;
          if (budget < 0) return false;
        }
        return false;
      }
      default:
        return false;
    }
  }
  return false;  // no end node within the slots
}

std::optional<TriggerMatch> findTriggerMatch(const BytePattern& pattern, const uint8_t* text, int32_t length,
                                             int64_t& budget) noexcept {
  if (!pattern.isValid() || length < 0 || (length > 0 && text == nullptr)) return std::nullopt;
  // The length itself is a valid start, which lets an empty pattern with an end anchor match at 2
  // in "ab".
  const int32_t lastStart = pattern.anchoredStart ? 0 : length;
  for (int32_t start = 0; start <= lastStart && budget >= 0; ++start) {
    int32_t end = 0;
    // A failure caused by the spent budget also lands here, and the loop condition then ends the
    // search.
    if (!matchBytePattern(pattern, 0, text, length, start, &end, budget)) continue;
    if (pattern.anchoredEnd && end != length) continue;
    return TriggerMatch{start, end};
  }
  return std::nullopt;
}

}  // namespace talvenrik
