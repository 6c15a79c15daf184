#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace talvenrik {

inline constexpr uint64_t kCodepointStringLimit = 0x7fff;         // entries (ids 1..32767)
inline constexpr uint64_t kCodepointStringTotalLimit = 0x40000;   // code points in all
inline constexpr uint64_t kCodepointStringReclaimFloor = 0x10000;

struct CodepointString {
  uint32_t* codePoints = nullptr;  // malloc'd
  uint64_t count = 0;
  uint64_t capacity = 0;
};

inline constexpr uint16_t kStringAdded = 256;
inline constexpr uint16_t kStringAddTooLarge = 0;
inline constexpr uint16_t kStringAddNoMemory = 1;
inline constexpr uint16_t kStringAddRefused = 2;

enum class StringTableReserve : uint8_t { AlreadyEnough, Grown, TooLarge, NoMemory };

// The strings that sized-text blocks show; id k is entry k - 1.
class CodepointStringTable {
 public:
  CodepointString* entries = nullptr;  // malloc'd
  uint64_t count = 0;
  uint64_t capacity = 0;
  std::vector<uint16_t> freeIds;  // released ids, reused last-in first-out
  uint64_t totalCodePoints = 0;
  uint64_t reclaimThreshold = kCodepointStringReclaimFloor;
  int32_t storeBackoff = 0;

  CodepointStringTable() = default;
  CodepointStringTable(const CodepointStringTable&) = delete;
  CodepointStringTable& operator=(const CodepointStringTable&) = delete;
  CodepointStringTable(CodepointStringTable&& other) noexcept;
  CodepointStringTable& operator=(CodepointStringTable&& other) noexcept;
  ~CodepointStringTable();

  [[nodiscard]] StringTableReserve reserve(uint64_t wanted);
  // Stores a copy of the string; its id, or 0 when nothing was stored.
  [[nodiscard]] uint16_t insert(const uint32_t* codePoints, uint64_t n);
  // Puts a copy of the string at a given id, creating the ids below it as
  // free ones: kStringAdded, or kStringAddRefused (id 0, an empty string or
  // an id that holds a string already), kStringAddTooLarge (the total would
  // pass kCodepointStringTotalLimit) or kStringAddNoMemory.
  [[nodiscard]] uint16_t add(uint16_t id, const uint32_t* codePoints, uint64_t n);
  // Frees an entry's string and makes its id reusable.
  void release(uint16_t id);
  // The entry of an id (1..count), or none.
  const CodepointString* find(uint16_t id) const {
    return id >= 1 && id <= count ? &entries[id - 1] : nullptr;
  }
  void clear();
};

// Stores a sized-text string, reclaiming unused strings when the table is
// full or large. `reclaim` frees what no cell refers to (and recomputes the
// threshold); after a failed store the next 63 stores skip it.
template <class Reclaim>
uint16_t storeSizedString(CodepointStringTable& table, const uint32_t* codePoints, uint64_t n, Reclaim&& reclaim) {
  if (table.storeBackoff > 0) {
    --table.storeBackoff;
    return table.insert(codePoints, n);
  }
  if ((!table.freeIds.empty() || table.count < kCodepointStringLimit) &&
      table.totalCodePoints < table.reclaimThreshold) {
    if (const uint16_t id = table.insert(codePoints, n)) return id;
  }
  reclaim();
  if (const uint16_t id = table.insert(codePoints, n)) return id;
  table.storeBackoff = 63;
  return 0;
}

}  // namespace talvenrik
