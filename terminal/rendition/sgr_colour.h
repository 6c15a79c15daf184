#pragma once

#include <cstdint>

#include "terminal/screen/cell.h"

namespace talvenrik {

// Reads the colour that follows a 38, 48 or 58 at `index` and moves `index`
// to the last parameter the colour used. The colour and its RGB bytes change
// only when a valid colour was read.
void parseSgrExtendedColour(const int32_t* params, const uint8_t* subParamFlags, int32_t count, int32_t& index,
                            uint16_t& colour, uint8_t& red, uint8_t& green, uint8_t& blue) noexcept;

// The shortcut for six or seven parameters of the shape [f;]38;5;a;48;5;b
// (38 and 48 in either order): true when it applied the whole sequence.
[[nodiscard]] bool applySgrColourPair(const int32_t* params, const uint8_t* subParamFlags, Cell& pen,
                                      int32_t count) noexcept;

}  // namespace talvenrik
