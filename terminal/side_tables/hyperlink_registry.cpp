/*
 * Hashes link texts, looks links up in a ring of fixed slots and copies text into fixed-size
 * buffers. The registry holds only the slots; HyperlinkRing supplies the start and count that say
 * which are in use.
 */
#include "terminal/side_tables/hyperlink_registry.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace talvenrik {

void HyperlinkRegistry::init() { std::memset(this, 0, sizeof(*this)); }

uint32_t hashLinkText(size_t length, const void* bytes) {
  uint64_t h = 0x14650fb0739d0383ULL;
  const auto* p = static_cast<const uint8_t*>(bytes);
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t w = 0;
    for (int k = 7; k >= 0; --k) w = (w << 8) | p[i + static_cast<size_t>(k)];
    h = (h ^ w) * 0x100000001b3ULL;
  }
  // The last 1 to 7 bytes form one zero-padded little-endian word: a length of 10 hashes bytes 0
  // to 7, then bytes 8 and 9.
  if (i < length) {
    uint64_t w = 0;
    for (size_t k = length; k > i; --k) w = (w << 8) | p[k - 1];
    h = (h ^ w) * 0x100000001b3ULL;
  }
  const uint32_t low = static_cast<uint32_t>(h);
  const uint32_t high = static_cast<uint32_t>(h >> 32);
  // The empty text folds the seed; a non-empty text never hashes to 0.
  if (length > 0 && low == high) return 1;
  return low ^ high;
}

std::optional<CheckpointLink> HyperlinkRing::find(uint16_t id) const {
  if (registry == nullptr || id == 0) return std::nullopt;
  const int32_t inUse = std::clamp(count, 0, kHyperlinkSlots);
  for (int32_t j = 0; j < inUse; ++j) {
    // The second modulo brings a negative start back into range: -1 gives -1, then 63.
    const int32_t slot = ((start + j) % kHyperlinkSlots + kHyperlinkSlots) % kHyperlinkSlots;
    if (registry->ids[slot] != id) continue;
    const char* idText = registry->idTexts[slot];
    const char* uri = registry->uris[slot];
    // strnlen stops at the slot's size, so a text that fills its slot without a zero byte is not
    // read past its end.
    return CheckpointLink{id, std::string(idText, strnlen(idText, kHyperlinkIdTextSize)),
                          std::string(uri, strnlen(uri, kHyperlinkUriSize))};
  }
  return std::nullopt;
}

void copyBoundedText(size_t length, const char* source, char* destination, size_t size) {
  if (size == 0 || !destination) return;
  const size_t n = std::min(length, size - 1);
  if (n > 0) {
    // Overlap is a caller's bug that would corrupt a link record silently.
    if (source < destination + size && destination < source + n) std::abort();
    std::memcpy(destination, source, n);
  }
  destination[n] = '\0';
}

}  // namespace talvenrik
