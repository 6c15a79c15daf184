#pragma once

// Section 7 of a pane's terminal state record: the sample bank a program
// uploaded and the queue of DECPS sounds no client has taken yet, each
// sampled sound with its own copy of the samples.

#include <cstdint>
#include <span>

#include "handover/records/state_writer.h"

namespace talvenrik {

class Terminal;

struct SoundLimits {
  uint64_t bytes = 0;        // the section record
  uint64_t sampleBytes = 0;  // bank and queue samples together
};

inline constexpr uint32_t kSoundSlotSampleLimit = 441000;
inline constexpr uint64_t kSoundQueueSampleBytes = 0x400000;

// Checks the section: kStateRecordDone or the status.
[[nodiscard]] uint16_t readSoundSection(std::span<const uint8_t> section, const SoundLimits& limits);

[[nodiscard]] StateRecordBytes encodeSoundSection(const Terminal& terminal, const SoundLimits& limits);

// Builds the bank and the queue of the terminal from the section, replacing
// its own: kStateRecordDone or the status.
[[nodiscard]] uint16_t applySoundSection(Terminal& terminal, std::span<const uint8_t> section,
                                         const SoundLimits& limits);

}  // namespace talvenrik
