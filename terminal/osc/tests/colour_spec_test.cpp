/*
 * Checks how colour texts become 16-bit channels, how channels are written back as text, and the
 * tables of names and intensities. Most cases go through parseColourSpec, which takes hex, rgb:,
 * rgbi:, device-independent and named forms and gives an empty optional for a text it refuses.
 * parseRgbiSpec is tested apart because it reads the same rgbi: text on a different scale. The
 * tests share no state, so each can run alone.
 */
#include "terminal/osc/colour_spec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "terminal/osc/colour_tables.h"

namespace talvenrik {
namespace {

std::optional<RgbColour> spec(const std::string& text) { return parseColourSpec(text.size(), text.data()); }
std::optional<RgbColour> rgbi(const std::string& text) { return parseRgbiSpec(text.size(), text.data()); }

struct SpecCase {
  const char* text;
  bool valid;
  RgbColour colour;
};

TEST(ColourSpec, FormsGiveChannels) {
  // The two hex forms widen differently. After "#" a short channel is padded with zero, so f
  // becomes 0xf0 and then 0xf0f0; after "rgb:" it is scaled, so f becomes 0xffff and 8 becomes
  // 0x8888. Longer channels keep their high byte, doubled: 1234 gives 0x1212. Named rows multiply
  // a byte by 257 for the same doubling, so 240 gives 0xf0f0.
  const SpecCase cases[] = {
      {"#fff", true, {0xf0f0, 0xf0f0, 0xf0f0}},
      {"#ffffff", true, {0xffff, 0xffff, 0xffff}},
      {"#ff8000", true, {0xffff, 0x8080, 0x0000}},
      {"#123456789abc", true, {0x1212, 0x5656, 0x9a9a}},
      {"#abc ;anything", true, {0xa0a0, 0xb0b0, 0xc0c0}},
      {"#ff", false, {}},
      {"#fffffff", false, {}},
      {"#abc x", false, {}},
      {"#ab", false, {}},
      {"rgb:f/8/0", true, {0xffff, 0x8888, 0x0000}},
      {"RGB:1/2/3", true, {0x1111, 0x2222, 0x3333}},
      {"rgb:12/1234/ab", true, {0x1212, 0x1212, 0xabab}},
      {"rgb:12345/0/0", false, {}},
      {"rgb:1/2", false, {}},
      {"rgb:1/2/3/", false, {}},
      {"rgb://1", false, {}},
      {"rgbi:0.5/0.5/0.5", true, {0xc1c1, 0xbbbb, 0xbbbb}},
      {"rgbi:0/1/2", true, {0x0000, 0xffff, 0xffff}},
      {"rgbi:0.5/0.5", false, {}},
      {"ciexyz:0.9496644/1/1.4060403", true, {0xffff, 0xffff, 0xffff}},
      {"ciexyz:0.5/1.5/0.5", false, {}},
      {"cieluv:0/0/0", true, {0, 0, 0}},
      {"tekhvc:0/0/0", true, {0, 0, 0}},
      {"tekhvc:0/100/0", true, {0xffff, 0xffff, 0xffff}},
      {"tekhvc:0/50/-1", false, {}},
      {"cielab:101/0/0", false, {}},
      {"Alice Blue", true, {240 * 257, 248 * 257, 255 * 257}},
      {"aliceblue", true, {240 * 257, 248 * 257, 255 * 257}},
      {"yellowgreen", true, {154 * 257, 205 * 257, 50 * 257}},
      {"gray", true, {190 * 257, 190 * 257, 190 * 257}},
      {"rebeccapurple", true, {102 * 257, 51 * 257, 153 * 257}},
      {"webgreen", true, {0, 128 * 257, 0}},
      {"alice\tblue", false, {}},
      {"nonsense", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    const auto got = spec(c.text);
    EXPECT_EQ(got.has_value(), c.valid) << c.text;
    // The guard keeps a wrongly refused text from being dereferenced, so the loop can go on to
    // report the remaining rows.
    if (got && c.valid) {
      EXPECT_EQ(*got, c.colour) << c.text;
    }
  }
}

// Points of the device-independent forms with what the X colour system
// shows for them: dark CIELab lightnesses (below about 8) come out as the
// light greys it makes of them, and far out-of-gamut greens keep their hue.
TEST(ColourSpec, DeviceIndependentFormsAgreeWithTheXColourSystem) {
  // The rows for 7.9 and 8 stand on either side of the break in lightness: red falls from 0xf1f1
  // to 0x2626 although the input rises.
  const SpecCase cases[] = {
      {"CIELab:1/1/1", true, {0x6c6c, 0x6767, 0x6767}},
      {"CIELab:5/1/1", true, {0xc9c9, 0xc3c3, 0xc3c3}},
      {"CIELab:3/-2/4", true, {0xa5a5, 0x9e9e, 0x9e9e}},
      {"CIELab:2/40/-30", true, {0x9191, 0x8484, 0x8c8c}},
      {"CIELab:7.9/0/0", true, {0xf1f1, 0xefef, 0xefef}},
      {"CIELab:8/0/0", true, {0x2626, 0x2929, 0x2727}},
      {"CIELab:50/0/0", true, {0x8383, 0x7d7d, 0x7e7e}},
      {"CIELab:90/1/-1", true, {0xeaea, 0xd9d9, 0xffff}},
      {"CIELab:60/-0.5/0.5", true, {0x6161, 0xa7a7, 0x3f3f}},
      {"CIELab:60/-1/1", true, {0x0909, 0xabab, 0x4d4d}},
      {"CIELab:40/-3/2", true, {0x4a4a, 0x7474, 0x0e0e}},
      {"CIEXYZ:0.2/0.6/0.1", true, {0x0909, 0xecec, 0x7a7a}},
      {"CIEXYZ:0.7/0.6/0.1", true, {0xffff, 0xbebe, 0x9d9d}},
      {"CIExyY:0.2/0.6/0.5", true, {0x0909, 0xd8d8, 0x8383}},
      {"CIEuvY:0.1/0.55/0.7", true, {0x0909, 0xffff, 0x8181}},
      {"CIELuv:70/100/10", true, {0xffff, 0x8a8a, 0x9f9f}},
      {"TekHVC:120/60/30", true, {0x6c6c, 0xa3a3, 0x6e6e}},
      {"TekHVC:150/60/200", true, {0x0909, 0xa6a6, 0x8585}},
  };
  for (const SpecCase& c : cases) {
    const auto got = spec(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.colour) << c.text;
  }
}

TEST(ColourSpec, NameLimitIs32SignificantCharacters) {
  EXPECT_FALSE(spec(std::string(33, 'a')).has_value());
  EXPECT_FALSE(spec(std::string(32, 'a')).has_value());  // no such name, but read
  // Leading, trailing and repeated spaces are skipped, which leaves the 20 letters of one table
  // name.
  EXPECT_TRUE(spec("  light   goldenrod   yellow  ").has_value());
}

// A remainder of 0 means that both bytes of a channel are equal, since b * 257 repeats the byte b:
// 0x6c * 257 is 0x6c6c. The property is checked across the forms without fixing their exact
// colours.
TEST(ColourSpec, EveryChannelIsAMultipleOf257) {
  for (const char* text : {"ciexyz:0.3/0.4/0.2", "cieuvy:0.2/0.45/0.5", "ciexyy:0.3/0.3/0.4", "cielab:50/10/-10",
                           "cieluv:50/20/-30", "tekhvc:120/60/30", "tekhvc:200/50/200", "cielab:5/1/1",
                           "rgbi:0.01/0.2/0.99"}) {
    const auto got = spec(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(got->red % 257, 0) << text;
    EXPECT_EQ(got->green % 257, 0) << text;
    EXPECT_EQ(got->blue % 257, 0) << text;
  }
}

TEST(ColourSpec, OutOfGamutChromaIsClipped) {
  // A saturated chroma far outside the screen's gamut still gives a colour.
  const auto got = spec("tekhvc:0/50/500");
  ASSERT_TRUE(got.has_value());
  // Only the order of the channels is checked: clipping must leave this reddish point with more
  // red than blue.
  const auto again = spec("ciexyz:0.9/0.2/0.01");
  ASSERT_TRUE(again.has_value());
  EXPECT_GT(again->red, again->blue);
}

// Here 0.5 gives 0x8080, half of the range, where parseColourSpec gives 0xc1c1 or 0xbbbb for the
// same text. Values below 0 clamp to 0, and a text without the prefix is still read as a colour
// name.
TEST(ColourSpec, RgbiThroughOsc21IsLinear) {
  EXPECT_EQ(rgbi("rgbi:0.5/0.5/0.5"), (RgbColour{0x8080, 0x8080, 0x8080}));
  EXPECT_EQ(rgbi("RGBI:1/0/-3"), (RgbColour{0xffff, 0, 0}));
  EXPECT_FALSE(rgbi("rgbi:x/0/0").has_value());
  EXPECT_EQ(rgbi("red"), (RgbColour{0xffff, 0, 0}));
}

// The parser takes the longest number at the start and leaves the rest to its caller. In "1e" the
// exponent has no digits, so only the "1" is consumed; "1.2.3" stops before the second point. A
// zero with a huge exponent stays 0.
TEST(ColourSpec, DecimalNumbers) {
  const struct {
    const char* text;
    bool valid;
    double value;
    size_t consumed;
  } cases[] = {
      {"12.5", true, 12.5, 4}, {"-3", true, -3, 2}, {".5", true, 0.5, 2}, {"5.", true, 5, 2},
      {"1e3", true, 1000, 3},  {"1e", true, 1, 1},   {"2E-2", true, 0.02, 4}, {"+", false, 0, 0},
      {".", false, 0, 0},      {"1.2.3", true, 1.2, 3}, {"0e99999", true, 0, 7},
  };
  for (const auto& c : cases) {
    SpecCursor cursor{c.text, c.text + std::strlen(c.text)};
    const auto got = parseDecimalNumber(cursor);
    EXPECT_EQ(got.has_value(), c.valid) << c.text;
    if (got && c.valid) {
      EXPECT_DOUBLE_EQ(*got, c.value) << c.text;
      EXPECT_EQ(static_cast<size_t>(cursor.at - c.text), c.consumed) << c.text;
    }
  }
}

// The old text must be gone, as the function replaces the buffer instead of appending. A channel
// with two equal bytes is written as one byte, so 0x1212 gives "12", while 0x1234 needs all four
// digits.
TEST(ColourSpec, FormatWritesShortChannelsForWholeBytes) {
  ReplyBuffer out;
  out.appendText("stale");
  formatRgbSpec({0x1212, 0x1234, 0x0000}, out);
  EXPECT_EQ(std::string(out.bytes, out.length), "rgb:12/1234/00");
  EXPECT_EQ(out.overflow, 0);
}

TEST(ColourSpec, MatchLuminanceKeepsBlackAndTakesTheReferenceAlpha) {
  // The result takes its brightness from the first argument and its hue from the second; black has
  // nothing to scale and stays black. The alpha of 77 comes from the first.
  EXPECT_EQ(matchLuminance({200, 200, 200, 77}, {0, 0, 0, 5}), (Rgba8{0, 0, 0, 77}));
  const Rgba8 scaled = matchLuminance({255, 255, 255, 9}, {100, 100, 100, 1});
  EXPECT_EQ(scaled, (Rgba8{255, 255, 255, 9}));
}

TEST(ColourTables, HoldTheQuotedRows) {
  EXPECT_STREQ(kColourNames[0].name, "aliceblue");
  EXPECT_STREQ(kColourNames[kColourNameCount - 1].name, "yellowgreen");
  for (int32_t i = 1; i < kColourNameCount; ++i) {
    // The comparison is strict, so a repeated name fails as well as one out of order.
    EXPECT_LT(std::strcmp(kColourNames[i - 1].name, kColourNames[i].name), 0) << kColourNames[i].name;
  }
  EXPECT_EQ(kRedIntensities[1].value, 0x0909);
  EXPECT_EQ(kRedIntensities[51].value, 0xffff);
  EXPECT_EQ(kGreenIntensities[2].intensity, 0.000832);
  EXPECT_EQ(kBlueIntensities[48].intensity, 0.919723);
}

}  // namespace
}  // namespace talvenrik
