#pragma once

// The settings record: a `Settings` as the payload of a versioned record, the
// form in which the host's and each session's settings reach a successor
// host process.

#include <cstdint>
#include <span>

#include "config/settings.h"
#include "core/record_codec.h"
#include "core/versioned_record.h"

namespace talvenrik {

// What a decoded `Settings` is charged against the allocation budget before
// its first field. A constant of the format, like the per-entry charges.
inline constexpr uint64_t kSettingsRecordCharge = 4240;

// Writes every field of `settings` in the record's fixed order. Stops once the
// writer has failed; the outcome is the writer's status and position.
void encodeSettingsFields(const Settings& settings, RecordWriter& writer);

// Reads the same fields in the same order into `target`, or, with no target,
// only checks and consumes them. The outcome is the reader's status and `ok`;
// the caller checks that the payload was consumed whole.
void decodeSettingsFields(Settings* target, RecordReader& reader);

// The settings record of `settings`, or the error code: 1 malformed (for
// instance a theme's terminal_marks out of range), 2 over a limit.
[[nodiscard]] VersionedRecordBytes encodeVersionedRecord(const Settings& settings,
                                                         const RecordLimits& limits);

struct DecodedSettings {
  Settings settings;
  uint8_t error = 0;
  bool ok = false;
};

// The `Settings` of a settings record, whole, or the error code: 0 newer
// version, 1 malformed, 2 over a limit, 3 digest mismatch. On failure
// `settings` is a default record.
[[nodiscard]] DecodedSettings decodeVersionedRecord(std::span<const uint8_t> data,
                                                    const RecordLimits& limits);

}  // namespace talvenrik
