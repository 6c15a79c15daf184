/*
 * Checks that a terminal's sound state, its bank of keyed samples and its queue of sounds, comes
 * through encoding, reading and applying to another terminal unchanged. fillSounds builds one
 * valid state to start from. The tests either carry that state along the whole path or change one
 * thing in it and compare the status the writer returns. The last test writes section bytes by
 * hand, since the writer refuses such a state itself and the reader's own checks have to be
 * reached another way.
 */
#include "handover/terminal/sound_section.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "handover/terminal/tests/section_test_support.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

using section_test::Bytes;
using section_test::bytesOf;

constexpr SoundLimits kHandoverSound{0x2000000, 0x1C00000};

// A bank with two keyed slots and a queue of two sounds, one sampled.
void fillSounds(Terminal& t) {
  t.soundSamples = std::make_unique<SoundSamples>();
  t.soundSamples->revision = 3;
  t.soundSamples->ids[0] = 7;
  t.soundSamples->slots[0] = {1, -2, 3};
  t.soundSamples->ids[4] = 9;
  t.soundSamples->slots[4] = {-32768, 32767};
  t.soundQueue = std::make_unique<SoundQueue>();
  SoundQueue& q = *t.soundQueue;
  // The queue begins at slot 30, so its two sounds lie in slots 30 and 31 and not at the front of
  // the array.
  q.start = 30;
  q.count = 2;
  SoundQueueSlot& tone = q.slots[30];
  tone.event.volume = 5;
  tone.event.durationMs = 250;
  tone.event.noteCount = 2;
  tone.event.noteFrequencies[0] = 440;
  tone.event.noteFrequencies[1] = 880;
  SoundQueueSlot& sampled = q.slots[31];
  sampled.event.volume = 7;
  sampled.event.waveform = 6;
  sampled.event.sampleIndex = 1;
  sampled.event.sampleCount = 3;
  // The same revision as the bank's, and the copy below holds the same three samples as the bank's
  // slot 0.
  sampled.samplesRevision = 3;
  sampled.sampleCopy.reset(new int16_t[3]{1, -2, 3});
  // The slot's sampleCopy owns the array and the event merely points into it, so the copy has to
  // exist before this line.
  sampled.event.samples = sampled.sampleCopy.get();
  // Three samples of two bytes each. The total must match the queued sounds: 8 for this same queue
  // is refused below as malformed.
  q.sampleBytes = 6;
}

TEST(SoundSection, EncodesRebuildsAndEncodesToTheSameBytes) {
  Terminal t;
  fillSounds(t);
  const StateRecordBytes record = encodeSoundSection(t, kHandoverSound);
  ASSERT_TRUE(record.ok) << int(record.status);
  EXPECT_EQ(readSoundSection(record.bytes(), kHandoverSound), kStateRecordDone);
  Terminal rebuilt;
  ASSERT_EQ(applySoundSection(rebuilt, record.bytes(), kHandoverSound), kStateRecordDone);
  ASSERT_TRUE(rebuilt.soundSamples && rebuilt.soundQueue);
  EXPECT_EQ(rebuilt.soundSamples->slots[4], (std::vector<int16_t>{-32768, 32767}));
  const SoundQueueSlot& sampled = rebuilt.soundQueue->slots[31];
  ASSERT_EQ(sampled.event.sampleCount, 3u);
  // The rebuilt event has to point at the copy its own slot owns, so that it stays valid once the
  // record's bytes are gone.
  EXPECT_EQ(sampled.event.samples, sampled.sampleCopy.get());
  EXPECT_EQ(sampled.sampleCopy[1], -2);
  EXPECT_EQ(rebuilt.soundQueue->sampleBytes, 6u);
  const StateRecordBytes again = encodeSoundSection(rebuilt, kHandoverSound);
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(bytesOf(again), bytesOf(record));

  section_test::expectEveryDamageRefused(bytesOf(record), [](std::span<const uint8_t> bytes) {
    return readSoundSection(bytes, kHandoverSound);
  });

  // Without bank and queue: two flag bytes; the apply leaves none.
  Terminal quiet;
  const StateRecordBytes empty = encodeSoundSection(quiet, kHandoverSound);
  ASSERT_TRUE(empty.ok);
  // Two bytes of version, the two flags and a digest of 16 bytes: 20 in all.
  EXPECT_EQ(empty.size, 2u + 2u + 16u);
  // The target still holds the bank and queue applied above, so this shows that absent parts are
  // cleared and not merely skipped.
  ASSERT_EQ(applySoundSection(rebuilt, empty.bytes(), kHandoverSound), kStateRecordDone);
  EXPECT_FALSE(rebuilt.soundSamples);
  EXPECT_FALSE(rebuilt.soundQueue);
}

TEST(SoundSection, WriterAndReaderRules) {
  struct Case {
    const char* name;
    void (*change)(Terminal&);
    // 255 marks a change the writer must accept; other values are the status it must refuse with.
    uint8_t status;
  };
  const Case cases[] = {
      {"waveform 5 with samples",
       [](Terminal& t) {
         // The revision is cleared along with the change of waveform, while the samples stay in
         // place.
         SoundQueueSlot& s = t.soundQueue->slots[31];
         s.event.waveform = 5;
         s.samplesRevision = 0;
       },
       kStateRecordMalformed},
      {"waveform 6 without samples",
       [](Terminal& t) {
         // Count, copy, pointer and queue total go to zero together. Leaving the total at 6 would
         // break the sum rule and hide what this case asks.
         SoundQueueSlot& s = t.soundQueue->slots[31];
         s.event.sampleCount = 0;
         s.sampleCopy.reset();
         s.event.samples = nullptr;
         t.soundQueue->sampleBytes = 0;
       },
       255},
      {"a keyed slot without samples", [](Terminal& t) { t.soundSamples->slots[0].clear(); }, kStateRecordMalformed},
      {"two empty slots with key 0", [](Terminal& t) { t.soundSamples->ids[0] = 0; t.soundSamples->slots[0].clear(); },
       255},
      {"a key twice", [](Terminal& t) { t.soundSamples->ids[4] = 7; }, kStateRecordMalformed},
      {"441000 samples in a slot", [](Terminal& t) { t.soundSamples->slots[2].assign(441000, 1); }, 255},
      {"441001 samples in a slot", [](Terminal& t) { t.soundSamples->slots[2].assign(441001, 1); },
       kStateRecordTooLarge},
      {"queue total not the sum", [](Terminal& t) { t.soundQueue->sampleBytes = 8; }, kStateRecordMalformed},
      {"time A not given", [](Terminal& t) { t.soundQueue->slots[30].event.voice5 = 0xFFFF; }, 255},
      {"time A 5001", [](Terminal& t) { t.soundQueue->slots[30].event.voice5 = 5001; }, kStateRecordMalformed},
      {"an event half queued", [](Terminal& t) { t.soundQueue->pendingEvent.volume = 3; }, kStateRecordMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal t;
    fillSounds(t);
    c.change(t);
    const StateRecordBytes record = encodeSoundSection(t, kHandoverSound);
    EXPECT_EQ(record.ok, c.status == 255);
    if (c.status != 255) {
      EXPECT_EQ(record.status, c.status);
    }
  }
}

TEST(SoundSection, ReaderRefusesASampledFieldOnAToneAndASlotOver441000) {
  // A tone with a sample count, written past the writer's own check.
  const Bytes tone = bytesOf(encodeStateRecord(1 << 20, [](StateWriter& w) {
    w.writeU8(0);
    w.writeU8(1);
    w.writeU8(0);
    w.writeU8(1);
    w.writeU8(0);
    // Byte 1 is 5, bytes 3 to 6 are 0xFF and the other 143 are zero, so the sample count after
    // them is what does not fit a tone.
    for (int i = 0; i < 148; ++i) w.writeU8(i == 1 ? 5 : i == 3 || i == 4 || i == 5 || i == 6 ? 0xFF : 0);
    w.writeU32(1);  // sampleCount
    w.writeU32(0);
    w.writeU16(9);
  }));
  EXPECT_EQ(readSoundSection(tone, kHandoverSound), kStateRecordMalformed);
  const Bytes bigSlot = bytesOf(encodeStateRecord(1 << 22, [](StateWriter& w) {
    w.writeU8(1);
    w.writeU32(0);
    w.writeU16(1);
    // One sample over the limit. The samples take 882002 bytes, which fits the cap of 4194304
    // given above, so the section can be written.
    w.writeU32(441001);
    for (int i = 0; i < 441001; ++i) w.writeU16(0);
    // The other 24 slots are empty: key 0 and no samples, six bytes each.
    for (int slot = 1; slot < 25; ++slot) {
      w.writeU16(0);
      w.writeU32(0);
    }
    w.writeU8(0);
  }));
  // The reader calls this malformed, where the writer reports the same count as too large.
  EXPECT_EQ(readSoundSection(bigSlot, kHandoverSound), kStateRecordMalformed);
}

}  // namespace
}  // namespace talvenrik
