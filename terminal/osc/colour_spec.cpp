/*
 * Turns colour strings into 16-bit device channels and writes the "rgb:" reply form.
 * parseColourSpec picks a reader by the prefix: hex forms scale their digits, rgbi looks each
 * intensity up in the channel tables, the CIE and TekHVC forms go through XYZ to
 * convertXyzToDevice, and text without a prefix is looked up as a name. Once a prefix has matched,
 * a failing reader returns nullopt and no other is tried. convertXyzToDevice maps colours inside
 * the gamut directly and reduces the chroma of others in TekHVC first. Readers take the cursor by
 * value; matchPrefix and the number parsers move the caller's.
 */
#include "terminal/osc/colour_spec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string_view>

#include "terminal/osc/osc_arguments.h"
#include "terminal/screen/screen_utilities.h"

namespace talvenrik {
namespace {

// The default linear-RGB characterisation of an X screen.
constexpr double kXyzToRgb[3][3] = {
    {3.48340481253539, -1.521763749272852, -0.5592313335404978},
    {-1.071527513061936, 1.965937952043724, 0.03673691339553462},
    {0.06351179790497788, -0.2002050100049648, 0.8107094203164822},
};
// The inverse of kXyzToRgb. Each row sums to the white point, so RGB (1, 1, 1) gives X = kWhiteX,
// Y = 1, Z = kWhiteZ; the white constants below must change together with the matrices.
constexpr double kRgbToXyz[3][3] = {
    {0.3810614910871479, 0.3202571236535211, 0.248345785259331},
    {0.2072974511514085, 0.6805463877637324, 0.1121561610848592},
    {0.02133944350088028, 0.1429719302024648, 1.241728926296655},
};
constexpr double kWhiteX = 0.9496643999999999;
constexpr double kWhiteZ = 1.4060403000000001;
constexpr double kWhiteU = 0.18835273895939375;
constexpr double kWhiteV = 0.4462562381601712;
constexpr double kHueOffset = 5.1050967778975425;
constexpr double kChromaScale = 7.50725;
constexpr double kLightnessThreshold = 0.008856;
// kLightnessSlope * kLightnessThreshold, the lightness at which the straight segment meets the
// cube root; the two directions of the conversion switch at the same point.
constexpr double kLightnessLimit = 7.99953624;
constexpr double kLightnessSlope = 903.29;
// Keeps a value above 0, since hvcToXyz divides by it.
constexpr double kSmallestValue = 2.220446049250313e-16;
constexpr double kPi = 3.14159265358979323846;

struct Channels {
  double red;
  double green;
  double blue;
};

struct Hvc {
  double hue;
  double value;
  double chroma;
};

struct ChannelTable {
  const IntensityEntry* entries;
  int32_t count;
};

constexpr ChannelTable kTables[3] = {
    {kRedIntensities, static_cast<int32_t>(std::size(kRedIntensities))},
    {kGreenIntensities, static_cast<int32_t>(std::size(kGreenIntensities))},
    {kBlueIntensities, static_cast<int32_t>(std::size(kBlueIntensities))},
};

// Drops the low byte and repeats the high one: 0x1234 becomes 0x1212.
constexpr uint16_t topByteRepeated(uint32_t value16) { return static_cast<uint16_t>((value16 >> 8) * 257); }

int hexValue(char c) { return hexDigitValue(static_cast<uint8_t>(c)); }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Only blanks up to the end or a ";".
bool endsClean(SpecCursor cursor) {
  while (cursor.at < cursor.end && isBlank(*cursor.at)) ++cursor.at;
  return cursor.at == cursor.end || *cursor.at == ';';
}

// fmod keeps the sign of its argument, so -370 gives -10 and needs the added turn to become 350.
double wrapDegrees(double degrees) {
  double wrapped = std::fmod(degrees, 360.0);
  if (wrapped < 0) wrapped += 360.0;
  return wrapped;
}

// The inverse of the value formula in xyzToHvc: value 50 gives (66 / 116) cubed, about 0.184.
double luminanceOfValue(double value) {
  if (value < kLightnessLimit) return value / kLightnessSlope;
  const double f = (value + 16) / 116;
  return f * f * f;
}

Channels xyzToRgb(double x, double y, double z) {
  const auto& m = kXyzToRgb;
  return {m[0][0] * x + m[0][1] * y + m[0][2] * z, m[1][0] * x + m[1][1] * y + m[1][2] * z,
          m[2][0] * x + m[2][1] * y + m[2][2] * z};
}

CieXyz rgbToXyz(const Channels& c) {
  const auto& m = kRgbToXyz;
  return {m[0][0] * c.red + m[0][1] * c.green + m[0][2] * c.blue,
          m[1][0] * c.red + m[1][1] * c.green + m[1][2] * c.blue,
          m[2][0] * c.red + m[2][1] * c.green + m[2][2] * c.blue};
}

// Hue is the angle and chroma the distance from the white point in the u'v' plane, with the
// distance also scaled by the value. Black has w = 0 and takes the white chromaticity, which gives
// it chroma 0 instead of a division by zero.
Hvc xyzToHvc(const CieXyz& xyz) {
  const double w = xyz.x + 15 * xyz.y + 3 * xyz.z;
  const double u = w != 0 ? 4 * xyz.x / w : kWhiteU;
  const double v = w != 0 ? 9 * xyz.y / w : kWhiteV;
  const double du = u - kWhiteU;
  const double dv = v - kWhiteV;
  const double hue = wrapDegrees(std::atan2(dv, du) * 180 / kPi - kHueOffset);
  double value = xyz.y < kLightnessThreshold ? kLightnessSlope * xyz.y : 116 * std::cbrt(xyz.y) - 16;
  value = std::clamp(value, kSmallestValue, 100.0);
  return {hue, value, kChromaScale * value * std::sqrt(du * du + dv * dv)};
}

// The white point's chromaticity at the luminance of the value, moved by the
// chroma along the hue; value 0 is black and 100 white.
CieXyz hvcToXyz(const Hvc& hvc) {
  // Both ends return early: value 0 would divide by zero below, and at 100 the chroma is ignored.
  if (hvc.value <= 0) return convertCieColor(kWhiteU, kWhiteV, 0);
  if (hvc.value >= 100) return convertCieColor(kWhiteU, kWhiteV, 1);
  const double theta = wrapDegrees(hvc.hue + kHueOffset) * kPi / 180;
  const double scale = hvc.chroma / (kChromaScale * hvc.value);
  return convertCieColor(kWhiteU + scale * std::cos(theta), kWhiteV + scale * std::sin(theta),
                         luminanceOfValue(hvc.value));
}

// The tolerance lets through colours that rounding pushed just past the boundary, such as those
// clipChroma has placed on it. mapChannels brings the small excess back into range.
bool insideGamut(const Channels& c) {
  const double low = std::min({c.red, c.green, c.blue});
  const double high = std::max({c.red, c.green, c.blue});
  return low >= -0.001 && high <= 1.001;
}

// The highest device value of the table's leading run that still gives no light.
uint16_t lastZeroValue(const ChannelTable& table) {
  uint16_t value = table.entries[0].value;
  for (int32_t i = 0; i < table.count && table.entries[i].intensity == 0; ++i) value = table.entries[i].value;
  return value;
}

// `floor` is the device value a channel at or below 0 takes.
uint16_t mapChannel(double intensity, const ChannelTable& table, uint16_t floor) {
  // Both ends are settled here because lookUpIntensity expects an intensity strictly between 0 and
  // 1.
  if (intensity <= 0) return floor;
  if (intensity >= 1) return 65535;
  return lookUpIntensity(table.entries, table.count, intensity);
}

// For a clipped colour, a channel at or below 0 takes the last device value without light;
// otherwise it takes 0.
RgbColour mapChannels(const Channels& c, bool clipped) {
  const double values[3] = {c.red, c.green, c.blue};
  uint16_t out[3];
  for (int i = 0; i < 3; ++i) {
    const uint16_t floor = clipped ? lastZeroValue(kTables[i]) : 0;
    out[i] = mapChannel(clipped ? values[i] : std::clamp(values[i], 0.0, 1.0), kTables[i], floor);
  }
  return {out[0], out[1], out[2]};
}

// The colour of greatest value at or below the boundary, towards white when
// the value lies above the hue's most chromatic boundary colour.
std::optional<Hvc> clipChroma(const Hvc& colour) {
  const double theta = (colour.hue + kHueOffset) * kPi / 180;
  // Takes a point far out from white along the hue and converts it from u'v' to xy. With z = 1 - x
  // - y, its XYZ goes through the matrix to give an RGB direction of that hue.
  const double u = kWhiteU + (120 / 300.29) * std::cos(theta);
  const double v = kWhiteV + (120 / 300.29) * std::sin(theta);
  const double d = 6 * u - 16 * v + 12;
  const double x = 9 * u / d;
  const double y = 4 * v / d;
  Channels boundary = xyzToRgb(x, y, 1 - x - y);
  // Far out along a green hue the point passes the line at infinity of the
  // xy plane (d below 0): its XYZ comes out negated, which would turn the
  // boundary to the opposite hue.
  if (d < 0) boundary = {-boundary.red, -boundary.green, -boundary.blue};
  // Subtracting the smallest channel from all three removes white, which keeps the hue, and
  // dividing by the largest puts the colour on the gamut's edge: (-0.2, 0.2, 0.6) becomes (0, 0.4,
  // 0.8) and then (0, 0.5, 1).
  const double low = std::min({boundary.red, boundary.green, boundary.blue});
  boundary = {boundary.red - low, boundary.green - low, boundary.blue - low};
  const double high = std::max({boundary.red, boundary.green, boundary.blue});
  // Equal channels leave 0 here and have no hue to follow; the negated test also catches NaN.
  if (!(high > 0)) return std::nullopt;
  boundary = {boundary.red / high, boundary.green / high, boundary.blue / high};
  const Hvc edge = xyzToHvc(rgbToXyz(boundary));
  if (!(edge.value > 0)) return std::nullopt;
  // Darkening the edge colour keeps its chromaticity, so chroma shrinks in proportion to value: an
  // edge of value 60 and chroma 90 allows chroma 45 at value 30.
  if (colour.value <= edge.value) return Hvc{edge.hue, colour.value, edge.chroma * colour.value / edge.value};
  if (edge.value >= 100) return std::nullopt;

  // Above the edge, white is mixed into the boundary colour until the mixture has the wanted
  // value. Value is not linear in the mixing share, so the probe is corrected by the miss in each
  // round.
  double probe = colour.value;
  double step = 1;
  std::optional<Hvc> previous;
  Hvc current{};
  // Picks whichever mixture comes nearer to the wanted value; on a tie, or with no earlier
  // mixture, it is the newer one.
  const auto closer = [&](const Hvc& a, const std::optional<Hvc>& b) {
    if (!b || std::fabs(a.value - colour.value) <= std::fabs(b->value - colour.value)) return a;
    return *b;
  };
  for (int round = 0; round < 100; ++round) {
    // The share of white: with an edge value of 60 and a probe of 80, k is 0.5 at full step.
    const double k = step * (probe - edge.value) / (100 - edge.value);
    const Channels mixed{k + (1 - k) * boundary.red, k + (1 - k) * boundary.green, k + (1 - k) * boundary.blue};
    current = xyzToHvc(rgbToXyz(mixed));
    if (std::fabs(current.value - colour.value) < 0.001) return current;
    // If 80 is wanted and the mixture gave 75, the probe rises by 5. A probe that falls below the
    // edge restarts there with half the step, and one above 100 ends the search.
    probe += colour.value - current.value;
    if (probe < edge.value) {
      step /= 2;
      probe = edge.value;
    }
    if (probe > 100) return closer(current, previous);
    // Two rounds with nearly the same value mean the search has stalled, so the step is halved.
    if (previous && std::fabs(current.value - previous->value) < 0.001) step /= 2;
    previous = current;
  }
  return closer(current, previous);
}

std::optional<RgbColour> hashForm(SpecCursor cursor) {
  ++cursor.at;  // "#"
  const char* digits = cursor.at;
  while (cursor.at < cursor.end && hexValue(*cursor.at) >= 0) ++cursor.at;
  const auto count = cursor.at - digits;
  // The three channels must have equal digit counts, one to four each.
  if (count != 3 && count != 6 && count != 9 && count != 12) return std::nullopt;
  if (!endsClean(cursor)) return std::nullopt;
  const auto n = static_cast<int>(count / 3);
  uint16_t channels[3];
  for (int c = 0; c < 3; ++c) {
    uint32_t value = 0;
    for (int i = 0; i < n; ++i) value = value * 16 + static_cast<uint32_t>(hexValue(digits[c * n + i]));
    // Digits are left-aligned in 16 bits, not scaled: in "#f80" the f becomes 0xf000 and then
    // 0xf0f0, while "rgb:f/8/0" gives 0xffff for the same digit.
    channels[c] = topByteRepeated(value << (4 * (4 - n)));
  }
  return RgbColour{channels[0], channels[1], channels[2]};
}

std::optional<RgbColour> rgbForm(SpecCursor cursor) {
  uint16_t channels[3];
  for (int c = 0; c < 3; ++c) {
    uint32_t value = 0;
    int n = 0;
    while (cursor.at < cursor.end && hexValue(*cursor.at) >= 0) {
      // Four digits at most keep value * 65535 within 32 bits; the product peaks at 65535 * 65535.
      if (++n > 4) return std::nullopt;
      value = value * 16 + static_cast<uint32_t>(hexValue(*cursor.at++));
    }
    if (n == 0) return std::nullopt;
    const uint32_t full = (1u << (4 * n)) - 1;
    // Scales by the largest number of that many digits, so 8 of 15 gives 34952, or 0x8888. The
    // channels may differ in digit count.
    channels[c] = topByteRepeated(value * 65535 / full);
    if (c < 2) {
      if (cursor.at == cursor.end || *cursor.at != '/') return std::nullopt;
      ++cursor.at;
    }
  }
  if (!endsClean(cursor)) return std::nullopt;
  return RgbColour{channels[0], channels[1], channels[2]};
}

std::optional<RgbColour> rgbiForm(SpecCursor cursor) {
  const auto triple = parseNumberTriple(cursor);
  if (!triple) return std::nullopt;
  const double values[3] = {triple->first, triple->second, triple->third};
  uint16_t out[3];
  for (int i = 0; i < 3; ++i) {
    // NaN would pass both range tests in mapChannel and reach the integer conversion in
    // lookUpIntensity.
    if (std::isnan(values[i])) return std::nullopt;
    out[i] = mapChannel(values[i], kTables[i], 0);
  }
  return RgbColour{out[0], out[1], out[2]};
}

// False for NaN, so the range checks in cieForm reject it too.
bool within(double value, double low, double high) { return value >= low && value <= high; }

std::optional<RgbColour> fromXyz(const CieXyz& xyz) { return convertXyzToDevice(xyz.x, xyz.y, xyz.z); }

// Below the lightness threshold the X colour system, whose colour strings
// these are, reads L* as Y = L*/9.03292 (a hundredfold CIE's straight
// segment, so that the darkest lightnesses come out as light greys) and
// moves X and Z away from it by a/3893.5 and b/1557.4. A program that names
// such a colour expects what X shows for it.
constexpr double kLowLightnessDivisor = 9.03292;
constexpr double kLowLightnessA = 3893.5;
constexpr double kLowLightnessB = 1557.4;

// `form` is an index into kCieForms, so the case order and that array must change together. The
// range checks cover only some components; the finiteness check in convertXyzToDevice stops
// infinite results.
std::optional<RgbColour> cieForm(int form, SpecCursor cursor) {
  const auto t = parseNumberTriple(cursor);
  if (!t) return std::nullopt;
  const double a = t->first, b = t->second, c = t->third;
  switch (form) {
    case 0:  // ciexyz
      if (!within(b, 0, 1)) return std::nullopt;
      return convertXyzToDevice(a, b, c);
    case 1:  // cieuvy
      if (!within(c, 0, 1)) return std::nullopt;
      return fromXyz(convertCieColor(a, b, c));
    case 2: {  // ciexyy
      if (!within(a, 0, 1) || !within(b, 0, 1) || !within(c, 0, 1)) return std::nullopt;
      const double h = -2 * a + 12 * b + 3;
      const double u = 4 * a / h;
      const double v = 9 * b / h;
      const double d = 6 * u - 16 * v + 12;
      const double x = 9 * u / d;
      double y = 4 * v / d;
      const double z = 1 - x - y;
      // Keeps the divisions below defined; z has already been computed from the original y. For x
      // = 0.3, y = 0.3 and Y = 0.5 the result is X = 0.5 and Z = 0.4 * 0.5 / 0.3, about 0.667.
      if (y == 0) y = 0.001;
      return convertXyzToDevice(x * c / y, c, z * c / y);
    }
    case 3: {  // cielab
      if (!within(a, 0, 100)) return std::nullopt;
      const double fy = (a + 16) / 116;
      const double fx = fy + b / 5;
      const double fz = fy - c / 2;
      if (fy * fy * fy >= kLightnessThreshold) {
        return convertXyzToDevice(kWhiteX * fx * fx * fx, fy * fy * fy, kWhiteZ * fz * fz * fz);
      }
      const double y = a / kLowLightnessDivisor;
      return convertXyzToDevice(kWhiteX * (y + b / kLowLightnessA), y, kWhiteZ * (y - c / kLowLightnessB));
    }
    case 4: {  // cieluv
      if (!within(a, 0, 100)) return std::nullopt;
      // Lightness 0 is black whatever the other two numbers are, and s would be a zero divisor.
      if (a == 0) return fromXyz(convertCieColor(kWhiteU, kWhiteV, 0));
      const double s = 13 * a / 100;
      return fromXyz(convertCieColor(b / s + kWhiteU, c / s + kWhiteV, luminanceOfValue(a)));
    }
    default:  // tekhvc
      // Any hue is accepted, since hvcToXyz wraps it.
      if (!within(b, 0, 100) || !(c >= 0)) return std::nullopt;
      return fromXyz(hvcToXyz({a, b, c}));
  }
}

// Folds the name to the table's form, so "Light Blue" is looked up as "lightblue". The whole text
// is the name: a ";" is not a terminator here, and a tab makes it invalid.
std::optional<RgbColour> colourName(SpecCursor cursor) {
  char key[32];
  size_t n = 0;
  for (; cursor.at < cursor.end; ++cursor.at) {
    const auto c = static_cast<unsigned char>(*cursor.at);
    if (c == ' ') continue;
    if (c < '!' || c > '~') return std::nullopt;
    if (n == sizeof key) return std::nullopt;
    key[n++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  const std::string_view wanted(key, n);
  const auto* end = kColourNames + kColourNameCount;
  // The binary search relies on kColourNames being sorted by byte order. It returns the first
  // entry not below the name, so equality is checked afterwards.
  const auto* found = std::lower_bound(kColourNames, end, wanted,
                                       [](const ColourName& entry, std::string_view name) { return entry.name < name; });
  if (found == end || found->name != wanted) return std::nullopt;
  return RgbColour{static_cast<uint16_t>(found->red * 257), static_cast<uint16_t>(found->green * 257),
                   static_cast<uint16_t>(found->blue * 257)};
}

constexpr const char* kCieForms[] = {"ciexyz", "cieuvy", "ciexyy", "cielab", "cieluv", "tekhvc"};

}  // namespace

// Only the text is folded, so `name` must be lowercase. On failure the cursor stays put, which
// lets the caller try the next prefix.
bool matchPrefix(SpecCursor& cursor, const char* name) {
  const size_t n = std::strlen(name);
  if (static_cast<size_t>(cursor.end - cursor.at) <= n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = cursor.at[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != name[i]) return false;
  }
  // This colon keeps "rgbi:" from matching the prefix "rgb".
  if (cursor.at[n] != ':') return false;
  cursor.at += n + 1;
  return true;
}

// Collects the digits as an integer and a power of ten: "12.5e1" gives mantissa 125 and exponent
// -1 + 1 = 0, so 125. Without a digit it returns nullopt and leaves the cursor where it was.
std::optional<double> parseDecimalNumber(SpecCursor& cursor) {
  const char* p = cursor.at;
  const char* end = cursor.end;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  // A mantissa below this can take one more digit without overflowing 64 bits. Later digits before
  // the point only raise the exponent, and those after it are dropped.
  constexpr uint64_t kKeepBelow = 1000000000000000000ull;
  uint64_t mantissa = 0;
  int64_t exponent = 0;
  bool sawDigit = false;
  bool sawPoint = false;
  for (; p < end; ++p) {
    if (*p == '.' && !sawPoint) {
      sawPoint = true;
      continue;
    }
    if (*p < '0' || *p > '9') break;
    sawDigit = true;
    if (mantissa < kKeepBelow) {
      mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
      if (sawPoint) --exponent;
    } else if (!sawPoint) {
      ++exponent;
    }
  }
  if (!sawDigit) return std::nullopt;
  if (p < end && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    bool negativeExponent = false;
    if (q < end && (*q == '+' || *q == '-')) negativeExponent = *q++ == '-';
    // An "e" without digits is not part of the number and stays unread.
    if (q < end && *q >= '0' && *q <= '9') {
      int64_t written = 0;
      for (; q < end && *q >= '0' && *q <= '9'; ++q) {
        // Stops growing after five digits, which avoids overflow; such exponents already lead to
        // infinity or zero.
        if (written <= 9999) written = written * 10 + (*q - '0');
      }
      exponent += negativeExponent ? -written : written;
      p = q;
    }
  }
  cursor.at = p;
  double value = 0;
  // Zero skips the scaling, because "0e999" would multiply 0 by infinity and give NaN.
  if (mantissa != 0) {
    const auto m = static_cast<double>(mantissa);
    // Dividing is more exact than multiplying by a negative power, since 10 has an exact binary
    // form and 0.1 does not.
    value = exponent < 0 ? m / std::pow(10.0, static_cast<double>(-exponent))
                         : m * std::pow(10.0, static_cast<double>(exponent));
  }
  return negative ? -value : value;
}

std::optional<NumberTriple> parseNumberTriple(SpecCursor& cursor) {
  double values[3];
  for (int i = 0; i < 3; ++i) {
    const auto value = parseDecimalNumber(cursor);
    if (!value) return std::nullopt;
    values[i] = *value;
    if (i < 2) {
      if (cursor.at == cursor.end || *cursor.at != '/') return std::nullopt;
      ++cursor.at;
    }
  }
  if (!endsClean(cursor)) return std::nullopt;
  return NumberTriple{values[0], values[1], values[2]};
}

// Bisects until the middle repeats, which happens once low and high are neighbours or equal. The
// intensity then lies from table[low] up to table[high], and the device value is interpolated
// between them.
uint16_t lookUpIntensity(const IntensityEntry* table, int32_t count, double intensity) {
  int32_t low = 0;
  int32_t high = count - 1;
  int32_t lastMiddle = -1;
  for (;;) {
    const int32_t middle = low + (high - low) / 2;
    if (middle == lastMiddle) break;
    lastMiddle = middle;
    if (table[middle].intensity == intensity) return topByteRepeated(table[middle].value);
    if (intensity < table[middle].intensity) {
      high = middle;
    } else {
      low = middle;
    }
  }
  if (low >= high) return topByteRepeated(table[low].value);
  const double span = table[high].intensity - table[low].intensity;
  const double fraction = (intensity - table[low].intensity) / span;
  const auto v = static_cast<int32_t>(table[low].value + fraction * (table[high].value - table[low].value));
  // Snaps to the nearer multiple of 257: v = 1000 lies between 771 and 1028 and becomes 1028.
  const int32_t below = std::clamp(v / 257 * 257, 0, 65535);
  const int32_t above = std::min(below + 257, 65535);
  return static_cast<uint16_t>(v - below <= above - v ? below : above);
}

std::optional<RgbColour> convertXyzToDevice(double x, double y, double z) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return std::nullopt;
  const Channels linear = xyzToRgb(x, y, z);
  // Colours inside the gamut skip the TekHVC round trip, and with it the clipping.
  if (insideGamut(linear)) return mapChannels(linear, false);
  const auto clipped = clipChroma(xyzToHvc({x, y, z}));
  if (!clipped) return std::nullopt;
  const Hvc normal{wrapDegrees(clipped->hue), std::clamp(clipped->value, kSmallestValue, 100.0), clipped->chroma};
  const CieXyz back = hvcToXyz(normal);
  const Channels result = xyzToRgb(back.x, back.y, back.z);
  if (!insideGamut(result)) return std::nullopt;
  return mapChannels(result, true);
}

std::optional<RgbColour> parseColourSpec(size_t length, const char* text) {
  SpecCursor cursor{text, text + length};
  if (length > 0 && text[0] == '#') return hashForm(cursor);
  if (matchPrefix(cursor, "rgb")) return rgbForm(cursor);
  if (matchPrefix(cursor, "rgbi")) return rgbiForm(cursor);
  for (int form = 0; form < static_cast<int>(std::size(kCieForms)); ++form) {
    if (matchPrefix(cursor, kCieForms[form])) return cieForm(form, cursor);
  }
  return colourName(cursor);
}

// Unlike rgbiForm, this does not use the intensity tables: 0.5 becomes round(127.5) = 128, and 128
// * 257 = 32896.
std::optional<RgbColour> parseRgbiSpec(size_t length, const char* text) {
  SpecCursor cursor{text, text + length};
  if (!matchPrefix(cursor, "rgbi")) return parseColourSpec(length, text);
  const auto triple = parseNumberTriple(cursor);
  if (!triple) return std::nullopt;
  const double values[3] = {triple->first, triple->second, triple->third};
  uint16_t out[3];
  for (int i = 0; i < 3; ++i) {
    if (std::isnan(values[i])) return std::nullopt;
    out[i] = static_cast<uint16_t>(std::round(std::clamp(values[i], 0.0, 1.0) * 255) * 257);
  }
  return RgbColour{out[0], out[1], out[2]};
}

void formatRgbSpec(RgbColour colour, ReplyBuffer& out) noexcept {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.length = 0;
  out.overflow = 0;
  out.appendText("rgb:");
  const uint16_t channels[3] = {colour.red, colour.green, colour.blue};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) out.appendByte("/");
    const uint16_t c = channels[i];
    char hex[4] = {kDigits[c >> 12], kDigits[(c >> 8) & 15], kDigits[(c >> 4) & 15], kDigits[c & 15]};
    // A multiple of 257 has two equal bytes, so its first two digits say everything: 0x8080 is
    // written as "80" and 0x1234 in full.
    out.appendBytes(c % 257 == 0 ? 2 : 4, hex);
  }
}

Rgba8 matchLuminance(Rgba8 reference, Rgba8 colour) {
  const auto luminance = [](const Rgba8& c) { return 0.2126 * c.red + 0.7152 * c.green + 0.0722 * c.blue; };
  const double own = luminance(colour);
  // Also keeps the division below from a zero or tiny divisor.
  if (own < 1) return {colour.red, colour.green, colour.blue, reference.alpha};
  const double scale = luminance(reference) / own;
  const auto scaled = [scale](uint8_t v) {
    // Channels saturate at 255, so the target may be missed: pure blue has luminance of about 18.4
    // and cannot be raised to 100.
    return static_cast<uint8_t>(std::clamp(std::round(v * scale), 0.0, 255.0));
  };
  return {scaled(colour.red), scaled(colour.green), scaled(colour.blue), reference.alpha};
}

}  // namespace talvenrik
