/*
 * Reads and writes the pieces that the host-table blobs have in common. A blob reader takes the
 * head first, then its body, then the two digest words through finishBlobRead, all on one
 * ByteReader whose ok flag carries a refusal forward, so a piece can stop early and leave the
 * verdict to the end. The write functions mirror this on a HandoverWriter with its failed flag.
 * Nothing in the bytes names a field, so each write function and its reader must keep the same
 * order and widths.
 */
#include "handover/host_tables/host_table_pieces.h"

#include <xxhash.h>


namespace talvenrik {

namespace {

// The writer stamps this value and the reader accepts it alone: raised to 2, readBlobHead would
// report version 1 blobs as malformed.
constexpr uint16_t kHandoverBlobVersion = 1;
constexpr uint64_t kBlobDigestBytes = 16;

// Clears the reader's flag: every later read yields 0 and consumes nothing.
void refusePiece(ByteReader& reader) { reader.ok = false; }

}  // namespace

std::optional<uint8_t> readBlobHead(ByteReader& reader, const BlobTag& tag) {
  const uint16_t version = reader.readU16();
  if (version > kHandoverBlobVersion) return kStateRecordNewer;
  if (!reader.ok || version != kHandoverBlobVersion) return kStateRecordMalformed;
  const std::span<const uint8_t> read = reader.readSpan(tag.size());
  // The loop indexes the span up to tag.size(), so a short read has to be turned away first.
  if (!reader.ok) return kStateRecordMalformed;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (read[i] != static_cast<uint8_t>(tag[i])) return kStateRecordMalformed;
  }
  return std::nullopt;
}

BlobReadResult finishBlobRead(ByteReader& reader, std::span<const uint8_t> blob, bool overLimit) {
  const uint64_t low = reader.readU64();
  const uint64_t high = reader.readU64();
  if (overLimit) return {kStateRecordTooLarge};
  // The size test also guards the subtraction below: for a blob of 10 bytes, 10 - 16 would wrap to
  // a huge unsigned length. `blob` must start at the head, since the digest covers the version and
  // tag too.
  if (!reader.ok || reader.remaining() != 0 || blob.size() < kBlobDigestBytes) return {kStateRecordMalformed};
  const XXH128_hash_t digest = XXH3_128bits(blob.data(), blob.size() - kBlobDigestBytes);
  if (digest.low64 != low || digest.high64 != high) return {kStateRecordDigestMismatch};
  return {BlobReadResult::kDone};
}

void writeBlobHead(HandoverWriter& writer, const BlobTag& tag) {
  writer.writeU16(kHandoverBlobVersion);
  writer.writeBytes(reinterpret_cast<const uint8_t*>(tag.data()), tag.size());
}

void appendBlobDigest(HandoverWriter& writer) {
  XXH128_hash_t digest{};
  // Hashed before either word is written, because each write moves writer.length. Without a
  // buffer, or after a failure, there are no whole bytes to hash and the words stay zero.
  if (!writer.failed && writer.buffer != nullptr) digest = XXH3_128bits(writer.buffer, writer.length);
  writer.writeU64(digest.low64);
  writer.writeU64(digest.high64);
}

bool isCarriedCapabilityKey(const CapabilityKey& key) {
  return key.code <= kHighestCapability && key.level <= kHighestPolicyLevel && !key.principal.empty();
}

// Writes the key unchecked, so callers test isCarriedCapabilityKey first; readCapabilityKey
// refuses a key that fails it.
void writeCapabilityKey(HandoverWriter& writer, const CapabilityKey& key) {
  writer.writeU16(key.code);
  writer.writeBytes(key.level);
  writer.writeString(key.principal);
}

void readCapabilityKey(ByteReader& reader, ReadBudget& budget, CapabilityKey* out) {
  const uint16_t code = reader.readU16();
  const uint8_t level = reader.readU8();
  const std::span<const uint8_t> principal = reader.readSizedBytes(budget);
  if (!reader.ok) return;
  // The same bounds as isCarriedCapabilityKey, so the two change together. `out` is touched only
  // after they pass, and a refused key leaves it as it was.
  if (code > kHighestCapability || level > kHighestPolicyLevel || principal.empty()) {
    refusePiece(reader);
    return;
  }
  if (out != nullptr) {
    out->code = code;
    out->level = level;
    out->principal.assign(principal.begin(), principal.end());
  }
}

namespace {

template <typename T>
void writeCountedList(HandoverWriter& writer, const std::vector<T>& values) {
  if (values.size() > UINT32_MAX) {
    writer.failed = true;
    return;
  }
  writer.writeU32(static_cast<uint32_t>(values.size()));
  for (const T value : values) {
    // The element type picks the width on the wire: 8-byte values go as u64, others as u32.
    if constexpr (sizeof(T) == 8) {
      writer.writeU64(value);
    } else {
      writer.writeU32(value);
    }
  }
}

// A u32 count of u64 values charged to the block budget, then the values.
void readRowHashes(ByteReader& reader, CursorBlockBudget& budget, std::vector<uint64_t>* out) {
  const uint32_t count = reader.readCount(budget.u64ValuesLeft, 8, budget.overLimit);
  if (!reader.ok) return;
  if (out != nullptr) out->reserve(count);
  for (uint32_t i = 0; i < count && reader.ok; ++i) {
    const uint64_t value = reader.readU64();
    if (out != nullptr && reader.ok) out->push_back(value);
  }
}

}  // namespace

void writeEffectCursorState(HandoverWriter& writer, const SnapshotSummary& summary) {
  writer.writeU32(summary.styleGeneration);
  writer.writeU64(summary.styleCount);
  writer.writeU64(summary.linkPairCount);
  writer.writeU64(summary.clusterHashCount);
  writer.writeBytes(summary.alternate);
  writer.writeU32(summary.columns);
  writeCountedList(writer, summary.primaryRowHashes);
  writeCountedList(writer, summary.alternateRowHashes);
  // No count goes before these: the reader loops over the same fixed array, so its length is part
  // of the format.
  for (const uint64_t hash : summary.sectionHashes) writer.writeU64(hash);
  writeCountedList(writer, summary.blockIds);
}

void readEffectCursorState(ByteReader& reader, SnapshotSummary* out, CursorBlockBudget& budget) {
  // Without `out` the scalars land in the scratch summary and the list values are checked but not
  // kept. With `out` fields are stored as they are read, so a refused block leaves it partly
  // filled, and its lists should arrive empty because values are appended.
  SnapshotSummary scratch;
  SnapshotSummary& s = out != nullptr ? *out : scratch;
  s.styleGeneration = reader.readU32();
  s.styleCount = reader.readU64();
  s.linkPairCount = reader.readU64();
  s.clusterHashCount = reader.readU64();
  s.alternate = reader.readU8();
  s.columns = reader.readU32();
  if (!reader.ok) return;
  if (s.alternate > 1 || s.columns > static_cast<uint32_t>(INT32_MAX)) {
    refusePiece(reader);
    return;
  }
  readRowHashes(reader, budget, out != nullptr ? &s.primaryRowHashes : nullptr);
  readRowHashes(reader, budget, out != nullptr ? &s.alternateRowHashes : nullptr);
  for (uint64_t& hash : s.sectionHashes) hash = reader.readU64();
  const uint32_t count = reader.readCount(budget.u32ValuesLeft, 4, budget.overLimit);
  if (!reader.ok) return;
  if (out != nullptr) s.blockIds.reserve(count);
  // Starting at 0 lets one comparison cover the first id too. For ids 3, 7, 7 the third is
  // refused, since 7 <= 7.
  uint32_t previous = 0;
  for (uint32_t i = 0; i < count && reader.ok; ++i) {
    const uint32_t id = reader.readU32();
    if (!reader.ok) return;
    if (id == 0 || id <= previous) {
      refusePiece(reader);
      return;
    }
    previous = id;
    if (out != nullptr) s.blockIds.push_back(id);
  }
}

}  // namespace talvenrik
