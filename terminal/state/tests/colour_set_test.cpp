/*
 * Checks the built-in colours against literal values. One test samples the palette where its three
 * ranges meet, and the other covers the colours, tags and flags stored beside it.
 */
#include "terminal/state/colour_set.h"

#include <gtest/gtest.h>

namespace talvenrik {
namespace {

struct PaletteCase {
  int index;
  uint8_t red, green, blue;
};

TEST(DefaultPalette, EntriesAcrossTheStandardCubeAndGreyRamp) {
  ColourSet set{};
  buildDefaultPalette256(set);
  // 15 and 16, and 231 and 232, sit on either side of a range boundary, so an offset wrong by one
  // shows up here. Entry 21 is cube position 5, which is full blue alone.
  const PaletteCase cases[] = {{0, 0, 0, 0},       {4, 0, 0, 238},       {12, 92, 92, 255},
                               {15, 255, 255, 255}, {16, 0, 0, 0},       {21, 0, 0, 255},
                               {196, 255, 0, 0},    {231, 255, 255, 255}, {232, 8, 8, 8},
                               {255, 238, 238, 238}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(set.palette[c.index], (RgbColour{uint16_t(c.red * 257), uint16_t(c.green * 257),
                                               uint16_t(c.blue * 257)}));
  }
}

TEST(DefaultPalette, DynamicAndSpecialColoursAndMarks) {
  ColourSet set{};
  buildDefaultPalette256(set);
  EXPECT_EQ(set.dynamicColours.foreground, (RgbColour{0xc0c0, 0xc0c0, 0xc0c0}));
  // The blue level is 20, not 16, and 20 * 257 is 0x1414.
  EXPECT_EQ(set.dynamicColours.background, (RgbColour{0x1010, 0x1010, 0x1414}));
  EXPECT_EQ(set.dynamicColours.cursor, (RgbColour{0xc0c0, 0xc0c0, 0xc0c0}));
  for (int i = 0; i < kPaletteSize; ++i) EXPECT_EQ(set.tags[i], 255);
  for (int i = 0; i < kSpecialColourCount; ++i) {
    EXPECT_EQ(set.special[i], (RgbColour{0xc0c0, 0xc0c0, 0xc0c0}));
    EXPECT_EQ(set.specialSet[i], 0);
  }
}

}  // namespace
}  // namespace talvenrik
