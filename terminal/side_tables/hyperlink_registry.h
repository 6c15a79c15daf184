#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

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

// One link as it leaves the terminal: its id in the ring, its id parameter
// (at most 31 bytes) and its URI (at most 2047 bytes).
struct CheckpointLink {
  uint16_t id = 0;
  std::string idText;
  std::string uri;

  bool operator==(const CheckpointLink&) const = default;
};

// The slots of a registry in use: `count` of them from `start`, oldest first.
struct HyperlinkRing {
  const HyperlinkRegistry* registry = nullptr;
  int32_t start = 0;
  int32_t count = 0;

  // The oldest slot holding the id; none for id 0, without a registry or
  // when no slot holds it.
  [[nodiscard]] std::optional<CheckpointLink> find(uint16_t id) const;
};

// The 32-bit key hash of a link's id parameter or URI; never 0 for a
// non-empty text.
uint32_t hashLinkText(size_t length, const void* bytes);

// Copies min(length, size - 1) bytes and a zero byte (size >= 1).
void copyBoundedText(size_t length, const char* source, char* destination, size_t size);

}  // namespace talvenrik
