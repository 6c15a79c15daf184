#pragma once

// Reading a client's resume record back: replayed into terminals, greeted
// with by a client session exactly as it would greet a host, and handed
// back as the resume blob the client puts into its next Greet.

#include <cstdint>
#include <string>
#include <vector>

#include "core/budget_settings.h"
#include "resume/record_file_store.h"

namespace talvenrik {

inline constexpr char kResumeClientVersion[] = "0.2.0";

struct ResumeReadResult {
  std::vector<uint8_t> blob;  // meaningful only when ok
  bool ok = false;
  // When not ok: the part of the record refused and the rule it broke, as
  // one line; empty when there is no record at all.
  std::string refusal;
};

// The blob: the client identity (low, high), the u32 length and bytes of
// the resume description, the u16 pane count, and per recorded pane its
// identity, mark, range and the u32 length and bytes of its snapshot when
// the replay restored it (else 0). Not ok, with nothing but the reason, for
// a missing or undecodable record, a replay refusal, or a Greet that does
// not come back.
[[nodiscard]] ResumeReadResult runResumeRecordRead(RecordFileStore& store,
                                                   const BudgetSettings& limits = BudgetSettings{});

}  // namespace talvenrik
