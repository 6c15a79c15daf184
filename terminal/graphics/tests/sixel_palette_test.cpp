/*
 * Checks that setVt340Palette overwrites the whole palette, sampling registers 2, 7 and 15 and
 * requiring every entry from 16 to 255 to be black.
 */
#include "terminal/graphics/sixel_palette.h"

#include <gtest/gtest.h>

#include <cstring>

namespace talvenrik {
namespace {

TEST(SixelPalette, Vt340RegistersThenBlack) {
  SixelPalette palette;
  std::memset(&palette, 0x5A, sizeof palette);  // stale contents must not survive
  setVt340Palette(palette);
  EXPECT_EQ(palette.entries[2][0], 0xCC);
  EXPECT_EQ(palette.entries[2][1], 0x21);
  EXPECT_EQ(palette.entries[2][2], 0x21);
  EXPECT_EQ(palette.entries[7][0], 0x87);
  EXPECT_EQ(palette.entries[15][2], 0xCC);
  for (int i = 16; i < 256; ++i) {
    EXPECT_EQ(palette.entries[i][0] | palette.entries[i][1] | palette.entries[i][2], 0) << i;
  }
}

}  // namespace
}  // namespace talvenrik
