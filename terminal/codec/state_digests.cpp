#include "terminal/codec/state_digests.h"

#include <xxhash.h>

#include <algorithm>
#include <array>

namespace talvenrik {

namespace {

constexpr size_t kSummaryBytes = 5 + 2 * kSummaryRowLimit * 8 + kStatePartCount * 8;

uint8_t* putLittle(uint8_t* at, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) *at++ = static_cast<uint8_t>(value >> (8 * i));
  return at;
}

}  // namespace

U128 snapshotSummaryDigest(uint8_t screenFlag, uint16_t rows, uint16_t columns,
                           std::span<const uint64_t> firstDigests,
                           std::span<const uint64_t, kStatePartCount> partDigests,
                           std::span<const uint64_t> secondDigests) {
  // One fixed work area, filled and hashed once.
  std::array<uint8_t, kSummaryBytes> input;
  uint8_t* at = input.data();
  *at++ = screenFlag;
  at = putLittle(at, rows, 2);
  at = putLittle(at, columns, 2);
  for (const uint64_t digest : firstDigests.first(std::min(firstDigests.size(), kSummaryRowLimit))) {
    at = putLittle(at, digest, 8);
  }
  for (const uint64_t digest : secondDigests.first(std::min(secondDigests.size(), kSummaryRowLimit))) {
    at = putLittle(at, digest, 8);
  }
  for (const uint64_t digest : partDigests) at = putLittle(at, digest, 8);
  const XXH128_hash_t hash = XXH3_128bits(input.data(), static_cast<size_t>(at - input.data()));
  return U128{hash.low64, hash.high64};
}

std::vector<uint32_t> collectPlacedBlockIds(const PlacedBlockTable& primary, const PlacedBlockTable& alternate) {
  std::vector<uint32_t> ids;
  ids.reserve(primary.size() + alternate.size());
  for (const PlacedBlock& block : primary) ids.push_back(block.id);
  for (const PlacedBlock& block : alternate) ids.push_back(block.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace talvenrik
