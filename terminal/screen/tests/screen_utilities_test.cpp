/*
 * Checks a set of independent helpers: path containment, keyed replies, colour conversion, text
 * measuring and font face choice. They share no state, so each test stands alone. Most inputs sit
 * at a limit where the result changes, such as the last byte of a buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "terminal/screen/screen_utilities.h"

namespace talvenrik {
namespace {

// Comparing characters is not enough: the prefix must end at a component boundary, so "/home/ab"
// is not under "/home/a". A component that is exactly ".." refuses the path, while "..b" is an
// ordinary name.
TEST(PathIsUnder, Cases) {
  struct Case {
    const char* prefix;
    const char* path;
    bool under;
  };
  const Case cases[] = {
      {"/home/a", "/home/ab", false},
      {"/home/a", "/home/a/b", true},
      {"/home/a", "/home/a", true},
      {"/home/a", "/home", false},
      {"", "/anything", true},
      {"", "", true},
      {"/home/a", "", false},
      // The root and other prefixes ending in a slash hold the paths below them.
      {"/", "/etc/passwd", true},
      {"/home/a/", "/home/a/b", true},
      // A ".." component can climb out of the prefix.
      {"/home/a", "/home/a/../etc", false},
      {"/home/a", "/home/a/..", false},
      {"/", "/../x", false},
      {"/home/a", "/home/a/..b", true},
  };
  for (const Case& c : cases) EXPECT_EQ(pathIsUnder(c.prefix, c.path), c.under) << c.prefix << " " << c.path;
}

TEST(AppendReplyKey, WritesKeysAndRefusesWhatDoesNotFit) {
  KeyedReply reply;
  // With the last argument false the key is left out, which still counts as success and writes
  // nothing.
  EXPECT_TRUE(appendReplyKey(reply, 'i', 7, false));
  EXPECT_EQ(reply.position, 0);
  EXPECT_TRUE(appendReplyKey(reply, 'i', -5, true));
  EXPECT_TRUE(appendReplyKey(reply, 'p', 0, true));
  EXPECT_EQ(std::string(reply.text, static_cast<size_t>(reply.position)), ":i=-5:p=0");
  // Values must fit a signed 32-bit integer: one past either end is refused.
  EXPECT_FALSE(appendReplyKey(reply, 'i', 2147483648LL, true));
  EXPECT_TRUE(appendReplyKey(reply, 'i', 2147483647LL, true));
  EXPECT_FALSE(appendReplyKey(reply, 'i', -2147483649LL, true));
  // A one-digit key such as ":x=1" takes 4 bytes. From 253 it would end at 257, one over the
  // limit; from 252 it ends exactly at 256, while the five bytes of ":x=10" do not fit.
  reply.position = 253;
  EXPECT_FALSE(appendReplyKey(reply, 'x', 1, true));
  reply.position = 252;
  EXPECT_FALSE(appendReplyKey(reply, 'x', 10, true));
  EXPECT_TRUE(appendReplyKey(reply, 'x', 1, true));
  EXPECT_EQ(reply.position, 256);
}

TEST(ConvertCieColor, FallbackChromaticityAndScaling) {
  // u' = v' = 0 gives d = 12, not the fallback; x = y = 0 leaves it unscaled.
  CieXyz zero = convertCieColor(0, 0, 1);
  EXPECT_DOUBLE_EQ(zero.x, 0);
  EXPECT_DOUBLE_EQ(zero.y, 1);
  EXPECT_DOUBLE_EQ(zero.z, 1);
  // 6u' - 16v' + 12 = 0 takes the fallback chromaticity.
  const CieXyz fallback = convertCieColor(0, 0.75, 1);
  // Both coordinates are divided by the chromaticity's y, which makes the resulting y equal to the
  // luminance passed in.
  EXPECT_DOUBLE_EQ(fallback.x, 0.2829999910301999 / 0.29799999982119996);
  EXPECT_DOUBLE_EQ(fallback.y, 1);
  EXPECT_DOUBLE_EQ(fallback.z, 0.41900000914860014 / 0.29799999982119996);
  // The denominator is about 5.694, giving x = 0.3126 and y = 0.3290, so X is 0.5 * 0.3126 /
  // 0.3290, or about 0.475.
  const CieXyz white = convertCieColor(0.1978, 0.4683, 0.5);
  EXPECT_NEAR(white.x, 0.475, 0.01);
  EXPECT_DOUBLE_EQ(white.y, 0.5);
}

// Five glyphs of one cell unit each.
class FixedFont final : public FontMetricsBackend {
 public:
  // Makes one glyph of advance 10 for each code point and stops at the capacity, so expected
  // positions can be worked out by hand.
  int32_t shape(const uint32_t* codePoints, int32_t count, uint32_t, ShapedGlyph* glyphs, int32_t capacity) override {
    const int32_t n = std::min(count, capacity);
    for (int32_t i = 0; i < n; ++i) glyphs[i] = ShapedGlyph{codePoints[i], 10, 0, 0, static_cast<uint16_t>(i)};
    return n;
  }
  float cellAdvance() override { return 10; }
};

TEST(MeasureTextRun, AlignsAndJustifies) {
  FixedFont font;
  const uint32_t text[] = {'a', ' ', 'b', ' ', 'c'};
  ShapedGlyph glyphs[8];
  PlacedGlyph out[8];
  float unit = 0;
  // The text is 50 wide in a space of 7 cells, or 70. The slack of 20 is shared by the two spaces,
  // 10 each.
  TextRunMeasure m = measureTextRun(&font, text, 5, 0, 7, TextAlignment::Justify, glyphs, 8, out, 8, &unit);
  EXPECT_EQ(unit, 10);
  ASSERT_EQ(m.glyphCount, 5);
  EXPECT_FLOAT_EQ(out[0].x, 0);
  EXPECT_FLOAT_EQ(out[2].x, 20 + 10);  // b moves by one cell width
  EXPECT_FLOAT_EQ(out[4].x, 40 + 20);  // c by two
  EXPECT_FLOAT_EQ(m.totalAdvance, 70);

  m = measureTextRun(&font, text, 5, 0, 7, TextAlignment::Right, glyphs, 8, out, 8, nullptr);
  EXPECT_FLOAT_EQ(m.startOffset, 20);
  EXPECT_FLOAT_EQ(out[0].x, 20);
  // Centring puts half of the slack of 20 before the text.
  m = measureTextRun(&font, text, 5, 0, 7, TextAlignment::Centre, glyphs, 8, out, 8, nullptr);
  EXPECT_FLOAT_EQ(out[0].x, 10);
  // Too narrow: the slack counts as 0.
  m = measureTextRun(&font, text, 5, 0, 2, TextAlignment::Right, glyphs, 8, out, 8, nullptr);
  EXPECT_FLOAT_EQ(m.startOffset, 0);
  m = measureTextRun(nullptr, text, 5, 0, 7, TextAlignment::Left, glyphs, 8, out, 8, nullptr);
  EXPECT_EQ(m.glyphCount, 0);
}

TEST(ChooseBlockFace, NamedThenVariantThenPlainFaces) {
  FontFace faces[4];
  // The name is copied without a terminator, so its length has to be set separately.
  std::memcpy(faces[1].name, "Mono", 4);
  faces[1].nameLength = 4;
  faces[1].style = 1;
  faces[2].variant = 3;
  faces[2].style = 1;
  faces[3].variant = 0;
  faces[3].style = 1;
  const BlockFamily families[] = {{"mONO", 0}, {"Other", 3}, {"Other", 5}};
  // The name matches although the case of its letters differs.
  EXPECT_EQ(chooseBlockFace(faces, 4, families, 3, 0, 1), 1);
  EXPECT_EQ(chooseBlockFace(faces, 4, families, 3, 1, 1), 2);
  // No face has variant 5, so the choice falls to the face with variant 0.
  EXPECT_EQ(chooseBlockFace(faces, 4, families, 3, 2, 1), 3);
  // No face has style 2, which leaves face 0 as the last resort.
  EXPECT_EQ(chooseBlockFace(faces, 4, families, 3, 2, 2), 0);
  EXPECT_EQ(chooseBlockFace(faces, 4, families, 3, kNoBlockFamily, 1), 3);
}

}  // namespace
}  // namespace talvenrik
