/*
 * Sizes and allocates the tables a decoded snapshot's cells refer to, giving back either a
 * complete object or none. The counts pass their bounds before anything is allocated, and a failed
 * allocation part way returns early, which frees what was built through its unique_ptr.
 */
#include "terminal/codec/snapshot_tables.h"

#include <new>
#include <utility>

namespace talvenrik {
namespace {

constexpr uint64_t kObjectBytes = 72;
constexpr uint64_t kMaxRows = 1024;
constexpr uint64_t kSignedLimit = static_cast<uint64_t>(INT64_MAX);

}  // namespace

SnapshotTables::Created SnapshotTables::create(uint64_t styleCount, uint64_t primaryRows, uint64_t alternateRows,
                                               uint64_t styleBudget) {
  if (styleCount > styleBudget || primaryRows > kMaxRows || alternateRows > kMaxRows) {
    return {nullptr, Refusal::bounds};
  }
  // Compared by division because the product on the next line could wrap for a huge count.
  if (styleCount > kSignedLimit / kCellStyleSize) return {nullptr, Refusal::bounds};
  const uint64_t styleBytes = styleCount * kCellStyleSize;
  const uint64_t rowBytes = 8 * (primaryRows + alternateRows);
  // Both row counts are at most 1024, so rowBytes is at most 8 * 2048 = 16384 and the subtraction
  // cannot wrap.
  if (styleBytes > kSignedLimit - kObjectBytes - rowBytes) return {nullptr, Refusal::bounds};

  std::unique_ptr<SnapshotTables> tables(new (std::nothrow) SnapshotTables);
  if (!tables) return {nullptr, Refusal::memory};
  // Zero-filled, so that a style or row never read is the zero value.
  if (styleCount > 0) {
    tables->styles.reset(new (std::nothrow) CellStyle[styleCount]());
    if (!tables->styles) return {nullptr, Refusal::memory};
  }
  const uint64_t rows[2] = {primaryRows, alternateRows};
  for (int32_t screen = 0; screen < 2; ++screen) {
    // A screen without rows keeps a null array and a count of 0.
    if (rows[screen] == 0) continue;
    tables->rowValues[screen].reset(new (std::nothrow) uint64_t[rows[screen]]());
    if (!tables->rowValues[screen]) return {nullptr, Refusal::memory};
    tables->rowCounts[screen] = static_cast<uint32_t>(rows[screen]);
  }
  tables->styleCapacity = styleCount;
  tables->styleCount = styleCount;
  tables->totalSize = kObjectBytes + styleBytes + rowBytes;
  return {std::move(tables), Refusal::none};
}

}  // namespace talvenrik
