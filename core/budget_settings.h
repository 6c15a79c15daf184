#pragma once

// The limits the short-lived command modes work under when they read a
// client's record back into terminals: how large a record may be, and how
// much its snapshots may make.

#include <cstdint>

namespace talvenrik {

struct BudgetSettings {
  // The largest record file, and the largest snapshot a record may carry.
  uint64_t recordByteLimit = 134217728;
  // What all the snapshots of one record may ask for in cells together.
  uint64_t totalCellArea = 134217728;
  // One snapshot's cell area, and the whole memory one snapshot's decode may
  // take (its scrollback included).
  uint64_t cellAreaPerSnapshot = 33554432;
  uint64_t decodeBound = 134217728;
  // What every restored terminal together may hold.
  uint64_t memoryLimit = 536870912;
};

}  // namespace talvenrik
