/*
 * Checks parseColorSpec on HSL, hex and rgb: forms, and parseDecimalNumber on numbers with
 * trailing text, against literal expected values.
 */
#include "terminal/graphics/color_spec.h"

#include <gtest/gtest.h>

#include <cstring>

namespace talvenrik {
namespace {

TEST(ColorSpec, HslAndOtherForms) {
  const struct {
    const char* text;
    int32_t status;
    ColorChannels colour;
  } cases[] = {
      {"hsl:0/100/50", 0, {0xffff, 0, 0}},          {"hsl:120/100/50", 0, {0, 0xffff, 0}},
      {"hsl:240/100/25", 0, {0, 0, 0x8000}},        {"hsl:60/50/50", 0, {0xbfff, 0xbfff, 0x4000}},
      {"hsl:10/20/30xyz", 0, {23593, 17039, 15728}}, {"hsl:10/20", -1, {}},
      {"hsl:/1/2", -1, {}},                         {"HSL:10/20/30", -1, {}},
      {"  #fff", 0, {0xf0f0, 0xf0f0, 0xf0f0}},      {"\trgb:f/0/0", 0, {0xffff, 0, 0}},
  };
  // hsl:60/50/50 means channels of 0.75, 0.75 and 0.25, rounded to the nearest step of 65535:
  // 49151, 49151 and 16384.
  for (const auto& c : cases) {
    // No successful case expects 1, 2, 3, so a channel left unwritten shows up.
    ColorChannels got{1, 2, 3};
    EXPECT_EQ(parseColorSpec(std::strlen(c.text), c.text, got), c.status) << c.text;
    if (c.status == 0) {
      EXPECT_EQ(got.red, c.colour.red) << c.text;
      EXPECT_EQ(got.green, c.colour.green) << c.text;
      EXPECT_EQ(got.blue, c.colour.blue) << c.text;
    }
  }
  // A hue of 400 must wrap to 40; clamping it to 360 would give pure red.
  ColorChannels a, b;
  ASSERT_EQ(parseColorSpec(14, "hsl:400/100/50", a), 0);
  ASSERT_EQ(parseColorSpec(13, "hsl:40/100/50", b), 0);
  EXPECT_EQ(a.red, b.red);
  EXPECT_EQ(a.green, b.green);
  EXPECT_EQ(a.blue, b.blue);
}

TEST(ColorSpec, ColorNumber) {
  // Parsing stops at the first character that cannot continue the number; without a digit there is
  // no value.
  EXPECT_EQ(parseDecimalNumber(4, "12.5"), 12.5);
  EXPECT_EQ(parseDecimalNumber(2, "-3"), -3.0);
  EXPECT_EQ(parseDecimalNumber(3, "7pt"), 7.0);
  EXPECT_EQ(parseDecimalNumber(5, "1.2.3"), 1.2);
  EXPECT_FALSE(parseDecimalNumber(0, "").has_value());
  EXPECT_FALSE(parseDecimalNumber(1, "-").has_value());
  EXPECT_FALSE(parseDecimalNumber(1, ".").has_value());
}

}  // namespace
}  // namespace talvenrik
