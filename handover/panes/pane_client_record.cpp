// The client record of a pane's client-facing state: the input receipts of
// its clients, its viewers, the client items waiting for the program, the
// metadata and status reports it published, focus and the effect log.

#include <algorithm>

#include "core/sha256.h"
#include "handover/panes/pane_handover_state.h"
#include "protocol/effects/effect.h"
#include "workspace/pane_metadata.h"

namespace talvenrik {

namespace {

// Upper limits for the record. The decoder tests counts and lengths against them before it
// allocates or loops, and several are tested again on the pane before it is written. A pane that
// holds more than the decoder accepts cannot be handed over, so the two sides have to change
// together. This one caps the whole record at 16 MiB and is handed to checkStateRecord.
constexpr uint64_t kClientRecordBound = 0x1000000;
// Also keeps the slot counts within the single byte they travel in.
constexpr uint8_t kMaxClientSlots = 64;
constexpr uint64_t kMaxQueuedItems = 8192;
constexpr uint64_t kMaxItemBytes = 0x80000;
constexpr uint64_t kMaxItemEntries = 0x4000;
constexpr uint64_t kMaxKeyText = 4096;
constexpr uint64_t kMaxMetadataBytes = 65535;
constexpr uint64_t kMaxStatusReports = 256;
constexpr uint64_t kMaxStatusText = 4096;
// Bounds the identity lists and the input floors, and also the number of effect readers in item
// 27.
constexpr uint64_t kMaxIdentities = 64;
// Caps both the size of one effect payload and the byte budget of the whole log, at 4 MiB each.
constexpr uint64_t kMaxEffectBound = 0x400000;
constexpr uint64_t kMaxLoggedEffects = 256;
// First record version that carries item 28. The decoder reads the erase character only from this
// version on; in an older record it stays absent.
constexpr uint16_t kEraseCharacterVersion = 16;
// First record version that carries item 29. For older records the decoder fills in kLetGoUnknown
// instead of reading a time.
constexpr uint16_t kReaderLetGoVersion = 31;
constexpr uint64_t kClipboardItemsBound = 1048576;

// The list travels as a 32-bit count followed by the values, which is what readU128List expects.
// That reader refuses more than kMaxIdentities entries, so longer lists must be stopped before
// writing.
void writeClientU128List(StateWriter& writer, std::span<const U128> list) {
  writer.writeU32(static_cast<uint32_t>(list.size()));
  for (const U128& value : list) writer.writeU128(value);
}

void writeClientBytes(StateWriter& writer, std::span<const uint8_t> bytes) { writer.writeBlob(bytes.data(), bytes.size()); }

// Text uses the same blob form as bytes. readClientString takes it back as a 32-bit length and
// then the bytes, so text may contain zero bytes.
void writeClientText(StateWriter& writer, std::string_view text) {
  writer.writeBlob(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Turns a flag and a size into the optional pair the writer takes, rows first. viewerSizeOf is the
// way back. When the flag is off the size itself is dropped, whatever it held.
std::optional<std::pair<uint16_t, uint16_t>> sizePairOf(bool present, ViewerSize size) {
  if (!present) return std::nullopt;
  return std::pair<uint16_t, uint16_t>{size.rows, size.columns};
}

// Writes a tag byte and then the fields of that kind, with no length around the whole.
// readProtocolValue must therefore consume exactly the same fields in the same order, or
// everything after the value is read from the wrong place.
void writeProtocolValue(StateWriter& writer, const ProtocolValue& value) {
  const uint8_t tag = value.tag();
  writer.writeU8(tag);
  switch (tag) {
    case ProtocolValue::kText:
      writeClientText(writer, std::get<std::string>(value.value));
      break;
    case ProtocolValue::kKeys: {
      const auto& keys = std::get<std::vector<KeyRecord>>(value.value);
      writer.writeU32(static_cast<uint32_t>(keys.size()));
      for (const KeyRecord& key : keys) {
        writer.writeU32(key.physicalKey);
        writer.writeU16(key.keyModifiers);
        writer.writeU8(key.action);
        // The length is cut to the size of the key's text buffer, so a larger textLength cannot
        // make the blob run past it. The decoder refuses key text longer than that same limit.
        writer.writeBlob(key.text.data(), std::min<uint64_t>(key.textLength, KeyRecord::kMaxText));
        // The code points are signed in the record and travel as their 32-bit pattern. A value of
        // -1 goes out as 0xFFFFFFFF and the cast in readProtocolValue makes it -1 again.
        writer.writeU32(static_cast<uint32_t>(key.unshiftedCodePoint));
        writer.writeU32(static_cast<uint32_t>(key.shiftedCodePoint));
        writer.writeU32(static_cast<uint32_t>(key.baseLayoutCodePoint));
        writer.writeU8(key.keypadExempt != 0 ? 1 : 0);
      }
      break;
    }
    case ProtocolValue::kPointers: {
      const auto& pointers = std::get<std::vector<MouseRecord>>(value.value);
      writer.writeU32(static_cast<uint32_t>(pointers.size()));
      for (const MouseRecord& pointer : pointers) {
        writer.writeU8(pointer.action);
        writer.writeU8(pointer.button);
        // The order inside the braces is the order in the record. readProtocolValue reads these
        // five words one by one in this order.
        for (const uint16_t word : {pointer.mouseModifiers, pointer.row, pointer.column, pointer.pixelX, pointer.pixelY}) {
          writer.writeU16(word);
        }
      }
      break;
    }
    case ProtocolValue::kFocus:
      writer.writeU8(std::get<uint8_t>(value.value));
      break;
    case ProtocolValue::kPaste: {
      const PastePieceValue& piece = std::get<PastePieceValue>(value.value);
      writeClientText(writer, piece.bytes);
      writer.writeU64(piece.offset);
      writer.writeU8(piece.final);
      break;
    }
    default:
      // An empty value cannot be carried; the pane's check refuses it first.
      writer.status = StateWriter::kMalformed;
      break;
  }
}

// --- reading ---------------------------------------------------------------

uint64_t readClientCount32(ByteReader& reader, uint64_t bound, uint64_t itemBytes) {
  // A count is accepted only if that many items of at least itemBytes could still follow. With
  // 1599 bytes left and 16 bytes an item, 1599 / 16 is 99, so a count of 100 is refused before
  // anything is reserved. Dividing the remainder, rather than multiplying the count, leaves
  // nothing to overflow.
  const uint32_t count = reader.readU32();
  if (!reader.ok || count > bound || (itemBytes != 0 && count > reader.remaining() / itemBytes)) {
    // Refusal marks the reader as failed and returns 0, so a caller's loop over the count does not
    // run and the caller can test reader.ok later.
    reader.ok = false;
    return 0;
  }
  return count;
}

// Same rule as readClientCount32, for counts that travel in one byte.
uint8_t readClientCount8(ByteReader& reader, uint8_t bound, uint64_t itemBytes) {
  const uint8_t count = reader.readU8();
  if (!reader.ok || count > bound || (itemBytes != 0 && count > reader.remaining() / itemBytes)) {
    reader.ok = false;
    return 0;
  }
  return count;
}

// The length is tested against the bound before the bytes are taken. The result is a copy, so it
// does not depend on the record staying in memory.
std::string readClientString(ByteReader& reader, uint64_t bound) {
  const uint32_t length = reader.readU32();
  if (!reader.ok || length > bound) {
    reader.ok = false;
    return {};
  }
  const std::span<const uint8_t> bytes = reader.readSpan(length);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::vector<U128> readU128List(ByteReader& reader) {
  // 16 is the size of one identity, which makes the reserve below no larger than the remaining
  // bytes can justify.
  const uint64_t count = readClientCount32(reader, kMaxIdentities, 16);
  std::vector<U128> list;
  list.reserve(count);
  for (uint64_t i = 0; i < count; ++i) list.push_back(reader.readU128());
  return list;
}

// Reads a presence flag and, only when it is set, the two words. The words are read in separate
// statements because their order, rows then columns, is part of the format.
std::optional<std::pair<uint16_t, uint16_t>> readU16Pair(ByteReader& reader) {
  if (!reader.readBool()) return std::nullopt;
  const uint16_t first = reader.readU16();
  const uint16_t second = reader.readU16();
  return std::pair<uint16_t, uint16_t>{first, second};
}

// A missing pair becomes a default ViewerSize. Callers keep has_value() in a separate flag, since
// the size alone does not tell whether one was given.
ViewerSize viewerSizeOf(const std::optional<std::pair<uint16_t, uint16_t>>& pair) {
  return pair ? ViewerSize{pair->first, pair->second} : ViewerSize{};
}

// Counterpart of writeProtocolValue. A tag without a case here, the empty one included, fails the
// reader. The value returned after a failure must not be used, so callers test reader.ok before
// they keep the pane.
ProtocolValue readProtocolValue(ByteReader& reader) {
  ProtocolValue value;
  switch (reader.readU8()) {
    case ProtocolValue::kText:
      value.value = readClientString(reader, kMaxItemBytes);
      break;
    case ProtocolValue::kKeys: {
      const uint64_t count = readClientCount32(reader, kMaxItemEntries, 28);
      std::vector<KeyRecord> keys;
      keys.reserve(count);
      // The loop stops at the first failed read, so a damaged record does not produce a long run
      // of meaningless keys.
      for (uint64_t i = 0; i < count && reader.ok; ++i) {
        KeyRecord key;
        key.physicalKey = reader.readU32();
        key.keyModifiers = reader.readU16();
        key.action = reader.readU8();
        const std::string text = readClientString(reader, kMaxKeyText);
        // A key record holds at most 32 bytes of text.
        if (text.size() > KeyRecord::kMaxText) reader.ok = false;
        // An overlong text has failed the reader by now, but the rest of this pass still runs, so
        // the copy has to be limited by itself. For a text of 40 bytes 32 are copied, and the loop
        // then ends because reader.ok is false.
        std::copy_n(text.begin(), std::min<size_t>(text.size(), KeyRecord::kMaxText), key.text.begin());
        key.textLength = static_cast<uint8_t>(std::min<size_t>(text.size(), KeyRecord::kMaxText));
        key.unshiftedCodePoint = static_cast<int32_t>(reader.readU32());
        key.shiftedCodePoint = static_cast<int32_t>(reader.readU32());
        key.baseLayoutCodePoint = static_cast<int32_t>(reader.readU32());
        key.keypadExempt = reader.readBool() ? 1 : 0;
        keys.push_back(key);
      }
      value.value = std::move(keys);
      break;
    }
    case ProtocolValue::kPointers: {
      // 12 is the exact size of one pointer record: two single bytes and five 16-bit words.
      const uint64_t count = readClientCount32(reader, kMaxItemEntries, 12);
      std::vector<MouseRecord> pointers;
      pointers.reserve(count);
      for (uint64_t i = 0; i < count && reader.ok; ++i) {
        MouseRecord pointer;
        pointer.action = reader.readU8();
        pointer.button = reader.readU8();
        pointer.mouseModifiers = reader.readU16();
        pointer.row = reader.readU16();
        pointer.column = reader.readU16();
        pointer.pixelX = reader.readU16();
        pointer.pixelY = reader.readU16();
        pointers.push_back(pointer);
      }
      value.value = std::move(pointers);
      break;
    }
    case ProtocolValue::kFocus:
      value.value = reader.readU8();
      break;
    case ProtocolValue::kPaste: {
      PastePieceValue piece;
      piece.bytes = readClientString(reader, kMaxItemBytes);
      piece.offset = reader.readU64();
      piece.final = reader.readU8();
      value.value = std::move(piece);
      break;
    }
    default:
      reader.ok = false;
      break;
  }
  return value;
}

// Used on the pane before writing and on the decoded pane at the end. It demands valid reports
// whose ids are all different.
bool statusReportsAreValid(const StatusRecordList& list) {
  if (list.records.size() > kMaxStatusReports) return false;
  for (size_t i = 0; i < list.records.size(); ++i) {
    const StatusRecordView view = list.records[i].view();
    if (!view.isValid()) return false;
    // Compares each report with those before it. The limit of 256 reports keeps this to at most
    // 32640 comparisons.
    for (size_t j = 0; j < i; ++j) {
      if (list.records[j].view().id == view.id) return false;
    }
  }
  return true;
}

}  // namespace

// Unpacks the 16-byte summary kept in a pane. Bytes 0 and 1 are flags, 2 to 7 hold three
// characters, 8 to 11 the value and 12 to 13 the erase character; 14 and 15 are not read. The end
// of decodePaneClientState packs the same layout, so the two must change together.
TerminalModeSnapshot modeSnapshotOfSummary(const std::array<uint8_t, 16>& summary) {
  // A character takes two bytes: its value and a flag saying whether it is defined. The pair 3, 1
  // gives character 3, while 0, 0 gives none. The flag is needed because 0 could itself be a
  // defined value.
  const auto character = [&](size_t at) {
    return summary[at + 1] != 0 ? std::optional<uint8_t>(summary[at]) : std::nullopt;
  };
  TerminalModeSnapshot modes;
  modes.echoOff = summary[0] != 0;
  modes.atPrompt = summary[1] != 0;
  modes.interruptChar = character(2);
  modes.quitChar = character(4);
  modes.suspendChar = character(6);
  modes.value = 0;
  // The value is stored lowest byte first: bytes 2, 1, 0, 0 give 0x0102. Building it by shifts
  // makes the result independent of the machine's byte order.
  for (size_t i = 0; i < 4; ++i) modes.value |= static_cast<uint32_t>(summary[8 + i]) << (8 * i);
  modes.eraseChar = character(12);
  return modes;
}

// Copies the live viewer set into the flat record that is validated and written. The record's
// field names are neutral: first is the viewport size, second the window size, and serial carries
// minimumInterval. viewerSetOf must undo precisely this mapping, because a swapped pair would
// still decode without an error.
ViewerRecord viewerRecordOf(const PaneViewerSet& viewers) {
  ViewerRecord record;
  // Rows are in the low 16 bits and columns in the high 16. A size of 24 rows and 80 columns is
  // 0x00500018 and unpacks to 24 and 80. It has to stay the inverse of packSize, which viewerSetOf
  // uses.
  const auto sizeOf = [](uint32_t packed) {
    return ViewerSize{static_cast<uint16_t>(packed & 0xFFFF), static_cast<uint16_t>(packed >> 16)};
  };
  record.serial = viewers.minimumInterval;
  // The count is cut to what the entries array can hold. Extra viewers would be dropped without
  // notice, which is why checkPaneHandoverState looks at the size of the set before it calls this.
  record.count = static_cast<uint8_t>(std::min(viewers.viewers.size(), size_t{ViewerRecord::kMaxEntries}));
  for (uint8_t i = 0; i < record.count; ++i) {
    const ViewerEntry& viewer = viewers.viewers[i];
    ViewerRecordEntry& entry = record.entries[i];
    entry.identity = viewer.identity;
    entry.kind = viewer.passive ? 1 : 0;
    entry.firstSize = sizeOf(viewer.viewportSize);
    entry.hasFirstSize = viewer.hasViewportSize;
    entry.secondSize = sizeOf(viewer.windowSize);
    entry.hasSecondSize = viewer.hasWindowSize;
    entry.firstTime = viewer.focusTime;
    entry.hasFirstTime = viewer.focused;
    entry.secondTime = viewer.viewportSizeTime;
    entry.thirdTime = viewer.windowSizeTime;
    entry.lastUpdate = viewer.lastSeen;
  }
  record.size = sizeOf(viewers.fixedSize);
  record.hasSize = viewers.hasFixedSize;
  record.firstIdentity = viewers.fixedOwner;
  record.hasFirstIdentity = viewers.fixedOwnerKnown != 0;
  record.secondIdentity = viewers.explicitOwner;
  record.secondSize = sizeOf(viewers.explicitSize);
  record.hasSecond = viewers.hasExplicitSize;
  record.thirdSize = sizeOf(viewers.lastSize);
  record.hasThirdSize = viewers.hasLastSize;
  record.deadline = viewers.lastChange;
  record.hasDeadline = viewers.hasChanged;
  record.mode = viewers.heldSizeMark;
  return record;
}

// Rebuilds the live set from a decoded record, field for field the reverse of viewerRecordOf. The
// decoder calls it only after the record's isValid() has passed.
PaneViewerSet viewerSetOf(const ViewerRecord& record) {
  PaneViewerSet viewers;
  const auto packed = [](ViewerSize size) { return packSize(size.rows, size.columns); };
  viewers.minimumInterval = record.serial;
  for (uint8_t i = 0; i < record.count && i < ViewerRecord::kMaxEntries; ++i) {
    const ViewerRecordEntry& entry = record.entries[i];
    ViewerEntry viewer;
    viewer.identity = entry.identity;
    viewer.passive = entry.kind != 0;
    viewer.viewportSize = packed(entry.firstSize);
    viewer.hasViewportSize = entry.hasFirstSize;
    viewer.windowSize = packed(entry.secondSize);
    viewer.hasWindowSize = entry.hasSecondSize;
    viewer.focusTime = entry.firstTime;
    viewer.focused = entry.hasFirstTime;
    viewer.viewportSizeTime = entry.secondTime;
    viewer.windowSizeTime = entry.thirdTime;
    viewer.lastSeen = entry.lastUpdate;
    viewers.viewers.push_back(viewer);
  }
  viewers.fixedSize = packed(record.size);
  viewers.hasFixedSize = record.hasSize;
  viewers.fixedOwner = record.firstIdentity;
  viewers.fixedOwnerKnown = record.hasFirstIdentity ? 1 : 0;
  viewers.explicitOwner = record.secondIdentity;
  viewers.explicitSize = packed(record.secondSize);
  viewers.hasExplicitSize = record.hasSecond;
  viewers.lastSize = packed(record.thirdSize);
  viewers.hasLastSize = record.hasThirdSize;
  viewers.lastChange = record.deadline;
  viewers.hasChanged = record.hasDeadline;
  viewers.heldSizeMark = record.mode;
  return viewers;
}

// Writes items 1 to 29 in a fixed order. Apart from the tags of input events nothing in the record
// names a field, so decodePaneClientState must read in exactly this order, and a new item belongs
// at the end under a new version. Counts are narrowed by casts without a test here, so the pane
// should have passed checkPaneHandoverState first. The metadata arrives already encoded.
void writeHandoverClient(StateWriter& writer, const PaneState& pane, std::span<const uint8_t> metadata) {
  // 1-4: the input receipts.
  const InputReceiptTable& receipts = pane.receipts;
  writer.writeU8(static_cast<uint8_t>(receipts.capacity));
  writer.writeU64(receipts.useCounter);
  writer.writeU64(pane.flushSerial);
  writer.writeU8(static_cast<uint8_t>(receipts.receipts.size()));
  for (const InputReceipt& receipt : receipts.receipts) {
    writer.writeU128(receipt.clientIdentity);
    // The braces fix the record order: highest, lastTime, floor, useStamp. The decoder assigns
    // them in the same sequence.
    for (const uint64_t value : {receipt.highest, receipt.lastTime, receipt.floor, receipt.useStamp}) writer.writeU64(value);
    writer.writeU8(static_cast<uint8_t>(receipt.log.size()));
    for (const ReceiptLogEntry& entry : receipt.log) {
      writer.writeU64(entry.sequence);
      writer.writeU64(entry.time);
    }
    writer.writeU8(static_cast<uint8_t>(receipt.flushes.size()));
    for (const FlushRecord& flush : receipt.flushes) {
      for (const uint64_t value : {flush.previousHighest, flush.discarded, flush.serial}) writer.writeU64(value);
    }
  }
  writer.writeU8(static_cast<uint8_t>(receipts.recent.size()));
  for (const U128& recent : receipts.recent) writer.writeU128(recent);

  // 5-12: the viewers.
  const ViewerRecord viewers = viewerRecordOf(pane.viewers);
  writer.writeU64(viewers.serial);
  writer.writeU8(viewers.count);
  for (uint8_t i = 0; i < viewers.count; ++i) {
    const ViewerRecordEntry& entry = viewers.entries[i];
    writer.writeU128(entry.identity);
    writer.writeU8(entry.kind);
    writer.writeOptionalU16Pair(sizePairOf(entry.hasFirstSize, entry.firstSize));
    writer.writeOptionalU16Pair(sizePairOf(entry.hasSecondSize, entry.secondSize));
    // The flag and the value are written by hand in the form that readOptionalU64 reads back: one
    // byte, then eight more only when the flag is set.
    writer.writeU8(entry.hasFirstTime ? 1 : 0);
    if (entry.hasFirstTime) writer.writeU64(entry.firstTime);
    for (const uint64_t time : {entry.secondTime, entry.thirdTime, entry.lastUpdate}) writer.writeU64(time);
  }
  writer.writeOptionalU16Pair(sizePairOf(viewers.hasSize, viewers.size));
  writer.writeU8(viewers.hasFirstIdentity ? 1 : 0);
  if (viewers.hasFirstIdentity) writer.writeU128(viewers.firstIdentity);
  writer.writeU8(viewers.hasSecond ? 1 : 0);
  // One flag covers both the identity and the size, so the size follows as two plain words and not
  // as an optional pair with a flag of its own.
  if (viewers.hasSecond) {
    writer.writeU128(viewers.secondIdentity);
    writer.writeU16(viewers.secondSize.rows);
    writer.writeU16(viewers.secondSize.columns);
  }
  writer.writeOptionalU16Pair(sizePairOf(viewers.hasThirdSize, viewers.thirdSize));
  writer.writeU8(viewers.hasDeadline ? 1 : 0);
  if (viewers.hasDeadline) writer.writeU64(viewers.deadline);
  writer.writeU8(viewers.mode);

  // 13-16: the client items.
  const ClientItemQueue& queue = pane.queue;
  writer.writeU32(static_cast<uint32_t>(queue.items.size()));
  for (const ClientItem& item : queue.items) {
    writer.writeU128(item.clientIdentity);
    writer.writeU128(item.attachmentIdentity);
    writer.writeU64(item.sequence);
    writeProtocolValue(writer, item.event);
    writer.writeU8(item.priority ? 1 : 0);
    writeClientU128List(writer, item.targets);
  }
  writer.writeU32(static_cast<uint32_t>(queue.pastes.size()));
  for (const PasteProgress& paste : queue.pastes) {
    writer.writeU128(paste.clientIdentity);
    writer.writeU128(paste.attachmentIdentity);
    for (const uint64_t value : {paste.sequence, paste.accepted, paste.delivered}) writer.writeU64(value);
    writer.writeU8(paste.finalSeen != 0 ? 1 : 0);
  }
  writer.writeU32(static_cast<uint32_t>(queue.early.size()));
  for (const EarlyDelivery& early : queue.early) {
    writer.writeU128(early.clientIdentity);
    writer.writeU64(early.sequence);
    writer.writeU64(early.time);
  }
  writer.writeU64(queue.queuedCost);
  writer.writeU64(queue.deliveredInputs);
  writer.writeU8(queue.inputClosed ? 1 : 0);
  writer.writeU64(pane.latestInputMicros);
  writer.writeU64(pane.settleWindowMicros);
  // The revision clients were last told of the pane, so that the successor
  // goes on from it rather than from 1 (it never nears 2^32 in practice).
  writer.writeU32(static_cast<uint32_t>(std::min<uint64_t>(pane.publishedRevision, UINT32_MAX)));

  // 17-18: focus grants; the input controls the pane was last published
  // with.
  writer.writeU64(pane.focusGrants);
  // The pane keeps the controls in packed form. They are unpacked here and all but the erase
  // character are written now; that one came with a later version and has to wait until item 28.
  const TerminalModeSnapshot modes = modeSnapshotOfSummary(pane.modes);
  writer.writeU8(modes.echoOff ? 1 : 0);
  writer.writeU8(modes.atPrompt ? 1 : 0);
  writer.writeOptionalU8(modes.interruptChar);
  writer.writeOptionalU8(modes.quitChar);
  writer.writeOptionalU8(modes.suspendChar);
  writer.writeU32(modes.value);

  // 19-22: the published metadata and status reports.
  writeClientBytes(writer, metadata);
  writer.writeU64(pane.lastReadMicros);
  writer.writeU64(pane.inventory.revision);
  writer.writeU32(pane.inventoryVersion);
  writer.writeU32(static_cast<uint32_t>(pane.inventory.records.size()));
  for (const StatusRecord& record : pane.inventory.records) {
    const StatusRecordView view = record.view();
    // The order id, app, title, message is the one in which the decoder fills its four text
    // buffers.
    for (const std::string_view text : {view.id, view.app, view.title, view.message}) writeClientText(writer, text);
    writer.writeU8(view.state);
    writer.writeU8(view.reason);
    writer.writeU32(static_cast<uint32_t>(view.progress));
  }

  // 23-26: focus owners, input floors, active owners, status clients and the
  // effect readers' span.
  writeClientU128List(writer, pane.focusOwners);
  writer.writeU32(static_cast<uint32_t>(pane.inputFloors.size()));
  for (const InputFloor& floor : pane.inputFloors) {
    writer.writeU128(floor.clientIdentity);
    writer.writeU64(floor.floor);
  }
  writeClientU128List(writer, pane.activeFocusOwners);
  writeClientU128List(writer, pane.status.clients);
  const EffectLog& log = pane.effectLog;
  // The span of the readers is written ahead of the log, while the readers themselves follow in
  // item 27. The decoder puts both into the same log.readers.
  writer.writeU64(log.readers.oldest);
  writer.writeU64(log.readers.latest);

  // 27: the effect log and its readers (those tied to a connection end with
  // it and do not travel).
  writer.writeU128(log.logIdentity);
  writer.writeU16(static_cast<uint16_t>(log.capacity));
  writer.writeU64(log.maxEffectBytes);
  writer.writeU64(log.byteBudget);
  writer.writeU16(static_cast<uint16_t>(log.notificationsKept));
  for (const uint64_t value : {log.readerTimeLimit, log.lastSequence, log.lastStamp, log.trimmedThrough}) {
    writer.writeU64(value);
  }
  writer.writeU16(static_cast<uint16_t>(log.slotsUsed));
  // Only the used slots travel. The total in bytesUsed is not written; the decoder adds it up
  // again from the payload and extra lengths.
  for (const EffectRecord& effect : log.used()) {
    writer.writeU128(effect.logIdentity);
    writer.writeU64(effect.stamp);
    writer.writeU64(effect.sequence);
    writer.writeU128(effect.target);
    writer.writeU8(effect.type);
    writer.writeU32(effect.count);
    writer.writeU8(effect.key);
    writeClientBytes(writer, effect.payload());
    writeClientBytes(writer, effect.extra());
  }
  // Decides which readers are handed over. The count, the slots and the times of item 29 all use
  // this one test; if they differed, the count would not match the entries and the rest of the
  // record would be misread.
  const auto travels = [](const EffectCursorSlot& slot) {
    return slot.state != static_cast<uint8_t>(EffectCursorSlot::State::Free) && !slot.tokenTied;
  };
  writer.writeU8(static_cast<uint8_t>(std::count_if(log.readers.slots.begin(), log.readers.slots.end(), travels)));
  for (const EffectCursorSlot& slot : log.readers.slots) {
    if (!travels(slot)) continue;
    writer.writeU128(slot.holder);
    writer.writeU128(slot.stream);
    writer.writeU8(slot.state);
    for (const uint64_t value : {slot.first, slot.last, slot.pending}) writer.writeU64(value);
  }

  // 28: the erase character.
  writer.writeOptionalU8(modes.eraseChar);

  // 29: when each reader of 27 was let go of, in their order (an active
  // one's is the time its last connection let go, or 0).
  for (const EffectCursorSlot& slot : log.readers.slots) {
    if (travels(slot)) writer.writeU64(slot.detachedAt);
  }
}

// Verifies that the log agrees with itself: its limits, the order of sequences, the form of each
// effect and the byte total. It runs on the pane before writing and on the decoded log. The record
// holds no separate pane identity, so the decoder passes the log's own, and the useful comparison
// there is that of each effect with its log.
bool checkEffectBatches(const EffectLog& log, U128 paneIdentity) {
  if (log.slotsUsed > kMaxLoggedEffects || log.capacity < 1 || log.capacity > kMaxLoggedEffects ||
      log.slotsUsed > log.capacity || log.notificationsKept > kMaxLoggedEffects || log.byteBudget > kMaxEffectBound ||
      log.maxEffectBytes > kMaxEffectBound || log.logIdentity != paneIdentity) {
    return false;
  }
  uint64_t sum = 0;
  // Sequences must rise strictly, starting above the last trimmed one, though gaps are allowed.
  // With trimmedThrough at 10, the sequences 11 and 13 pass, while 10 or a second 13 is refused.
  uint64_t previousSequence = log.trimmedThrough;
  for (const EffectRecord& effect : log.used()) {
    const std::span<const uint8_t> payload = effect.payload();
    const std::span<const uint8_t> extra = effect.extra();
    if (effect.logIdentity != paneIdentity || effect.sequence <= previousSequence || effect.count == 0) return false;
    previousSequence = effect.sequence;
    // The sizes are compared with the room left, so no sum can wrap. With 304 bytes left and a
    // payload of 200, an extra of 104 still fits and 105 does not. The payload test has to come
    // first, because it keeps the subtraction in the extra test from going below zero.
    if (payload.size() > log.maxEffectBytes || payload.size() > kMaxEffectBound - sum ||
        extra.size() > kMaxEffectBound - sum - payload.size()) {
      return false;
    }
    // A missing block is allowed only for an effect without any bytes. This has to be settled
    // before decodeEffect reads the payload.
    if ((payload.size() != 0 || extra.size() != 0) && effect.block == nullptr) return false;
    const DecodedEffect decoded = decodeEffect(effect.type, payload);
    // The payload must decode and must decode to the type the record claims, which also makes the
    // std::get calls below match the type.
    if (!decoded.ok || effectType(decoded.effect) != effect.type) return false;
    if (effect.type == static_cast<uint8_t>(EffectType::Clipboard)) {
      const ClipboardEffect& write = std::get<ClipboardEffect>(decoded.effect);
      if (write.payload.transferId == 0 && write.payload.size == 0) return false;
      // The clipboard data lies in extra, beside the payload. The payload must say so with
      // kClipboardDataBeside, state the exact size of extra and name the same operation as the
      // key, and extra must itself decode as clipboard items.
      if (write.operation != effect.key || write.payload.transferId != kClipboardDataBeside ||
          write.payload.size != extra.size() || !decodeClipboardItems(extra, kClipboardItemsBound).ok) {
        return false;
      }
    } else if (effect.type == static_cast<uint8_t>(EffectType::Sound)) {
      const SoundEffect& sound = std::get<SoundEffect>(decoded.effect);
      // Samples lie in extra at two bytes each, so 1000 samples need exactly 2000 bytes. The count
      // is widened first so that doubling is done in 64 bits.
      if (effect.key != 0 || extra.size() != 2 * uint64_t{sound.sampleHead.sampleCount}) return false;
      // The samples must match the SHA-256 digest in the payload. Without samples the digest is
      // not compared.
      if (!extra.empty() && sha256Concat(extra, {}) != sound.sampleHead.digest) return false;
    } else if (effect.key != 0 || !extra.empty()) {
      // Effects of other types use neither the key nor extra, so both must be empty.
      return false;
    }
    sum += payload.size() + extra.size();
  }
  // The recomputed total must fit the budget and equal the stored counter. With an empty log,
  // previousSequence is still trimmedThrough, so lastSequence may not lie below that either.
  return sum <= log.byteBudget && sum == log.bytesUsed && log.lastSequence >= previousSequence;
}

// Tells whether a pane can be carried in a record. It asks for the same limits and the same
// consistency that the decoder later insists on, so a pane that could not be taken over is found
// out while its present host still has it.
bool checkPaneHandoverState(const PaneState& pane) {
  // The queue is checked against the receipts, so the receipts have to prove consistent first.
  if (!pane.receipts.isConsistent(pane.flushSerial) || !pane.queue.isConsistent(pane.receipts)) return false;
  if (pane.receipts.receipts.size() > kMaxClientSlots || pane.receipts.capacity > kMaxClientSlots) return false;
  if (pane.viewers.viewers.size() > PaneViewerSet::kMaxViewers || !viewerRecordOf(pane.viewers).isValid()) return false;
  for (const ClientItem& item : pane.queue.items) {
    // writeProtocolValue has no form for an empty event and would mark the whole record as
    // malformed.
    if (item.event.tag() == ProtocolValue::kEmpty) return false;
  }
  if (pane.focusOwners.size() > kMaxIdentities || pane.activeFocusOwners.size() > kMaxIdentities ||
      pane.status.clients.size() > kMaxIdentities || pane.inputFloors.size() > kMaxIdentities) {
    return false;
  }
  if (!statusReportsAreValid(pane.inventory)) return false;
  return checkEffectBatches(pane.effectLog, pane.paneIdentity);
}

// Rebuilds a pane from a record, reading the items in the order writeHandoverClient wrote them.
// Limits that protect an allocation or an index are tested on the spot, and relations between
// fields once they are all there. The pane is moved into the result only at the very end, so a
// refused record yields a status and no client. The modes may then be half filled and mean nothing
// without a client.
DecodedClientState decodePaneClientState(std::span<const uint8_t> record) {
  DecodedClientState result;
  const StateRecordView checked = checkStateRecord(record, kClientRecordBound);
  if (!checked.ok) {
    result.status = checked.status;
    return result;
  }
  // The way out for failures after the outer check. It clears the client and moves the result out,
  // so the caller must return at once and not touch result again.
  const auto refuse = [&](uint8_t status) {
    result.client.reset();
    result.status = status;
    return std::move(result);
  };
  ByteReader reader(checked.record);
  // The version stands ahead of item 1. It decides below whether items 28 and 29 are read at all.
  const uint16_t version = reader.readU16();
  // The nothrow form turns a failed allocation of the pane into a status that the caller can
  // report.
  std::unique_ptr<PaneState> pane(new (std::nothrow) PaneState());
  if (!pane) return refuse(kStateRecordOutOfMemory);

  // 1-4
  InputReceiptTable& receipts = pane->receipts;
  receipts.capacity = reader.readU8();
  receipts.useCounter = reader.readU64();
  pane->flushSerial = reader.readU64();
  // 50 is the least a receipt can take: 16 for the identity, 32 for four numbers and one byte for
  // each of the two inner counts. A count that passes therefore makes the resize below reasonable
  // for the size of the record.
  uint8_t count = readClientCount8(reader, kMaxClientSlots, 50);
  receipts.receipts.resize(count);
  for (InputReceipt& receipt : receipts.receipts) {
    receipt.clientIdentity = reader.readU128();
    receipt.highest = reader.readU64();
    receipt.lastTime = reader.readU64();
    receipt.floor = reader.readU64();
    receipt.useStamp = reader.readU64();
    const uint8_t logs = readClientCount8(reader, InputReceipt::kMaxLog, 16);
    receipt.log.resize(logs);
    for (ReceiptLogEntry& entry : receipt.log) {
      entry.sequence = reader.readU64();
      entry.time = reader.readU64();
    }
    const uint8_t flushes = readClientCount8(reader, InputReceipt::kMaxFlushes, 24);
    receipt.flushes.resize(flushes);
    for (FlushRecord& flush : receipt.flushes) {
      flush.previousHighest = reader.readU64();
      flush.discarded = reader.readU64();
      flush.serial = reader.readU64();
    }
    // Tested once per receipt, so a failure inside one ends the work before the next is filled.
    if (!reader.ok) return refuse(kStateRecordMalformed);
  }
  count = readClientCount8(reader, kMaxClientSlots, 16);
  for (uint8_t i = 0; i < count; ++i) receipts.recent.push_back(reader.readU128());

  // 5-12
  ViewerRecord viewers;
  viewers.serial = reader.readU64();
  // The bound is the size of the entries array, which keeps the index below in range. 44 is a
  // viewer with nothing optional: identity 16, kind 1, three absent flags and three times of 8
  // bytes.
  viewers.count = readClientCount8(reader, ViewerRecord::kMaxEntries, 44);
  for (uint8_t i = 0; i < viewers.count && reader.ok; ++i) {
    ViewerRecordEntry& entry = viewers.entries[i];
    entry.identity = reader.readU128();
    entry.kind = reader.readU8();
    const auto first = readU16Pair(reader);
    entry.hasFirstSize = first.has_value();
    entry.firstSize = viewerSizeOf(first);
    const auto second = readU16Pair(reader);
    entry.hasSecondSize = second.has_value();
    entry.secondSize = viewerSizeOf(second);
    const std::optional<uint64_t> focus = reader.readOptionalU64();
    entry.hasFirstTime = focus.has_value();
    entry.firstTime = focus.value_or(0);
    entry.secondTime = reader.readU64();
    entry.thirdTime = reader.readU64();
    entry.lastUpdate = reader.readU64();
  }
  const auto size = readU16Pair(reader);
  viewers.hasSize = size.has_value();
  viewers.size = viewerSizeOf(size);
  viewers.hasFirstIdentity = reader.readBool();
  // Without the flag no identity follows, and the field keeps its default.
  if (viewers.hasFirstIdentity) viewers.firstIdentity = reader.readU128();
  viewers.hasSecond = reader.readBool();
  if (viewers.hasSecond) {
    viewers.secondIdentity = reader.readU128();
    viewers.secondSize.rows = reader.readU16();
    viewers.secondSize.columns = reader.readU16();
  }
  const auto third = readU16Pair(reader);
  viewers.hasThirdSize = third.has_value();
  viewers.thirdSize = viewerSizeOf(third);
  const std::optional<uint64_t> deadline = reader.readOptionalU64();
  viewers.hasDeadline = deadline.has_value();
  viewers.deadline = deadline.value_or(0);
  viewers.mode = reader.readU8();
  // The record is validated as a whole before it becomes a live viewer set, since viewerSetOf
  // itself refuses nothing.
  if (!reader.ok || !viewers.isValid()) return refuse(kStateRecordMalformed);
  pane->viewers = viewerSetOf(viewers);

  // 13-16
  ClientItemQueue& queue = pane->queue;
  // 46 is a lower limit: two identities and a sequence make 40, then one byte for the tag, one for
  // the priority and four for the count of targets. The bytes of the event itself come on top.
  uint64_t items = readClientCount32(reader, kMaxQueuedItems, 46);
  for (uint64_t i = 0; i < items && reader.ok; ++i) {
    ClientItem item;
    item.clientIdentity = reader.readU128();
    item.attachmentIdentity = reader.readU128();
    item.sequence = reader.readU64();
    item.event = readProtocolValue(reader);
    item.priority = reader.readBool();
    item.targets = readU128List(reader);
    queue.items.push_back(std::move(item));
  }
  // 57 is the exact size of a paste entry: two identities, three numbers and a flag.
  items = readClientCount32(reader, kMaxPasteRecords, 57);
  for (uint64_t i = 0; i < items && reader.ok; ++i) {
    PasteProgress paste;
    paste.clientIdentity = reader.readU128();
    paste.attachmentIdentity = reader.readU128();
    paste.sequence = reader.readU64();
    paste.accepted = reader.readU64();
    paste.delivered = reader.readU64();
    paste.finalSeen = reader.readBool() ? 1 : 0;
    queue.pastes.push_back(paste);
  }
  items = readClientCount32(reader, kMaxQueuedItems, 32);
  // The count has passed the test of 32 bytes an entry, so this reserve cannot exceed what the
  // record still has room for.
  queue.early.reserve(items);
  for (uint64_t i = 0; i < items; ++i) {
    EarlyDelivery early;
    early.clientIdentity = reader.readU128();
    early.sequence = reader.readU64();
    early.time = reader.readU64();
    queue.early.push_back(early);
  }
  queue.queuedCost = reader.readU64();
  queue.deliveredInputs = reader.readU64();
  queue.inputClosed = reader.readBool();
  pane->latestInputMicros = reader.readU64();
  pane->settleWindowMicros = reader.readU64();
  // 0 from a host that did not carry it: counted afresh, as then.
  pane->publishedRevision = reader.readU32();

  // 17-18
  pane->focusGrants = reader.readU64();
  // The controls are collected in the result, and the pane's packed copy is made from them at the
  // end, because the erase character is not known before item 28.
  TerminalModeSnapshot& modes = result.modes;
  modes.echoOff = reader.readBool();
  modes.atPrompt = reader.readBool();
  modes.interruptChar = reader.readOptionalU8();
  modes.quitChar = reader.readOptionalU8();
  modes.suspendChar = reader.readOptionalU8();
  modes.value = reader.readU32();

  // 19
  const uint32_t metadataLength = reader.readU32();
  // The length is tested before the bytes are taken, and metadata that does not decode refuses the
  // record as a whole rather than leaving the pane without it.
  if (!reader.ok || metadataLength > kMaxMetadataBytes) return refuse(kStateRecordMalformed);
  const std::span<const uint8_t> metadata = reader.readSpan(metadataLength);
  if (!reader.ok || !PaneMetadata::decode(pane->metadata, metadata)) return refuse(kStateRecordMalformed);

  // 20-22
  pane->lastReadMicros = reader.readU64();
  pane->inventory.revision = static_cast<uint32_t>(reader.readU64());
  pane->inventoryVersion = reader.readU32();
  // 22 is a report with four empty texts: four lengths of 4 bytes, the state and the reason at one
  // byte each and 4 for the progress.
  const uint64_t reports = readClientCount32(reader, kMaxStatusReports, 22);
  if (!reader.ok) return refuse(kStateRecordMalformed);
  pane->inventory.records.reserve(reports);
  for (uint64_t i = 0; i < reports && reader.ok; ++i) {
    StatusRecord record;
    for (TextBuffer* text : {&record.id, &record.app, &record.title, &record.message}) {
      const std::string bytes = readClientString(reader, kMaxStatusText);
      // This leaves only the loop over the texts. The half-read report is still appended, but the
      // outer loop then stops and the next test of reader.ok refuses the record.
      if (!reader.ok) break;
      // A failed assign is reported as lack of memory, not as a malformed record, so the caller
      // can tell the two apart.
      if (!text->assign(bytes.size(), bytes.data()).ok) return refuse(kStateRecordOutOfMemory);
    }
    record.state = reader.readU8();
    record.reason = reader.readU8();
    record.progress = static_cast<int32_t>(reader.readU32());
    pane->inventory.records.push_back(std::move(record));
  }

  // 23-26
  pane->focusOwners = readU128List(reader);
  items = readClientCount32(reader, kMaxIdentities, 24);
  for (uint64_t i = 0; i < items && reader.ok; ++i) {
    InputFloor floor;
    floor.clientIdentity = reader.readU128();
    floor.floor = reader.readU64();
    pane->inputFloors.push_back(floor);
  }
  pane->activeFocusOwners = readU128List(reader);
  pane->status.clients = readU128List(reader);
  EffectLog& log = pane->effectLog;
  log.readers.oldest = reader.readU64();
  log.readers.latest = reader.readU64();

  // 27
  log.logIdentity = reader.readU128();
  log.capacity = reader.readU16();
  log.maxEffectBytes = reader.readU64();
  log.byteBudget = reader.readU64();
  log.notificationsKept = reader.readU16();
  log.readerTimeLimit = reader.readU64();
  log.lastSequence = reader.readU64();
  log.lastStamp = reader.readU64();
  log.trimmedThrough = reader.readU64();
  // The two limits are tested now because the lengths of the effects are measured against them
  // right below.
  if (!reader.ok || log.maxEffectBytes > kMaxEffectBound || log.byteBudget > kMaxEffectBound) {
    return refuse(kStateRecordMalformed);
  }
  const uint16_t effects = reader.readU16();
  // The number of effects indexes log.slots directly, so it has to be within both the fixed limit
  // and the log's own capacity before the loop starts.
  if (!reader.ok || effects > kMaxLoggedEffects || effects > log.capacity) return refuse(kStateRecordMalformed);
  for (uint16_t i = 0; i < effects && reader.ok; ++i) {
    EffectRecord& effect = log.slots[i];
    effect.logIdentity = reader.readU128();
    effect.stamp = reader.readU64();
    effect.sequence = reader.readU64();
    effect.target = reader.readU128();
    effect.type = reader.readU8();
    effect.count = reader.readU32();
    effect.key = reader.readU8();
    const uint32_t payloadLength = reader.readU32();
    if (!reader.ok || payloadLength > log.maxEffectBytes) return refuse(kStateRecordMalformed);
    const std::span<const uint8_t> payload = reader.readSpan(payloadLength);
    const uint32_t extraLength = reader.readU32();
    if (!reader.ok || extraLength > log.byteBudget) return refuse(kStateRecordMalformed);
    const std::span<const uint8_t> extra = reader.readSpan(extraLength);
    if (!reader.ok) return refuse(kStateRecordMalformed);
    // Payload and extra share one block, with extra right behind the payload. Lengths of 20 and
    // 300 give one block of 320 in which extra starts at 20. Widening the first term keeps the
    // addition in 64 bits.
    const uint64_t length = uint64_t{payloadLength} + extraLength;
    // An effect without bytes gets no block, which checkEffectBatches accepts for that case alone.
    if (length != 0) {
      uint8_t* raw = new (std::nothrow) uint8_t[length];
      if (raw == nullptr) return refuse(kStateRecordOutOfMemory);
      std::copy(payload.begin(), payload.end(), raw);
      std::copy(extra.begin(), extra.end(), raw + payloadLength);
      effect.block.reset(raw);
    }
    effect.payloadLength = payloadLength;
    effect.extraLength = extraLength;
    // The count grows only after a slot is complete, so used() never covers one that is half
    // filled. checkEffectBatches needs this count and the byte total next to it.
    log.slotsUsed = i + 1u;
    log.bytesUsed += length;
  }
  // 57 is one reader: two identities, a state byte and three numbers. The readers fill the slots
  // from the first one on, so gaps left by those that did not travel are closed and a reader's
  // slot may change.
  count = readClientCount8(reader, kMaxIdentities, 57);
  for (uint8_t i = 0; i < count && reader.ok; ++i) {
    EffectCursorSlot& slot = log.readers.slots[i];
    slot.holder = reader.readU128();
    slot.stream = reader.readU128();
    slot.state = reader.readU8();
    // A state beyond Detached or a zero holder fails the reader, which ends the loop and is caught
    // by the test after it.
    if (slot.state > static_cast<uint8_t>(EffectCursorSlot::State::Detached) || slot.holder.isZero()) reader.ok = false;
    slot.first = reader.readU64();
    slot.last = reader.readU64();
    slot.pending = reader.readU64();
  }
  // The log is checked as soon as its effects and readers are complete. It also compares the byte
  // total added up above with the sizes of the effects.
  if (!reader.ok || !checkEffectBatches(log, log.logIdentity)) return refuse(kStateRecordMalformed);

  // 28
  if (version >= kEraseCharacterVersion) modes.eraseChar = reader.readOptionalU8();
  // 29: an older record says nothing of when its readers were let go of.
  for (uint8_t i = 0; i < count; ++i) {
    // Uses the count from item 27, because item 29 has none of its own. In an older record nothing
    // is read here, so the reader's position stays at the end.
    log.readers.slots[i].detachedAt = version >= kReaderLetGoVersion ? reader.readU64() : kLetGoUnknown;
  }
  // Bytes left over are refused as well, so an item added by the writer must also be read here, or
  // every new record would be turned away.
  if (!reader.ok || reader.remaining() != 0 || !statusReportsAreValid(pane->inventory)) {
    return refuse(kStateRecordMalformed);
  }
  // The pane keeps the controls as the summary they were read from; an
  // absent character is kept as 0, not defined.
  const auto character = [&](const std::optional<uint8_t>& value, size_t at) {
    pane->modes[at] = value.value_or(0);
    pane->modes[at + 1] = value.has_value() ? 1 : 0;
  };
  // Cleared first, so the bytes of the summary that nothing below sets are zero.
  pane->modes = {};
  pane->modes[0] = modes.echoOff ? 1 : 0;
  pane->modes[1] = modes.atPrompt ? 1 : 0;
  character(modes.interruptChar, 2);
  character(modes.quitChar, 4);
  character(modes.suspendChar, 6);
  // Stores the value lowest byte first, so 0x0102 becomes 2, 1, 0, 0, in the order
  // modeSnapshotOfSummary puts it together again.
  for (size_t i = 0; i < 4; ++i) pane->modes[8 + i] = static_cast<uint8_t>(modes.value >> (8 * i));
  character(modes.eraseChar, 12);
  // Ownership passes to the result only here, after the last check.
  result.client = std::move(pane);
  return result;
}

}  // namespace talvenrik
