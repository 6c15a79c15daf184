/*
 * Table tests for painting runs of sixels into a small indexed bitmap and for reading and sizing
 * inline image dimensions.
 */
#include <gtest/gtest.h>

#include <vector>

#include "terminal/graphics/inline_image.h"
#include "terminal/graphics/sixel_raster.h"

namespace talvenrik {
namespace {

TEST(SixelRaster, AdvancePaintsClipsAndMoves) {
  struct Case {
    const char* what;
    int32_t x, bandTop;
    uint8_t bits;
    int32_t count;
    int32_t newX, maxX, maxRow;
    bool clipped;
    int32_t painted;  // bytes set to the colour
  };
  // The bitmap is 10 x 8. A run of 10 from x 7 paints columns 7 to 9 and stops at 10. A band at
  // row 6 has two rows left, so two full sixels paint 4 pixels. A negative x paints nothing and
  // moves to the right edge.
  const Case cases[] = {
      {"one sixel, all rows", 0, 0, 0x3F, 1, 1, 1, 6, false, 6},
      {"a run cut at the edge", 7, 0, 0x01, 10, 10, 10, 1, true, 3},
      {"blank sixels only move", 2, 0, 0, 5, 7, 0, 0, false, 0},
      {"a band below the height", 0, 6, 0x3F, 2, 2, 2, 8, true, 4},
      {"outside on the left edge", -1, 0, 0x01, 1, 10, 0, 0, true, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> pixels(10 * 8, 0);
    SixelRaster r;
    r.pixels = pixels.data();
    r.width = 10;
    r.height = 8;
    r.x = c.x;
    r.bandTop = c.bandTop;
    r.colour = 5;
    EXPECT_EQ(r.advance(c.bits, c.count), c.newX) << c.what;
    EXPECT_EQ(r.maxX, c.maxX) << c.what;
    EXPECT_EQ(r.maxRow, c.maxRow) << c.what;
    EXPECT_EQ(r.clipped != 0, c.clipped) << c.what;
    int32_t painted = 0;
    for (uint8_t p : pixels) painted += p == 5 ? 1 : 0;
    EXPECT_EQ(painted, c.painted) << c.what;
  }
}

TEST(InlineDimensions, ParsedAndSized) {
  struct Case {
    const char* text;
    DimensionKind kind;
    uint32_t value;
  };
  // Percentages are capped at 100 and large numbers at 2147483647; a suffix other than "%" or "px"
  // leaves the number counting as cells.
  const Case parsed[] = {
      {"50%", DimensionKind::Percent, 50}, {"150%", DimensionKind::Percent, 100},
      {"20px", DimensionKind::Pixels, 20}, {"20p", DimensionKind::Cells, 20},
      {"20", DimensionKind::Cells, 20},    {"auto", DimensionKind::Automatic, 0},
      {"", DimensionKind::Automatic, 0},   {"99999999999", DimensionKind::Cells, 2147483647},
  };
  for (const Case& c : parsed) {
    const uint64_t packed = parseImageDimension(c.text);
    EXPECT_EQ(dimensionKind(packed), c.kind) << c.text;
    EXPECT_EQ(dimensionValue(packed), c.value) << c.text;
  }
  // Half of 24 cells is 12, and 12 cells of 16 pixels are 192.
  const DimensionSize half = inlineDimensionSize(DimensionKind::Percent, 50, 24, 16);
  EXPECT_EQ(half.cells, 12);
  EXPECT_EQ(half.pixels, 192);
  // Ten pixels touch two 8-pixel cells, but the pixel size stays 10 and is not rounded up to 16.
  const DimensionSize ten = inlineDimensionSize(DimensionKind::Pixels, 10, 80, 8);
  EXPECT_EQ(ten.cells, 2);
  EXPECT_EQ(ten.pixels, 10);
  const DimensionSize cells = inlineDimensionSize(DimensionKind::Cells, 3, 80, 8);
  EXPECT_EQ(cells.pixels, 24);
  EXPECT_FALSE(inlineDimensionSize(DimensionKind::Automatic, 0, 80, 8).set);
}

}  // namespace
}  // namespace talvenrik
