#include "terminal/decoding/utf8_run.h"

#include <algorithm>
#include <cstring>

#include "core/utf8.h"

namespace talvenrik {

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080u;

// The bytes with the high bit set at the start of `bytes`, within `limit`.
int32_t highBitExtent(const uint8_t* bytes, int32_t limit) noexcept {
  int32_t extent = 0;
  for (; extent + 8 <= limit; extent += 8) {
    uint64_t word = 0;
    std::memcpy(&word, bytes + extent, sizeof word);
    if ((word & kHighBits) != kHighBits) break;
  }
  while (extent < limit && bytes[extent] >= 0x80) ++extent;
  return extent;
}

// The extent cut back to the end of its last complete sequence: a lead byte
// among its last three bytes whose sequence the extent does not hold whole
// is left out with its continuation bytes.
int32_t completeExtent(const uint8_t* bytes, int32_t extent) noexcept {
  for (int32_t back = 1; back <= 3 && back <= extent; ++back) {
    const uint8_t b = bytes[extent - back];
    if ((b & 0xC0) == 0x80) continue;
    const int32_t announced = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    return announced > back ? extent - back : extent;
  }
  return extent;
}

// Converts text the validator passed whole (no ASCII in it): every lead byte
// announces a sequence that is there and well formed.
int32_t convertValidated(const uint8_t* bytes, int32_t length, uint32_t* out) noexcept {
  int32_t n = 0;
  for (int32_t i = 0; i < length; ++n) {
    const uint32_t lead = bytes[i];
    if (lead < 0xE0) {
      out[n] = ((lead & 0x1F) << 6) | (bytes[i + 1] & 0x3Fu);
      i += 2;
    } else if (lead < 0xF0) {
      out[n] = ((lead & 0x0F) << 12) | ((bytes[i + 1] & 0x3Fu) << 6) | (bytes[i + 2] & 0x3Fu);
      i += 3;
    } else {
      out[n] = ((lead & 0x07) << 18) | ((bytes[i + 1] & 0x3Fu) << 12) | ((bytes[i + 2] & 0x3Fu) << 6) |
               (bytes[i + 3] & 0x3Fu);
      i += 4;
    }
  }
  return n;
}

}  // namespace

int32_t decodeUtf8Bulk(const uint8_t* bytes, int32_t length, uint32_t* out, int32_t filled, int32_t maxCodePoints,
                       int32_t* consumedOut) noexcept {
  // Every character of the extent takes two bytes or more, so an extent of
  // at most twice the room never fills more than the room.
  const int64_t room = int64_t{maxCodePoints} - filled;
  const auto limit = static_cast<int32_t>(std::min<int64_t>(length, 2 * room));
  int32_t extent = highBitExtent(bytes, limit);
  if (extent >= kUtf8BulkBytes) extent = completeExtent(bytes, extent);
  if (extent < kUtf8BulkBytes || !isValidUtf8(bytes, static_cast<size_t>(extent))) return 0;
  *consumedOut = extent;
  return convertValidated(bytes, extent, out + filled);
}

}  // namespace talvenrik
