#pragma once

// Digests that summarise a captured terminal, and the placed-block ids that
// go with them.

#include <cstdint>
#include <span>
#include <vector>

#include "core/byte_codec.h"
#include "terminal/blocks/placed_block_table.h"

namespace talvenrik {

inline constexpr size_t kSummaryRowLimit = 1024;
inline constexpr size_t kStatePartCount = 7;

struct SnapshotSummary;

// Appends the input of the digest that closes a terminal snapshot: the
// alternate flag (u8: 1 when set), rows and columns (u16 each), the row
// hashes of the screen read first (the active one), those of the second, and
// the seven section hashes by type, all little-endian. The one layout the
// writer and the reader hash.
void buildSnapshotDigestInput(std::vector<uint8_t>& out, bool alternate, uint16_t rows, uint16_t columns,
                              std::span<const uint64_t> firstRowHashes, std::span<const uint64_t> secondRowHashes,
                              std::span<const uint64_t, kStatePartCount> sectionHashes);

// The StateDigest: the XXH3-128 of buildSnapshotDigestInput. Each list
// holds at most kSummaryRowLimit digests (more are not read).
[[nodiscard]] U128 snapshotSummaryDigest(uint8_t screenFlag, uint16_t rows, uint16_t columns,
                                         std::span<const uint64_t> firstDigests,
                                         std::span<const uint64_t, kStatePartCount> partDigests,
                                         std::span<const uint64_t> secondDigests);

// The XXH3-128 of two lists of hashes, each led by its count (u32, the low 32
// bits), then seven hashes, all little-endian: the count keeps the lists
// apart, so swapping them, or moving a hash from one to the other, changes
// the digest.
[[nodiscard]] U128 hashRecordLists(std::span<const uint64_t> first, std::span<const uint64_t> second,
                                   std::span<const uint64_t, kStatePartCount> hashes);

// The digest naming the state a receiver holds: hashRecordLists of the
// summary's primary row hashes, its alternate row hashes and its section
// hashes; the primary screen first whichever screen is active.
[[nodiscard]] U128 digestTargetLists(const SnapshotSummary& summary);

// The ids of the blocks placed on both screens, ascending; equal ids kept.
[[nodiscard]] std::vector<uint32_t> collectPlacedBlockIds(const PlacedBlockTable& primary,
                                                          const PlacedBlockTable& alternate);

// The placement serials of the blocks on both screens, rising, as a summary
// lists them (and a handover record must carry them): a block placed on the
// alternate screen before one on the primary screen has the lower serial.
[[nodiscard]] std::vector<uint32_t> collectPlacedBlockSerials(const PlacedBlockTable& primary,
                                                              const PlacedBlockTable& alternate);

}  // namespace talvenrik
