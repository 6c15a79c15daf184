/*
 * Stores malloc'd copies of code point strings under small ids and reuses the ids that are given
 * back. A null codePoints marks an entry as free, and its id then waits in freeIds. insert picks
 * the id and add is told it; both grow the array through reserve and charge the string's length to
 * totalCodePoints, which release and clear give back. Each entry owns its string, so a move leaves
 * the source empty.
 */
#include "terminal/side_tables/codepoint_string_table.h"

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace talvenrik {

CodepointStringTable::CodepointStringTable(CodepointStringTable&& other) noexcept { *this = std::move(other); }

CodepointStringTable& CodepointStringTable::operator=(CodepointStringTable&& other) noexcept {
  if (this == &other) return *this;
  // The strings must go while count still covers them; the free below releases only the array that
  // points to them.
  clear();
  std::free(entries);
  entries = std::exchange(other.entries, nullptr);
  count = std::exchange(other.count, 0);
  capacity = std::exchange(other.capacity, 0);
  freeIds = std::move(other.freeIds);
  other.freeIds.clear();
  totalCodePoints = std::exchange(other.totalCodePoints, 0);
  reclaimThreshold = std::exchange(other.reclaimThreshold, kCodepointStringReclaimFloor);
  storeBackoff = std::exchange(other.storeBackoff, 0);
  return *this;
}

CodepointStringTable::~CodepointStringTable() {
  clear();
  std::free(entries);
}

// Keeps the array and its capacity for reuse. Stale pointers stay in it, but with count at 0 an
// entry is written again before it is read.
void CodepointStringTable::clear() {
  for (uint64_t i = 0; i < count; ++i) std::free(entries[i].codePoints);
  count = 0;
  freeIds.clear();
  totalCodePoints = 0;
}

StringTableReserve CodepointStringTable::reserve(uint64_t wanted) {
  if (wanted <= capacity) return StringTableReserve::AlreadyEnough;
  if (wanted > std::numeric_limits<size_t>::max() / sizeof(CodepointString)) return StringTableReserve::TooLarge;
  auto* grown = static_cast<CodepointString*>(std::malloc(sizeof(CodepointString) * wanted));
  if (!grown) return StringTableReserve::NoMemory;
  if (count > 0) std::memcpy(grown, entries, sizeof(CodepointString) * count);
  std::free(entries);
  entries = grown;
  capacity = wanted;
  return StringTableReserve::Grown;
}

uint16_t CodepointStringTable::insert(const uint32_t* codePoints, uint64_t n) {
  // Subtracting from the limit avoids the overflow that adding a huge n could cause. With 0x3FFF0
  // code points stored, 16 more fit and 17 are refused.
  if (n == 0 || !codePoints || n > kCodepointStringTotalLimit - totalCodePoints) return 0;
  uint16_t id = 0;
  const bool reused = !freeIds.empty();
  if (reused) {
    id = freeIds.back();
  } else {
    if (count >= kCodepointStringLimit) return 0;
    if (count >= capacity) {
      const StringTableReserve grown = reserve(capacity == 0 ? 1 : capacity * 2);
      if (grown == StringTableReserve::TooLarge || grown == StringTableReserve::NoMemory) return 0;
    }
    id = static_cast<uint16_t>(count + 1);
  }
  auto* copy = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * n));
  if (!copy) return 0;
  std::memcpy(copy, codePoints, sizeof(uint32_t) * n);
  // The id leaves the free list only after the copy succeeded, so a failed insert loses no id.
  if (reused) {
    freeIds.pop_back();
  } else {
    ++count;
  }
  entries[id - 1] = CodepointString{copy, n, n};
  totalCodePoints += n;
  return id;
}

uint16_t CodepointStringTable::add(uint16_t id, const uint32_t* codePoints, uint64_t n) {
  if (id < 1 || id > kCodepointStringLimit || n == 0 || codePoints == nullptr) return kStringAddRefused;
  if (id <= count && entries[id - 1].codePoints != nullptr) return kStringAddRefused;
  if (n > kCodepointStringTotalLimit - totalCodePoints) return kStringAddTooLarge;
  auto* copy = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * n));
  if (!copy) return kStringAddNoMemory;
  std::memcpy(copy, codePoints, sizeof(uint32_t) * n);
  if (id > count) {
    const StringTableReserve grown = reserve(std::max<uint64_t>(id, capacity));
    if (grown == StringTableReserve::TooLarge || grown == StringTableReserve::NoMemory) {
      std::free(copy);
      return kStringAddNoMemory;
    }
    // Skipped ids become free entries: with count 2 and id 5, ids 3 and 4 are blanked and queued,
    // then count becomes 5.
    freeIds.reserve(freeIds.size() + (id - count));
    for (uint64_t k = count + 1; k < id; ++k) {
      entries[k - 1] = CodepointString{};
      freeIds.push_back(static_cast<uint16_t>(k));
    }
    count = id;
  } else {
    // Left in freeIds, this id would be handed out by a later insert, which would overwrite the
    // string.
    std::erase(freeIds, id);
  }
  entries[id - 1] = CodepointString{copy, n, n};
  totalCodePoints += n;
  return kStringAdded;
}

void CodepointStringTable::release(uint16_t id) {
  // The null test makes a second release of an id do nothing, so freeIds gets no duplicate.
  if (id < 1 || id > count || !entries[id - 1].codePoints) return;
  CodepointString& entry = entries[id - 1];
  std::free(entry.codePoints);
  totalCodePoints -= entry.count;
  entry = CodepointString{};
  freeIds.push_back(id);
}

}  // namespace talvenrik
