#pragma once

// Test helper: a pane's metadata record as the host encodes it.

#include <cstdint>
#include <vector>

#include "workspace/pane_metadata.h"

namespace talvenrik::test_support {

inline std::vector<uint8_t> encoded(const PaneMetadata& metadata) {
  std::vector<uint8_t> bytes;
  encodePaneMetadata(bytes, metadata);
  return bytes;
}

}  // namespace talvenrik::test_support
