// The effect sender: a binding's effects after its cursor, cut into a batch
// once (coalesced for a client that skips frames or only watches), then one
// EffectPacket per call, each after the screen it belongs to. A sampled
// sound's samples go first under a SampleHead; a large clipboard write goes
// beside its packet as a bulk transfer and holds the effects behind it.

#include <algorithm>
#include <new>

#include "protocol/attachment.h"

namespace talvenrik {

namespace {

// Every packet first probes the budgets for this much, whatever its size:
// three of the largest frames.
constexpr uint64_t kEffectBudgetProbe = 196632;
// This is 65535 less the 18 bytes sendEffect writes in front of the packet (8 + 8 + 1 + 1). After
// the 37-byte head, 65480 bytes are left for a body, fewer than kMaxEffectBody.
constexpr uint64_t kMaxEffectPacket = 65517;
// The largest list carried inside the packet: 65517 - 37 - 65471 leaves 9 bytes for the rest of
// the clipboard body. A list of 65472 bytes goes as a bulk transfer.
constexpr uint64_t kInlineClipboardData = 65471;
// Slot 1, format word 4, frames 4, digest 32 and transfer id 4 bytes. Budget and pacer are asked
// with this number before the payload is built, so it must change along with those writes.
constexpr uint64_t kSampleHeadPayload = 45;
// The remaining count travels in one byte, so a batch of more than 256 entries fails the
// connection at its first packet.
constexpr uint32_t kMaxRemaining = 255;

constexpr uint8_t kBell = static_cast<uint8_t>(EffectType::Bell);
constexpr uint8_t kNotification = static_cast<uint8_t>(EffectType::Notification);
constexpr uint8_t kCommand = static_cast<uint8_t>(EffectType::Command);
constexpr uint8_t kSound = static_cast<uint8_t>(EffectType::Sound);
constexpr uint8_t kClipboard = static_cast<uint8_t>(EffectType::Clipboard);

// The head of a sampled sound that names a sample slot, if the entry is one.
struct SampledHead {
  uint8_t slot = 0;
  uint32_t formatWord = 0;
  uint32_t frames = 0;
  Sha256Digest digest{};
};
// Callers index sampleSlots with slot - 1, which the range test here keeps in bounds. A sound with
// slot 0 or one past kSampleSlots goes out without samples.
std::optional<SampledHead> sampledHeadOf(const EffectRecord& record) {
  if (record.type != kSound) return std::nullopt;
  const DecodedEffect decoded = decodeEffect(kSound, record.payload());
  if (!decoded.ok) return std::nullopt;
  const SoundEffect& sound = std::get<SoundEffect>(decoded.effect);
  if (sound.kind != SoundEffect::kSampled || sound.parameterH == 0 || sound.parameterH > kSampleSlots) {
    return std::nullopt;
  }
  return SampledHead{sound.parameterH, sound.sampleHead.tag, sound.sampleHead.sampleCount, sound.sampleHead.digest};
}

bool slotHolds(const SampleSlot& slot, const SampledHead& head) {
  return slot.valid && slot.formatWord == head.formatWord && slot.frames == head.frames && slot.digest == head.digest;
}

// The key of a clipboard write is its operation and 0 for the other types, which sendEffect checks
// before encoding. So two writes to one target match only if their operation is the same.
bool equalEntry(const EffectRecord& a, const EffectRecord& b) {
  return a.type == b.type && a.target == b.target && a.key == b.key;
}

// Takes out the batch's entry matching `record` (type 2: any type-2 entry),
// returning its count.
std::optional<uint32_t> takeMatching(std::vector<EffectRecord>& entries, const EffectRecord& record) {
  const auto found = std::find_if(entries.begin(), entries.end(), [&](const EffectRecord& each) {
    return record.type == kCommand ? each.type == kCommand : equalEntry(each, record);
  });
  if (found == entries.end()) return std::nullopt;
  const uint32_t count = found->count;
  entries.erase(found);
  return count;
}

}  // namespace

// True means there is something to send, not that it can go now: sendEffect still looks at the
// queued frame, the acknowledged screen, the budgets and the pacer.
bool Attachment::effectsPending(const PaneBinding& bound) const {
  if (bound.pane == nullptr || !bound.effectsWanted) return false;
  if (bound.awaitedTransfer.waiting && queue.hasBulkTransfer(bound.awaitedTransfer.id)) return false;
  return bound.announceCursor || bound.effectBatch.pending || bound.effectCursor < bound.pane->effectLog.lastSequence;
}

// Steps 3.2 to 3.8: false when the connection failed.
static bool cutBatch(Attachment& a, PaneBinding& bound) {
  const EffectLog& log = bound.pane->effectLog;
  const bool coalesce = a.clientKind != static_cast<uint8_t>(ClientKind::Agent) &&
                        (bound.subscription != 0 || bound.coalesceEffects);
  // A cursor equal to trimmedThrough is still good, since the next record wanted is the one after
  // it. With trimmedThrough 10, cursor 10 goes on at 11, but cursor 9 has lost record 10 and the
  // connection fails instead of skipping it.
  if (bound.effectCursor < log.trimmedThrough) {
    a.fail(codeOf(FarewellCode::TransferRefused), "an effect batch is no longer retained");
    return false;
  }
  EffectBatch batch;
  const std::span<const EffectRecord> used = log.used();
  for (size_t i = 0; i < used.size(); ++i) {
    const EffectRecord& record = used[i];
    if (record.sequence <= bound.effectCursor) continue;
    if (!coalesce) {
      batch.entries.push_back(record);
      continue;
    }
    switch (record.type) {
      case kSound:
        break;
      case kNotification: {
        // A notification stays only if fewer than notificationsKept others follow it in the log.
        // With a limit of 3 and five notifications, the first two have 4 and 3 after them and are
        // dropped; the last three stay.
        const auto later = std::count_if(used.begin() + static_cast<std::ptrdiff_t>(i) + 1, used.end(),
                                         [](const EffectRecord& r) { return r.type == kNotification; });
        if (static_cast<uint64_t>(later) < log.notificationsKept) batch.entries.push_back(record);
        break;
      }
      default: {
        // The older match is taken out and the newer record goes to the end, so entries stay in
        // log order. Bells add their counts, 2 and then 3 giving one entry with 5; the other types
        // here keep just the newest record.
        EffectRecord merged = record;
        if (const std::optional<uint32_t> earlier = takeMatching(batch.entries, record);
            earlier && record.type == kBell) {
          // The program decides how often its bell rings: the sum saturates
          // instead of failing every coalescing client.
          merged.count = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{merged.count} + *earlier, UINT32_MAX));
        }
        batch.entries.push_back(std::move(merged));
        break;
      }
    }
  }
  // Taken from the log, not from the last entry, so that the cursor also passes records merged or
  // filtered away. If no entry is left, an empty packet still goes out to move it.
  batch.lastSequence = log.lastSequence;
  batch.pending = true;
  const U128 identity = a.clientIdentity;
  std::erase_if(batch.entries, [&](const EffectRecord& record) {
    return record.type == kClipboard && effectAudience(record.entry(), identity, a.clientKind, a.role) !=
                                            EffectVerdict::Deliver;
  });
  // A clipboard write ends its batch; a sound whose slot must be reloaded
  // ends it too, and goes to the next batch when this one already used
  // that slot.
  std::array<bool, kSampleSlots + 1> slotUsed{};
  for (size_t i = 0; i < batch.entries.size(); ++i) {
    const EffectRecord record = batch.entries[i];
    size_t keep = batch.entries.size();
    if (record.type == kClipboard) {
      keep = i + 1;
    } else if (const std::optional<SampledHead> head = sampledHeadOf(record)) {
      if (slotHolds(bound.sampleSlots[head->slot - 1], *head)) {
        slotUsed[head->slot] = true;
      } else {
        // Say entry 0 plays slot 2 as it is and entry 1 needs slot 2 with another digest: keep is
        // 1 and the reload waits for the next batch. If no earlier entry used the slot, the sound
        // stays as the last entry. keep is never 0, because only an earlier entry can have set
        // slotUsed, so back() below has an element.
        keep = slotUsed[head->slot] ? i : i + 1;
      }
    }
    if (keep < batch.entries.size()) {
      batch.entries.resize(keep);
      // The cursor will stop at the last kept entry, and the next batch reads what was cut off
      // from the log again.
      batch.lastSequence = batch.entries.back().sequence;
      break;
    }
  }
  batch.nextIndex = 0;
  batch.stamp = bound.pane->frameGeneration;
  // This batch uses up the one-time request; a nonzero subscription goes on coalescing.
  bound.coalesceEffects = false;
  bound.effectBatch = std::move(batch);
  return true;
}

// Queues at most one effect packet. A true second field in the result means that a limit or the
// pacer held it back. The batch advances only once its packet is queued, so after a wait the next
// call takes up the same entry.
SendResult Attachment::sendEffect(PaneBinding& bound, uint64_t now) {
  if (bound.pane == nullptr || !bound.effectsWanted) return {};
  if (bound.awaitedTransfer.waiting) {
    if (queue.hasBulkTransfer(bound.awaitedTransfer.id)) return {};
    bound.awaitedTransfer.waiting = false;
  }
  PaneState& pane = *bound.pane;
  const EffectLog& log = pane.effectLog;
  EffectBatch& batch = bound.effectBatch;
  const uint32_t ref = bound.number;
  const uint8_t packetKind = kind(FrameKind::EffectPacket);
  const auto fails = [this](uint8_t code, std::string_view text) {
    fail(code, text);
    return SendResult{};
  };
  const uint8_t refused = codeOf(FarewellCode::TransferRefused);

  if (bound.announceCursor) {
    if (queue.holdsFrame(packetKind, ref)) return {};
    if (!batch.pending) {
      batch = EffectBatch{};
      batch.lastSequence = bound.effectCursor;
      batch.stamp = pane.frameGeneration;
      batch.pending = true;
      bound.coalesceEffects = false;
    }
  } else if (!batch.pending) {
    if (bound.effectCursor >= log.lastSequence || queue.holdsFrame(packetKind, ref)) return {};
    if (!cutBatch(*this, bound)) return {};
  } else if (queue.holdsFrame(packetKind, ref)) {
    return {};
  }

  // Effects follow the screen they belong to.
  if (bound.subscription == 0) {
    const bool transferQueued = bound.stateTransfer.set && queue.hasBulkTransfer(bound.stateTransfer.id);
    const auto& acked = bound.clientState != nullptr ? bound.clientState->acked : std::nullopt;
    if (bound.needsPaneState || transferQueued || !acked || acked->generation < batch.stamp) return {};
  }

  const bool empty = batch.entries.empty();
  SendResult result;
  if (!empty) {
    const EffectRecord& record = batch.entries[batch.nextIndex];
    const std::optional<SampledHead> head = sampledHeadOf(record);
    if (head && effectAudience(record.entry(), clientIdentity, clientKind, role) == EffectVerdict::Deliver) {
      SampleSlot& slot = bound.sampleSlots[head->slot - 1];
      if (!slotHolds(slot, *head)) {
        // The slot is not overwritten until the client has acknowledged the last sound that used
        // it. A slot with lastUse 0 needs no wait.
        if (bound.ackedSequence < slot.lastUse) {
          bound.awaitedAck = slot.lastUse;
          return {};
        }
        bound.awaitedAck = 0;
        if (uint64_t{2} * head->frames != record.extraLength) {
          return fails(kMalformedFarewell, "a sampled effect lost its immutable PCM owner");
        }
        const uint64_t headFrame = frameSize(ref, kSampleHeadPayload);
        const uint64_t size = headFrame + record.extraLength;
        budgetAllows(size);
        // The size is compared with the limit first, so that the unsigned subtraction cannot wrap.
        if (sendConfig.bulkLimit < size || sendConfig.bulkLimit - size < queuedBytes() || !budgetRoomFor(size)) {
          return {0, true};
        }
        // Only the head frame is put to the pacer; the samples were counted against the bulk limit
        // and budget above.
        if (!pacer.allows(headFrame, now, pacedBytes())) {
          ++pacerRefusals;
          pacerBlocked = true;
          return {0, true};
        }
        const uint32_t transferId = head->frames > 0 ? queue.nextSequence() : 0;
        const bool zeroDigest = head->digest == Sha256Digest{};
        if (head->frames > kMaxSoundSamples || (head->frames == 0 && !zeroDigest) ||
            (transferId != 0) != (head->frames > 0)) {
          return fails(kMalformedFarewell, "a sampled effect has an invalid SampleHead");
        }
        std::vector<uint8_t> payload;
        ByteWriter writer{payload};
        writer.putU8(head->slot);
        writer.putU32(head->formatWord);
        writer.putU32(head->frames);
        writer.putRaw(head->digest);
        writer.putU32(transferId);
        budgetAllows(headFrame);
        const std::span<const uint8_t> samples = record.extra();
        const uint64_t queued = transferId != 0
                                    ? queue.pushFrameWithBlob(kind(FrameKind::SampleHead), ref, payload.data(),
                                                              payload.size(), samples.data(), samples.size())
                                    : queue.pushFrame(kind(FrameKind::SampleHead), ref, payload.data(),
                                                      payload.size(), 0);
        if (queued == 0) return fails(refused, "a SampleHead could not be queued");
        result.bytes += queued;
        // From here on the client counts as holding these samples. If the packet below is held
        // back, the next call finds slotHolds true and neither sends them twice nor waits for the
        // current sound's acknowledgement.
        slot = SampleSlot{head->formatWord, head->frames, head->digest, true, transferId, 0};
      }
      slot.lastUse = record.sequence;
    }
  }

  budgetAllows(kEffectBudgetProbe);

  std::vector<uint8_t> packet;
  EffectBytes descriptor;
  uint32_t clipboardTransfer = 0;
  const EffectRecord* record = empty ? nullptr : &batch.entries[batch.nextIndex];
  if (record != nullptr) {
    EffectEntry entry = record->entry();
    if (record->type == kClipboard) {
      // The logged body serves just for its operation. The list itself comes from extra() and is
      // wrapped anew for this client, either inline or under a transfer id.
      const DecodedEffect logged = decodeEffect(kClipboard, record->payload());
      const std::span<const uint8_t> data = record->extra();
      if (!logged.ok || !decodeClipboardItems(data, kClipboardDataBoundSmall).ok) {
        return fails(kMalformedFarewell, "a clipboard effect lost its complete owner");
      }
      if (data.size() > kInlineClipboardData) {
        const uint64_t size = data.size() + kEffectBudgetProbe;
        budgetAllows(size);
        if (sendConfig.bulkLimit < size || sendConfig.bulkLimit - size < queuedBytes() || !budgetRoomFor(size)) {
          return {result.bytes, true};
        }
        clipboardTransfer = queue.nextSequence();
      }
      ClipboardEffect write;
      write.operation = std::get<ClipboardEffect>(logged.effect).operation;
      write.payload.transferId = clipboardTransfer;
      write.payload.size = static_cast<uint32_t>(data.size());
      if (clipboardTransfer == 0) write.payload.inlineBytes = data;
      descriptor = encodeEffectBytes(write);
      if (!descriptor.ok) return fails(refused, "a clipboard descriptor could not be encoded");
      entry.body = {descriptor.bytes.get(), descriptor.length};
    }
    const DecodedEffect body = decodeEffect(record->type, entry.body);
    const uint8_t expectedKey =
        record->type == kClipboard && body.ok ? std::get<ClipboardEffect>(body.effect).operation : 0;
    if (entry.paneIdentity.isZero() || entry.sequence == 0 || entry.count == 0 || !body.ok ||
        record->key != expectedKey) {
      return fails(refused, "an effect cannot be encoded");
    }
    BoundedWriter sizing{kMaxFramePayload, nullptr, 0, 0};
    encodeEffectPacket(sizing, entry);
    if (sizing.failed()) return fails(refused, "an effect cannot be encoded");
    packet.resize(sizing.length);
    BoundedWriter writing{sizing.length, packet.data(), 0, 0};
    encodeEffectPacket(writing, entry);
    if (writing.failed() || writing.length != sizing.length) return fails(refused, "an effect cannot be encoded");
  }

  const uint64_t remaining = empty ? 0 : uint64_t{batch.entries.size()} - 1 - batch.nextIndex;
  bool consistent = packet.size() <= kMaxEffectPacket && !log.logIdentity.isZero() && batch.lastSequence != 0 &&
                    remaining <= kMaxRemaining;
  if (consistent && record != nullptr) {
    const DecodedEffectPacket back = decodeEffectPacket(log.logIdentity, packet);
    // The packet is read back before it goes out. Each effect still to come needs a later sequence
    // of its own, so with lastSequence 20 and this sequence 18 at most 2 can remain. The
    // comparison before the subtraction keeps it from wrapping.
    consistent = back.ok && back.entry.sequence != 0 && back.entry.count != 0 && back.entry.epoch <= batch.stamp &&
                 back.entry.sequence <= batch.lastSequence && batch.lastSequence - back.entry.sequence >= remaining;
  }
  if (!consistent) return fails(refused, "an effect packet cannot be encoded");

  std::vector<uint8_t> payload;
  ByteWriter writer{payload};
  writer.putU64(batch.stamp);
  writer.putU64(batch.lastSequence);
  writer.putU8(static_cast<uint8_t>(remaining));
  writer.putU8(0);
  writer.putRaw(packet);
  const uint64_t frame = frameSize(ref, payload.size());
  if (!pacer.allows(frame, now, pacedBytes())) {
    ++pacerRefusals;
    pacerBlocked = true;
    return {result.bytes, true};
  }
  budgetAllows(frame);
  uint64_t queued = 0;
  if (clipboardTransfer != 0) {
    const std::span<const uint8_t> data = record->extra();
    queued = queue.pushFrameWithBlob(packetKind, ref, payload.data(), payload.size(), data.data(), data.size());
  } else {
    queued = queue.pushFrame(packetKind, ref, payload.data(), payload.size(), 0);
  }
  if (queued == 0) return fails(refused, "an effect packet was refused");
  result.bytes += queued;
  if (clipboardTransfer != 0) bound.awaitedTransfer = {clipboardTransfer, batch.lastSequence, true};

  // What the client may now acknowledge.
  uint64_t emitted = record != nullptr ? record->sequence : 0;
  ++batch.nextIndex;
  if (remaining == 0) {
    batch.pending = false;
    bound.announceCursor = false;
    // The cursor moves once per batch, with its last packet. Until then the pending flag keeps a
    // new batch from being cut from the same records.
    bound.effectCursor = batch.lastSequence;
    emitted = std::max(emitted, batch.lastSequence);
  }
  // In mid-batch the mark reaches this record, and after the last packet lastSequence, which
  // covers records left out. The maximum keeps an announced older cursor from lowering it.
  bound.effectsEmitted = std::max(bound.effectsEmitted, emitted);
  if (EffectCursorSlot* reader = pane.effectLog.findReader(attachmentIdentity()); reader != nullptr) {
    reader->last = std::max(reader->last, bound.effectsEmitted);
  }
  if (remaining == 0) batch.entries.clear();
  return result;
}

}  // namespace talvenrik
