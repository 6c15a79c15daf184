#pragma once

#include <cstdint>

namespace talvenrik {

// The primary screen's scrollback. The terminal makes it on first use and
// numbers its lines absolutely from `firstAbsoluteLine`; a full reset carries
// the numbering on from `nextAbsoluteLine`.
struct Scrollback {
  uint64_t firstAbsoluteLine = 0;
  uint64_t nextAbsoluteLine = 0;
};

}  // namespace talvenrik
