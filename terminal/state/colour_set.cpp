/*
 * Fills a colour set with fixed starting values: 16 entries from a table, a 6x6x6 cube at 16 to
 * 231, 24 greys from 232 up, then the colours and tags beside the palette. builtInColourSet runs
 * this fill on first use and returns the same constant set afterwards.
 */
#include "terminal/state/colour_set.h"

namespace talvenrik {
namespace {

// Times 257 repeats the byte in both halves of the channel: 205 (0xCD) becomes 0xCDCD and 255
// becomes 65535.
constexpr RgbColour level8(uint8_t red, uint8_t green, uint8_t blue) {
  return RgbColour{static_cast<uint16_t>(red * 257), static_cast<uint16_t>(green * 257),
                   static_cast<uint16_t>(blue * 257)};
}

constexpr uint8_t kStandard[16][3] = {
    {0, 0, 0},       {205, 0, 0},   {0, 205, 0},   {205, 205, 0}, {0, 0, 238},     {205, 0, 205},
    {0, 205, 205},   {229, 229, 229}, {127, 127, 127}, {255, 0, 0}, {0, 255, 0},     {255, 255, 0},
    {92, 92, 255},   {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};

// The first step is wider than the rest: 0 to 5 give 0, 95, 135, 175, 215 and 255.
constexpr uint8_t cubeLevel(int32_t k) { return k == 0 ? 0 : static_cast<uint8_t>(40 * k + 55); }

}  // namespace

void buildDefaultPalette256(ColourSet& out) noexcept {
  for (int32_t i = 0; i < 16; ++i) out.palette[i] = level8(kStandard[i][0], kStandard[i][1], kStandard[i][2]);
  for (int32_t i = 0; i < 216; ++i) {
    // Blue changes fastest: i = 180 splits into 5, 0, 0, so entry 196 is pure red.
    out.palette[16 + i] = level8(cubeLevel(i / 36), cubeLevel((i / 6) % 6), cubeLevel(i % 6));
  }
  for (int32_t j = 0; j < 24; ++j) {
    const auto grey = static_cast<uint8_t>(8 + 10 * j);
    out.palette[232 + j] = level8(grey, grey, grey);
  }
  out.dynamicColours.foreground = level8(192, 192, 192);
  out.dynamicColours.background = level8(16, 16, 20);
  out.dynamicColours.cursor = level8(192, 192, 192);
  for (auto& mark : out.tags) mark = 255;
  for (int32_t i = 0; i < kSpecialColourCount; ++i) {
    out.special[i] = level8(192, 192, 192);
    out.specialSet[i] = 0;
  }
}

const ColourSet& builtInColourSet() noexcept {
  static const ColourSet colours = [] {
    ColourSet set{};
    buildDefaultPalette256(set);
    return set;
  }();
  return colours;
}

}  // namespace talvenrik
