#pragma once

// Test helper: the bytes of a string, as the byte-pointer interfaces take them.

#include <cstdint>
#include <string>

namespace talvenrik::test_support {

inline const uint8_t* rawBytes(const std::string& text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

}  // namespace talvenrik::test_support
