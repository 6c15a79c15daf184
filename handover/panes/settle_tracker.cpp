/*
 * Tracks a pane's output as a set of timed windows and moves that tracker, with the clients' paste
 * states, through a fixed-layout binary record. noteOutput feeds the tracker from the terminal,
 * and nextDeadline derives from the same fields when to look again. The encoder writes without
 * checking, so isValid and isValidClientInputList must pass first; the decoder runs both itself
 * after the digest and the fields. Encoder and decoder must keep the same field order and widths,
 * because the decoder also reads the entry count at a fixed offset.
 */
#include "handover/panes/settle_tracker.h"

#include <xxhash.h>

#include <algorithm>

#include "terminal/parser/terminal.h"

namespace talvenrik {

namespace {

// The longest write one paste chunk can make: quoted (every byte doubled)
// or not, delimiters included.
constexpr uint64_t kQuotedWriteLimit = 65558;
// Both limits leave room for 32773 content bytes beside two delimiters: 32773 + 12 = 32785 plain,
// and 2 * 32773 + 12 = 65558 quoted.
constexpr uint64_t kPlainWriteLimit = 32785;
constexpr uint64_t kDelimiterBytes = 6;

// Compares by subtraction, which cannot wrap, where testing a + b itself could.
bool sumFits(uint64_t a, uint64_t b) { return a <= UINT64_MAX - b; }

void putSettleFlag(ByteWriter& writer, bool value) { writer.putU8(value ? 1 : 0); }

bool readSettleFlag(ByteReader& reader) { return reader.readBool(); }

}  // namespace

void SettleTracker::noteOutput(const Terminal& terminal, uint64_t now, uint8_t kind) {
  const auto& modes = terminal.modes;
  if (!firstOutputSeen) {
    firstOutputSeen = true;
    firstOutputAt = now;
  }
  // Compares the terminal with what the previous output left, so it must run before the two sync
  // fields are overwritten below.
  if (syncAtOutput && modes.synchronizedOutput == 0 && modes.syncFrameCount == syncOffsAtOutput) settled = true;
  // Clamped to the largest kind isValid accepts, so an unexpected kind cannot make the tracker
  // unencodable.
  readKind = std::min<uint8_t>(kind, 3);
  updated = true;
  lastOutputAt = now;
  syncAtOutput = modes.synchronizedOutput != 0;
  syncOffsAtOutput = modes.syncFrameCount;
  // A visible cursor ends the current change, so the next hidden one is tested against the
  // baseline again and not against the last change.
  if (modes.cursorVisible) {
    changeState = 0;
    return;
  }
  const uint32_t hidings = modes.cursorHideCount;
  // The first change after state 0 needs forceChange or a count unlike the baseline; later ones
  // need a count unlike that of the last change. With forceChange off and a baseline of 4, a
  // hidden cursor at count 5 is a change, more output at 5 leaves changedAt alone, and count 6
  // restarts the window.
  const bool changed = changeState == 0 ? (forceChange || hidings != hidingsBaseline) : hidings != hidingsAtChange;
  if (changed) {
    changeState = 1;
    changedAt = now;
    hidingsAtChange = hidings;
  }
}

bool SettleTracker::isValid() const {
  if (changeState > 2 || readKind > 3) return false;
  // An unknown size must leave all its fields zero, so the same state has only one form in the
  // record.
  if (sizeKnown) {
    if (rows < 1 || columns < 1) return false;
  } else if (rows != 0 || columns != 0 || sizeKnownAt != 0) {
    return false;
  }
  if (!updated && (lastOutputAt != 0 || readKind != 0)) return false;
  // From here on each test mirrors a window nextDeadline considers, under the same condition. A
  // period whose window is not in force may hold any value.
  if (firstOutputSeen && (!sumFits(firstOutputAt, quietPeriod) || !sumFits(firstOutputAt, sizePeriod))) return false;
  if (sizeKnown && sizePeriodUsed && !sumFits(sizeKnownAt, sizePeriod)) return false;
  if (updated && !sumFits(lastOutputAt, outputPeriod)) return false;
  if (changeState == 1 && changeTracked && !sumFits(changedAt, quietPeriod)) return false;
  return true;
}

std::optional<uint64_t> SettleTracker::nextDeadline(uint64_t after) const {
  std::optional<uint64_t> earliest;
  // A sum that does not fit never comes.
  const auto consider = [&](bool inForce, uint64_t from, uint64_t period) {
    // The sum is tested before it is formed. A window ending exactly at `after` counts as over, so
    // passing a returned deadline back in yields a later one or none. With `after` 100, an end of
    // 80 is skipped and ends of 130 and 150 give 130.
    if (!inForce || !sumFits(from, period) || from + period <= after) return;
    if (!earliest || from + period < *earliest) earliest = from + period;
  };
  consider(firstOutputSeen, firstOutputAt, quietPeriod);
  consider(firstOutputSeen, firstOutputAt, sizePeriod);
  consider(sizeKnown && sizePeriodUsed, sizeKnownAt, sizePeriod);
  consider(updated, lastOutputAt, outputPeriod);
  consider(changeState == 1 && changeTracked, changedAt, quietPeriod);
  return earliest;
}

// Any nonzero flag byte becomes true, so pasteStateOf gives it back as 1 whatever nonzero value it
// had.
ClientInputState clientInputStateOf(const PasteState& paste) noexcept {
  ClientInputState state;
  state.client = {paste.clientIdentity.first, paste.clientIdentity.second};
  state.inputKey = {paste.inputKey.first, paste.inputKey.second};
  state.tail.bracketedMode = paste.bracketedMode;
  state.tail.pasteModes = paste.pasteModes;
  state.tail.bytes = paste.pendingTail;
  state.tail.length = paste.pendingLength;
  state.lastWriteLength = paste.lastWriteLength;
  state.bracketOpen = paste.bracketOpen != 0;
  state.lastWriteOpened = paste.lastWriteOpened != 0;
  state.lastWriteClosed = paste.lastWriteClosed != 0;
  state.finished = paste.finished != 0;
  return state;
}

PasteState pasteStateOf(const ClientInputState& state) noexcept {
  PasteState paste;
  paste.clientIdentity = {state.client.low, state.client.high};
  paste.inputKey = {state.inputKey.low, state.inputKey.high};
  paste.bracketedMode = state.tail.bracketedMode;
  paste.pasteModes = state.tail.pasteModes;
  paste.pendingTail = state.tail.bytes;
  paste.pendingLength = state.tail.length;
  paste.lastWriteLength = state.lastWriteLength;
  paste.bracketOpen = state.bracketOpen ? 1 : 0;
  paste.lastWriteOpened = state.lastWriteOpened ? 1 : 0;
  paste.lastWriteClosed = state.lastWriteClosed ? 1 : 0;
  paste.finished = state.finished ? 1 : 0;
  return paste;
}

namespace {

bool clientInputStateIsValid(const ClientInputState& entry) {
  if (entry.client.isZero() || !isValidPasteTail(entry.tail)) return false;
  // Each of the two mode bytes is a flag.
  if ((entry.tail.pasteModes & 0xFEFE) != 0) return false;
  // The low byte of pasteModes is the quoting flag, which selects the larger write limit.
  const bool quoted = (entry.tail.pasteModes & 0xFF) != 0;
  if (entry.lastWriteLength > (quoted ? kQuotedWriteLimit : kPlainWriteLimit)) return false;
  // An open bracket and bracketed mode 1 must agree, so the record cannot claim one without the
  // other.
  if (entry.bracketOpen != (entry.tail.bracketedMode == 1)) return false;
  // A write that opened the bracket holds at least the 6 opening bytes, or 12 if it also closed
  // it. It may have closed it only if the paste is finished, and a finished paste must have closed
  // it.
  if (entry.lastWriteOpened) {
    if (!entry.bracketOpen || entry.lastWriteClosed != entry.finished) return false;
    return entry.lastWriteLength >= (entry.lastWriteClosed ? 2 * kDelimiterBytes : kDelimiterBytes);
  }
  // Without a bracket there is nothing to close. With one opened by an earlier write, a closing
  // write still needs 6 bytes for its delimiter.
  if (!entry.bracketOpen) return !entry.lastWriteClosed;
  if (entry.lastWriteClosed != entry.finished) return false;
  return !entry.lastWriteClosed || entry.lastWriteLength >= kDelimiterBytes;
}

}  // namespace

bool isValidClientInputList(std::span<const ClientInputState> entries) {
  if (entries.size() > kMaxClientInputStates) return false;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!clientInputStateIsValid(entries[i])) return false;
    // Compares each pair once, at most 2016 pairs for 64 entries. One client may appear several
    // times under different input keys.
    for (size_t j = 0; j < i; ++j) {
      if (entries[j].client == entries[i].client && entries[j].inputKey == entries[i].inputKey) return false;
    }
  }
  return true;
}

std::vector<uint8_t> encodeSettleTrackerRecord(const SettleTracker& t, std::span<const ClientInputState> entries) {
  std::vector<uint8_t> out;
  out.reserve(kSettleRecordFixedBytes + kClientInputStateBytes * entries.size());
  ByteWriter writer{out};
  writer.putU16(kSettleRecordVersion);
  writer.putU64(t.quietPeriod);
  writer.putU64(t.outputPeriod);
  writer.putU64(t.sizePeriod);
  putSettleFlag(writer, t.sizePeriodUsed);
  putSettleFlag(writer, t.changeTracked);
  writer.putU64(t.firstOutputAt);
  writer.putU64(t.lastOutputAt);
  writer.putU64(t.sizeKnownAt);
  writer.putU64(t.changedAt);
  writer.putU32(t.hidingsAtChange);
  writer.putU32(t.hidingsBaseline);
  writer.putU32(t.ownerWord);
  writer.putU32(t.syncOffsAtOutput);
  writer.putU32(static_cast<uint32_t>(t.rows));
  writer.putU32(static_cast<uint32_t>(t.columns));
  writer.putU8(t.changeState);
  writer.putU8(t.readKind);
  putSettleFlag(writer, t.firstOutputSeen);
  putSettleFlag(writer, t.sizeKnown);
  putSettleFlag(writer, t.updated);
  putSettleFlag(writer, t.forceChange);
  putSettleFlag(writer, t.syncAtOutput);
  putSettleFlag(writer, t.settled);
  // The count lands at offset 92, where the decoder looks for it. It is cut to one byte, so 300
  // entries would be written as 44.
  writer.putU8(static_cast<uint8_t>(entries.size()));
  for (const ClientInputState& entry : entries) {
    writer.putU128(entry.client);
    writer.putU128(entry.inputKey);
    // Bit 0 is bracketed mode, bit 1 the low mode byte and bit 2 the high one: mode 1 with
    // pasteModes 0x0100 gives 5.
    const uint8_t flags = static_cast<uint8_t>((entry.tail.bracketedMode & 1) |
                                               ((entry.tail.pasteModes & 0xFF) != 0 ? 2 : 0) |
                                               ((entry.tail.pasteModes >> 8) != 0 ? 4 : 0));
    writer.putU8(flags);
    writer.putU8(entry.tail.length);
    // The tail has a fixed width; bytes past its length are written as zero, whatever the entry
    // holds there.
    std::array<uint8_t, kMaxPasteTail> held{};
    std::copy_n(entry.tail.bytes.begin(), std::min<uint32_t>(entry.tail.length, kMaxPasteTail), held.begin());
    writer.putRaw(held);
    writer.putU64(entry.lastWriteLength);
    putSettleFlag(writer, entry.bracketOpen);
    putSettleFlag(writer, entry.lastWriteOpened);
    putSettleFlag(writer, entry.lastWriteClosed);
    putSettleFlag(writer, entry.finished);
  }
  // Taken before the digest's own bytes are appended, so it covers everything up to them.
  const XXH128_hash_t digest = XXH3_128bits(out.data(), out.size());
  writer.putU64(digest.low64);
  writer.putU64(digest.high64);
  return out;
}

DecodedSettleTracker decodeSettleTrackerRecord(std::span<const uint8_t> bytes) {
  DecodedSettleTracker result;
  const auto refuse = [&](uint8_t status) {
    // The fields read so far stay in the result, so callers must test ok before using them.
    result.status = status;
    return std::move(result);
  };
  if (bytes.size() > kSettleRecordLimit) return refuse(2);
  ByteReader reader(bytes);
  const uint16_t version = reader.readU16();
  if (!reader.ok) return refuse(1);
  // Tested before length and digest, since a newer layout may differ in both.
  if (version > kSettleRecordVersion) return refuse(0);
  if (version == 0 || bytes.size() < kSettleRecordFixedBytes) return refuse(1);
  // Offset 92 follows 2 version bytes, 24 of periods, 2 flags, 32 of times, 24 of 32-bit fields
  // and 8 single bytes. The length check above makes this read valid.
  const uint8_t count = bytes[92];
  if (count > kMaxClientInputStates) return refuse(2);
  // The length must match the count exactly: two entries need 109 + 2 * 51 = 211 bytes.
  if (bytes.size() != kSettleRecordFixedBytes + kClientInputStateBytes * count) return refuse(1);
  const uint64_t digestAt = bytes.size() - 16;
  const XXH128_hash_t digest = XXH3_128bits(bytes.data(), digestAt);
  ByteReader trailer(bytes.subspan(digestAt));
  if (trailer.readU64() != digest.low64 || trailer.readU64() != digest.high64) return refuse(3);

  reader.size = digestAt;
  SettleTracker& t = result.tracker;
  t.quietPeriod = reader.readU64();
  t.outputPeriod = reader.readU64();
  t.sizePeriod = reader.readU64();
  t.sizePeriodUsed = readSettleFlag(reader);
  t.changeTracked = readSettleFlag(reader);
  t.firstOutputAt = reader.readU64();
  t.lastOutputAt = reader.readU64();
  t.sizeKnownAt = reader.readU64();
  t.changedAt = reader.readU64();
  t.hidingsAtChange = reader.readU32();
  t.hidingsBaseline = reader.readU32();
  t.ownerWord = reader.readU32();
  t.syncOffsAtOutput = reader.readU32();
  t.rows = static_cast<int32_t>(reader.readU32());
  t.columns = static_cast<int32_t>(reader.readU32());
  t.changeState = reader.readU8();
  t.readKind = reader.readU8();
  t.firstOutputSeen = readSettleFlag(reader);
  t.sizeKnown = readSettleFlag(reader);
  t.updated = readSettleFlag(reader);
  t.forceChange = readSettleFlag(reader);
  t.syncAtOutput = readSettleFlag(reader);
  t.settled = readSettleFlag(reader);
  (void)reader.readU8();  // the count, read above
  // Version 1 knew only the paste mode among the flags.
  const uint8_t flagLimit = version == 1 ? 1 : 7;
  result.entries.reserve(count);
  for (uint32_t i = 0; i < count && reader.ok; ++i) {
    ClientInputState entry;
    entry.client = reader.readU128();
    entry.inputKey = reader.readU128();
    const uint8_t flags = reader.readU8();
    if (flags > flagLimit) reader.ok = false;
    entry.tail.bracketedMode = flags & 1;
    entry.tail.pasteModes = pasteModesOf((flags & 2) != 0, (flags & 4) != 0);
    entry.tail.length = reader.readU8();
    const std::span<const uint8_t> held = reader.readSpan(kMaxPasteTail);
    // A failed read may give a shorter span; the copy is skipped then and the check after the loop
    // refuses the record.
    if (held.size() == kMaxPasteTail) std::copy(held.begin(), held.end(), entry.tail.bytes.begin());
    entry.lastWriteLength = reader.readU64();
    entry.bracketOpen = readSettleFlag(reader);
    entry.lastWriteOpened = readSettleFlag(reader);
    entry.lastWriteClosed = readSettleFlag(reader);
    entry.finished = readSettleFlag(reader);
    result.entries.push_back(entry);
  }
  if (!reader.ok || reader.pos != digestAt) return refuse(1);
  // A matching digest shows only that the bytes are as written, so the rules between fields are
  // still checked here.
  if (!t.isValid() || !isValidClientInputList(result.entries)) return refuse(1);
  result.ok = true;
  return result;
}

}  // namespace talvenrik
