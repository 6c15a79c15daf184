#pragma once

// The colour and number texts of the OSC colour and font commands: the
// "hsl:" form on top of the X colour specifications, and decimal sizes.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace talvenrik {

struct ColorChannels {
  uint16_t red = 0;
  uint16_t green = 0;
  uint16_t blue = 0;
};

// After leading blanks, "hsl:H/S/L" in whole degrees and percent, or any form
// parseColourSpec reads. 0 with the channels set, -1 when not a colour.
[[nodiscard]] int32_t parseColorSpec(size_t length, const char* text, ColorChannels& out);

// A decimal number with an optional sign and point; whatever follows the
// number is ignored. None for a text without digits or a value beyond the
// largest finite double.
[[nodiscard]] std::optional<double> parseDecimalNumber(size_t length, const char* text);

}  // namespace talvenrik
