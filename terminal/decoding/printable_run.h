#pragma once

#include <cstdint>
#include <cstring>

namespace talvenrik {

// The lane order below (first byte = lowest lane) holds on little-endian hosts.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

inline constexpr uint8_t kPrintableAsciiMax = 126;  // text: 0x20..0x7E
inline constexpr uint8_t kCsiParameterMax = 63;     // CSI parameter and intermediate bytes: 0x20..0x3F

// The length of the leading run of bytes in 0x20..max (max at most 127), at
// most `limit`. Eight bytes are tested at once: a lane is flagged when its
// high bit is set, when subtracting 0x20 borrows, or when adding 127 - max
// carries into the high bit. Borrows and carries only travel towards higher
// lanes, out of a lane that is itself flagged, so the lowest flagged lane is
// the first byte outside the range.
[[nodiscard]] inline int32_t countPrintableRun(const uint8_t* bytes, int32_t limit, uint8_t max) noexcept {
  constexpr uint64_t kLanes = 0x0101010101010101ULL;
  const uint64_t above = uint64_t{static_cast<uint8_t>(127 - max)} * kLanes;
  int32_t i = 0;
  while (limit - i >= 8) {
    uint64_t v;
    std::memcpy(&v, bytes + i, sizeof v);
    const uint64_t flagged = (v | (v - 0x20 * kLanes) | (v + above)) & (0x80 * kLanes);
    if (flagged != 0) return i + (__builtin_ctzll(flagged) >> 3);
    i += 8;
  }
  while (i < limit && bytes[i] >= 0x20 && bytes[i] <= max) ++i;
  return i;
}

}  // namespace talvenrik
