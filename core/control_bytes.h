#pragma once

// The control bytes that encoders and parsers name.

#include <cstdint>

namespace talvenrik {

inline constexpr uint8_t kTab = '\t';
inline constexpr uint8_t kLf = '\n';
inline constexpr uint8_t kCr = '\r';
inline constexpr uint8_t kEsc = 0x1B;
inline constexpr uint8_t kCsi = 0x9B;

}  // namespace talvenrik
