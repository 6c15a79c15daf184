#pragma once

// The client state `resume-record write` takes on standard input, turned
// into the record it stores: four identities, one pane and, when present,
// the pane's terminal snapshot, which must restore into a scratch terminal.

#include <cstdint>
#include <optional>
#include <span>

#include "core/budget_settings.h"
#include "resume/resume_record.h"

namespace talvenrik {

// Exactly 109 + n bytes: identities 1-4, pane identity, mark (u128 are low
// half first), mode byte (0..2, 255 none), range start and end, u32 n and n
// snapshot bytes. Nothing for input that breaks a rule or a snapshot that
// does not restore within the limits.
[[nodiscard]] std::optional<ResumeRecord> resumeRecordFromInput(std::span<const uint8_t> input,
                                                                const BudgetSettings& limits);

}  // namespace talvenrik
