#pragma once

// The status reports a pane publishes beside its metadata: a copy of the
// terminal's OSC 7501 records without the invalid ones, at most the newest
// 256, sent in chunks that each fit one frame payload.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "terminal/osc/osc_state.h"

namespace talvenrik {

class Terminal;

// At most this many records are published, the newest.
inline constexpr std::size_t kPublishedStatusLimit = 256;
// The bytes a chunk's header and records may take: a frame payload holds
// 65535, and the record count after the header takes at most three more.
inline constexpr std::size_t kStatusChunkBudget = 65530;

struct StatusRecordList {
  std::uint32_t revision = 0;  // set by the publisher; 0 in a fresh copy
  std::vector<StatusRecord> records;  // oldest first
};

// The terminal's records, filtered; revision 0.
[[nodiscard]] StatusRecordList buildStatusRecordList(const Terminal& terminal);
// The valid records in their order, then the newest 256 of them; the
// revision is carried over.
[[nodiscard]] StatusRecordList filterStatusRecords(StatusRecordList list);
// Same number of records, each with the same texts and values.
[[nodiscard]] bool sameStatusRecords(const StatusRecordList& a, const StatusRecordList& b);

// Appends one chunk of the records from `start` on, as many as fit, and
// returns the index of the first record it did not hold (the list's size
// once it held the rest). An empty list is one chunk of no records.
[[nodiscard]] std::size_t encodeStatusChunk(std::vector<std::uint8_t>& bytes, const StatusRecordList& list,
                                            std::size_t start);

}  // namespace talvenrik
