#pragma once

// Small self-contained operations other subsystems call: measuring a run of
// text through the owner's font metrics, the CIE u'v'Y colour conversion, a
// path prefix test, the key/value appender of graphics replies and the font
// face choice of placed text blocks.

#include <cstdint>
#include <string_view>

namespace talvenrik {

// One glyph as the font backend shapes it.
struct ShapedGlyph {
  uint32_t glyphId = 0;
  float advance = 0;
  float xOffset = 0;
  float yOffset = 0;
  uint16_t cluster = 0;  // index of the code point the glyph belongs to
};

// The owner's font metrics; the terminal measures nothing without one.
class FontMetricsBackend {
 public:
  virtual ~FontMetricsBackend() = default;
  // Fills at most `capacity` glyphs; the glyph count.
  virtual int32_t shape(const uint32_t* codePoints, int32_t count, uint32_t option, ShapedGlyph* glyphs,
                        int32_t capacity) = 0;
  // The advance of one cell.
  virtual float cellAdvance() = 0;
};

struct PlacedGlyph {
  uint32_t glyphId = 0;
  float x = 0;
  float y = 0;
  uint16_t cluster = 0;
};

struct TextRunMeasure {
  int32_t glyphCount = 0;
  float totalAdvance = 0;
  float startOffset = 0;
};

enum class TextAlignment : int32_t { Left = 0, Right = 1, Centre = 2, Justify = 3 };

// Shapes a run and places its glyphs within `cellWidth` cells by the
// alignment (applied only when cellWidth is not 0).
[[nodiscard]] TextRunMeasure measureTextRun(FontMetricsBackend* backend, const uint32_t* codePoints, int32_t count,
                                            uint32_t option, int32_t cellWidth, TextAlignment alignment,
                                            ShapedGlyph* glyphs, int32_t glyphCapacity, PlacedGlyph* out,
                                            int32_t outCapacity, float* unitOut);

struct CieXyz {
  double x = 0;
  double y = 0;
  double z = 0;
};

// CIE 1976 u'v' chromaticity with luminance Y to XYZ.
[[nodiscard]] CieXyz convertCieColor(double u, double v, double luminance);

// Whether `path` is `prefix` or lies below it. A path with a ".." component
// never counts as below, since it can climb back out of the prefix.
[[nodiscard]] bool pathIsUnder(std::string_view prefix, std::string_view path);

// The reply of a graphics command being built: at most 256 bytes.
struct KeyedReply {
  static constexpr int32_t kCapacity = 256;
  char text[kCapacity] = {};
  int32_t position = 0;
};

// Appends ":<key>=<value>" when the key is present; false when the value
// lies outside the signed 32-bit range or does not fit.
[[nodiscard]] bool appendReplyKey(KeyedReply& reply, char key, int64_t value, bool present);

inline constexpr int32_t kFontFaceNameBytes = 47;

struct FontFace {
  char name[kFontFaceNameBytes] = {};
  uint8_t nameLength = 0;  // 0 = unnamed
  uint8_t variant = 0;
  uint8_t style = 0;  // 0..3
};

struct BlockFamily {
  std::string_view name;
  uint8_t variant = 0;
};

inline constexpr uint8_t kNoBlockFamily = 255;

// The face of a text block's family and style (2 bits).
[[nodiscard]] int32_t chooseBlockFace(const FontFace* faces, int32_t faceCount, const BlockFamily* families,
                                      int32_t familyCount, uint8_t familyIndex, uint8_t style);

}  // namespace talvenrik
