#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace talvenrik {

// One sound a program asked for, in the form the app plays it.
struct SoundEvent {
  uint8_t volume = 0;    // voice value 1, 0..7
  uint8_t waveform = 0;  // voice value 3, 6 = sampled
  uint8_t voice2 = 0;    // 0..8
  uint16_t voice5 = 65535;
  uint16_t voice8 = 65535;
  uint8_t voice4 = 0;
  uint32_t durationMs = 0;
  uint32_t secondTimeMs = 0;
  uint32_t noteFrequencies[16] = {};
  uint8_t noteVolumes[16] = {};
  uint8_t noteSecond[16] = {};
  uint8_t noteThird[16] = {};
  uint32_t noteCount = 0;
  uint16_t voice6 = 0;
  uint8_t voice7 = 7;
  uint8_t voice11 = 0;
  uint8_t timing3 = 0;
  uint16_t voice9 = 0;
  uint16_t voice10 = 0;
  uint8_t sampleIndex = 0;
  uint8_t voice12 = 32;
  uint8_t timing4 = 0;
  const int16_t* samples = nullptr;
  uint32_t sampleCount = 0;

  // Silence: nothing sounds at volume 0 with no voice-2 value.
  bool silent() const { return volume == 0 && voice2 == 0; }
};

// The sample slots a DCS string loads.
struct SoundSamples {
  std::vector<int16_t> slots[25];
  uint16_t ids[25] = {};
  int32_t revision = 0;
};

inline constexpr int32_t kSoundQueueSlots = 32;

struct SoundQueueSlot {
  SoundEvent event;
  int32_t samplesRevision = 0;
  std::unique_ptr<int16_t[]> sampleCopy;
};

// Events waiting for the client attachments to send them to the app.
struct SoundQueue {
  SoundQueueSlot slots[kSoundQueueSlots];
  int32_t start = 0;
  int32_t count = 0;
  uint64_t sampleBytes = 0;
  uint8_t pending = 0;
  SoundEvent pendingEvent;

  const SoundEvent* lastWaiting() const {
    return count > 0 ? &slots[(start + count - 1) % kSoundQueueSlots].event : nullptr;
  }
};

}  // namespace talvenrik
