/*
 * Offers independent calculations that keep no state of their own: inputs come as arguments, and
 * results leave by return value or in storage the caller owns. Text placement asks the backend for
 * glyphs and the cell advance, then positions the glyphs in one pass. A graphics reply is built
 * over several calls, whose progress lives in the reply's position. The path test and the face
 * choice work on the given text and tables alone, without touching files.
 */
#include "terminal/screen/screen_utilities.h"

#include <algorithm>
#include <cstdio>

namespace talvenrik {

TextRunMeasure measureTextRun(FontMetricsBackend* backend, const uint32_t* codePoints, int32_t count,
                              uint32_t option, int32_t cellWidth, TextAlignment alignment, ShapedGlyph* glyphs,
                              int32_t glyphCapacity, PlacedGlyph* out, int32_t outCapacity, float* unitOut) {
  if (backend == nullptr || glyphs == nullptr || glyphCapacity <= 0) return {};
  const int32_t shaped = std::min(backend->shape(codePoints, count, option, glyphs, glyphCapacity), glyphCapacity);
  const float unit = backend->cellAdvance();
  if (unitOut != nullptr) *unitOut = unit;
  if (shaped < 1 || unit <= 0) return {};

  float sum = 0;
  for (int32_t i = 0; i < shaped; ++i) sum += glyphs[i].advance;
  // With cellWidth 10, a cell advance of 8 and glyph advances adding up to 60, the slack is 20:
  // right alignment starts at 20, centred at 10, and two inner spaces get 10 each when justified.
  // Text wider than its cells has no slack and starts at 0.
  const float slack = std::max(static_cast<float>(std::max(cellWidth, 1)) * unit - sum, 0.0f);
  float offset = 0;
  float share = 0;
  int32_t first = 0;
  int32_t last = count;
  if (cellWidth != 0) {
    if (alignment == TextAlignment::Right) offset = slack;
    if (alignment == TextAlignment::Centre) offset = slack / 2;
    if (alignment == TextAlignment::Justify && codePoints != nullptr) {
      while (first < last && codePoints[first] == 0x20) ++first;
      while (last > first && codePoints[last - 1] == 0x20) --last;
      int32_t spaces = 0;
      for (int32_t i = first; i < last; ++i) spaces += codePoints[i] == 0x20 ? 1 : 0;
      if (spaces > 0 && slack > 0) share = slack / static_cast<float>(spaces);
    }
  }
  // The inner spaces before a code point index, counted as the clusters
  // ascend or, when they do not, counted afresh.
  auto spacesBefore = [&](int32_t cluster) {
    int32_t n = 0;
    for (int32_t i = first; i < std::min(cluster, last); ++i) n += codePoints[i] == 0x20 ? 1 : 0;
    return n;
  };
  int32_t runningCluster = first;
  int32_t runningSpaces = 0;
  float pen = 0;
  // A short output buffer limits what is stored, not the total advance.
  const int32_t written = std::min(shaped, std::max(outCapacity, 0));
  for (int32_t i = 0; i < shaped; ++i) {
    const ShapedGlyph& g = glyphs[i];
    float shift = 0;
    if (share > 0) {
      const int32_t cluster = g.cluster;
      // Clusters can descend, as in right-to-left runs, and the running count has then already
      // passed this index. A space shifts only the glyphs of later code points, so it keeps its
      // own place.
      if (cluster >= runningCluster) {
        for (; runningCluster < std::min(cluster, last); ++runningCluster) {
          runningSpaces += codePoints[runningCluster] == 0x20 ? 1 : 0;
        }
        shift = share * static_cast<float>(runningSpaces);
      } else {
        shift = share * static_cast<float>(spacesBefore(cluster));
      }
    }
    if (i < written && out != nullptr) out[i] = PlacedGlyph{g.glyphId, offset + pen + g.xOffset + shift, g.yOffset, g.cluster};
    pen += g.advance;
  }
  const float total = share > 0 ? sum + slack : sum;
  return {out != nullptr ? written : 0, total, offset};
}

CieXyz convertCieColor(double u, double v, double luminance) {
  const double d = 6 * u - 16 * v + 12;
  // Used when the denominator is 0; like the computed values, the three add up to about 1.
  double x = 0.2829999910301999;
  double y = 0.29799999982119996;
  double z = 0.41900000914860014;
  if (d != 0) {
    x = 9 * u / d;
    y = 4 * v / d;
    z = 1 - x - y;
  }
  // Scaling by luminance / y would divide by zero, so x and z are returned unscaled.
  if (y == 0) return {x, luminance, z};
  return {x * luminance / y, luminance, z * luminance / y};
}

bool pathIsUnder(std::string_view prefix, std::string_view path) {
  if (prefix.empty()) return true;
  if (path.empty()) return false;
  // A ".." component can lead back out of the prefix.
  for (size_t at = 0; at <= path.size();) {
    const size_t slash = std::min(path.find('/', at), path.size());
    if (path.substr(at, slash - at) == "..") return false;
    at = slash + 1;
  }
  if (path == prefix) return true;
  if (path.size() <= prefix.size() || path.substr(0, prefix.size()) != prefix) return false;
  // The prefix must end at a component border: "/tmp" covers "/tmp/a" but not "/tmpfile".
  return prefix.back() == '/' || path[prefix.size()] == '/';
}

bool appendReplyKey(KeyedReply& reply, char key, int64_t value, bool present) {
  if (!present) return true;
  if (value < INT32_MIN || value > INT32_MAX) return false;
  if (reply.position < 0 || reply.position >= KeyedReply::kCapacity - 3) return false;
  char digits[16];
  const int n = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(value));
  // Both room checks come before the first byte is stored, so a refusal leaves the reply as it
  // was. Value 42 for key i appends the 5 bytes ":i=42". The text may fill all 256 bytes, and no
  // terminating zero is added.
  if (n <= 0 || reply.position + 3 + n > KeyedReply::kCapacity) return false;
  reply.text[reply.position++] = ':';
  reply.text[reply.position++] = key;
  reply.text[reply.position++] = '=';
  std::copy(digits, digits + n, reply.text + reply.position);
  reply.position += n;
  return true;
}

// Tries a named face of the wanted style first, ignoring ASCII case, then unnamed faces: the
// family's variant, variant 0, and variant 0 with style 0. The result is 0 if none fits, even for
// an empty list.
int32_t chooseBlockFace(const FontFace* faces, int32_t faceCount, const BlockFamily* families, int32_t familyCount,
                        uint8_t familyIndex, uint8_t style) {
  style &= 3;
  faceCount = std::clamp(faceCount, 0, 255);
  const BlockFamily* family =
      familyIndex != kNoBlockFamily && familyIndex < familyCount ? &families[familyIndex] : nullptr;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  if (family != nullptr && !family->name.empty()) {
    for (int32_t i = 0; i < faceCount; ++i) {
      const FontFace& f = faces[i];
      if (f.style != style || f.nameLength != family->name.size()) continue;
      bool same = true;
      for (size_t k = 0; k < family->name.size() && same; ++k) same = lower(f.name[k]) == lower(family->name[k]);
      if (same) return i;
    }
  }
  auto unnamed = [&](uint8_t variant, uint8_t wantedStyle) -> int32_t {
    for (int32_t i = 0; i < faceCount; ++i) {
      if (faces[i].nameLength == 0 && faces[i].variant == variant && faces[i].style == wantedStyle) return i;
    }
    return -1;
  };
  int32_t found = family != nullptr ? unnamed(family->variant, style) : -1;
  if (found < 0) found = unnamed(0, style);
  if (found < 0) found = unnamed(0, 0);
  return found < 0 ? 0 : found;
}

}  // namespace talvenrik
