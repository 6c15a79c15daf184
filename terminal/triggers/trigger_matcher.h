#pragma once

#include <cstdint>
#include <optional>

#include "core/trigger_patterns.h"

namespace talvenrik {

// Row triggers look at a finished row as text, one byte per column, and all
// the triggers of one row share a single step budget, so that a pattern with
// nested repeats cannot hold the service loop however the row looks.
inline constexpr int64_t kTriggerRowStepBudget = 1000000;
inline constexpr int32_t kTriggerRowMaxColumns = 1024;
inline constexpr int32_t kTriggerRowMaxMatches = 64;

// Whether the nodes of `pattern` from `node` on match `text` (length bytes)
// from `position`: a backtracking match, greedy for '*' and '+', trying
// "one" before "none" for '?'. On success *endOut (when given) receives the
// position after the match.
//
// Every call takes one step from *budget, and a call that finds the budget
// spent fails, as does everything after it: once the budget is gone no
// later attempt on the row can succeed. The recursion is at most one level
// per node (128). A node index, position or length out of range fails.
[[nodiscard]] bool matchBytePattern(const BytePattern& pattern, int32_t node, const uint8_t* text, int32_t length,
                                    int32_t position, int32_t* endOut, int64_t& budget) noexcept;

struct TriggerMatch {
  int32_t start;  // first byte of the match
  int32_t end;    // position after the match
};

// The first match of a trigger in a row's text: start positions are tried
// from 0 up to the length (only 0 when the pattern is anchored at its start),
// and with an end anchor a match counts only when it ends at the end of the
// text. Nothing for a pattern that fails BytePattern::isValid, for no match,
// or when the shared budget runs out first.
[[nodiscard]] std::optional<TriggerMatch> findTriggerMatch(const BytePattern& pattern, const uint8_t* text,
                                                           int32_t length, int64_t& budget) noexcept;

}  // namespace talvenrik
