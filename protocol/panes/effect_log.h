#pragma once

// A pane's effect log: the bells, notifications, command records, sounds and
// clipboard writes of its program, numbered from 1 and kept until every
// attachment reading the pane has acknowledged them. Its 64 readers are the
// pane's effect cursor slots, claimed when a pane is bound.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/byte_codec.h"
#include "core/sha256.h"
#include "protocol/effects/effect.h"
#include "protocol/panes/pane_binding.h"

namespace talvenrik {

struct PaneState;

// One logged effect. The payload and the extra bytes (the samples of a
// sampled sound, the complete data of a clipboard write) share one block,
// which a batch cut from the log shares too: trimming the log never pulls
// bytes from under a batch still going out.
struct EffectRecord {
  U128 logIdentity;
  uint64_t stamp = 0;
  uint64_t sequence = 0;
  U128 target;
  uint8_t type = 0;
  uint32_t count = 0;
  uint8_t key = 0;  // the clipboard selection of a type-5 effect
  std::shared_ptr<const uint8_t[]> block;
  uint64_t payloadLength = 0;
  uint64_t extraLength = 0;

  [[nodiscard]] std::span<const uint8_t> payload() const { return {block.get(), payloadLength}; }
  [[nodiscard]] std::span<const uint8_t> extra() const {
    return {block.get() + payloadLength, extraLength};
  }
  // The record as the effect packet codec reads it.
  [[nodiscard]] EffectEntry entry() const;
};

// What a producer hands the log; the bytes are copied.
struct EffectAppend {
  uint64_t stamp = 0;
  U128 target;
  uint8_t type = 0;
  uint32_t count = 1;
  uint8_t key = 0;
  std::span<const uint8_t> payload;
  std::span<const uint8_t> extra;
};

enum class AppendResult : uint8_t { Refused = 0, NoRoom = 1, NoMemory = 2, Exhausted = 3 };

// The outcome of an append: the new sequence, or why there is none.
struct Appended {
  uint64_t sequence = 0;
  AppendResult result = AppendResult::Refused;
  bool ok = false;
};

// The transfer id a logged clipboard write names: its data is kept beside
// the body, not inline.
inline constexpr uint32_t kClipboardDataBeside = 1;

// A detached reader: the attachment that held it is gone and may come back.
inline constexpr uint8_t kReaderDetached = 1;

struct EffectLog {
  static constexpr uint32_t kSlots = 256;

  U128 logIdentity;  // zero: the log takes nothing
  uint32_t capacity = kSlots;
  uint64_t maxEffectBytes = 1048576;
  uint64_t byteBudget = 4194304;
  uint32_t notificationsKept = 8;
  uint64_t readerTimeLimit = 600000000;

  std::array<EffectRecord, kSlots> slots{};
  // Each reader's first is its acknowledged cursor and last the newest
  // effect emitted to it; oldest and latest are the span the log can serve.
  EffectCursorSlots readers;
  uint32_t slotsUsed = 0;
  uint64_t bytesUsed = 0;
  uint64_t lastSequence = 0;
  uint64_t lastStamp = 0;
  uint64_t trimmedThrough = 0;

  [[nodiscard]] Appended append(const EffectAppend& record);
  // The reader of that holder, or none.
  [[nodiscard]] EffectCursorSlot* findReader(U128 holder) { return readers.find(holder); }
  // Marks the holder's reader detached at `now`: it keeps its effects for
  // readerTimeLimit, then expires.
  void detachReader(U128 holder, uint64_t now);
  // Expires readers detached for too long or whose connection is gone, then
  // drops every effect all remaining readers have passed.
  void trim(uint64_t now);
  [[nodiscard]] std::span<const EffectRecord> used() const { return {slots.data(), slotsUsed}; }
};

// The effects one binding sends next, cut from the log once (possibly
// coalesced) and then sent one packet per call.
struct EffectBatch {
  std::vector<EffectRecord> entries;
  uint64_t lastSequence = 0;
  uint32_t nextIndex = 0;
  uint64_t stamp = 0;
  bool pending = false;
};

// The samples a client holds under one of its 25 sample slots.
struct SampleSlot {
  uint32_t formatWord = 0;
  uint32_t frames = 0;
  Sha256Digest digest{};
  bool valid = false;
  uint32_t transferId = 0;
  uint64_t lastUse = 0;  // the sequence of the last effect sent that used it
};
inline constexpr uint32_t kSampleSlots = 25;

// A clipboard write whose data goes by bulk transfer holds the binding's
// later effects until the transfer has left.
struct AwaitedTransfer {
  uint32_t id = 0;
  uint64_t lastSequence = 0;
  bool waiting = false;
};

// The producers. Each returns the append's outcome and never fails a
// connection; a refused effect stays with its producer.
[[nodiscard]] Appended appendEffect(PaneState& pane, const Effect& effect, U128 target);
[[nodiscard]] Appended appendBell(PaneState& pane, uint32_t count, U128 target);
// A sampled sound's frames come in its pcm view and are kept beside it.
[[nodiscard]] Appended appendSound(PaneState& pane, const SoundEffect& sound, uint32_t formatWord, U128 target);
// A clipboard write of the complete encoded item list to one selection.
[[nodiscard]] Appended appendClipboardWrite(PaneState& pane, uint8_t selection, std::span<const uint8_t> items,
                                            U128 target);

}  // namespace talvenrik
