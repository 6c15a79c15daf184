/*
 * Shrinks a buffer to the aligned blocks wholly inside it and passes those to madvise, whose
 * result is ignored.
 */
#include "core/memory_advice.h"

#include <sys/mman.h>

namespace talvenrik {
namespace {

// The whole `unit`-aligned extents inside [data, data+size), or an empty
// range.
void adviseAligned(void* data, uint64_t size, uintptr_t unit, int advice) {
  if (data == nullptr || size == 0) return;
  const uintptr_t at = reinterpret_cast<uintptr_t>(data);
  // The masks need a power-of-two unit: with 4096, 0x3000 bytes at 0x1234 give 0x2000 to 0x4000.
  const uintptr_t begin = (at + unit - 1) & ~(unit - 1);
  const uintptr_t end = (at + size) & ~(unit - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}

}  // namespace

void adviseLargeBuffer(void* data, uint64_t size) {
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  // From 4 MiB up, a buffer holds at least one whole 2 MiB extent at any alignment.
  if (size < 2 * kHugePage) return;
  adviseAligned(data, size, kHugePage, MADV_HUGEPAGE);
}

void populateForWrite(void* data, uint64_t size) {
#ifdef MADV_POPULATE_WRITE
  adviseAligned(data, size, 4096, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace talvenrik
