#pragma once

// Digests that summarise a captured terminal, and the placed-block ids that
// go with them.

#include <cstdint>
#include <span>
#include <vector>

#include "core/byte_codec.h"
#include "terminal/graphics/placed_block_table.h"

namespace talvenrik {

inline constexpr size_t kSummaryRowLimit = 1024;
inline constexpr size_t kStatePartCount = 7;

// The XXH3-128 of: the screen flag, rows and columns (u16 each), the row
// digests of the active screen, those of the other screen, then the seven
// state part digests, all little-endian. Each list holds at most
// kSummaryRowLimit digests (more are not read).
[[nodiscard]] U128 snapshotSummaryDigest(uint8_t screenFlag, uint16_t rows, uint16_t columns,
                                         std::span<const uint64_t> firstDigests,
                                         std::span<const uint64_t, kStatePartCount> partDigests,
                                         std::span<const uint64_t> secondDigests);

// The ids of the blocks placed on both screens, ascending; equal ids kept.
[[nodiscard]] std::vector<uint32_t> collectPlacedBlockIds(const PlacedBlockTable& primary,
                                                          const PlacedBlockTable& alternate);

}  // namespace talvenrik
