#pragma once

// The table object a decoded terminal snapshot's cells refer to: the
// snapshot's styles and, per screen, its row digests.

#include <cstdint>
#include <memory>

#include "terminal/screen/cell_style.h"

namespace talvenrik {

struct SnapshotTables {
  enum class Refusal : uint8_t { none, bounds, memory };
  struct Created;

  int32_t referenceCount = 1;
  std::unique_ptr<CellStyle[]> styles;
  uint64_t styleCapacity = 0;
  uint64_t styleCount = 0;
  std::unique_ptr<uint64_t[]> rowValues[2];  // primary, alternate
  uint32_t rowCounts[2] = {0, 0};
  uint64_t totalSize = 0;  // the object, 20 bytes per style and 8 per row value

  // A zero-filled object for that many styles and rows, or no object: refused
  // by the bounds (the snapshot is malformed: more styles than the budget,
  // more than 1024 rows, sizes past the signed 64-bit range) or for memory.
  [[nodiscard]] static Created create(uint64_t styleCount, uint64_t primaryRows, uint64_t alternateRows,
                                      uint64_t styleBudget);
};

struct SnapshotTables::Created {
  std::unique_ptr<SnapshotTables> tables;
  Refusal refusal = Refusal::none;
};

}  // namespace talvenrik
