/*
 * Serialises a resume record into a ResumeRecordWriter, little-endian, and converts between a live
 * SnapshotBaseline and the facts a record keeps. writeResumeRecordFile drives the order: head,
 * identities, reserved block, panes with their snapshot parts, then the queued items, each checked
 * against the record's rules as it is reached. A broken rule calls refuse() on the writer, and the
 * loops stop on its failed flag. Checks are interleaved with output, so a refused record may
 * already have put bytes, and a caller has to look at the flag before using them. recordFactsOf
 * and baselineOf are inverses for the scalar fields and the digest.
 */
#include "resume/resume_record_file.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/utf8_repair.h"
#include "terminal/screen/cell_style.h"

namespace talvenrik {
namespace {

constexpr uint8_t kRecordMagic[4] = {'T', 'V', 'K', 'R'};
// Stands for an empty paneMode. It lies outside the valid modes 0..2, so it cannot be confused
// with a real one.
constexpr uint8_t kAbsentPaneMode = 255;
// Applies to the keys of one kKeys item and to the pointers of one kPointers item.
constexpr uint32_t kMaxItemEntries = 64;
constexpr uint64_t kMaxTextAtLength = 0x10000;

// Low half first, so the sixteen bytes read as one little-endian number.
void putRecordU128(ResumeRecordWriter& writer, U128 value) {
  putRecordU64(writer, value.low);
  putRecordU64(writer, value.high);
}

// A byte string behind its u32 length.
void putRecordString(ResumeRecordWriter& writer, const uint8_t* bytes, uint64_t length) {
  // The prefix is a u32. A longer string is refused, because a cut-off length would make a reader
  // take the rest of the string for the next fields.
  if (length > UINT32_MAX) {
    writer.refuse();
    return;
  }
  putRecordU32(writer, static_cast<uint32_t>(length));
  writer.putBytes(bytes, length);
}

bool isUtf8Text(const uint8_t* bytes, uint64_t length) {
  return isWellFormedUtf8(std::string_view(reinterpret_cast<const char*>(bytes), length));
}

// Does no bounds check: at + 8 must not exceed the size. writeSnapshotPart meets this by refusing
// snapshots under 16 bytes first.
uint64_t snapshotU64(const std::vector<uint8_t>& bytes, size_t at) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value |= uint64_t{bytes[at + i]} << (8 * i);
  return value;
}

uint16_t snapshotU16(const std::vector<uint8_t>& bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// The digest, the checks of the snapshot against its facts, and the facts.
void writeSnapshotPart(ResumeRecordWriter& writer, const ResumePaneEntry& pane) {
  putRecordU128(writer, pane.snapshotDigest);
  const std::vector<uint8_t>& snapshot = pane.snapshot;
  // The fixed fields read below end at byte 15: the serial at 0..7 and the two counts at 12 and
  // 14. The size test therefore has to come before any of those reads.
  if (snapshot.size() < 16 || !pane.facts || !pane.facts->tables) return writer.refuse();
  const ResumeSnapshotFacts& facts = *pane.facts;
  const SnapshotTables& tables = *facts.tables;
  const uint16_t firstCount = snapshotU16(snapshot, 12);
  const uint16_t secondCount = snapshotU16(snapshot, 14);
  const XXH128_hash_t digest = XXH3_128bits(snapshot.data(), snapshot.size());
  // Ties the facts to the snapshot they were reported for. The serial must be the one the snapshot
  // begins with, both column tables must have exactly the first count of entries, and the digest
  // is computed afresh, so a snapshot changed after its digest was taken is refused. The bound on
  // styleCount is what makes the cast to u32 below lossless.
  if (snapshotU64(snapshot, 0) != facts.serial || firstCount < 1 || firstCount > kMaxResumeColumns ||
      secondCount < 1 || secondCount > kMaxResumeColumns || tables.rowCounts[0] != firstCount ||
      tables.rowCounts[1] != firstCount || U128{digest.low64, digest.high64} != pane.snapshotDigest ||
      tables.styleCount > UINT32_MAX || facts.styleCapacity < tables.styleCount ||
      facts.styleCapacity > kMaxResumeStyleCapacity) {
    return writer.refuse();
  }
  putRecordU64(writer, facts.serial);
  putRecordU32(writer, facts.factsWord);
  putRecordU64(writer, facts.styleCapacity);
  putRecordU32(writer, static_cast<uint32_t>(tables.styleCount));
  // One buffer serves all styles: clear() keeps its capacity, so the loop does not allocate per
  // style as long as an encoded style fits kCellStyleSize.
  std::vector<uint8_t> scratch;
  scratch.reserve(kCellStyleSize);
  for (uint64_t i = 0; i < tables.styleCount && !writer.failed; ++i) {
    scratch.clear();
    ByteWriter styleWriter{scratch};
    CellStyle::encode(styleWriter, tables.styles[i]);
    writer.putBytes(scratch.data(), scratch.size());
  }
  for (int table = 0; table < 2; ++table) {
    putRecordU32(writer, tables.rowCounts[table]);
    for (uint32_t i = 0; i < tables.rowCounts[table]; ++i) putRecordU64(writer, tables.rowValues[table][i]);
  }
  for (const uint64_t counter : facts.counters) putRecordU64(writer, counter);
  putRecordU32(writer, facts.tailWord);
  // From the second tail number on, the fields form 16 unbroken bytes: 8, then 1 + 2 + 4 + 1. For
  // facts made by recordFactsOf these are the baseline digest, low half first, so neither the
  // order nor the widths may change.
  for (const uint64_t number : facts.tailNumbers) putRecordU64(writer, number);
  putRecordU8(writer, facts.tailFirstByte);
  putRecordU8(writer, static_cast<uint8_t>(facts.tailShort));
  putRecordU8(writer, static_cast<uint8_t>(facts.tailShort >> 8));
  putRecordU32(writer, facts.tailLong);
  putRecordU8(writer, facts.tailLastByte);
}

// The payload of one item after its kind; returns its cost, or refuses.
uint64_t writeItemPayload(ResumeRecordWriter& writer, const ProtocolValue& item) {
  switch (item.tag()) {
    case ProtocolValue::kText: {
      const std::string& bytes = std::get<ProtocolValue::kText>(item.value);
      putRecordString(writer, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      // Empty text still costs 1, so no accepted item is free.
      return std::max<uint64_t>(bytes.size(), 1);
    }
    case ProtocolValue::kKeys: {
      const std::vector<KeyRecord>& keys = std::get<ProtocolValue::kKeys>(item.value);
      if (keys.empty() || keys.size() > kMaxItemEntries) break;
      // Each key costs 32 plus its text: two keys with 1 and 3 bytes of text cost 64 + 4 = 68.
      uint64_t cost = 32 * keys.size();
      putRecordU32(writer, static_cast<uint32_t>(keys.size()));
      for (const KeyRecord& key : keys) {
        // The textLength test must stay ahead of the UTF-8 test, which reads that many bytes from
        // the key's fixed text array.
        if (key.physicalKey > 0xFFFF || key.action > KeyRecord::kRelease || key.textLength > KeyRecord::kMaxText ||
            !isUtf8Text(key.text.data(), key.textLength) || key.keypadExempt > 1) {
          writer.refuse();
          return 0;
        }
        putRecordU32(writer, key.physicalKey);
        putRecordU8(writer, static_cast<uint8_t>(key.keyModifiers));
        putRecordU8(writer, static_cast<uint8_t>(key.keyModifiers >> 8));
        putRecordU8(writer, key.action);
        putRecordString(writer, key.text.data(), key.textLength);
        putRecordU32(writer, static_cast<uint32_t>(key.unshiftedCodePoint));
        putRecordU32(writer, static_cast<uint32_t>(key.shiftedCodePoint));
        putRecordU32(writer, static_cast<uint32_t>(key.baseLayoutCodePoint));
        putRecordU8(writer, key.keypadExempt);
        cost += key.textLength;
      }
      return cost;
    }
    case ProtocolValue::kPointers: {
      const std::vector<MouseRecord>& pointers = std::get<ProtocolValue::kPointers>(item.value);
      if (pointers.empty() || pointers.size() > kMaxItemEntries) break;
      putRecordU32(writer, static_cast<uint32_t>(pointers.size()));
      for (const MouseRecord& pointer : pointers) {
        if (pointer.action > MouseRecord::kMotion) {
          writer.refuse();
          return 0;
        }
        putRecordU8(writer, pointer.action);
        putRecordU8(writer, pointer.button);
        for (const uint16_t word :
             {pointer.mouseModifiers, pointer.row, pointer.column, pointer.pixelX, pointer.pixelY}) {
          putRecordU8(writer, static_cast<uint8_t>(word));
          putRecordU8(writer, static_cast<uint8_t>(word >> 8));
        }
      }
      // A flat 32 for each pointer, although one takes 12 bytes in the record: two single bytes
      // and five u16 words.
      return 32 * pointers.size();
    }
    case ProtocolValue::kFocus: {
      const uint8_t flag = std::get<ProtocolValue::kFocus>(item.value);
      if (flag > 1) break;
      putRecordU8(writer, flag);
      return 3;
    }
    case ProtocolValue::kPaste: {
      const PastePieceValue& piece = std::get<ProtocolValue::kPaste>(item.value);
      const uint64_t length = piece.bytes.size();
      const auto* text = reinterpret_cast<const uint8_t*>(piece.bytes.data());
      // The offset is compared with the limit before it is subtracted, so the subtraction cannot
      // wrap. At offset 16777210 a piece of 6 bytes just fits and one of 7 is refused.
      if (piece.final > 2 || length > kMaxTextAtLength || piece.offset > kResumeTextOffsetLimit ||
          length > kResumeTextOffsetLimit - piece.offset || !isUtf8Text(text, length)) {
        break;
      }
      putRecordU64(writer, piece.offset);
      putRecordU8(writer, piece.final);
      putRecordString(writer, text, length);
      // The 12 is charged even for an empty piece. With it, a piece alone in a record can hold at
      // most 65524 bytes before the budget of 65536 refuses it.
      return length + 12;
    }
    default:
      break;
  }
  writer.refuse();
  return 0;
}

}  // namespace

void putRecordU8(ResumeRecordWriter& writer, uint8_t value) { writer.putBytes(&value, 1); }

void putRecordU32(ResumeRecordWriter& writer, uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  writer.putBytes(bytes, sizeof bytes);
}

// Shifts instead of copying memory, so the bytes come out the same on any host: 0x0102 becomes 02
// 01 and six zeros.
void putRecordU64(ResumeRecordWriter& writer, uint64_t value) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  writer.putBytes(bytes, sizeof bytes);
}

void writeResumeRecordFile(ResumeRecordWriter& writer, const ResumeRecord& record) {
  writer.putBytes(kRecordMagic, sizeof kRecordMagic);
  putRecordU8(writer, 1);
  putRecordU8(writer, 0);
  putRecordU8(writer, 1);
  putRecordU8(writer, 0);
  for (const U128 identity : record.identities) putRecordU128(writer, identity);
  writer.putBytes(record.reserved.data(), record.reserved.size());
  // The count limits are checked before either count is cast to u32, and they bound the searches
  // over the panes below.
  if (std::any_of(record.identities.begin(), record.identities.end(), [](U128 id) { return id.isZero(); }) ||
      record.panes.size() > kMaxResumeRecordPanes || record.values.size() > kMaxResumeRecordValues) {
    return writer.refuse();
  }

  putRecordU32(writer, static_cast<uint32_t>(record.panes.size()));
  for (size_t p = 0; p < record.panes.size() && !writer.failed; ++p) {
    const ResumePaneEntry& pane = record.panes[p];
    // Only the panes before this one are compared, which is enough to find every duplicate pair
    // once. With at most 256 panes the quadratic search stays at 32640 comparisons.
    const auto earlier = record.panes.begin() + static_cast<std::ptrdiff_t>(p);
    if (pane.paneIdentity.isZero() || (pane.paneMode && *pane.paneMode > 2) || pane.rangeEnd < pane.rangeStart ||
        std::any_of(record.panes.begin(), earlier,
                    [&](const ResumePaneEntry& other) { return other.paneIdentity == pane.paneIdentity; })) {
      return writer.refuse();
    }
    putRecordU128(writer, pane.paneIdentity);
    putRecordU64(writer, pane.clientMark);
    putRecordU8(writer, pane.paneMode.value_or(kAbsentPaneMode));
    putRecordU64(writer, pane.rangeStart);
    putRecordU64(writer, pane.rangeEnd);
    putRecordString(writer, pane.checkpoint.data(), pane.checkpoint.size());
    putRecordString(writer, pane.snapshot.data(), pane.snapshot.size());
    // An empty snapshot leaves just its zero length in the record; that length tells a reader that
    // no digest or facts follow.
    if (!pane.snapshot.empty()) writeSnapshotPart(writer, pane);
  }

  putRecordU32(writer, static_cast<uint32_t>(record.values.size()));
  uint64_t cost = 0;
  for (const ResumePaneValue& item : record.values) {
    // Also catches a failure in the pane loop above, which ends early without returning.
    if (writer.failed) return;
    // An item may only name a pane of this same record, so a record without panes cannot carry
    // items.
    if (std::none_of(record.panes.begin(), record.panes.end(),
                     [&](const ResumePaneEntry& pane) { return pane.paneIdentity == item.paneIdentity; })) {
      return writer.refuse();
    }
    putRecordU128(writer, item.paneIdentity);
    putRecordU8(writer, item.value.tag());
    const uint64_t itemCost = writeItemPayload(writer, item.value);
    // cost never exceeds the budget, so the difference cannot wrap, whereas adding first would
    // need an overflow check. With 65530 spent, an item of 6 fits and one of 7 is refused.
    if (itemCost > kResumeValueBudget - cost) return writer.refuse();
    cost += itemCost;
  }
}

// Copies the tables, so the facts own theirs and the baseline stays as it was. Returns nothing
// when the new tables cannot be created. A baseline without styles gives facts without tables,
// which writeSnapshotPart refuses.
std::optional<ResumeSnapshotFacts> recordFactsOf(const SnapshotBaseline& baseline) {
  ResumeSnapshotFacts facts;
  facts.serial = baseline.revision;
  facts.factsWord = baseline.styleGeneration;
  facts.styleCapacity = baseline.styleThreshold;
  if (baseline.styles) {
    const SnapshotTables& from = *baseline.styles.get();
    SnapshotTables::Created made =
        SnapshotTables::create(from.styleCount, from.rowCounts[0], from.rowCounts[1], from.styleCount);
    if (!made.tables) return std::nullopt;
    if (from.styleCount > 0) std::memcpy(made.tables->styles.get(), from.styles.get(), from.styleCount * kCellStyleSize);
    for (int table = 0; table < 2; ++table) {
      if (from.rowCounts[table] > 0) {
        std::memcpy(made.tables->rowValues[table].get(), from.rowValues[table].get(), from.rowCounts[table] * 8);
      }
    }
    made.tables->styleCapacity = from.styleCapacity;
    facts.tables = std::move(made.tables);
  }
  std::copy(std::begin(baseline.sectionHashes), std::end(baseline.sectionHashes), facts.counters.begin());
  facts.tailWord = baseline.historyTag;
  facts.tailNumbers = {baseline.nextAbsoluteLine, baseline.digest.low};
  // The high half is cut into 8, 16, 32 and 8 bits from the bottom up. 0x1122334455667788 gives
  // 0x88, 0x6677, 0x22334455 and 0x11.
  const uint64_t high = baseline.digest.high;
  facts.tailFirstByte = static_cast<uint8_t>(high);
  facts.tailShort = static_cast<uint16_t>(high >> 8);
  facts.tailLong = static_cast<uint32_t>(high >> 24);
  facts.tailLastByte = static_cast<uint8_t>(high >> 56);
  return facts;
}

// Consumes the facts: their tables move into the baseline's reference without a copy, and
// facts.tables is null afterwards.
SnapshotBaseline baselineOf(ResumeSnapshotFacts&& facts) {
  SnapshotBaseline baseline;
  baseline.revision = facts.serial;
  baseline.styleGeneration = facts.factsWord;
  baseline.styleThreshold = facts.styleCapacity;
  if (facts.tables) baseline.styles = DecodedStylesRef(std::move(facts.tables));
  std::copy(facts.counters.begin(), facts.counters.end(), std::begin(baseline.sectionHashes));
  baseline.historyTag = facts.tailWord;
  baseline.nextAbsoluteLine = facts.tailNumbers[0];
  baseline.digest.low = facts.tailNumbers[1];
  // Each part is widened to 64 bits before its shift, since shifting the narrower types by 24 or
  // 56 would lose bits or be undefined. The shifts must match those in recordFactsOf.
  baseline.digest.high = uint64_t{facts.tailFirstByte} | (uint64_t{facts.tailShort} << 8) |
                         (uint64_t{facts.tailLong} << 24) | (uint64_t{facts.tailLastByte} << 56);
  return baseline;
}

}  // namespace talvenrik
