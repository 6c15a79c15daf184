#pragma once

#include <cstddef>
#include <cstdint>

namespace talvenrik {

struct ByteReader;
struct ByteWriter;

// One colour as three 16-bit channels; an 8-bit level v is held as v * 257.
struct RgbColour {
  uint16_t red = 0;
  uint16_t green = 0;
  uint16_t blue = 0;

  friend bool operator==(const RgbColour&, const RgbColour&) = default;
};

// Six bytes: red, green and blue as u16 little-endian.
void writeRgbEntry(ByteWriter& writer, const RgbColour& colour);

inline constexpr int32_t kPaletteSize = 256;
inline constexpr int32_t kSpecialColourCount = 5;

// The default foreground, background and cursor colours (OSC 10, 11, 12).
struct DynamicColours {
  RgbColour foreground;
  RgbColour background;
  RgbColour cursor;

  friend bool operator==(const DynamicColours&, const DynamicColours&) = default;
};

// One complete colour state of a terminal: the terminal keeps a current and a
// default set, and its colour stack saves whole sets.
struct ColourSet {
  RgbColour palette[kPaletteSize];
  DynamicColours dynamicColours;
  // One byte per palette entry that travels with the entry's colour; 255
  // while a program has set the entry directly.
  uint8_t tags[kPaletteSize];
  RgbColour special[kSpecialColourCount];  // OSC 5 and OSC 4 indices from 256
  uint8_t specialSet[kSpecialColourCount];

  // Writes `set` as its difference from `reference`: the changed palette
  // entries and tags as sparse lists, the fixed colours and flags whole.
  static void encodeDifference(ByteWriter& writer, const ColourSet& set, const ColourSet& reference);
  // Reads what encodeDifference wrote on top of a copy of `reference`. A
  // fault clears the reader's ok flag; the fixed fields not read by then
  // are 0, the entries not listed keep the reference's values.
  static void readDifference(ByteReader& reader, ColourSet& target, const ColourSet& reference);

  friend bool operator==(const ColourSet&, const ColourSet&) = default;
};

// 1845 bytes of content; only the tail pads to the channel alignment.
static_assert(offsetof(ColourSet, specialSet) + kSpecialColourCount == 1845);

// The colours programs set beside the colour set, each with a flag that is 1
// once a program set it: the highlight, pointer and Tektronix colours of
// OSC 13 to 19 and the cursor-text colour of OSC 21.
enum class DynamicSlot : uint8_t {
  HighlightBackground = 0,
  HighlightForeground = 1,
  PointerForeground = 2,
  PointerBackground = 3,
  TektronixForeground = 4,
  TektronixBackground = 5,
  TektronixCursor = 6,
  CursorText = 7,
};
inline constexpr int32_t kDynamicSlotCount = 8;

struct DynamicColourSlots {
  RgbColour colour[kDynamicSlotCount];
  uint8_t set[kDynamicSlotCount] = {};

  [[nodiscard]] RgbColour& at(DynamicSlot slot) noexcept { return colour[static_cast<int>(slot)]; }
  [[nodiscard]] const RgbColour& at(DynamicSlot slot) const noexcept { return colour[static_cast<int>(slot)]; }
  [[nodiscard]] uint8_t& flag(DynamicSlot slot) noexcept { return set[static_cast<int>(slot)]; }
  [[nodiscard]] uint8_t flag(DynamicSlot slot) const noexcept { return set[static_cast<int>(slot)]; }

  friend bool operator==(const DynamicColourSlots&, const DynamicColourSlots&) = default;
};

// One entry of the colour stack (XTPUSHCOLORS, OSC 30001).
struct SavedColourSet {
  ColourSet colours;
  DynamicColourSlots slots;
};

// The session's Tektronix colour settings; the colour commands only read them.
struct TektronixColourSettings {
  uint8_t colourMode = 0;
  RgbColour beam;
  RgbColour background;
};

// The built-in colours every terminal starts from: the xterm 16, the 6x6x6
// cube, the grey ramp, and the host's default text, background and cursor.
void buildDefaultPalette256(ColourSet& out) noexcept;
// Those colours, built once.
[[nodiscard]] const ColourSet& builtInColourSet() noexcept;

}  // namespace talvenrik
