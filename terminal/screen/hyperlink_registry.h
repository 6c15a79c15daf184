#pragma once

#include <cstddef>
#include <cstdint>

namespace talvenrik {

inline constexpr int kHyperlinkSlots = 64;
inline constexpr size_t kHyperlinkIdTextSize = 32;
inline constexpr size_t kHyperlinkUriSize = 2048;

// The recent OSC 8 links of a terminal: a ring of 64 slots whose start and
// count the terminal keeps beside its pointer to the registry.
struct HyperlinkRegistry {
  uint32_t hashes[kHyperlinkSlots];
  uint16_t ids[kHyperlinkSlots];
  char idTexts[kHyperlinkSlots][kHyperlinkIdTextSize];
  char uris[kHyperlinkSlots][kHyperlinkUriSize];
  char lastUri[kHyperlinkUriSize];
  uint16_t lastId;
  uint8_t lastHadIdText;

  void init();
};

// The 32-bit key hash of a link's id parameter or URI; never 0 for a
// non-empty text.
uint32_t hashLinkText(size_t length, const void* bytes);

// Copies min(length, size - 1) bytes and a zero byte (size >= 1).
void copyBoundedText(size_t length, const char* source, char* destination, size_t size);

}  // namespace talvenrik
