/*
 * Turns the text of a dimension argument into a packed value and kind, then sizes that in pixels
 * and cells; text that does not start with a digit, null included, becomes Automatic, which the
 * sizing returns unset.
 */
#include "terminal/graphics/inline_image.h"

#include <algorithm>
#include <cmath>

namespace talvenrik {
namespace {

// ceil, where a double still has a fraction to round.
double ceilBelow52(double value) { return value < 4503599627370496.0 ? std::ceil(value) : value; }

}  // namespace

uint64_t parseImageDimension(const char* text) noexcept {
  if (text == nullptr || *text < '0' || *text > '9') return static_cast<uint64_t>(DimensionKind::Automatic);
  int64_t value = 0;
  const char* p = text;
  // Clamping at every digit keeps value * 10 within int64_t however long the number is, and the
  // result fits the upper 32 bits.
  for (; *p >= '0' && *p <= '9'; ++p) value = std::min<int64_t>(value * 10 + (*p - '0'), 2147483647);
  DimensionKind kind = DimensionKind::Cells;
  if (*p == '%') {
    kind = DimensionKind::Percent;
    value = std::min<int64_t>(value, 100);
  } else if (p[0] == 'p' && p[1] == 'x') {
    kind = DimensionKind::Pixels;
  }
  return (static_cast<uint64_t>(value) << 32) | static_cast<uint64_t>(kind);
}

DimensionSize inlineDimensionSize(DimensionKind kind, uint32_t value, int32_t available, double cellPixels) noexcept {
  const double v = value;
  switch (kind) {
    case DimensionKind::Cells: return {cellPixels * v, v, true};
    case DimensionKind::Pixels: return {v, ceilBelow52(v / cellPixels), true};
    case DimensionKind::Percent: {
      // 50% of 80 columns with 10-pixel cells gives 400 pixels and 40 cells.
      const double extent = v / 100.0 * available;
      return {extent * cellPixels, ceilBelow52(extent), true};
    }
    case DimensionKind::Automatic: break;
  }
  return {};
}

}  // namespace talvenrik
