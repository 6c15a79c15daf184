// The pane's effect log and its producers: bounded in slots and bytes, each
// effect copied once into a block of its own, dropped once every reader has
// passed it.

#include "protocol/panes/effect_log.h"

#include <algorithm>
#include <new>

#include "core/sha256.h"
#include "protocol/panes/pane_state.h"

namespace talvenrik {

namespace {

// A sound takes at most about half of the free budget, and never the last 362 bytes.
constexpr uint64_t kSoundRoomFloor = 362;
constexpr uint8_t kFree = static_cast<uint8_t>(EffectCursorSlot::State::Free);

// append refuses everything while this is false. The capacity bound keeps slots[slotsUsed] inside
// the array, and the budget must be able to hold at least one effect of the largest allowed size.
bool configurationSound(const EffectLog& log) {
  return log.capacity >= 1 && log.capacity <= EffectLog::kSlots && log.notificationsKept >= 1 &&
         log.notificationsKept <= log.capacity && log.byteBudget >= log.maxEffectBytes;
}

Appended refused(AppendResult result) { return {0, result, false}; }

// The writer's failure as an append result: too large is no room, no memory
// is no memory, anything else a refusal.
AppendResult resultOf(uint16_t status) {
  if (status == BoundedWriter::kNoRoom) return AppendResult::NoRoom;
  if (status == BoundedWriter::kNoRoom + 1) return AppendResult::NoMemory;
  return AppendResult::Refused;
}

// Encodes twice: the first pass has no buffer and only measures, up to kMaxEffectBody; the second
// writes into a buffer of that length. The stamp is set here from the pane, so callers fill in the
// other fields. The buffer lives only until return, which is enough because append copies the
// payload.
Appended appendEncoded(PaneState& pane, const Effect& effect, EffectAppend record) {
  BoundedWriter sizing{kMaxEffectBody, nullptr, 0, 0};
  encodeEffect(sizing, effect);
  if (sizing.failed()) return refused(resultOf(sizing.status));
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[std::max<uint64_t>(sizing.length, 1)]);
  if (!bytes) return refused(AppendResult::NoMemory);
  BoundedWriter writing{sizing.length, bytes.get(), 0, 0};
  encodeEffect(writing, effect);
  if (writing.failed()) return refused(resultOf(writing.status));
  // The two passes must agree, or the payload span would not match the bytes written.
  if (writing.length != sizing.length) return refused(AppendResult::Refused);
  record.stamp = pane.frameGeneration;
  record.payload = {bytes.get(), sizing.length};
  return pane.effectLog.append(record);
}

}  // namespace

EffectEntry EffectRecord::entry() const {
  EffectEntry e;
  e.paneIdentity = logIdentity;
  e.epoch = stamp;
  e.sequence = sequence;
  e.target = target;
  e.type = type;
  e.count = count;
  e.operation = type == static_cast<uint8_t>(EffectType::Clipboard) ? key : 0;
  e.body = payload();
  return e;
}

// Checks everything before touching the log, so a refused append leaves slots, totals and sequence
// as they were. Stamps may repeat but not go back. It does not trim, so a full log keeps answering
// NoRoom until trim frees space.
Appended EffectLog::append(const EffectAppend& record) {
  const bool extraAllowed = record.type == static_cast<uint8_t>(EffectType::Sound) ||
                            record.type == static_cast<uint8_t>(EffectType::Clipboard);
  if (logIdentity.isZero() || !configurationSound(*this) || record.count == 0 || record.stamp < lastStamp ||
      record.type > static_cast<uint8_t>(EffectType::Clipboard) || (!record.extra.empty() && !extraAllowed)) {
    return refused(AppendResult::Refused);
  }
  if (lastSequence == UINT64_MAX) return refused(AppendResult::Exhausted);
  if (slotsUsed >= capacity) return refused(AppendResult::NoRoom);
  const uint64_t length = record.payload.size() + record.extra.size();
  // maxEffectBytes limits the payload alone, while payload and extra together must fit the
  // remaining budget. bytesUsed is tested first so that the subtraction cannot wrap.
  if (record.payload.size() > maxEffectBytes || bytesUsed > byteBudget || length > byteBudget - bytesUsed) {
    return refused(AppendResult::NoRoom);
  }
  std::shared_ptr<uint8_t[]> block;
  if (length != 0) {
    uint8_t* raw = new (std::nothrow) uint8_t[length];
    if (raw == nullptr) return refused(AppendResult::NoMemory);
    block.reset(raw);
    std::copy(record.payload.begin(), record.payload.end(), raw);
    std::copy(record.extra.begin(), record.extra.end(), raw + record.payload.size());
  }
  EffectRecord& slot = slots[slotsUsed];
  slot = EffectRecord{};
  slot.logIdentity = logIdentity;
  slot.stamp = record.stamp;
  slot.sequence = lastSequence + 1;
  slot.target = record.target;
  slot.type = record.type;
  slot.count = record.count;
  slot.key = record.key;
  slot.block = std::move(block);
  slot.payloadLength = record.payload.size();
  slot.extraLength = record.extra.size();
  ++slotsUsed;
  bytesUsed += length;
  lastSequence = slot.sequence;
  lastStamp = record.stamp;
  readers.latest = lastSequence;
  // On success the result is only a filler, so callers must test ok before reading it.
  return {lastSequence, AppendResult::Refused, true};
}

// The lookup first frees slots whose token has expired, so such a holder is not found and nothing
// is marked. Detaching again moves detachedAt to the new time.
void EffectLog::detachReader(U128 holder, uint64_t now) {
  EffectCursorSlot* reader = findReader(holder);
  if (reader == nullptr || reader->state == kFree) return;
  reader->state = kReaderDetached;
  reader->detachedAt = now;
}

// Finds the lowest acknowledged cursor among the readers that remain and drops the effects up to
// it. With cursors 3 and 7, effects 1 to 3 go; with no readers left, every effect goes.
void EffectLog::trim(uint64_t now) {
  uint64_t through = lastSequence;
  for (EffectCursorSlot& reader : readers.slots) {
    if (reader.state == kFree) continue;
    if (reader.tokenTied && reader.token.expired()) {
      reader.state = kFree;
      reader.tokenTied = false;
      continue;
    }
    // now is compared with detachedAt first because the unsigned difference would wrap if the
    // detach time lay ahead.
    if (reader.state == kReaderDetached && now >= reader.detachedAt && now - reader.detachedAt >= readerTimeLimit) {
      reader.state = kFree;
      continue;
    }
    through = std::min(through, reader.first);
  }
  uint32_t dropped = 0;
  // Slots are in sequence order, so what can go is a prefix.
  while (dropped < slotsUsed && slots[dropped].sequence <= through) {
    bytesUsed -= std::min(bytesUsed, slots[dropped].payloadLength + slots[dropped].extraLength);
    ++dropped;
  }
  if (dropped != 0) {
    std::move(slots.begin() + dropped, slots.begin() + slotsUsed, slots.begin());
    for (uint32_t i = slotsUsed - dropped; i < slotsUsed; ++i) slots[i] = EffectRecord{};
    slotsUsed -= dropped;
  }
  // The mark does not go back; as readers.oldest it makes claim turn down positions whose
  // following effects are already dropped.
  trimmedThrough = std::max(trimmedThrough, through);
  readers.oldest = trimmedThrough;
  readers.latest = lastSequence;
}

// ------------------------------------------------------------ producers

Appended appendEffect(PaneState& pane, const Effect& effect, U128 target) {
  const uint8_t type = effectType(effect);
  // The record built here has neither key nor extra bytes, which a clipboard write needs;
  // appendClipboardWrite supplies both.
  if (type == static_cast<uint8_t>(EffectType::Clipboard)) return refused(AppendResult::Refused);
  if (const SoundEffect* sound = std::get_if<SoundEffect>(&effect);
      sound != nullptr && sound->kind == SoundEffect::kSampled && sound->parameterH != 0) {
    return refused(AppendResult::Refused);
  }
  EffectAppend record;
  record.target = target;
  record.type = type;
  return appendEncoded(pane, effect, record);
}

// A bell has no payload, so it takes a slot but none of the byte budget. A count of 0 is refused
// by append.
Appended appendBell(PaneState& pane, uint32_t count, U128 target) {
  EffectAppend record;
  record.stamp = pane.frameGeneration;
  record.target = target;
  record.type = static_cast<uint8_t>(EffectType::Bell);
  record.count = count;
  return pane.effectLog.append(record);
}

// A sampled sound is logged as an encoded body with a sample head, and its samples go into the
// extra bytes; other kinds lose pcm and parameterH and go through appendEffect.
Appended appendSound(PaneState& pane, const SoundEffect& sound, uint32_t formatWord, U128 target) {
  if (sound.kind != SoundEffect::kSampled) {
    SoundEffect plain = sound;
    plain.pcm = {};
    plain.parameterH = 0;
    return appendEffect(pane, plain, target);
  }
  const uint64_t frames = sound.pcm.size();
  if (frames > kMaxSoundSamples) return refused(AppendResult::Refused);
  const EffectLog& log = pane.effectLog;
  const uint64_t free = log.bytesUsed > log.byteBudget ? 0 : log.byteBudget - log.bytesUsed;
  // The first test keeps the subtraction from wrapping. With 1000 bytes free the limit is 500 -
  // 181 = 319 bytes, so 159 frames (318 bytes) pass and 160 do not.
  if (free < kSoundRoomFloor || 2 * frames > free / 2 - kSoundRoomFloor / 2) return refused(AppendResult::NoRoom);
  std::unique_ptr<uint8_t[]> samples(new (std::nothrow) uint8_t[std::max<uint64_t>(2 * frames, 1)]);
  if (!samples) return refused(AppendResult::NoMemory);
  // Samples are stored low byte first whatever the host's byte order, and the digest is taken over
  // these bytes.
  for (uint64_t i = 0; i < frames; ++i) {
    const auto value = static_cast<uint16_t>(sound.pcm[i]);
    samples[2 * i] = static_cast<uint8_t>(value);
    samples[2 * i + 1] = static_cast<uint8_t>(value >> 8);
  }
  const std::span<const uint8_t> sampleBytes{samples.get(), 2 * frames};
  SoundEffect value = sound;
  value.pcm = {};
  value.sampleHead.tag = formatWord;
  value.sampleHead.sampleCount = static_cast<uint32_t>(frames);
  value.sampleHead.digest = {};
  if (frames != 0) value.sampleHead.digest = sha256Concat(sampleBytes, {});
  const EffectBytes encoded = encodeEffectBytes(value);
  if (!encoded.ok) return refused(encoded.error == 2 ? AppendResult::NoMemory : AppendResult::Refused);
  EffectAppend record;
  record.stamp = pane.frameGeneration;
  record.target = target;
  record.type = static_cast<uint8_t>(EffectType::Sound);
  record.payload = {encoded.bytes.get(), encoded.length};
  record.extra = sampleBytes;
  return pane.effectLog.append(record);
}

Appended appendClipboardWrite(PaneState& pane, uint8_t selection, std::span<const uint8_t> items, U128 target) {
  // The size goes into a 32-bit field, so a longer item list could not be described.
  if (items.empty() || items.size() > UINT32_MAX) return refused(AppendResult::Refused);
  // The logged body names the selection and the size; the data stays beside
  // it, and each packet carries it inline or by transfer as it fits.
  ClipboardEffect write;
  write.operation = selection;
  write.payload.transferId = kClipboardDataBeside;
  write.payload.size = static_cast<uint32_t>(items.size());
  const EffectBytes encoded = encodeEffectBytes(write);
  if (!encoded.ok) return refused(encoded.error == 2 ? AppendResult::NoMemory : AppendResult::Refused);
  EffectAppend record;
  record.stamp = pane.frameGeneration;
  record.target = target;
  record.type = static_cast<uint8_t>(EffectType::Clipboard);
  record.key = selection;
  record.payload = {encoded.bytes.get(), encoded.length};
  record.extra = items;
  return pane.effectLog.append(record);
}

}  // namespace talvenrik
