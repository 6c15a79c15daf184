#pragma once

// What the host-table blob tests share: a blob written as the offer writes
// it, the digest rewritten after a change so that the change reaches the
// field checks, and the properties every blob reader keeps.

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdint>
#include <span>
#include <vector>

#include "handover/host_tables/host_table_pieces.h"

namespace talvenrik {

// The blob `write(HandoverWriter&)` writes, closed by its digest; empty when
// the writer refused it.
template <typename Write>
std::vector<uint8_t> closedBlob(Write write, uint64_t cap = UINT32_MAX) {
  const HandoverBlobBytes blob = writeHandoverBlob(
      cap,
      [&](HandoverWriter& w) {
        if constexpr (std::is_same_v<decltype(write(w)), bool>) {
          return write(w);
        } else {
          write(w);
          return true;
        }
      },
      [] { return true; });
  if (!blob.ok) return {};
  return {blob.data.get(), blob.data.get() + blob.size};
}

// Puts the digest of everything before the last 16 bytes into them.
inline void rewriteDigest(std::vector<uint8_t>& blob) {
  if (blob.size() < 16) return;
  const XXH128_hash_t digest = XXH3_128bits(blob.data(), blob.size() - 16);
  for (int i = 0; i < 8; ++i) {
    blob[blob.size() - 16 + i] = static_cast<uint8_t>(digest.low64 >> (8 * i));
    blob[blob.size() - 8 + i] = static_cast<uint8_t>(digest.high64 >> (8 * i));
  }
}

// Each read runs on a copy of exactly its bytes on the heap, so that the
// sanitizer sees any read past the end.
template <typename Decode>
BlobReadResult decodeExactly(std::span<const uint8_t> bytes, Decode decode) {
  const std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() + 1]);
  std::copy(bytes.begin(), bytes.end(), copy.get());
  return decode(std::span<const uint8_t>(copy.get(), bytes.size()));
}

// Every strict prefix is refused as malformed, every one-byte change is
// refused, and a change whose digest was rewritten is either refused or
// decodes to a value that writes the same bytes again.
// `decode(bytes)` checks only; `roundTrip(bytes)` decodes into a value and
// returns it written again (empty when the decode refused).
template <typename Decode, typename RoundTrip>
void expectDamageRefused(const std::vector<uint8_t>& blob, Decode decode, RoundTrip roundTrip) {
  ASSERT_GT(blob.size(), 22u);
  ASSERT_TRUE(decodeExactly(blob, decode).ok());
  for (std::size_t length = 0; length < blob.size(); ++length) {
    const BlobReadResult r = decodeExactly(std::span<const uint8_t>(blob.data(), length), decode);
    ASSERT_FALSE(r.ok()) << "prefix " << length;
    EXPECT_EQ(r.status(), 1) << "prefix " << length;
  }
  for (std::size_t at = 0; at < blob.size(); ++at) {
    for (const uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      std::vector<uint8_t> changed = blob;
      changed[at] ^= flip;
      ASSERT_FALSE(decodeExactly(changed, decode).ok()) << "byte " << at;
      if (at < 6 || at >= blob.size() - 16) continue;
      rewriteDigest(changed);
      if (!decodeExactly(changed, decode).ok()) continue;
      EXPECT_EQ(roundTrip(changed), changed) << "byte " << at << " changed by " << int{flip};
    }
  }
}

}  // namespace talvenrik
