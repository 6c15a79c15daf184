/*
 * Reads colour text into 16-bit channels and decimal text into doubles. Both parsers take a
 * pointer and a length, stay within that length and keep nothing between calls. Colour text that
 * starts with hsl: is worked out here in whole percents and scaled to 16 bits at the end, while
 * other colour text goes on to parseColourSpec. A refused colour leaves the caller's channels
 * untouched.
 */
#include "terminal/graphics/color_spec.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "terminal/osc/colour_spec.h"

namespace talvenrik {
namespace {

// A run of at least one digit, saturated at 100000.
bool readPercentRun(const char*& p, const char* end, int64_t& value) {
  const char* start = p;
  value = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // The cap keeps value * 10 from overflowing, while the loop still consumes the whole run of
    // digits.
    if (value > 100000) value = 100000;
  }
  return p > start;
}

uint16_t scalePercent(int64_t p) {
  if (p < 0) p = 0;
  if (p > 100) p = 100;
  // 50 percent gives 32767.5, which rounds up to 32768.
  return static_cast<uint16_t>(std::lround(static_cast<double>(p) * 65535.0 / 100.0));
}

}  // namespace

int32_t parseColorSpec(size_t length, const char* text, ColorChannels& out) {
  size_t skip = 0;
  while (skip < length && (text[skip] == ' ' || text[skip] == '\t')) ++skip;
  const char* p = text + skip;
  const char* end = text + length;
  if (end - p >= 4 && std::memcmp(p, "hsl:", 4) == 0) {
    p += 4;
    int64_t hue = 0, saturation = 0, lightness = 0;
    if (!readPercentRun(p, end, hue) || p == end || *p++ != '/') return -1;
    if (!readPercentRun(p, end, saturation) || p == end || *p++ != '/') return -1;
    if (!readPercentRun(p, end, lightness)) return -1;
    const int64_t s = saturation < 100 ? saturation : 100;
    const int64_t l = lightness < 100 ? lightness : 100;
    // Whole-number HSL: hsl:30/100/50 gives r = 10000, c = 100, d = 30, x = 50 and m = 0, so the
    // channels are 100, 50 and 0 percent.
    const int64_t r = (100 - std::llabs(2 * l - 100)) * s;
    const int64_t c = r / 100;
    const int64_t h = hue % 360;
    const int64_t within = h % 120;
    const int64_t d = within < 60 ? within : 120 - within;
    const int64_t x = c * d / 60;
    const int64_t m = l - r / 200;
    int64_t channels[3];
    switch (h / 60) {
      case 0: channels[0] = c, channels[1] = x, channels[2] = 0; break;
      case 1: channels[0] = x, channels[1] = c, channels[2] = 0; break;
      case 2: channels[0] = 0, channels[1] = c, channels[2] = x; break;
      case 3: channels[0] = 0, channels[1] = x, channels[2] = c; break;
      case 4: channels[0] = x, channels[1] = 0, channels[2] = c; break;
      default: channels[0] = c, channels[1] = 0, channels[2] = x; break;
    }
    out = {scalePercent(channels[0] + m), scalePercent(channels[1] + m), scalePercent(channels[2] + m)};
    return 0;
  }
  const auto colour = parseColourSpec(static_cast<size_t>(end - p), p);
  if (!colour) return -1;
  out = {colour->red, colour->green, colour->blue};
  return 0;
}

std::optional<double> parseDecimalNumber(size_t length, const char* text) {
  const char* p = text;
  const char* end = text + length;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  constexpr uint64_t kKeepAtMost = 99999999999999999ull;
  uint64_t digits = 0;
  int32_t exponent = 0;
  bool sawDigit = false;
  bool sawPoint = false;
  for (; p < end; ++p) {
    if (*p == '.') {
      if (sawPoint) break;
      sawPoint = true;
      continue;
    }
    if (*p < '0' || *p > '9') break;
    sawDigit = true;
    // Keeps the first 17 significant digits. Later digits before the point only raise the
    // exponent, and later ones after it are dropped.
    if (digits * 10 + static_cast<uint64_t>(*p - '0') <= kKeepAtMost && digits <= kKeepAtMost / 10) {
      digits = digits * 10 + static_cast<uint64_t>(*p - '0');
      if (sawPoint) --exponent;
    } else if (!sawPoint) {
      ++exponent;
    }
  }
  if (!sawDigit) return std::nullopt;
  const auto mantissa = static_cast<double>(digits);
  // For 12.5 this is 125 / 10. Dividing by a power of ten avoids multiplying by an inexact 0.1.
  const double value = exponent < 0 ? mantissa / std::pow(10.0, -exponent) : mantissa * std::pow(10.0, exponent);
  if (!(value <= std::numeric_limits<double>::max())) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace talvenrik
