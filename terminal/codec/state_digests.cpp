/*
 * Packs row and section hashes into byte strings and hashes those, so that two captured terminals
 * can be compared by one 128-bit value. There are two layouts: one puts the screen read first in
 * front and includes the dimensions, the other puts a count before each list. The same file
 * gathers the ids and serials of placed blocks from both screens into sorted lists.
 */
#include "terminal/codec/state_digests.h"

#include <xxhash.h>

#include <algorithm>

#include "terminal/codec/terminal_snapshot.h"

namespace talvenrik {

namespace {

U128 xxh128(std::span<const uint8_t> bytes) {
  const XXH128_hash_t hash = XXH3_128bits(bytes.data(), bytes.size());
  return U128{hash.low64, hash.high64};
}

}  // namespace

void buildSnapshotDigestInput(std::vector<uint8_t>& out, bool alternate, uint16_t rows, uint16_t columns,
                              std::span<const uint64_t> firstRowHashes, std::span<const uint64_t> secondRowHashes,
                              std::span<const uint64_t, kStatePartCount> sectionHashes) {
  ByteWriter writer{out};
  // The 5 is one flag byte and two u16. Two screens of 24 rows give 5 + 8 * (24 + 24 + 7) = 445
  // bytes.
  writer.reserve(5 + 8 * (firstRowHashes.size() + secondRowHashes.size() + kStatePartCount));
  writer.putU8(alternate ? 1 : 0);
  writer.putU16(rows);
  writer.putU16(columns);
  for (const uint64_t hash : firstRowHashes) writer.putU64(hash);
  for (const uint64_t hash : secondRowHashes) writer.putU64(hash);
  for (const uint64_t hash : sectionHashes) writer.putU64(hash);
}

U128 snapshotSummaryDigest(uint8_t screenFlag, uint16_t rows, uint16_t columns,
                           std::span<const uint64_t> firstDigests,
                           std::span<const uint64_t, kStatePartCount> partDigests,
                           std::span<const uint64_t> secondDigests) {
  std::vector<uint8_t> input;
  // The part digests come between the two lists in this function's parameters but last in the
  // hashed bytes. A list of 1500 digests counts with its first 1024 only.
  buildSnapshotDigestInput(input, screenFlag != 0, rows, columns,
                           firstDigests.first(std::min(firstDigests.size(), kSummaryRowLimit)),
                           secondDigests.first(std::min(secondDigests.size(), kSummaryRowLimit)), partDigests);
  return xxh128(input);
}

U128 hashRecordLists(std::span<const uint64_t> first, std::span<const uint64_t> second,
                     std::span<const uint64_t, kStatePartCount> hashes) {
  std::vector<uint8_t> input;
  ByteWriter writer{input};
  // The 8 is the two u32 counts, one before each list.
  writer.reserve(8 + 8 * (first.size() + second.size() + kStatePartCount));
  for (const std::span<const uint64_t> list : {first, second}) {
    writer.putU32(static_cast<uint32_t>(list.size()));
    for (const uint64_t hash : list) writer.putU64(hash);
  }
  for (const uint64_t hash : hashes) writer.putU64(hash);
  return xxh128(input);
}

U128 digestTargetLists(const SnapshotSummary& summary) {
  return hashRecordLists(summary.primaryRowHashes, summary.alternateRowHashes, summary.sectionHashes);
}

std::vector<uint32_t> collectPlacedBlockIds(const PlacedBlockTable& primary, const PlacedBlockTable& alternate) {
  std::vector<uint32_t> ids;
  ids.reserve(primary.size() + alternate.size());
  for (const PlacedBlock& block : primary) ids.push_back(block.id);
  for (const PlacedBlock& block : alternate) ids.push_back(block.id);
  // The two tables are joined one after the other, so only a sort over the whole list gives an
  // order that ignores the screen.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<uint32_t> collectPlacedBlockSerials(const PlacedBlockTable& primary, const PlacedBlockTable& alternate) {
  std::vector<uint32_t> serials;
  serials.reserve(primary.size() + alternate.size());
  for (const PlacedBlock& block : primary) serials.push_back(block.serial);
  for (const PlacedBlock& block : alternate) serials.push_back(block.serial);
  // Sorted for the same reason: a serial from the alternate screen may belong before one from the
  // primary screen.
  std::sort(serials.begin(), serials.end());
  return serials;
}

}  // namespace talvenrik
