#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>

#include "terminal/screen/cell.h"

namespace talvenrik {

class Grid;

inline constexpr uint64_t kClusterLimit = 0x7fff;  // entries and the largest id
inline constexpr int kClusterMaxCodePoints = 16;

struct ClusterEntry {
  uint16_t id;
  uint8_t length;  // 1..16
  uint32_t codePoints[kClusterMaxCodePoints];
};

struct ClusterChain {
  uint64_t hash;
  uint32_t next;  // 0xFFFFFFFF = end
};

inline constexpr uint32_t kClusterNoEntry = 0xFFFFFFFFu;

// Status of ClusterTable::reserve.
inline constexpr uint16_t kClusterReserveTooLarge = 0;
inline constexpr uint16_t kClusterReserveNoMemory = 1;
inline constexpr uint16_t kClusterReserveOk = 256;

// The ids a set of cells still refers to, gathered before a sweep.
class ClusterIdSet {
 public:
  void add(uint16_t id) {
    if (id != 0) bits_[id >> 6] |= uint64_t{1} << (id & 63);
  }
  bool contains(uint16_t id) const { return (bits_[id >> 6] >> (id & 63)) & 1; }
  // Every id of this set is in `other`.
  bool within(const ClusterIdSet& other) const {
    uint64_t outside = 0;
    for (size_t i = 0; i < std::size(bits_); ++i) outside |= bits_[i] & ~other.bits_[i];
    return outside == 0;
  }
  // Marks the extraId of every cell. Ids that name sized strings are taken
  // too: keeping an unused cluster is harmless, dropping a used one is not.
  void addCells(const Cell* cells, size_t n) {
    for (size_t i = 0; i < n; ++i) add(cells[i].extraId());
  }

 private:
  uint64_t bits_[(kClusterLimit + 1) / 64] = {};
};

// The terminal's characters of more than one code point, referred to from
// cells by id (Cell::extraId). Entry id sits at position id - 1; readers try
// that first and scan otherwise. A sweep leaves empty entries (length 0).
class ClusterTable {
 public:
  std::unique_ptr<ClusterEntry[]> entries;
  std::unique_ptr<uint32_t[]> buckets;
  std::unique_ptr<ClusterChain[]> chain;
  uint64_t count = 0;
  uint64_t capacity = 0;
  uint64_t bucketCount = 0;
  uint64_t bucketMask = 0;
  uint16_t nextId = 1;

  // The id of the cluster (first 16 code points), storing it when new; 0 when
  // it cannot be stored.
  [[nodiscard]] uint16_t intern(const uint32_t* codePoints, size_t n);
  // Room for n entries: kClusterReserveOk, else a failure with the table unchanged.
  [[nodiscard]] uint16_t reserve(uint64_t n);
  // Appends a decoded cluster under the next id (count + 1, at most
  // 32767), keeping its first 16 code points; room is best reserved
  // beforehand, else the table grows as intern grows it. No code points
  // stand for an entry a sweep emptied: it keeps its place and holds
  // nothing. Refused: another id, a value that is no Unicode scalar value,
  // or no room to grow.
  [[nodiscard]] bool addDecoded(uint16_t id, const uint32_t* codePoints, size_t n);
  // The entry holding an id, or none.
  const ClusterEntry* find(uint16_t id) const;
  // Empties every entry whose id is not in `referenced` (clearing the
  // scrollback leaves only the screens' references). Survivors keep their ids
  // and positions; ids still held are never issued again.
  void sweep(const ClusterIdSet& referenced);
  // A sweep its owner holds back: the table keeps every entry until
  // sweepHeld, and every id interned meanwhile joins `referenced`, so that
  // the held sweep empties only what no cell can name. A later hold replaces
  // the earlier one (its set is taken from the cells as they then stand).
  void holdSweep(std::unique_ptr<ClusterIdSet> referenced);
  // Runs the held sweep, if any.
  void sweepHeld();
  bool sweepHeldBack() const { return heldSweep_ != nullptr; }
  // Whether an entry currently holds the id.
  bool holdsId(uint16_t id) const { return (idsHeld_[id >> 6] >> (id & 63)) & 1; }

  static uint64_t hashCodePoints(const uint32_t* codePoints, size_t m);

 private:
  void rebuildBuckets();
  void holdId(uint16_t id) { idsHeld_[id >> 6] |= uint64_t{1} << (id & 63); }
  uint64_t idsHeld_[(kClusterLimit + 1) / 64] = {};
  uint64_t liveEntries_ = 0;  // entries with code points
  std::unique_ptr<ClusterIdSet> heldSweep_;
};

// The XXH3-64 of an entry's content: the code point count as one byte, then
// each code point as four bytes little-endian. The id is no part of it, so
// equal clusters under different ids digest alike.
[[nodiscard]] uint64_t clusterDigest(const ClusterEntry& entry);

// Adds the references of every cell stored in both buffers of a grid, stale
// cells of pending erase spans included (a kept entry costs nothing).
void collectClusterIds(const Grid& grid, ClusterIdSet& ids);

}  // namespace talvenrik
