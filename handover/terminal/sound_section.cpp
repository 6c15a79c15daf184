/*
 * Turns a terminal's sound bank and sound queue into one section record and back. The encoder
 * checks both, then writes the bank's slots followed by the queued events from the start index on,
 * each with its samples behind its fields. readSoundInto walks that layout with or without a
 * SoundBuild: without one it only checks, with one it also fills a new bank and queue. The apply
 * makes both walks in turn and changes the terminal last. The sample bytes of bank and queue count
 * against one shared limit.
 */
#include "handover/terminal/sound_section.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "terminal/parser/terminal.h"

namespace talvenrik {

namespace {

constexpr int32_t kBankSlots = 25;
// Passes as a time although it lies above kLongestTime: timeValid accepts 5000 and 65535 but
// refuses 5001.
constexpr uint16_t kTimeNotGiven = 0xFFFF;
constexpr uint16_t kLongestTime = 5000;
// The sum of what writeSoundFields puts out: 16 bytes up to secondTimeMs, 16 notes of 7 bytes,
// then 24 more, so 16 + 112 + 24 = 152. soundEventEmpty sizes its buffers by it, so a field added
// to the writer must be counted here.
constexpr uint64_t kSoundFieldBytes = 152;

bool timeValid(uint16_t time) { return time <= kLongestTime || time == kTimeNotGiven; }

// The bounds of one sound's fields, shared by writer and reader. A sound
// plays samples only with waveform 6.
bool soundEventValid(const SoundEvent& e, uint32_t bankTag) {
  if (e.volume > 7 || e.waveform > 6 || e.voice2 > 8 || !timeValid(e.voice5) || !timeValid(e.voice8) ||
      e.voice4 > 48 || e.durationMs > 7968 || e.secondTimeMs > e.durationMs || e.noteCount > 16 ||
      e.voice6 > kLongestTime || e.voice7 > 7 || e.voice11 > 7 || e.voice9 > 20000 || e.voice10 > 20000 ||
      e.sampleIndex > 25 || e.voice12 > 64 || e.sampleCount > kSoundSlotSampleLimit) {
    return false;
  }
  // The 16 note entries are checked whatever noteCount says, because the section carries all of
  // them.
  for (int k = 0; k < 16; ++k) {
    if (e.noteVolumes[k] > 7 || e.noteSecond[k] > 15) return false;
  }
  return e.waveform == 6 || (e.sampleCount == 0 && bankTag == 0);
}

// The samples are not part of these fields; the encoder writes them right after. readSoundFields
// has to keep the same order and widths.
void writeSoundFields(StateWriter& w, const SoundEvent& e, uint32_t bankTag) {
  w.writeU8(e.volume);
  w.writeU8(e.waveform);
  w.writeU8(e.voice2);
  w.writeU16(e.voice5);
  w.writeU16(e.voice8);
  w.writeU8(e.voice4);
  w.writeU32(e.durationMs);
  w.writeU32(e.secondTimeMs);
  for (int k = 0; k < 16; ++k) {
    w.writeU32(e.noteFrequencies[k]);
    w.writeU8(e.noteVolumes[k]);
    w.writeU8(e.noteSecond[k]);
    w.writeU8(e.noteThird[k]);
  }
  w.writeU32(e.noteCount);
  w.writeU16(e.voice6);
  w.writeU8(e.voice7);
  w.writeU8(e.voice11);
  w.writeU8(e.timing3);
  w.writeU16(e.voice9);
  w.writeU16(e.voice10);
  w.writeU8(e.sampleIndex);
  w.writeU8(e.voice12);
  w.writeU8(e.timing4);
  w.writeU32(e.sampleCount);
  w.writeU32(bankTag);
}

void readSoundFields(ByteReader& r, SoundEvent& e, uint32_t& bankTag) {
  e.volume = r.readU8();
  e.waveform = r.readU8();
  e.voice2 = r.readU8();
  e.voice5 = r.readU16();
  e.voice8 = r.readU16();
  e.voice4 = r.readU8();
  e.durationMs = r.readU32();
  e.secondTimeMs = r.readU32();
  for (int k = 0; k < 16; ++k) {
    e.noteFrequencies[k] = r.readU32();
    e.noteVolumes[k] = r.readU8();
    e.noteSecond[k] = r.readU8();
    e.noteThird[k] = r.readU8();
  }
  e.noteCount = r.readU32();
  e.voice6 = r.readU16();
  e.voice7 = r.readU8();
  e.voice11 = r.readU8();
  e.timing3 = r.readU8();
  e.voice9 = r.readU16();
  e.voice10 = r.readU16();
  e.sampleIndex = r.readU8();
  e.voice12 = r.readU8();
  e.timing4 = r.readU8();
  e.sampleCount = r.readU32();
  bankTag = r.readU32();
}

// Whether the event is the queue's empty one: its carried fields as
// written equal those of a fresh event, and it holds no samples.
bool soundEventEmpty(const SoundEvent& e) {
  // Comparing the written bytes instead of the structs leaves padding out of the result. The
  // buffers start uninitialised, so writeSoundFields has to fill them completely before memcmp
  // reads them.
  uint8_t a[kSoundFieldBytes];
  uint8_t b[kSoundFieldBytes];
  StateWriter wa{.limit = sizeof a, .data = a, .size = sizeof a};
  StateWriter wb{.limit = sizeof b, .data = b, .size = sizeof b};
  writeSoundFields(wa, e, 0);
  writeSoundFields(wb, SoundEvent{}, 0);
  return std::memcmp(a, b, sizeof a) == 0 && e.samples == nullptr;
}

// What a read of the section yields: a bank and a queue that the apply
// installs, or only checks when the caller does not want them.
struct SoundBuild {
  std::unique_ptr<SoundSamples> bank;
  std::unique_ptr<SoundQueue> queue;
};

uint16_t readSoundInto(std::span<const uint8_t> section, const SoundLimits& limits, SoundBuild* build) {
  const StateRecordView view = checkStateRecord(section, limits.bytes);
  if (!view.ok) return view.status;
  ByteReader r(view.record);
  r.pos = 2;
  uint64_t total = 0;
  const uint8_t bankPresent = r.readU8();
  if (!r.ok || bankPresent > 1) return kStateRecordMalformed;
  if (bankPresent == 1) {
    const uint32_t bankTag = r.readU32();
    if (build != nullptr) {
      build->bank.reset(new (std::nothrow) SoundSamples);
      if (!build->bank) return kStateRecordOutOfMemory;
      build->bank->revision = static_cast<int32_t>(bankTag);
    }
    uint16_t keys[kBankSlots] = {};
    for (int32_t slot = 0; slot < kBankSlots; ++slot) {
      const uint16_t key = r.readU16();
      const uint32_t count = r.readU32();
      // The count is held against half the bytes left before it is used to read: with 199 bytes
      // left, 199 / 2 = 99, so a count of 100 is refused.
      if (!r.ok || count > kSoundSlotSampleLimit || r.remaining() / 2 < count) return kStateRecordMalformed;
      total += uint64_t{count} * 2;
      if (total > limits.sampleBytes) return kStateRecordTooLarge;
      // Key 0 marks a slot without an id; it may repeat and its slot may still hold samples. Any
      // other key must be unique in the bank and needs at least one sample.
      if (key != 0) {
        if (count == 0) return kStateRecordMalformed;
        for (int32_t j = 0; j < slot; ++j) {
          if (keys[j] == key) return kStateRecordMalformed;
        }
        keys[slot] = key;
      }
      const std::span<const uint8_t> samples = r.readSpan(uint64_t{count} * 2);
      if (build != nullptr) {
        std::vector<int16_t>& out = build->bank->slots[slot];
        out.resize(count);  // bounded by the section's bytes above
        ByteReader s(samples);
        for (int16_t& v : out) v = static_cast<int16_t>(s.readU16());
        build->bank->ids[slot] = key;
      }
    }
  }
  const uint8_t queuePresent = r.readU8();
  if (!r.ok || queuePresent > 1) return kStateRecordMalformed;
  if (queuePresent == 1) {
    const uint8_t head = r.readU8();
    const uint8_t count = r.readU8();
    const uint8_t flag = r.readU8();
    if (!r.ok || head > 31 || count > kSoundQueueSlots || flag > 1) return kStateRecordMalformed;
    if (build != nullptr) {
      // The section holds no pendingEvent, so the new queue keeps the one it is constructed with;
      // the encoder refuses a queue whose pendingEvent is not empty.
      build->queue.reset(new (std::nothrow) SoundQueue);
      if (!build->queue) return kStateRecordOutOfMemory;
      build->queue->start = head;
      build->queue->count = count;
      build->queue->pending = flag;
    }
    uint64_t queued = 0;
    for (uint8_t i = 0; i < count; ++i) {
      SoundEvent event;
      uint32_t bankTag = 0;
      readSoundFields(r, event, bankTag);
      if (!r.ok || !soundEventValid(event, bankTag) || r.remaining() / 2 < event.sampleCount) {
        return kStateRecordMalformed;
      }
      const uint64_t bytes = uint64_t{event.sampleCount} * 2;
      total += bytes;
      queued += bytes;
      if (total > limits.sampleBytes || queued > kSoundQueueSampleBytes) return kStateRecordTooLarge;
      // The span is taken even when only checking, so that the reader moves past the samples to
      // the next event.
      const std::span<const uint8_t> samples = r.readSpan(bytes);
      if (build == nullptr) continue;
      // Ring positions are kept: event i goes to the slot i places after head, wrapping to slot 0
      // after the last one.
      SoundQueueSlot& slot = build->queue->slots[(head + i) % kSoundQueueSlots];
      slot.event = event;
      slot.samplesRevision = static_cast<int32_t>(bankTag);
      if (event.sampleCount > 0) {
        slot.sampleCopy.reset(new (std::nothrow) int16_t[event.sampleCount]);
        if (!slot.sampleCopy) return kStateRecordOutOfMemory;
        ByteReader s(samples);
        for (uint32_t k = 0; k < event.sampleCount; ++k) slot.sampleCopy[k] = static_cast<int16_t>(s.readU16());
      }
      // The pointer is no part of the record. It is set to the slot's own copy, or to null for a
      // sound without samples. The copy is a heap block of its own, so the pointer stays good when
      // the queue is moved into the terminal.
      slot.event.samples = slot.sampleCopy.get();
    }
    // The section does not carry this total; it is summed while reading, and the encoder refuses a
    // queue whose stored sampleBytes differs from its own sum.
    if (build != nullptr) build->queue->sampleBytes = queued;
  }
  return r.ok && r.remaining() == 0 ? kStateRecordDone : kStateRecordMalformed;
}

}  // namespace

uint16_t readSoundSection(std::span<const uint8_t> section, const SoundLimits& limits) {
  return readSoundInto(section, limits, nullptr);
}

StateRecordBytes encodeSoundSection(const Terminal& terminal, const SoundLimits& limits) {
  StateRecordBytes refused;
  refused.status = kStateRecordCannotCarry;
  if (terminal.stateFeatureMask() != 0) return refused;
  const SoundSamples* bank = terminal.soundSamples.get();
  const SoundQueue* queue = terminal.soundQueue.get();
  uint64_t total = 0;
  if (bank != nullptr) {
    for (int32_t slot = 0; slot < kBankSlots; ++slot) {
      const uint64_t bytes = uint64_t{bank->slots[slot].size()} * 2;
      // The total never exceeds the limit at this point, so the subtraction cannot wrap. With a
      // limit of 1000 and 900 bytes used, a slot of 60 samples needs 120 bytes, more than the 100
      // left, and is too large.
      if (bank->slots[slot].size() > kSoundSlotSampleLimit || bytes > limits.sampleBytes - total) {
        refused.status = kStateRecordTooLarge;
        return refused;
      }
      total += bytes;
      const uint16_t key = bank->ids[slot];
      if (key == 0) continue;
      refused.status = kStateRecordMalformed;
      if (bank->slots[slot].empty()) return refused;
      for (int32_t j = 0; j < slot; ++j) {
        if (bank->ids[j] == key && !bank->slots[j].empty()) return refused;
      }
    }
  }
  if (queue != nullptr) {
    refused.status = kStateRecordMalformed;
    if (queue->start < 0 || queue->start > 31 || queue->count < 0 || queue->count > kSoundQueueSlots ||
        queue->pending > 1 || !soundEventEmpty(queue->pendingEvent)) {
      return refused;
    }
    uint64_t queued = 0;
    for (int32_t i = 0; i < queue->count; ++i) {
      const SoundQueueSlot& slot = queue->slots[(queue->start + i) % kSoundQueueSlots];
      const SoundEvent& e = slot.event;
      refused.status = kStateRecordMalformed;
      const uint32_t bankTag = static_cast<uint32_t>(slot.samplesRevision);
      // A sound with another waveform is checked with tag 0, the tag the lambda writes for it, so
      // a leftover samplesRevision does not refuse the queue. The second test makes count and copy
      // agree, because the lambda reads sampleCount values through sampleCopy.
      if (!soundEventValid(e, e.waveform == 6 ? bankTag : 0) || (e.sampleCount > 0) != (slot.sampleCopy != nullptr)) {
        return refused;
      }
      const uint64_t bytes = uint64_t{e.sampleCount} * 2;
      queued += bytes;
      total += bytes;
      if (queued > kSoundQueueSampleBytes || total > limits.sampleBytes) {
        refused.status = kStateRecordTooLarge;
        return refused;
      }
    }
    if (queued != queue->sampleBytes) {
      refused.status = kStateRecordMalformed;
      return refused;
    }
  }
  return encodeStateRecord(limits.bytes, [&](StateWriter& w) {
    w.writeU8(bank != nullptr ? 1 : 0);
    if (bank != nullptr) {
      w.writeU32(static_cast<uint32_t>(bank->revision));
      for (int32_t slot = 0; slot < kBankSlots; ++slot) {
        const std::vector<int16_t>& samples = bank->slots[slot];
        w.writeU16(bank->ids[slot]);
        w.writeU32(static_cast<uint32_t>(samples.size()));
        for (int16_t v : samples) w.writeU16(static_cast<uint16_t>(v));
      }
    }
    w.writeU8(queue != nullptr ? 1 : 0);
    if (queue == nullptr) return;
    w.writeU8(static_cast<uint8_t>(queue->start));
    w.writeU8(static_cast<uint8_t>(queue->count));
    w.writeU8(queue->pending);
    for (int32_t i = 0; i < queue->count; ++i) {
      const SoundQueueSlot& slot = queue->slots[(queue->start + i) % kSoundQueueSlots];
      // A sound that plays no samples carries no bank tag.
      const uint32_t bankTag = slot.event.waveform == 6 ? static_cast<uint32_t>(slot.samplesRevision) : 0;
      writeSoundFields(w, slot.event, bankTag);
      for (uint32_t k = 0; k < slot.event.sampleCount; ++k) w.writeU16(static_cast<uint16_t>(slot.sampleCopy[k]));
    }
  });
}

uint16_t applySoundSection(Terminal& terminal, std::span<const uint8_t> section, const SoundLimits& limits) {
  if (terminal.stateFeatureMask() != 0) return kStateRecordCannotCarry;
  // Checked whole first, so that a bad section allocates nothing.
  const uint16_t checked = readSoundInto(section, limits, nullptr);
  if (checked != kStateRecordDone) return checked;
  SoundBuild build;
  // Walks the same bytes again, this time building. If an allocation returns null, build frees
  // what was made so far and the terminal keeps its old bank and queue.
  const uint16_t built = readSoundInto(section, limits, &build);
  if (built != kStateRecordDone) return built;
  // A bank or queue the section marks as absent arrives as a null pointer and removes the one the
  // terminal had.
  terminal.soundSamples = std::move(build.bank);
  terminal.soundQueue = std::move(build.queue);
  return kStateRecordDone;
}

}  // namespace talvenrik
