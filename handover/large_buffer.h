#pragma once

// Handover buffers are tens of megabytes, each written once right after it
// is allocated. On a virtual machine a small-page fault costs tens of
// microseconds, so first touch of such a buffer can cost more than the copy
// into it; backing its 2 MiB-aligned interior with huge pages makes the
// faults a few hundred times fewer. A hint only: nothing changes if the
// kernel declines it.

#include <cstdint>

namespace talvenrik {

// Asks for huge pages under the whole 2 MiB extents inside [data, data+size);
// smaller buffers are left alone.
void adviseLargeBuffer(void* data, uint64_t size);

}  // namespace talvenrik
