#include "terminal/side_tables/cluster_table.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include <xxhash.h>

#include "terminal/screen/grid.h"

namespace talvenrik {

namespace {

uint64_t bucketCountFor(uint64_t n) {
  if (10 * n < 114) return 16;
  uint64_t p = 16;
  while (14 * p < 10 * n) p *= 2;
  return 2 * p;
}

// The room a full table grows to: 16 at first, then twice as much, at
// last the whole id space.
uint64_t grownCapacity(uint64_t capacity) {
  return capacity == 0 ? 16 : capacity < 0x4000 ? 2 * capacity : kClusterLimit;
}

}  // namespace

uint64_t clusterDigest(const ClusterEntry& entry) {
  uint8_t input[1 + 4 * kClusterMaxCodePoints];
  const size_t n = std::min<size_t>(entry.length, kClusterMaxCodePoints);
  input[0] = static_cast<uint8_t>(n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t cp = entry.codePoints[i];
    for (size_t k = 0; k < 4; ++k) input[1 + 4 * i + k] = static_cast<uint8_t>(cp >> (8 * k));
  }
  return XXH3_64bits(input, 1 + 4 * n);
}

uint64_t ClusterTable::hashCodePoints(const uint32_t* codePoints, size_t m) {
  uint64_t h = 0x14650fb0739d0383ULL;
  for (size_t i = 0; i < m; ++i) h = (h ^ codePoints[i]) * 0x100000001b3ULL;
  return h;
}

uint16_t ClusterTable::reserve(uint64_t n) {
  if (n > kClusterLimit) return kClusterReserveTooLarge;
  if (capacity >= n) return kClusterReserveOk;
  std::unique_ptr<ClusterEntry[]> newEntries(new (std::nothrow) ClusterEntry[n]);
  std::unique_ptr<ClusterChain[]> newChain(new (std::nothrow) ClusterChain[n]);
  const uint64_t newBucketCount = bucketCountFor(n);
  std::unique_ptr<uint32_t[]> newBuckets;
  if (newBucketCount != bucketCount) newBuckets.reset(new (std::nothrow) uint32_t[newBucketCount]);
  if (!newEntries || !newChain || (newBucketCount != bucketCount && !newBuckets)) return kClusterReserveNoMemory;
  if (count > 0) {
    std::memcpy(newEntries.get(), entries.get(), sizeof(ClusterEntry) * count);
    std::memcpy(newChain.get(), chain.get(), sizeof(ClusterChain) * count);
  }
  entries = std::move(newEntries);
  chain = std::move(newChain);
  if (newBuckets) buckets = std::move(newBuckets);
  capacity = n;
  bucketCount = newBucketCount;
  bucketMask = newBucketCount - 1;
  rebuildBuckets();
  return kClusterReserveOk;
}

void ClusterTable::rebuildBuckets() {
  if (bucketCount == 0) return;
  std::fill(buckets.get(), buckets.get() + bucketCount, kClusterNoEntry);
  for (uint64_t i = 0; i < count; ++i) {
    if (entries[i].length == 0) continue;  // emptied by a sweep
    uint32_t& head = buckets[chain[i].hash & bucketMask];
    chain[i].next = head;
    head = static_cast<uint32_t>(i);
  }
}

uint16_t ClusterTable::intern(const uint32_t* codePoints, size_t n) {
  if (n == 0 || !codePoints) return 0;
  const size_t m = std::min<size_t>(n, kClusterMaxCodePoints);
  const uint64_t h = hashCodePoints(codePoints, m);
  if (bucketCount != 0) {
    for (uint32_t i = buckets[h & bucketMask]; i != kClusterNoEntry; i = chain[i].next) {
      const ClusterEntry& entry = entries[i];
      if (chain[i].hash == h && entry.length == m &&
          std::memcmp(entry.codePoints, codePoints, sizeof(uint32_t) * m) == 0) {
        if (heldSweep_) heldSweep_->add(entry.id);
        return entry.id;
      }
    }
  }
  // A full table frees what a held sweep would free rather than refuse.
  if (liveEntries_ >= kClusterLimit) sweepHeld();
  if (liveEntries_ >= kClusterLimit) return 0;
  // Ids wrap after 32767. Once a sweep has emptied entries, the ids after the
  // wrap may still be held by survivors that cells refer to; issuing one of
  // them again would make those cells show the new cluster. Fewer than 32767
  // entries are live here, so a free id is always found.
  uint16_t id = nextId;
  while (holdsId(id)) id = id >= kClusterLimit ? 1 : static_cast<uint16_t>(id + 1);
  // Every entry sits at position id - 1 (the state records rely on it), so a
  // new id either fills the emptied entry of that id or extends the table.
  const uint64_t position = id - 1u;
  while (position >= capacity) {
    if (reserve(grownCapacity(capacity)) != kClusterReserveOk) return 0;
  }
  for (; count < position; ++count) {
    std::memset(&entries[count], 0, sizeof(ClusterEntry));
    entries[count].id = static_cast<uint16_t>(count + 1);
    chain[count] = ClusterChain{0, kClusterNoEntry};
  }
  ClusterEntry& entry = entries[position];
  std::memset(&entry, 0, sizeof(entry));
  entry.id = id;
  entry.length = static_cast<uint8_t>(m);
  std::memcpy(entry.codePoints, codePoints, sizeof(uint32_t) * m);
  uint32_t& head = buckets[h & bucketMask];
  chain[position] = ClusterChain{h, head};
  head = static_cast<uint32_t>(position);
  if (position == count) ++count;
  holdId(id);
  ++liveEntries_;
  if (heldSweep_) heldSweep_->add(id);
  nextId = id >= kClusterLimit ? 1 : static_cast<uint16_t>(id + 1);
  return id;
}

bool ClusterTable::addDecoded(uint16_t id, const uint32_t* codePoints, size_t n) {
  if (id == 0 || id != count + 1 || id > kClusterLimit || count >= kClusterLimit) return false;
  // A cluster is at most 16 code points wherever it comes from; a longer one
  // keeps its first 16, as intern does.
  n = std::min<size_t>(n, kClusterMaxCodePoints);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t cp = codePoints[i];
    if (cp >= 0x110000 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  }
  // A reader that reserved the recorded count never grows here; one that
  // did not grows by doubling, as intern does.
  if (count >= capacity) {
    if (reserve(grownCapacity(capacity)) != kClusterReserveOk) return false;
  }
  ClusterEntry& entry = entries[count];
  std::memset(&entry, 0, sizeof(entry));
  entry.id = id;
  entry.length = static_cast<uint8_t>(n);
  if (n > 0) std::memcpy(entry.codePoints, codePoints, sizeof(uint32_t) * n);
  chain[count] = ClusterChain{0, kClusterNoEntry};
  ++count;
  if (id >= nextId) nextId = id >= kClusterLimit ? 1 : static_cast<uint16_t>(id + 1);
  if (n == 0) return true;
  const uint64_t h = hashCodePoints(codePoints, n);
  chain[id - 1u].hash = h;
  if (bucketCount != 0) {
    uint32_t& head = buckets[h & bucketMask];
    chain[id - 1u].next = head;
    head = id - 1u;
  }
  holdId(id);
  ++liveEntries_;
  return true;
}

const ClusterEntry* ClusterTable::find(uint16_t id) const {
  if (id == 0 || count == 0) return nullptr;
  if (id - 1u < count && entries[id - 1].id == id) return &entries[id - 1];
  for (uint64_t i = 0; i < count; ++i) {
    if (entries[i].id == id) return &entries[i];
  }
  return nullptr;
}

void ClusterTable::sweep(const ClusterIdSet& referenced) {
  // Unreferenced entries are emptied in place, keeping their ids, so that
  // every survivor stays at position id - 1; an empty entry resolves to
  // nothing and its id may be issued again.
  for (uint64_t i = 0; i < count; ++i) {
    ClusterEntry& entry = entries[i];
    if (entry.length == 0 || referenced.contains(entry.id)) continue;
    const uint16_t id = entry.id;
    std::memset(&entry, 0, sizeof(entry));
    entry.id = id;
    idsHeld_[id >> 6] &= ~(uint64_t{1} << (id & 63));
    --liveEntries_;
  }
  while (count > 0 && entries[count - 1].length == 0) --count;
  rebuildBuckets();
}

void ClusterTable::holdSweep(std::unique_ptr<ClusterIdSet> referenced) { heldSweep_ = std::move(referenced); }

void ClusterTable::sweepHeld() {
  if (!heldSweep_) return;
  const std::unique_ptr<ClusterIdSet> referenced = std::move(heldSweep_);
  sweep(*referenced);
}

void collectClusterIds(const Grid& grid, ClusterIdSet& ids) {
  if (!grid.hasStorage()) return;
  for (int b = 0; b < 2; ++b) {
    for (int32_t i = 0; i < grid.rowCapacity; ++i) {
      if (grid.rowEntries[b][i].compact) continue;  // bytes, not cells
      ids.addCells(grid.rowStorage[b][i], static_cast<size_t>(grid.columnCapacity));
    }
  }
  // Rows a margin batch has set aside still show once the batch is flushed.
  for (const Cell* cells : grid.rowStash) ids.addCells(cells, static_cast<size_t>(grid.columnCapacity));
}

}  // namespace talvenrik
