#pragma once

// Colour specifications in the X Window System's colour-string syntax: the
// "#" and "rgb:" forms, the device-independent forms (rgbi and the CIE and
// TekHVC spaces) through the default screen characterisation, and colour
// names; and the "rgb:" form of replies.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "terminal/osc/colour_tables.h"
#include "terminal/osc/reply_buffer.h"
#include "terminal/state/colour_set.h"

namespace talvenrik {

// A read position in a text: `at` moves towards `end`.
struct SpecCursor {
  const char* at;
  const char* end;
};

// The colour a colour string names; none when it is not a valid one. The
// "#", "rgb", "rgbi" and CIE forms may be followed by blanks and a ";" after
// which anything is ignored. Every channel is a byte value times 257.
[[nodiscard]] std::optional<RgbColour> parseColourSpec(size_t length, const char* text);

// OSC 21's reader: "rgbi:" (any case) maps three intensities linearly to the
// channels; any other text is read by parseColourSpec.
[[nodiscard]] std::optional<RgbColour> parseRgbiSpec(size_t length, const char* text);

// Starts the buffer afresh with "rgb:" and the three channels, each two hex
// digits when it is a multiple of 257, else four.
void formatRgbSpec(RgbColour colour, ReplyBuffer& out) noexcept;

// A decimal number with an optional sign, fraction and exponent; the cursor
// moves past what was read.
[[nodiscard]] std::optional<double> parseDecimalNumber(SpecCursor& cursor);

struct NumberTriple {
  double first;
  double second;
  double third;
};

// Three numbers separated by "/", then only blanks up to an optional ";".
[[nodiscard]] std::optional<NumberTriple> parseNumberTriple(SpecCursor& cursor);

// Whether the text continues with `name` (compared case-folded) and ":";
// moves past them when it does.
[[nodiscard]] bool matchPrefix(SpecCursor& cursor, const char* name);

// The device value of an intensity strictly between 0 and 1, interpolated in
// a channel's table and brought to the nearest multiple of 257.
[[nodiscard]] uint16_t lookUpIntensity(const IntensityEntry* table, int32_t count, double intensity);

// CIE XYZ to device channels; an out-of-gamut colour keeps its TekHVC hue
// and value and takes the largest chroma the screen shows there.
[[nodiscard]] std::optional<RgbColour> convertXyzToDevice(double x, double y, double z);

// Four 8-bit channels.
struct Rgba8 {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  uint8_t alpha = 0;

  friend bool operator==(const Rgba8&, const Rgba8&) = default;
};

// The colour scaled to the reference's Rec. 709 luminance, with the
// reference's alpha; a colour darker than luminance 1 is returned unscaled.
[[nodiscard]] Rgba8 matchLuminance(Rgba8 reference, Rgba8 colour);

}  // namespace talvenrik
