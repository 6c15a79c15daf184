// The VT400 rectangular area functions: parameters, defaults, conformance
// gates and the checksum report.

#include <algorithm>
#include <cstdio>

#include "terminal/parser/control_functions.h"
#include "terminal/parser/parser.h"
#include "terminal/rendition/sgr_report.h"
#include "terminal/parser/terminal.h"
#include "terminal/side_tables/cell_queries.h"

namespace talvenrik {
namespace {

// Decodes the parameters of the rectangle sequences and drives the work on the cells. The handlers
// at the end forward to Terminal methods; the editing ones check the conformance level, get a
// zero-based inclusive area from rectangleParams and pass it on to cores such as fillRect,
// copyRect and changeAttributesInRect. An empty area ends an edit without touching a cell. Two
// setters only store state for later: checksumFlags steers rectangleChecksum, and
// modes.attributeChangeExtent steers the attribute changes. The two reports read the grid and
// answer with a reply.
constexpr uint8_t kRectangleLevel = 64;
constexpr uint16_t kScreenText = capabilityKind(TerminalCapability::ReadScreenText);

// Checksum flags (XTCHECKSUM).
constexpr uint8_t kChecksumPositive = 1;
// When set, the attribute weights stay out of the sum.
constexpr uint8_t kChecksumNoAttributes = 2;
// When clear, a cell whose value comes to exactly 32 adds nothing, so plain spaces do not count.
constexpr uint8_t kChecksumCountSpaces = 4;
// When set, cells with code point 0 are passed over, attributes included; otherwise they start at
// 32, like a space.
constexpr uint8_t kChecksumSkipEmpty = 8;
constexpr uint8_t kChecksumWholeCodePoint = 16;

// What parameter 0, or no attribute parameter at all, clears or toggles. Invisible is not among
// them, so it changes only when 8 or 28 names it.
constexpr uint16_t kBasicAttributes = CellFlag::Bold | CellFlag::Underline | CellFlag::Blink | CellFlag::Inverse;

struct AttributeWeight {
  uint16_t flag;
  uint8_t weight;
};
// Added to the character's value in the checksum: a bold, underlined A gives 65 + 128 + 16 = 209.
constexpr AttributeWeight kAttributeWeights[] = {
    {CellFlag::Bold, 128},     {CellFlag::Blink, 64},    {CellFlag::Inverse, 32},
    {CellFlag::Underline, 16}, {CellFlag::Invisible, 8}, {CellFlag::Protected, 4},
};

// The attribute a DECCARA / DECRARA parameter names.
struct AttributeParameter {
  int32_t set;
  int32_t clear;
  uint16_t flag;
};
constexpr AttributeParameter kAttributeParameters[] = {
    {1, 22, CellFlag::Bold},    {4, 24, CellFlag::Underline},  {5, 25, CellFlag::Blink},
    {7, 27, CellFlag::Inverse}, {8, 28, CellFlag::Invisible},
};

// A missing parameter reads as 0, so callers treat omitted and zero alike.
int32_t param(const Terminal& t, int32_t i) { return i < t.sequence.csiParamCount ? t.sequence.csiParams[i] : 0; }

bool rectanglesAllowed(const Terminal& t) { return t.conformanceLevel >= kRectangleLevel; }

}  // namespace

// Reads top, left, bottom and right from index i on, one-based, and returns them zero-based and
// inclusive. On a 24 by 80 screen without origin mode, 0;5;0;10 becomes rows 0 to 23 and columns 4
// to 9.
std::optional<ScreenRect> Terminal::rectangleParams(int32_t i) const {
  const CursorState& c = *activeCursor;
  int32_t top = param(*this, i);
  int32_t left = param(*this, i + 1);
  int32_t bottom = param(*this, i + 2);
  int32_t right = param(*this, i + 3);
  if (top <= 0) top = 1;
  if (left <= 0) left = 1;
  if (bottom <= 0) bottom = rows;
  if (right <= 0) right = columns;
  int32_t bottomLimit = rows;
  int32_t rightLimitColumn = columns;
  // In origin mode the parameters count from the margins. With topMargin 4 and bottomMargin 9, a
  // top of 1 becomes 5, and a missing bottom becomes 24 + 4 = 28, which the limit below cuts to
  // 10; the result is rows 4 to 9.
  if (modes.originMode) {
    top += c.topMargin;
    bottom += c.topMargin;
    // The margins are zero-based and inclusive; adding 1 gives the one-based last row.
    bottomLimit = c.bottomMargin + 1;
    if (modes.leftRightMarginMode) {
      left += c.leftMargin;
      right += c.leftMargin;
      rightLimitColumn = c.rightMargin + 1;
    }
  }
  // Only the far edges are clamped. A top or left beyond the limit then exceeds its far edge, and
  // the area counts as empty.
  bottom = std::min(bottom, bottomLimit);
  right = std::min(right, rightLimitColumn);
  if (top > bottom || left > right) return std::nullopt;
  return ScreenRect{top - 1, left - 1, bottom - 1, right - 1};
}

void Terminal::fillRectangle() {
  if (!rectanglesAllowed(*this)) return;
  int32_t character = param(*this, 0);
  if (character == 0) character = ' ';
  // Control codes, 127 and 128 to 159 are refused, so the fill cannot put a control code into
  // cells.
  if (!((character >= 32 && character <= 126) || (character >= 160 && character <= 255))) return;
  const std::optional<ScreenRect> area = rectangleParams(1);
  if (!area) return;
  // The pen supplies colours and attributes; wide flags, combining mark and extra reference are
  // cleared so that each filled cell stands alone as one narrow character.
  Cell cell = activeCursor->pen;
  cell.codePoint = translateMapped(static_cast<uint32_t>(character), character >= 160, false);
  cell.flags = static_cast<uint16_t>(cell.flags & ~(CellFlag::WideLead | CellFlag::WideTail));
  cell.combining = 0;
  cell.extraRef = 0;
  fillRect(*area, cell);
}

void Terminal::eraseRectangle() {
  if (!rectanglesAllowed(*this)) return;
  if (const std::optional<ScreenRect> area = rectangleParams(0)) eraseRect(*area);
}

void Terminal::selectiveEraseRectangle() {
  if (!rectanglesAllowed(*this) || !grid) return;
  const std::optional<ScreenRect> area = rectangleParams(0);
  if (!area) return;
  withHistory(true, [&](HistoryArchive& h, const HistorySources& s) { h.touchTrackedRows(s, area->top, area->bottom); });
  for (int32_t row = area->top; row <= area->bottom; ++row) {
    // The bounds start again from the area on each row, so that widening around a wide character
    // on one row does not carry over to the next.
    int32_t from = area->left;
    int32_t to = area->right;
    widenAroundWide(*this, row, from, to);
    selectiveEraseSpan(*this, row, from, to);
  }
  repairWideRunsInRows(area->top, area->bottom);
  repairSizedTextRuns(activeBuffer, area->top, area->bottom);
}

// Folds the parameters from left to right into a clear and a set mask, the later one winning: 1;22
// ends with Bold in the clear mask only.
void Terminal::changeAttributesRectangle() {
  if (!rectanglesAllowed(*this)) return;
  const std::optional<ScreenRect> area = rectangleParams(0);
  if (!area) return;
  uint16_t clear = 0;
  uint16_t set = 0;
  if (sequence.csiParamCount < 5) clear = kBasicAttributes;
  for (int32_t i = 4; i < std::min(sequence.csiParamCount, kMaxParams); ++i) {
    const int32_t v = sequence.csiParams[i];
    // Zero resets the basic attributes but does not end the list: 0;1 clears Underline, Blink and
    // Inverse and sets Bold.
    if (v == 0) {
      clear |= kBasicAttributes;
      set = static_cast<uint16_t>(set & ~kBasicAttributes);
    }
    for (const AttributeParameter& a : kAttributeParameters) {
      if (v == a.set) {
        set |= a.flag;
        clear = static_cast<uint16_t>(clear & ~a.flag);
      } else if (v == a.clear) {
        clear |= a.flag;
        set = static_cast<uint16_t>(set & ~a.flag);
      }
    }
  }
  changeAttributesInRect(*area, clear, set);
}

void Terminal::reverseAttributesRectangle() {
  if (!rectanglesAllowed(*this)) return;
  const std::optional<ScreenRect> area = rectangleParams(0);
  if (!area) return;
  // Toggles combine by exclusive or, so naming an attribute twice cancels it, and 0;1 flips the
  // basic attributes except Bold. The clearing codes, such as 22, have no effect here.
  uint16_t toggle = sequence.csiParamCount < 5 ? kBasicAttributes : 0;
  for (int32_t i = 4; i < std::min(sequence.csiParamCount, kMaxParams); ++i) {
    const int32_t v = sequence.csiParams[i];
    if (v == 0) toggle ^= kBasicAttributes;
    for (const AttributeParameter& a : kAttributeParameters) {
      if (v == a.set) toggle ^= a.flag;
    }
  }
  reverseAttributesInRect(*area, toggle);
}

void Terminal::copyRectangle() {
  if (!rectanglesAllowed(*this)) return;
  const std::optional<ScreenRect> area = rectangleParams(0);
  if (!area) return;
  const CursorState& c = *activeCursor;
  // The destination stays one-based, as copyRect expects, and gets only a lower bound; copyRect
  // drops the cells that fall off the screen.
  int32_t top = std::max(param(*this, 5), 1);
  int32_t left = std::max(param(*this, 6), 1);
  if (modes.originMode) {
    top += c.topMargin;
    if (modes.leftRightMarginMode) left += c.leftMargin;
  }
  copyRect(*area, top, left);
}

void Terminal::selectAttributeExtent() { modes.attributeChangeExtent = param(*this, 0) == 2 ? 2 : 1; }

// Negative values are raised to 0 before the remainder, which keeps the five flag bits: 35 becomes
// 3.
void Terminal::selectChecksum() { checksumFlags = static_cast<uint8_t>(std::max(param(*this, 0), 0) % 32); }

void Terminal::rectangleChecksum() {
  const int32_t id = param(*this, 0);
  ScreenRect area{0, 0, rows - 1, columns - 1};
  // Without a nonzero second parameter the whole screen is summed, even when a rectangle follows.
  if (sequence.csiParamCount >= 2 && param(*this, 1) != 0) {
    const std::optional<ScreenRect> given = rectangleParams(2);
    if (!given) return;
    area = *given;
  }
  uint16_t sum = 0;
  if (grid) {
    for (int32_t row = area.top; row <= area.bottom; ++row) {
      for (int32_t column = area.left; column <= area.right; ++column) {
        const CellRead read = grid->readCell(row, column);
        // The tail of a wide character is skipped, so the character counts once, through its lead
        // cell.
        if (!read.ok || (read.cell.flags & CellFlag::WideTail)) continue;
        const Cell& cell = read.cell;
        uint32_t value = 32;
        if (cell.codePoint == 0) {
          if (checksumFlags & kChecksumSkipEmpty) continue;
        } else if (checksumFlags & kChecksumWholeCodePoint) {
          uint32_t text[kClusterMaxCodePoints];
          const int32_t n = cellCodePoints(clusterTable, &textSizeSlots, codepointStrings, cell, text);
          if (n >= 0) {
            value = 0;
            for (int32_t k = 0; k < n; ++k) value += text[k];
          } else {
            // A negative count means the cluster's text was not obtained; the cell's own code
            // point and combining mark stand in for it.
            value = cell.codePoint + (cell.hasCombining() ? cell.combining : 0);
          }
        } else {
          // Only the low byte counts by default: U+0141 adds 0x41.
          value = cell.codePoint & 0xFF;
        }
        if (!(checksumFlags & kChecksumNoAttributes)) {
          for (const AttributeWeight& a : kAttributeWeights) value += (cell.flags & a.flag) ? a.weight : 0;
        }
        // Tested after the weights: a bold blank is 32 + 128 = 160 and counts, while a plain one
        // is left out unless spaces are asked for.
        if (value != 32 || (checksumFlags & kChecksumCountSpaces)) sum = static_cast<uint16_t>(sum + value);
      }
    }
  }
  // The sum wraps at 16 bits and is negated by default: 0x0041 is reported as FFBF.
  const uint16_t reported = (checksumFlags & kChecksumPositive) ? sum : static_cast<uint16_t>(-sum);
  char text[48];
  std::snprintf(text, sizeof text, "\x1bP%d!~%04X\x1b\\", id, reported);
  writeReplyText(kScreenText, text);
}

// Reports the rendition the cells of the area share. Where they differ, or where no cell could be
// read, the default blank's values stay in the reply.
void Terminal::reportRectangleRendition() {
  Cell common = defaultBlankCell;
  const std::optional<ScreenRect> area = rectangleParams(0);
  if (area && grid) {
    bool first = true;
    bool sameUnderline = true;
    bool rapid = true;
    bool sameForeground = true;
    bool sameBackground = true;
    Cell firstCell = defaultBlankCell;
    // Starts with all bits set, so that the and over the cells leaves only flags found in every
    // cell read.
    uint16_t flags = 0xFFFF;
    auto sameColour = [](uint16_t a, const uint8_t (&ra)[3], uint16_t b, const uint8_t (&rb)[3]) {
      // The RGB bytes matter only for direct colours; for others they may differ without making
      // the colours unequal.
      return a == b && (a != ColorDirect || (ra[0] == rb[0] && ra[1] == rb[1] && ra[2] == rb[2]));
    };
    for (int32_t row = area->top; row <= area->bottom; ++row) {
      for (int32_t column = area->left; column <= area->right; ++column) {
        const CellRead read = grid->readCell(row, column);
        if (!read.ok) continue;
        const Cell& cell = read.cell;
        if (first) {
          firstCell = cell;
          first = false;
        }
        flags &= cell.flags;
        sameUnderline &= (cell.styleBits & CellBits::UnderlineStyleMask) ==
                         (firstCell.styleBits & CellBits::UnderlineStyleMask);
        rapid &= (cell.sizeBits & CellBits::RapidBlink) != 0;
        sameForeground &= sameColour(cell.foreground, cell.foregroundRgb, firstCell.foreground, firstCell.foregroundRgb);
        sameBackground &= sameColour(cell.background, cell.backgroundRgb, firstCell.background, firstCell.backgroundRgb);
      }
    }
    if (!first) {
      // Underline is reported only when the cells also agree on its style.
      if (!sameUnderline) flags = static_cast<uint16_t>(flags & ~CellFlag::Underline);
      common.flags = flags;
      common.sizeBits = rapid ? CellBits::RapidBlink : 0;
      if (sameForeground) {
        common.foreground = firstCell.foreground;
        std::copy(firstCell.foregroundRgb, firstCell.foregroundRgb + 3, common.foregroundRgb);
      }
      if (sameBackground) {
        common.background = firstCell.background;
        std::copy(firstCell.backgroundRgb, firstCell.backgroundRgb + 3, common.backgroundRgb);
      }
      common.styleBits = firstCell.styleBits;
    }
  }
  ReplyBuffer reply;
  reply.appendPair("\x1b[");
  writeSgrReport(common, reply);
  reply.appendByte("m");
  // A reply that is too long is dropped whole, since a cut one would be a broken sequence.
  if (reply.overflow || reply.length > 95) return;
  writeReply(kScreenText, reply.bytes, reply.length);
}

}  // namespace talvenrik

namespace talvenrik::controls {

// These handlers ignore their second argument; the methods read the parameters from the terminal's
// current sequence.
void decfra(Terminal& t, int32_t) { t.fillRectangle(); }
void decera(Terminal& t, int32_t) { t.eraseRectangle(); }
void decsera(Terminal& t, int32_t) { t.selectiveEraseRectangle(); }
void deccara(Terminal& t, int32_t) { t.changeAttributesRectangle(); }
void decrara(Terminal& t, int32_t) { t.reverseAttributesRectangle(); }
void deccra(Terminal& t, int32_t) { t.copyRectangle(); }
void decsace(Terminal& t, int32_t) { t.selectAttributeExtent(); }
void checksumSetting(Terminal& t, int32_t) { t.selectChecksum(); }
void decrqcra(Terminal& t, int32_t) { t.rectangleChecksum(); }
void reportSgr(Terminal& t, int32_t) { t.reportRectangleRendition(); }

}  // namespace talvenrik::controls
