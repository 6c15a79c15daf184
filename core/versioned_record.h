#pragma once

// The frame of a versioned record: a u16 version word, a payload written and
// read by the bounded record codec, and an XXH3-128 digest of everything
// before it. The frame is refused before the payload is interpreted when it
// is truncated, damaged or from a newer program. The payload schema is the
// caller's: the frame runs it twice on each side (size then write; validate
// then decode).

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/record_codec.h"

namespace talvenrik {

inline constexpr uint16_t kVersionedRecordVersion = 4;
// Version word plus digest: the smallest possible record.
inline constexpr uint64_t kVersionedRecordOverhead = 18;

// Error codes of a refused record.
inline constexpr uint8_t kRecordNewerVersion = 0;
inline constexpr uint8_t kRecordErrorMalformed = 1;  // also the low byte of status 257
inline constexpr uint8_t kRecordErrorTooLarge = 2;   // also the low byte of status 258
inline constexpr uint8_t kRecordDigestMismatch = 3;

// An encoded record, or the error code when `ok` is false.
struct VersionedRecordBytes {
  std::vector<uint8_t> bytes;
  uint8_t error = 0;
  bool ok = false;
};

struct VersionedRecordOutcome {
  uint8_t error = 0;
  bool ok = false;
};

// Writes the payload's fields; reports only through the writer's status.
using RecordPayloadWriter = std::function<void(RecordWriter&)>;
// Reads the payload's fields; reports through the reader's status and `ok`.
using RecordPayloadReader = std::function<void(RecordReader&)>;

// Sizes the record with `writePayload` on a writer without output, then
// writes it into a buffer of exactly that size. `recordCharge` is charged to
// the allocation budget before the first field: what the decoded record
// object itself will occupy.
[[nodiscard]] VersionedRecordBytes encodeVersionedFrame(const RecordLimits& limits,
                                                        uint64_t recordCharge,
                                                        const RecordPayloadWriter& writePayload);

// Checks size, version and digest; runs `checkPayload` (stores nothing) over
// the payload and requires it to succeed and consume every payload byte; only
// then runs `readPayload` on a fresh reader. `readPayload` is not called at
// all when the record is refused earlier.
[[nodiscard]] VersionedRecordOutcome decodeVersionedFrame(std::span<const uint8_t> data,
                                                          const RecordLimits& limits,
                                                          uint64_t recordCharge,
                                                          const RecordPayloadReader& checkPayload,
                                                          const RecordPayloadReader& readPayload);

}  // namespace talvenrik
