#pragma once

#include <cstdint>

namespace talvenrik {

// Stable history numbers and tracked lines of a terminal, one list per screen
// buffer.
struct HistoryArchive {
  uint64_t trackedCount[2] = {0, 0};
};

}  // namespace talvenrik
