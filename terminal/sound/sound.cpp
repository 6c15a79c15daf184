// DECPS, extended with synthesis parameters and sampled sounds: the sequence
// becomes a sound event in the terminal's queue, from which the client
// attachments send it to the app; the terminal itself plays nothing.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

constexpr int32_t kVoiceValues = 12;
constexpr int32_t kMaxNotes = 16;
// At two bytes a sample this is 882000 bytes, so four events of full size fit under
// kSampleBytesLimit and a fifth does not.
constexpr uint32_t kMaxQueuedSamples = 441000;
constexpr uint64_t kSampleBytesLimit = 0x400000;
constexpr int32_t kQueueRoom = 31;
constexpr int32_t kSampledWaveform = 6;

// round(440 * 2^((n + 2) / 12)) for the notes 1..49.
uint32_t noteFrequency(int32_t n) {
  // Note 1 gives 523 and note 10, an exact octave above 440, gives 880. Notes outside the range
  // give 0.
  if (n < 1 || n > 49) return 0;
  return static_cast<uint32_t>(std::lround(440.0 * std::pow(2.0, (n + 2) / 12.0)));
}

// Negative values become 0, so the narrowing casts on the results cannot wrap.
int32_t clip(int32_t value, int32_t maximum) { return std::clamp(value, 0, maximum); }

void setVoice(SoundEvent& e, int32_t position, int32_t v) {
  switch (position) {
    case 1: e.volume = static_cast<uint8_t>(clip(v, 7)); break;
    case 2: e.voice2 = static_cast<uint8_t>(clip(v, 8)); break;
    case 3: e.waveform = static_cast<uint8_t>(clip(v, 6)); break;
    case 4: e.voice4 = static_cast<uint8_t>(clip(v, 48)); break;
    case 5: e.voice5 = static_cast<uint16_t>(clip(v, 5000)); break;
    case 6: e.voice6 = static_cast<uint16_t>(clip(v, 5000)); break;
    case 7: e.voice7 = static_cast<uint8_t>(clip(v, 7)); break;
    case 8: e.voice8 = static_cast<uint16_t>(clip(v, 5000)); break;
    case 9: e.voice9 = static_cast<uint16_t>(clip(v, 20000)); break;
    case 10: e.voice10 = static_cast<uint16_t>(clip(v, 20000)); break;
    case 11: e.voice11 = static_cast<uint8_t>(clip(v, 7)); break;
    case 12: e.voice12 = static_cast<uint8_t>(clip(v, 64)); break;
    default: break;
  }
}

}  // namespace

void Terminal::playSound() {
  SoundEvent event;
  // Without parameters a default event is queued directly, before any of the checks below.
  if (sequence.csiParamCount == 0) {
    queueSound(event);
    return;
  }
  // Groups: a parameter after a colon belongs to the group before it.
  const int32_t count = std::min(sequence.csiParamCount, kMaxParams);
  int32_t group = 0;
  int32_t position = 0;
  int32_t duration = 0;
  int32_t second = 0;
  int32_t notes = 0;
  for (int32_t i = 0; i < count; ++i) {
    // For 5:1;8;3:2 the first group sets volume 5 and voice2 1, the second the duration 8, and the
    // third is note index 0 with note 3 and volume 2.
    if (i == 0 || sequence.csiSubParamFlags[i] == 0) {
      ++group;
      position = 0;
    }
    ++position;
    const int32_t v = sequence.csiParams[i];
    if (group == 1) {
      if (position <= kVoiceValues) setVoice(event, position, v);
    } else if (group == 2) {
      switch (position) {
        case 1: duration = v; break;
        case 2: second = v; break;
        case 3: event.timing3 = static_cast<uint8_t>(clip(v, 255)); break;
        case 4: event.timing4 = static_cast<uint8_t>(clip(v, 255)); break;
        default: break;
      }
    } else {
      const int32_t note = group - 3;
      // Notes past the sixteenth are dropped and the rest of the event is kept.
      if (note >= kMaxNotes) continue;
      notes = std::max(notes, note + 1);
      switch (position) {
        case 1:
          event.noteFrequencies[note] = noteFrequency(v);
          // The first note value in 1..25 picks the sample, and later notes leave it alone. This
          // relies on group 1 having set the waveform before any note is reached.
          if (event.waveform == kSampledWaveform && event.sampleIndex == 0 && v >= 1 && v <= 25) {
            event.sampleIndex = static_cast<uint8_t>(v);
          }
          break;
        case 2: event.noteVolumes[note] = static_cast<uint8_t>(clip(v, 7)); break;
        case 3: event.noteSecond[note] = static_cast<uint8_t>(clip(v, 15)); break;
        case 4: event.noteThird[note] = static_cast<uint8_t>(clip(v, 255)); break;
        default: break;
      }
    }
  }
  // Durations are in 1/32 s.
  if (duration > 255) {
    event.durationMs = 7968;
    duration = 255;
  } else {
    event.durationMs = static_cast<uint32_t>(std::max(duration, 0) * 1000 / 32);
  }
  // Capped so that the second time cannot exceed the duration: with duration 16 and second 40,
  // both are 500 ms.
  event.secondTimeMs = second > duration ? event.durationMs : static_cast<uint32_t>(std::max(second, 0) * 1000 / 32);
  event.noteCount = static_cast<uint32_t>(notes);

  // An event with volume 0 goes straight to the queue; any other needs at least one note and
  // permission.
  if (event.volume != 0) {
    if (notes == 0) return;
    if (!isOscAllowed(capabilityKind(TerminalCapability::PlaySound), 0, nullptr)) return;
    if (event.waveform == kSampledWaveform && event.sampleIndex != 0 && soundSamples) {
      const std::vector<int16_t>& slot = soundSamples->slots[event.sampleIndex - 1];
      if (!slot.empty()) {
        // Borrowed from soundSamples, so the slot must stay unchanged until queueSound returns.
        event.samples = slot.data();
        event.sampleCount = static_cast<uint32_t>(slot.size());
      }
    }
  }
  queueSound(event);
}

void Terminal::queueSound(const SoundEvent& event) {
  if (!soundQueue) soundQueue = std::make_unique<SoundQueue>();
  SoundQueue& q = *soundQueue;
  // A pending event takes a place of its own, so it counts here: 30 queued plus a pending one
  // still leaves room, 31 plus a pending one does not.
  const bool fits = event.sampleCount <= kMaxQueuedSamples && q.count + (q.pending ? 1 : 0) <= kQueueRoom;
  const uint64_t bytes = uint64_t{event.sampleCount} * 2;
  std::unique_ptr<int16_t[]> copy;
  bool queued = fits;
  if (queued && event.sampleCount > 0) {
    queued = q.sampleBytes + bytes <= kSampleBytesLimit;
    if (queued) {
      // A failed allocation keeps the event out of the queue instead of throwing. It is tried
      // before the pending event is put in, so q.pending survives a refusal.
      copy.reset(new (std::nothrow) int16_t[event.sampleCount]);
      queued = copy != nullptr;
    }
  }
  if (queued) {
    auto put = [&q](const SoundEvent& e, int32_t revision, std::unique_ptr<int16_t[]> samples) {
      SoundQueueSlot& slot = q.slots[(q.start + q.count) % kSoundQueueSlots];
      // A reused slot may still own samples. Their bytes must be subtracted before slot.event is
      // overwritten, because the size comes from the old event.
      if (slot.sampleCopy) q.sampleBytes -= uint64_t{slot.event.sampleCount} * 2;
      slot.event = e;
      slot.samplesRevision = revision;
      slot.sampleCopy = std::move(samples);
      // The queued event must point at the slot's own copy, not at the buffer it was copied from.
      if (slot.sampleCopy) slot.event.samples = slot.sampleCopy.get();
      ++q.count;
    };
    // The pending entry, an empty event, goes in ahead of the new one to keep the order.
    if (q.pending) {
      put(SoundEvent{}, 0, nullptr);
      q.pending = 0;
    }
    if (copy) {
      std::memcpy(copy.get(), event.samples, bytes);
      q.sampleBytes += bytes;
    }
    const int32_t revision = event.waveform == kSampledWaveform && soundSamples ? soundSamples->revision : 0;
    put(event, revision, std::move(copy));
  }
  // The host is told even when the queue refused the event, and receives the caller's sample
  // pointer, not the copy.
  if (hooks.host != nullptr) hooks.host->playSound(event);
}

}  // namespace talvenrik
