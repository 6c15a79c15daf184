#pragma once

// The client state `resume-record write` takes on standard input, turned
// into the record it stores: four identities, one pane and, when present,
// the pane's terminal snapshot, which must restore into a scratch terminal.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/budget_settings.h"
#include "resume/resume_record.h"

namespace talvenrik {

// The record made of the input, or why there is none: one line naming the
// part of the input and the rule it broke, in the form a refused read
// gives ("identities: identity 1 is zero").
struct ResumeRecordInput {
  std::optional<ResumeRecord> record;
  std::string refusal;
};

// Exactly 109 + n bytes: identities 1-4 and the pane identity (none zero,
// u128 are low half first), mark, mode byte (0..2, 255 none), range start
// and end (not below the start), u32 n and n snapshot bytes, which must
// restore within the limits.
[[nodiscard]] ResumeRecordInput resumeRecordFromInput(std::span<const uint8_t> input, const BudgetSettings& limits);

}  // namespace talvenrik
