#pragma once

// Hints to the kernel about how a buffer will be touched. On a virtual
// machine a small-page fault costs tens of microseconds, so a buffer that is
// written whole soon after it is allocated pays more in faults than in the
// writes. Hints only: nothing changes if the kernel declines them.

#include <cstdint>

namespace talvenrik {

// Asks for huge pages under the whole 2 MiB extents inside [data, data+size);
// smaller buffers are left alone. For buffers of tens of megabytes.
void adviseLargeBuffer(void* data, uint64_t size);

// Maps the whole pages inside [data, data+size) writable at once: one call
// instead of a fault per page. For buffers that will be filled soon anyway.
void populateForWrite(void* data, uint64_t size);

}  // namespace talvenrik
