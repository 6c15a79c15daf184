#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace talvenrik {

// Colour values of `foreground`, `background` and the low nine bits of
// `underlineColor`: 0..255 palette index, or one of these.
inline constexpr uint16_t ColorDefault = 256;  // the terminal's default colour for the role
inline constexpr uint16_t ColorDirect = 257;   // the colour is the field's RGB triple

// Bits of Cell::flags.
struct CellFlag {
  static constexpr uint16_t Bold = 0x0001;
  static constexpr uint16_t Faint = 0x0002;
  static constexpr uint16_t Italic = 0x0004;
  static constexpr uint16_t Underline = 0x0008;
  static constexpr uint16_t Blink = 0x0010;
  static constexpr uint16_t Inverse = 0x0020;
  static constexpr uint16_t Invisible = 0x0040;
  static constexpr uint16_t Strike = 0x0080;
  static constexpr uint16_t WideLead = 0x0100;
  static constexpr uint16_t WideTail = 0x0200;
  static constexpr uint16_t PresentationFixed = 0x0400;
  static constexpr uint16_t EmojiPresentation = 0x0800;
  static constexpr uint16_t Protected = 0x1000;
  static constexpr uint16_t Overline = 0x2000;
  static constexpr uint16_t Framed = 0x4000;
  static constexpr uint16_t Encircled = 0x8000;
};

// Sub-fields of the packed cell bytes.
struct CellBits {
  // underlineColor
  static constexpr uint16_t UnderlineColorMask = 0x01ff;
  static constexpr uint16_t SemanticZoneMask = 0x0600;
  static constexpr int SemanticZoneShift = 9;
  static constexpr uint16_t ForegroundAssigned = 0x0800;
  static constexpr uint16_t BackgroundAssigned = 0x1000;
  // styleBits
  static constexpr uint8_t UnderlineStyleMask = 0x07;
  static constexpr uint8_t Superscript = 0x08;
  static constexpr uint8_t Subscript = 0x10;
  static constexpr uint8_t IdeogramMask = 0xe0;
  static constexpr int IdeogramShift = 5;
  // sizeBits
  static constexpr uint8_t RapidBlink = 0x01;
  static constexpr uint8_t TextSizeSlotMask = 0x1e;
  static constexpr int TextSizeSlotShift = 1;
  static constexpr uint8_t BoldLevelMask = 0xe0;
  static constexpr int BoldLevelShift = 5;
  // fontBits
  static constexpr uint8_t SizedRowMask = 0x07;
  // Set only on the cells a placed block covers; no pen carries it, so any
  // other write of the cell clears it.
  static constexpr uint8_t BlockMark = 0x08;
  static constexpr uint8_t Guarded = 0x10;
  static constexpr uint8_t FontMask = 0x60;
  static constexpr int FontShift = 5;
  static constexpr uint8_t Proportional = 0x80;
  // extraRef
  static constexpr uint16_t HasCombining = 0x0001;
  static constexpr int ExtraIdShift = 1;
};

// What one screen position holds. A plain value copied and compared whole;
// bits that carry nothing are always zero, so byte equality is value equality.
struct Cell {
  uint32_t codePoint;  // 0 = empty position
  uint16_t flags;      // CellFlag bits
  uint16_t foreground;
  uint16_t background;
  uint16_t underlineColor;  // colour, semanticZone, the two assigned bits
  uint8_t foregroundRgb[3];
  uint8_t backgroundRgb[3];
  uint8_t underlineRgb[3];
  uint8_t styleBits;
  uint8_t sizeBits;
  uint8_t fontBits;
  uint32_t combining;  // one inline mark, meaningful with hasCombining
  uint16_t linkId;     // HyperlinkRegistry id, 0 = none
  uint16_t extraRef;   // hasCombining and extraId

  bool operator==(const Cell& other) const { return std::memcmp(this, &other, sizeof(Cell)) == 0; }
  bool operator!=(const Cell& other) const { return !(*this == other); }

  uint16_t extraId() const { return static_cast<uint16_t>(extraRef >> CellBits::ExtraIdShift); }
  void setExtraId(uint16_t id) {
    extraRef = static_cast<uint16_t>((extraRef & CellBits::HasCombining) | (id << CellBits::ExtraIdShift));
  }
  bool hasCombining() const { return (extraRef & CellBits::HasCombining) != 0; }
  // The cell's text-size slot field: 0 none, else slot + 1.
  int textSizeSlot() const { return (sizeBits & CellBits::TextSizeSlotMask) >> CellBits::TextSizeSlotShift; }
  void setTextSizeSlot(int slotPlusOne) {
    sizeBits = static_cast<uint8_t>((sizeBits & ~CellBits::TextSizeSlotMask) |
                                    ((slotPlusOne << CellBits::TextSizeSlotShift) & CellBits::TextSizeSlotMask));
  }
  // Which row of a sized-text block the cell lies on.
  int sizedRow() const { return fontBits & CellBits::SizedRowMask; }
  int semanticZone() const { return (underlineColor & CellBits::SemanticZoneMask) >> CellBits::SemanticZoneShift; }
};

static_assert(sizeof(Cell) == 32);
static_assert(offsetof(Cell, flags) == 4);
static_assert(offsetof(Cell, foreground) == 6);
static_assert(offsetof(Cell, background) == 8);
static_assert(offsetof(Cell, underlineColor) == 10);
static_assert(offsetof(Cell, foregroundRgb) == 12);
static_assert(offsetof(Cell, backgroundRgb) == 15);
static_assert(offsetof(Cell, underlineRgb) == 18);
static_assert(offsetof(Cell, styleBits) == 21);
static_assert(offsetof(Cell, sizeBits) == 22);
static_assert(offsetof(Cell, fontBits) == 23);
static_assert(offsetof(Cell, combining) == 24);
static_assert(offsetof(Cell, linkId) == 28);
static_assert(offsetof(Cell, extraRef) == 30);

inline constexpr Cell defaultBlankCell{0, 0, ColorDefault, ColorDefault, ColorDefault, {0, 0, 0}, {0, 0, 0},
                                       {0, 0, 0}, 0, 0, 0, 0, 0, 0};

// Whether two cells carry the same rendition: every field but the code point.
inline bool sameRendition(const Cell& a, const Cell& b) {
  return std::memcmp(reinterpret_cast<const char*>(&a) + 4, reinterpret_cast<const char*>(&b) + 4,
                     sizeof(Cell) - 4) == 0;
}

// The cell erasing produces from a pen: the pen's colours and style, size and
// font bits, without text, attribute flags, prompt zone, guard or references.
inline Cell penEraseCell(const Cell& pen) {
  Cell cell = pen;
  cell.codePoint = 0;
  cell.flags = 0;
  cell.underlineColor = static_cast<uint16_t>(cell.underlineColor & ~CellBits::SemanticZoneMask);
  cell.fontBits = static_cast<uint8_t>(cell.fontBits & ~CellBits::Guarded);
  cell.combining = 0;
  cell.linkId = 0;
  cell.extraRef = 0;
  return cell;
}

// SGR 0 on a pen: back to the default blank, keeping DECSCA protection, the
// ISO guard and the prompt zone, which are not renditions.
inline void resetPenRendition(Cell& pen) {
  const uint16_t keptFlags = pen.flags & CellFlag::Protected;
  const uint8_t keptGuard = pen.fontBits & CellBits::Guarded;
  const uint16_t keptZone = pen.underlineColor & CellBits::SemanticZoneMask;
  pen = defaultBlankCell;
  pen.flags = keptFlags;
  pen.fontBits = keptGuard;
  pen.underlineColor = static_cast<uint16_t>(pen.underlineColor | keptZone);
}

// Bits of GridRow::rowFlags (RowMeta::rowFlags).
struct RowFlag {
  static constexpr uint8_t Wrapped = 0x1;
  static constexpr uint8_t HasRtl = 0x2;
  static constexpr uint8_t HasWide = 0x4;
  static constexpr uint8_t HasSized = 0x8;
};

// The three byte fields of a row and its reserved byte, as one record so that
// they can be handed out (Grid::rowMeta) and kept apart from a grid.
struct RowMeta {
  uint8_t lineAttribute;  // 0 single, 1 double width, 2 double-height top, 3 bottom
  uint8_t promptMarks;    // OSC 133: 0x1 A, 0x2 B, 0x4 C, 0x8 D
  uint8_t rowFlags;       // RowFlag bits
  uint8_t reserved;
};
static_assert(sizeof(RowMeta) == 4);

// The entry a Grid keeps for every row position of each buffer.
struct GridRow {
  int32_t usedColumns;  // columns at or beyond hold the blank cell; on a compact row: bytes stored
  RowMeta meta;
  uint8_t compact;  // 1 = the storage holds one ASCII byte per column
};
static_assert(offsetof(GridRow, meta) == 4);
static_assert(offsetof(GridRow, compact) == 8);

// Right-to-left candidates; callers test cp > U+058F first.
inline bool isRtlCandidate(uint32_t cp) {
  return cp == 0x200C || cp == 0x200D || cp <= 0x08FF || (cp >= 0xFB1D && cp <= 0xFEFF);
}
// The test every cell write applies.
inline bool isRightToLeft(uint32_t cp) { return cp > 0x058F && isRtlCandidate(cp); }

// Appends the UTF-8 form of a scalar value; surrogates and values past
// U+10FFFF append nothing.
void appendUtf8ToString(std::string& text, uint32_t cp);

}  // namespace talvenrik
