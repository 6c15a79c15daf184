/*
 * Turns a terminal's cluster table and sized-text strings into a bounded record and back. The
 * encoder holds the live tables to the bounds the reader applies, then writes them. The reader
 * checks the whole record and returns spans over its three variable parts. The apply calls the
 * reader, walks those spans again to build both tables aside, and moves them into the terminal
 * only after the last check, so a failure leaves the terminal as it was.
 */
#include "handover/terminal/cluster_section.h"

#include <vector>

#include "terminal/parser/terminal.h"
#include "terminal/row_encoding/row_walk.h"

namespace talvenrik {

namespace {

// The terminal's own bound: the record holds what the table can.
constexpr uint16_t kFullClusterTable = kClusterLimit;
// Inclusive bounds on the strings' reclaimThreshold, 65536 to 524288; a value outside them is
// refused on both the way out and the way in.
constexpr uint32_t kStringBudgetLow = 0x10000;
constexpr uint32_t kStringBudgetHigh = 0x80000;
// Highest storeBackoff a record may carry: 63 passes, 64 is refused. It travels as one byte.
constexpr uint8_t kSweepCountdownLimit = 63;
// Highest textSizeBackoff, one above the other limit: 64 passes, 65 is refused.
constexpr uint8_t kSlotCountdownLimit = 64;

// When the table is full, ids are reused in order from the cursor on;
// before that the next id extends the table.
bool clusterIdsConsistent(uint16_t count, uint16_t nextId, uint16_t recycleCursor) {
  if (count > kFullClusterTable || nextId == 0 || nextId > kFullClusterTable || recycleCursor >= kFullClusterTable) {
    return false;
  }
  // With a full table, a next id of 5 goes with a cursor of 4 and no other.
  if (count == kFullClusterTable) return nextId == recycleCursor + 1;
  // A sweep trims the emptied entries off the end and keeps the next id:
  // past the end, or within it once the ids have wrapped (the ids still
  // held are skipped as they are issued).
  return recycleCursor == 0;
}

// The cursor the terminal's table implies: a full table hands out the ids
// after the last one it gave.
uint16_t recycleCursorOf(const ClusterTable& table) {
  // The test for nextId >= 1 keeps 0 - 1 from becoming 65535; clusterIdsConsistent then refuses
  // the zero id itself.
  return table.count == kFullClusterTable && table.nextId >= 1 ? static_cast<uint16_t>(table.nextId - 1) : 0;
}

}  // namespace

// Returns spans that borrow the record's bytes, so those bytes must outlive the result. Use the
// fields only when ok is set: a refused record may leave them partly filled.
ClusterSectionRead readClusterSection(std::span<const uint8_t> section, const ClusterLimits& limits) {
  ClusterSectionRead result;
  const StateRecordView view = checkStateRecord(section, limits.bytes);
  if (!view.ok) {
    result.status = view.status;
    return result;
  }
  // From here a bare return means malformed; the paths for exceeded limits set their own status
  // first.
  result.status = kStateRecordMalformed;
  ByteReader r(view.record);
  // The section's fields start at byte 2, and the encoder's callback writes from there on.
  r.pos = 2;
  result.clusterCount = r.readU16();
  result.nextClusterId = r.readU16();
  result.recycleCursor = r.readU16();
  result.stringCount = r.readU16();
  result.freeCount = r.readU16();
  result.stringBudget = r.readU32();
  // Keeping stringCount below 0x8000 also lets the uint16_t loops below run to it without
  // wrapping.
  if (!r.ok || !clusterIdsConsistent(result.clusterCount, result.nextClusterId, result.recycleCursor) ||
      result.stringBudget < kStringBudgetLow || result.stringBudget > kStringBudgetHigh ||
      result.stringCount >= 0x8000 || result.stringCount < result.freeCount) {
    return result;
  }
  // Checked after the consistency rules, so a record that breaks both is reported as malformed,
  // not too large.
  if (result.clusterCount > limits.maxClusters || result.stringCount > limits.maxStrings) {
    result.status = kStateRecordTooLarge;
    return result;
  }
  uint64_t codePoints = 0;
  const uint64_t clustersAt = r.pos;
  for (uint16_t i = 0; i < result.clusterCount; ++i) {
    // An entry a sweep emptied keeps its id and holds no code points.
    const uint8_t count = r.readU8();
    // Dividing the bytes left avoids overflow in count * 4. With 10 bytes left, 10 / 4 is 2, so a
    // count of 3 is refused before its code points are read.
    if (!r.ok || count > kClusterMaxCodePoints || r.remaining() / 4 < count) return result;
    codePoints += count;
    if (codePoints > limits.maxCodePoints) {
      result.status = kStateRecordTooLarge;
      return result;
    }
    for (uint8_t k = 0; k < count; ++k) {
      if (!isScalarValue(r.readU32())) return result;
    }
  }
  result.clusters = view.record.subspan(clustersAt, r.pos - clustersAt);

  const uint64_t stringsAt = r.pos;
  uint64_t stringCodePoints = 0;
  // Indexed from 1 like the strings, hence the extra place. 0 means the string has text, 1 means
  // empty, 2 means empty and already named by the free list.
  std::vector<uint8_t> emptyIndex(result.stringCount + 1u, 0);
  uint32_t empties = 0;
  for (uint16_t index = 1; index <= result.stringCount; ++index) {
    const uint32_t count = r.readU32();
    if (!r.ok || r.remaining() / 4 < count) return result;
    stringCodePoints += count;
    // Passing the table's own total is malformed, while passing the caller's limit, which counts
    // clusters and strings together, is too large.
    if (stringCodePoints > kCodepointStringTotalLimit) return result;
    codePoints += count;
    if (codePoints > limits.maxCodePoints) {
      result.status = kStateRecordTooLarge;
      return result;
    }
    for (uint32_t k = 0; k < count; ++k) {
      if (!isScalarValue(r.readU32())) return result;
    }
    if (count == 0) {
      emptyIndex[index] = 1;
      ++empties;
    }
  }
  result.strings = view.record.subspan(stringsAt, r.pos - stringsAt);

  // Equal counts, with each free index naming a different empty string, mean the free list covers
  // exactly the empty strings.
  if (empties != result.freeCount) return result;
  const uint64_t freeAt = r.pos;
  for (uint16_t i = 0; i < result.freeCount; ++i) {
    const uint16_t index = r.readU16();
    if (!r.ok || index < 1 || index > result.stringCount || emptyIndex[index] != 1) return result;
    emptyIndex[index] = 2;  // named once
  }
  result.freeList = view.record.subspan(freeAt, r.pos - freeAt);
  result.sweepCountdown = r.readU8();
  result.slotCountdown = r.readU8();
  // Bytes left over after the two countdowns make the record malformed.
  if (!r.ok || result.sweepCountdown > kSweepCountdownLimit || result.slotCountdown > kSlotCountdownLimit ||
      r.remaining() != 0) {
    return result;
  }
  result.status = 0;
  result.ok = true;
  return result;
}

// Checks everything before writing, since the callback at the end has no way to refuse a value.
// The status set ahead of each group of checks is what its plain returns report.
StateRecordBytes encodeClusterSection(const Terminal& terminal, const ClusterLimits& limits) {
  StateRecordBytes refused;
  refused.status = kStateRecordCannotCarry;
  if (terminal.stateFeatureMask() != 0) return refused;
  const ClusterTable& clusters = terminal.clusterTable;
  const CodepointStringTable& strings = terminal.codepointStrings;
  refused.status = kStateRecordTooLarge;
  if (clusters.count > limits.maxClusters || strings.count > limits.maxStrings) return refused;
  refused.status = kStateRecordMalformed;
  const uint16_t recycleCursor = recycleCursorOf(clusters);
  // These bounds also make the later narrowing casts exact: the counts fit 16 bits and the
  // countdowns fit 8.
  if (clusters.count > kFullClusterTable || strings.count >= 0x8000 ||
      !clusterIdsConsistent(static_cast<uint16_t>(clusters.count), clusters.nextId, recycleCursor) ||
      strings.storeBackoff < 0 || strings.storeBackoff > kSweepCountdownLimit ||
      terminal.textSizeSlots.textSizeBackoff < 0 || terminal.textSizeSlots.textSizeBackoff > kSlotCountdownLimit ||
      strings.reclaimThreshold < kStringBudgetLow || strings.reclaimThreshold > kStringBudgetHigh ||
      strings.freeIds.size() > strings.count) {
    return refused;
  }
  uint64_t codePoints = 0;
  for (uint64_t i = 0; i < clusters.count; ++i) {
    const ClusterEntry& entry = clusters.entries[i];
    // The record stores no cluster ids; the apply numbers the entries from 1 by position. An entry
    // whose id differs from its place would come back under another id.
    if (entry.id != i + 1 || entry.length > kClusterMaxCodePoints) return refused;
    for (uint8_t k = 0; k < entry.length; ++k) {
      if (!isScalarValue(entry.codePoints[k])) return refused;
    }
    codePoints += entry.length;
  }
  uint64_t stringCodePoints = 0;
  std::vector<uint8_t> emptyIndex(strings.count + 1, 0);
  uint64_t empties = 0;
  for (uint64_t i = 0; i < strings.count; ++i) {
    const CodepointString& s = strings.entries[i];
    // A null pointer is fine for an empty string only, as the loop below reads s.count values.
    if (s.count > 0 && s.codePoints == nullptr) return refused;
    for (uint64_t k = 0; k < s.count; ++k) {
      if (!isScalarValue(s.codePoints[k])) return refused;
    }
    stringCodePoints += s.count;
    if (s.count == 0) {
      emptyIndex[i + 1] = 1;
      ++empties;
    }
  }
  // Same rule as in the reader: as many free ids as empty strings, then each id names an empty
  // string once.
  if (stringCodePoints > kCodepointStringTotalLimit || empties != strings.freeIds.size()) return refused;
  for (uint16_t index : strings.freeIds) {
    if (index < 1 || index > strings.count || emptyIndex[index] != 1) return refused;
    emptyIndex[index] = 2;
  }
  if (codePoints + stringCodePoints > limits.maxCodePoints) {
    refused.status = kStateRecordTooLarge;
    return refused;
  }
  return encodeStateRecord(limits.bytes, [&](StateWriter& w) {
    w.writeU16(static_cast<uint16_t>(clusters.count));
    w.writeU16(clusters.nextId);
    w.writeU16(recycleCursor);
    w.writeU16(static_cast<uint16_t>(strings.count));
    w.writeU16(static_cast<uint16_t>(strings.freeIds.size()));
    w.writeU32(static_cast<uint32_t>(strings.reclaimThreshold));
    for (uint64_t i = 0; i < clusters.count; ++i) {
      const ClusterEntry& entry = clusters.entries[i];
      w.writeU8(entry.length);
      for (uint8_t k = 0; k < entry.length; ++k) w.writeU32(entry.codePoints[k]);
    }
    for (uint64_t i = 0; i < strings.count; ++i) {
      const CodepointString& s = strings.entries[i];
      w.writeU32(static_cast<uint32_t>(s.count));
      for (uint64_t k = 0; k < s.count; ++k) w.writeU32(s.codePoints[k]);
    }
    for (uint16_t index : strings.freeIds) w.writeU16(index);
    w.writeU8(static_cast<uint8_t>(strings.storeBackoff));
    w.writeU8(static_cast<uint8_t>(terminal.textSizeSlots.textSizeBackoff));
  });
}

// The record is read in full first, so the loops below repeat few range checks and rely on the
// counts the reader accepted.
uint16_t applyClusterSection(Terminal& terminal, std::span<const uint8_t> section, const ClusterLimits& limits) {
  if (terminal.stateFeatureMask() != 0) return kStateRecordCannotCarry;
  const ClusterSectionRead read = readClusterSection(section, limits);
  if (!read.ok) return read.status;

  ClusterTable clusters;
  if (read.clusterCount > 0) {
    const uint16_t reserved = clusters.reserve(read.clusterCount);
    if (reserved != kClusterReserveOk) {
      return reserved == kClusterReserveNoMemory ? kStateRecordOutOfMemory : kStateRecordMalformed;
    }
  }
  ByteReader r(read.clusters);
  // Large enough for each entry, because the reader refused counts above kClusterMaxCodePoints.
  uint32_t codePoints[kClusterMaxCodePoints];
  for (uint16_t id = 1; id <= read.clusterCount; ++id) {
    const uint8_t count = r.readU8();
    for (uint8_t k = 0; k < count; ++k) codePoints[k] = r.readU32();
    if (!r.ok || !clusters.addDecoded(id, codePoints, count)) return kStateRecordMalformed;
  }
  clusters.nextId = read.nextClusterId;
  // The terminal keeps no cursor field, so the recorded cursor must equal the one the rebuilt
  // table implies.
  if (!clusterIdsConsistent(static_cast<uint16_t>(clusters.count), clusters.nextId, recycleCursorOf(clusters)) ||
      recycleCursorOf(clusters) != read.recycleCursor) {
    return kStateRecordMalformed;
  }

  CodepointStringTable strings;
  std::vector<uint32_t> text;
  ByteReader s(read.strings);
  for (uint16_t index = 1; index <= read.stringCount; ++index) {
    const uint32_t count = s.readU32();
    if (!s.ok) return kStateRecordMalformed;
    // An empty string adds nothing but still uses up its index, so later strings keep the indices
    // that cells name.
    if (count == 0) continue;
    text.resize(count);
    for (uint32_t k = 0; k < count; ++k) text[k] = s.readU32();
    const uint16_t added = strings.add(index, text.data(), count);
    if (added == kStringAddNoMemory) return kStateRecordOutOfMemory;
    if (added != kStringAdded) return kStateRecordMalformed;
  }
  // Empty strings after the last one hold a place too.
  if (strings.count < read.stringCount) {
    const StringTableReserve grown = strings.reserve(read.stringCount);
    if (grown == StringTableReserve::NoMemory) return kStateRecordOutOfMemory;
    if (grown == StringTableReserve::TooLarge) return kStateRecordMalformed;
    for (uint64_t k = strings.count; k < read.stringCount; ++k) strings.entries[k] = CodepointString{};
    strings.count = read.stringCount;
  }
  // The free list in its recorded order: ids are reused from its end.
  std::vector<uint16_t> freeIds(read.freeCount);
  ByteReader f(read.freeList);
  for (uint16_t& index : freeIds) index = f.readU16();
  // The count must match before the next loop, which indexes entries by free id; the reader
  // already held those ids to 1 through stringCount.
  if (!f.ok || strings.count != read.stringCount) return kStateRecordMalformed;
  for (uint16_t index : freeIds) {
    if (strings.entries[index - 1].codePoints != nullptr) return kStateRecordMalformed;
  }
  strings.freeIds = std::move(freeIds);
  strings.reclaimThreshold = read.stringBudget;
  strings.storeBackoff = read.sweepCountdown;

  // No step from here on returns an error, so both tables and the countdown change together.
  terminal.clusterTable = std::move(clusters);
  terminal.codepointStrings = std::move(strings);
  terminal.textSizeSlots.textSizeBackoff = read.slotCountdown;
  return kStateRecordDone;
}

}  // namespace talvenrik
