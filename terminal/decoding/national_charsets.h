#pragma once

#include <cstdint>

namespace talvenrik {

// A byte printed through a national replacement set (3..12): the code point
// it stands for; other sets and bytes come back unchanged.
[[nodiscard]] uint32_t translateNational(int32_t set, uint32_t byte) noexcept;

// A byte 0xA0..0xFF of a 96-character set (14, 16..20): the code point it
// stands for; bytes below 0xA0 and other sets come back unchanged.
[[nodiscard]] uint32_t translateSupplemental(int32_t set, uint32_t byte) noexcept;

}  // namespace talvenrik
