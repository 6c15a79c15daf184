// SGR, the rendition stack of XTPUSHSGR/XTPOPSGR, the colour assignment of
// DECAC/DECATC and the palette stack of XTPUSHCOLORS/XTPOPCOLORS.

#include <algorithm>
#include <vector>

#include "terminal/parser/control_functions.h"
#include "terminal/parser/parser.h"
#include "terminal/rendition/sgr_colour.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

// Pens the rendition stack can hold. Deeper pushes are counted but not stored.
constexpr int32_t kSgrStackSlots = 10;
// Slots 0 to 9, which a sequence names 1 to 10. colourStackUsed needs a bit for each.
constexpr int32_t kColourStackSlots = 10;

// Keeps the Underline flag in step with the style bits: style 0 clears the flag and any other sets
// it. Change both through here, since popSgr reads the two together.
void setUnderlineStyle(Cell& pen, int32_t style) {
  pen.styleBits = static_cast<uint8_t>((pen.styleBits & ~CellBits::UnderlineStyleMask) | (style & 7));
  if (style == 0) {
    pen.flags &= static_cast<uint16_t>(~CellFlag::Underline);
  } else {
    pen.flags |= CellFlag::Underline;
  }
}

// The font is shifted in without a mask, so it must fit FontMask; the callers pass 0, 1 or 2.
void setFont(Cell& pen, int32_t font) {
  pen.fontBits = static_cast<uint8_t>((pen.fontBits & ~CellBits::FontMask) | (font << CellBits::FontShift));
}

int32_t fontOf(const Cell& pen) { return (pen.fontBits & CellBits::FontMask) >> CellBits::FontShift; }

// Mark 0 means none; SGR 60 to 64 give 1 to 5.
void setIdeogram(Cell& pen, int32_t mark) {
  pen.styleBits =
      static_cast<uint8_t>((pen.styleBits & ~CellBits::IdeogramMask) | (mark << CellBits::IdeogramShift));
}

// The field also holds the two assigned-colour marks, so just the bits under UnderlineColorMask
// are replaced. Storing the colour whole would lose track of which colours DECAC had put in.
void setUnderlineColour(Cell& pen, uint16_t colour) {
  pen.underlineColor =
      static_cast<uint16_t>((pen.underlineColor & ~CellBits::UnderlineColorMask) | (colour & CellBits::UnderlineColorMask));
}

// DECAC colours stand in for the default colours until the next SGR.
void dropAssignedColours(Cell& pen) {
  // The mark tells an assigned colour from one a program chose, even when both have the same
  // index. Without the mark the colour stays.
  if (pen.underlineColor & CellBits::ForegroundAssigned) {
    pen.foreground = ColorDefault;
    pen.underlineColor &= static_cast<uint16_t>(~CellBits::ForegroundAssigned);
  }
  if (pen.underlineColor & CellBits::BackgroundAssigned) {
    pen.background = ColorDefault;
    pen.underlineColor &= static_cast<uint16_t>(~CellBits::BackgroundAssigned);
  }
}

// Colours a side that is still default or that an earlier assignment coloured, and marks it. A pen
// with foreground 1 and default background keeps its foreground and gets just the new background.
// As marked sides are accepted, a second assignment replaces the first.
void applyAssignedColours(Cell& pen, uint16_t foreground, uint16_t background) {
  if (pen.foreground == ColorDefault || (pen.underlineColor & CellBits::ForegroundAssigned)) {
    pen.foreground = foreground;
    pen.underlineColor |= CellBits::ForegroundAssigned;
  }
  if (pen.background == ColorDefault || (pen.underlineColor & CellBits::BackgroundAssigned)) {
    pen.background = background;
    pen.underlineColor |= CellBits::BackgroundAssigned;
  }
}

void reapplyAssignedColours(Terminal& t) {
  const uint16_t fg = t.assignedNormalColours[0];
  const uint16_t bg = t.assignedNormalColours[1];
  // The pair takes effect when both entries are at most 15, the range assignColours stores;
  // otherwise the pen is left as it is.
  if (fg <= 15 && bg <= 15) applyAssignedColours(t.activeCursor->pen, fg, bg);
}

// One SGR code with the group that follows it; returns the index of the last
// parameter it used.
int32_t applySgrCode(Terminal& t, Cell& pen, int32_t i, int32_t count) {
  const int32_t* params = t.sequence.csiParams;
  const uint8_t* sub = t.sequence.csiSubParamFlags;
  const int32_t n = params[i];
  // The flag of a parameter says that a colon joined it to the one before, so the next parameter's
  // flag shows whether this code has a value of its own. The bound is tested first, before the
  // flag is read.
  const bool hasSub = i + 1 < count && sub[i + 1] != 0;
  const int32_t subValue = hasSub ? params[i + 1] : 0;
  switch (n) {
    case 0: resetPenRendition(pen); break;
    case 1:
      if (hasSub) {
        // With a value the code sets the bold level and leaves the Bold flag alone; 1:9 is stored
        // as level 7.
        const int32_t level = std::clamp(subValue, 0, 7);
        pen.sizeBits = static_cast<uint8_t>((pen.sizeBits & ~CellBits::BoldLevelMask) |
                                            (level << CellBits::BoldLevelShift));
      } else {
        pen.flags |= CellFlag::Bold;
      }
      break;
    case 2: pen.flags |= CellFlag::Faint; break;
    case 3: pen.flags |= CellFlag::Italic; break;
    // Plain 4 is style 1, 4:3 is style 3 and 4:0 turns the underline off. An unknown style such as
    // 4:9 falls back to 1, so the text is still underlined.
    case 4: setUnderlineStyle(pen, !hasSub ? 1 : subValue <= 5 ? subValue : 1); break;
    // 5 and 6 share the Blink flag and differ in RapidBlink, so 5 must clear that bit for the
    // later of the two codes to win.
    case 5:
      pen.flags |= CellFlag::Blink;
      pen.sizeBits &= static_cast<uint8_t>(~CellBits::RapidBlink);
      break;
    case 6:
      pen.flags |= CellFlag::Blink;
      pen.sizeBits |= CellBits::RapidBlink;
      break;
    case 7: pen.flags |= CellFlag::Inverse; break;
    case 8: pen.flags |= CellFlag::Invisible; break;
    case 9: pen.flags |= CellFlag::Strike; break;
    case 10: setFont(pen, 0); break;
    case 20: setFont(pen, 2); break;
    case 21: setUnderlineStyle(pen, 2); break;
    // Undoes 1, 2 and the level of 1:n together, as the level lies outside the flags.
    case 22:
      pen.flags &= static_cast<uint16_t>(~(CellFlag::Bold | CellFlag::Faint));
      pen.sizeBits &= static_cast<uint8_t>(~CellBits::BoldLevelMask);
      break;
    case 23:
      pen.flags &= static_cast<uint16_t>(~CellFlag::Italic);
      // 23 also ends font 2, which code 20 selects. Fonts set by 11 to 19 stay.
      if (fontOf(pen) == 2) setFont(pen, 0);
      break;
    case 24: setUnderlineStyle(pen, 0); break;
    case 25:
      pen.flags &= static_cast<uint16_t>(~CellFlag::Blink);
      pen.sizeBits &= static_cast<uint8_t>(~CellBits::RapidBlink);
      break;
    case 26: pen.fontBits |= CellBits::Proportional; break;
    case 27: pen.flags &= static_cast<uint16_t>(~CellFlag::Inverse); break;
    case 28: pen.flags &= static_cast<uint16_t>(~CellFlag::Invisible); break;
    case 29: pen.flags &= static_cast<uint16_t>(~CellFlag::Strike); break;
    case 38:
    case 48:
    case 58: {
      // Both index and colour are results of the parser. colour starts as the pen's present value,
      // so the store below changes nothing where the parser leaves it as it was.
      int32_t index = i;
      uint16_t colour = n == 38 ? pen.foreground : n == 48 ? pen.background
                                                           : static_cast<uint16_t>(pen.underlineColor &
                                                                                   CellBits::UnderlineColorMask);
      uint8_t* rgb = n == 38 ? pen.foregroundRgb : n == 48 ? pen.backgroundRgb : pen.underlineRgb;
      parseSgrExtendedColour(params, sub, count, index, colour, rgb[0], rgb[1], rgb[2]);
      if (n == 38) {
        pen.foreground = colour;
      } else if (n == 48) {
        pen.background = colour;
      } else {
        setUnderlineColour(pen, colour);
      }
      // The caller goes on after this index. Otherwise the 5 and 1 of 38;5;1 would be read again
      // as blink and bold.
      return index;
    }
    case 39: pen.foreground = ColorDefault; break;
    case 49: pen.background = ColorDefault; break;
    case 50: pen.fontBits &= static_cast<uint8_t>(~CellBits::Proportional); break;
    case 51: pen.flags |= CellFlag::Framed; break;
    case 52: pen.flags |= CellFlag::Encircled; break;
    case 53: pen.flags |= CellFlag::Overline; break;
    case 54: pen.flags &= static_cast<uint16_t>(~(CellFlag::Framed | CellFlag::Encircled)); break;
    case 55: pen.flags &= static_cast<uint16_t>(~CellFlag::Overline); break;
    case 59: setUnderlineColour(pen, ColorDefault); break;
    case 65: setIdeogram(pen, 0); break;
    case 73:
      // Superscript and subscript exclude each other, so each code clears the other's bit.
      pen.styleBits = static_cast<uint8_t>((pen.styleBits & ~CellBits::Subscript) | CellBits::Superscript);
      break;
    case 74:
      pen.styleBits = static_cast<uint8_t>((pen.styleBits & ~CellBits::Superscript) | CellBits::Subscript);
      break;
    case 75: pen.styleBits &= static_cast<uint8_t>(~(CellBits::Superscript | CellBits::Subscript)); break;
    case 76: {
      // Both flags are cleared first, so plain 76 or an unknown value ends a fixed presentation.
      // 76:1 fixes the emoji form and 76:2 fixes the form without it.
      pen.flags &= static_cast<uint16_t>(~(CellFlag::PresentationFixed | CellFlag::EmojiPresentation));
      if (hasSub && subValue == 1) pen.flags |= CellFlag::PresentationFixed | CellFlag::EmojiPresentation;
      if (hasSub && subValue == 2) pen.flags |= CellFlag::PresentationFixed;
      break;
    }
    default:
      // All nine alternative fonts are kept as the one font 1.
      if (n >= 11 && n <= 19) {
        setFont(pen, 1);
      } else if (n >= 30 && n <= 37) {
        pen.foreground = static_cast<uint16_t>(n - 30);
      } else if (n >= 40 && n <= 47) {
        pen.background = static_cast<uint16_t>(n - 40);
      } else if (n >= 60 && n <= 64) {
        // 60 gives mark 1 and 64 gives mark 5, which leaves 0 for no mark.
        setIdeogram(pen, n - 59);
      } else if (n >= 90 && n <= 97) {
        // The bright colours follow the first eight: 90 gives 8 and 97 gives 15. For the
        // background 100 gives 8 and 107 gives 15.
        pen.foreground = static_cast<uint16_t>(n - 82);
      } else if (n >= 100 && n <= 107) {
        pen.background = static_cast<uint16_t>(n - 92);
      }
      break;
  }
  return i;
}

// The two shapes programs send most: 38;5;n / 48;5;n and 38;2;r;g;b /
// 48;2;r;g;b, all with semicolons (the caller saw no colon). Same result as
// the general loop.
bool applyCommonColour(const int32_t* p, Cell& pen, int32_t count) {
  // Matches when the colour is the whole sequence. 1;38;5;196 has four parameters and goes through
  // the general loop.
  if (count != 3 && count != 5) return false;
  if (p[0] != 38 && p[0] != 48) return false;
  const bool foreground = p[0] == 38;
  if (count == 3 && p[1] == 5) {
    // An index out of range, such as 300, leaves the pen alone but still counts as handled. With
    // false the caller would go on to read the parameters a second time.
    if (p[2] >= 0 && p[2] <= 255) (foreground ? pen.foreground : pen.background) = static_cast<uint16_t>(p[2]);
    return true;
  }
  if (count == 5 && p[1] == 2) {
    // One component out of range drops the whole colour, so the pen does not get a mix of old and
    // new components.
    if (p[2] < 0 || p[2] > 255 || p[3] < 0 || p[3] > 255 || p[4] < 0 || p[4] > 255) return true;
    uint8_t* rgb = foreground ? pen.foregroundRgb : pen.backgroundRgb;
    (foreground ? pen.foreground : pen.background) = ColorDirect;
    rgb[0] = static_cast<uint8_t>(p[2]);
    rgb[1] = static_cast<uint8_t>(p[3]);
    rgb[2] = static_cast<uint8_t>(p[4]);
    return true;
  }
  return false;
}

// The codes programs send most, taken straight into the pen; false for any
// other code. Each does what the general reading does without a colon group.
bool applyPlainCode(Cell& pen, int32_t n) {
  // The unsigned difference tests both ends at once: 29 wraps to a huge value and fails, 37 gives
  // 7 and passes. 38 gives 8 and fails, which leaves it to the general reading with its operands.
  if (static_cast<uint32_t>(n - 30) < 8u) {
    pen.foreground = static_cast<uint16_t>(n - 30);
    return true;
  }
  if (static_cast<uint32_t>(n - 40) < 8u) {
    pen.background = static_cast<uint16_t>(n - 40);
    return true;
  }
  // Right only when no colon is in the sequence, as 1 and 4 mean something else with a value
  // attached. The caller tests anyColon first.
  switch (n) {
    case 0: resetPenRendition(pen); return true;
    case 1: pen.flags |= CellFlag::Bold; return true;
    case 3: pen.flags |= CellFlag::Italic; return true;
    case 4: setUnderlineStyle(pen, 1); return true;
    case 7: pen.flags |= CellFlag::Inverse; return true;
    case 39: pen.foreground = ColorDefault; return true;
    case 49: pen.background = ColorDefault; return true;
    default: return false;
  }
}

// Whether any parameter after the first was joined by a colon. Byte by
// byte: the flags were just stored a byte at a time, and a wider load of
// them would wait for those stores to retire.
bool anyColon(const uint8_t* subFlags, int32_t count) {
  // Bits are gathered without an early exit. With one parameter or none no flag is read and the
  // answer is false.
  uint8_t any = 0;
  for (int32_t i = 1; i < count; ++i) any |= subFlags[i];
  return any != 0;
}

}  // namespace

// Runs in a fixed order: assigned colours come off the pen, the codes act on the plain colours,
// and the assigned ones go back where the result is still default. Were they left in place, a
// chosen colour would keep the assigned mark and the last step would overwrite it.
void Terminal::selectGraphicRendition() {
  Cell& pen = activeCursor->pen;
  // In this mode the codes describe the whole rendition, so nothing of the old pen may remain.
  if (replacingRendition) resetPenRendition(pen);
  dropAssignedColours(pen);
  const int32_t count = std::min(sequence.csiParamCount, kMaxParams);
  // A sequence without parameters means the same as a single 0.
  if (count == 0) {
    resetPenRendition(pen);
  } else if (!anyColon(sequence.csiSubParamFlags, count)) {
    // Without colons every code stands alone: no group to look for.
    if (!applyCommonColour(sequence.csiParams, pen, count) &&
        !((count == 6 || count == 7) &&
          applySgrColourPair(sequence.csiParams, sequence.csiSubParamFlags, pen, count))) {
      // applySgrCode returns the last parameter it used and the loop steps past it. In 1;38;5;196
      // the 1 goes straight into the pen, then 38 uses up the rest and ends the loop.
      for (int32_t i = 0; i < count; ++i) {
        if (!applyPlainCode(pen, sequence.csiParams[i])) i = applySgrCode(*this, pen, i, count);
      }
    }
  } else if (!applySgrColourPair(sequence.csiParams, sequence.csiSubParamFlags, pen, count)) {
    int32_t i = 0;
    while (i < count) {
      // Finds the end of the colon group, so that its values are not taken for codes even when the
      // code itself is unknown. In 4:3;1 the group ends at index 1 and reading goes on at index 2.
      int32_t groupEnd = i;
      while (groupEnd + 1 < count && sequence.csiSubParamFlags[groupEnd + 1] != 0) ++groupEnd;
      const int32_t used = applySgrCode(*this, pen, i, count);
      // The larger of the two, because a colour written with semicolons uses parameters beyond its
      // group.
      i = std::max(groupEnd, used) + 1;
    }
  }
  reapplyAssignedColours(*this);
  // A margin batch lays its rows back with the fill it began with; the
  // scroll batch blanks each line with the pen of its own line feed.
  if (pendingRowDamage && scrollFillCell() != pendingRowEraseCell) flushPendingRowDamage();
}

// Saves the whole pen along with a mask of what a later pop may restore. No parameters select
// everything; a list with no usable number gives an empty mask, and its pop restores nothing.
void Terminal::pushSgr() {
  uint32_t mask = 0xFFFFFFFFu;
  if (sequence.csiParamCount > 0) {
    mask = 0;
    const int32_t count = std::min(sequence.csiParamCount, kMaxParams);
    for (int32_t i = 0; i < count; ++i) {
      const int32_t n = sequence.csiParams[i];
      // 10 and 11 stand for the foreground and background and get bits 29 and 30. They are tested
      // before the general rule, which would give them bits 9 and 10, where popSgr does not look.
      if (n == 10) {
        mask |= 1u << 29;
      } else if (n == 11) {
        mask |= 1u << 30;
      } else if (n >= 1 && n <= 31) {
        // Code n has bit n - 1: bold is bit 0 and double underline, 21, is bit 20. popSgr tests
        // the same numbers, so the two must change together.
        mask |= 1u << (n - 1);
      }
    }
  }
  if (sgrStackDepth < kSgrStackSlots) {
    sgrStackMasks[sgrStackDepth] = mask;
    sgrStackPens[sgrStackDepth].pen = activeCursor->pen;
  }
  // Depth goes on past the slots to keep pushes and pops paired. After 12 pushes the first two
  // pops restore nothing and the third restores slot 9. It stops at 0xFFFF, since wrapping to 0
  // would lose the stored pens.
  if (sgrStackDepth != 0xFFFF) ++sgrStackDepth;
}

void Terminal::popSgr() {
  if (sgrStackDepth > 0) {
    --sgrStackDepth;
    if (sgrStackDepth < kSgrStackSlots) {
      const uint32_t mask = sgrStackMasks[sgrStackDepth];
      const Cell& saved = sgrStackPens[sgrStackDepth].pen;
      Cell& pen = activeCursor->pen;
      // Copies the saved state of the flag, on or off, so a pop can also turn off what was set
      // after the push.
      auto restoreFlag = [&](int bit, uint16_t flag) {
        if (!(mask & (1u << bit))) return;
        pen.flags = static_cast<uint16_t>((pen.flags & ~flag) | (saved.flags & flag));
      };
      restoreFlag(0, CellFlag::Bold);
      restoreFlag(1, CellFlag::Faint);
      restoreFlag(2, CellFlag::Italic);
      const int savedStyle = saved.styleBits & CellBits::UnderlineStyleMask;
      const int style = pen.styleBits & CellBits::UnderlineStyleMask;
      const bool savedUnderline = (saved.flags & CellFlag::Underline) != 0;
      const bool underline = (pen.flags & CellFlag::Underline) != 0;
      // Bit 3 covers every underline but the double one, which has bit 20. If the saved pen had no
      // such underline, a present one is removed, while a double one is left to the next step.
      if (mask & (1u << 3)) {
        if (savedUnderline && savedStyle != 2) {
          setUnderlineStyle(pen, savedStyle);
        } else if (underline && style != 2) {
          setUnderlineStyle(pen, 0);
        }
      }
      // Reads the pen afresh, since the step above may have changed it. With a double underline
      // now, a single one saved and both bits set, that step has already restored style 1. The old
      // value 2 in style would wrongly clear it here.
      if (mask & (1u << 20)) {
        if (savedUnderline && savedStyle == 2) {
          setUnderlineStyle(pen, 2);
        } else if ((pen.flags & CellFlag::Underline) && (pen.styleBits & CellBits::UnderlineStyleMask) == 2) {
          setUnderlineStyle(pen, 0);
        }
      }
      // RapidBlink goes with the flag, or a slow blink could come back as a rapid one.
      if (mask & (1u << 4)) {
        pen.flags = static_cast<uint16_t>((pen.flags & ~CellFlag::Blink) | (saved.flags & CellFlag::Blink));
        pen.sizeBits = static_cast<uint8_t>((pen.sizeBits & ~CellBits::RapidBlink) |
                                            (saved.sizeBits & CellBits::RapidBlink));
      }
      restoreFlag(6, CellFlag::Inverse);
      restoreFlag(7, CellFlag::Invisible);
      restoreFlag(8, CellFlag::Strike);
      // The colour, its assigned mark and its RGB bytes move together. A colour without its mark
      // would pass for one the program chose, and a direct colour needs its own bytes.
      if (mask & (1u << 29)) {
        pen.foreground = saved.foreground;
        pen.underlineColor = static_cast<uint16_t>((pen.underlineColor & ~CellBits::ForegroundAssigned) |
                                                   (saved.underlineColor & CellBits::ForegroundAssigned));
        std::copy_n(saved.foregroundRgb, 3, pen.foregroundRgb);
      }
      if (mask & (1u << 30)) {
        pen.background = saved.background;
        pen.underlineColor = static_cast<uint16_t>((pen.underlineColor & ~CellBits::BackgroundAssigned) |
                                                   (saved.underlineColor & CellBits::BackgroundAssigned));
        std::copy_n(saved.backgroundRgb, 3, pen.backgroundRgb);
      }
    }
  }
  // The assignment may have changed since the push, so restored sides that are default or marked
  // take the present colours.
  reapplyAssignedColours(*this);
}

// Recolours the cells already on the screen, with the same rule as the pen: colours chosen by SGR
// stay.
void Terminal::assignColors(int32_t foreground, int32_t background) {
  if (foreground < 0 || foreground > 15 || background < 0 || background > 15) return;
  if (columns < 1 || columns > kMaxScreenSide || !grid) return;
  // Work held back for the grid is laid down first, so that the rows read below are complete and
  // nothing is written over them later with old colours.
  flushPendingScroll();
  flushPendingRowDamage();
  std::vector<Cell> row(static_cast<size_t>(grid->columns));
  // Both buffers are recoloured, so a switch between them does not bring back the old colours.
  for (int buffer = 0; buffer < 2; ++buffer) {
    for (int32_t r = 0; r < grid->rows; ++r) {
      grid->copyRowOutOf(buffer, r, row.data());
      for (Cell& cell : row) {
        applyAssignedColours(cell, static_cast<uint16_t>(foreground), static_cast<uint16_t>(background));
      }
      grid->putCellsIn(buffer, r, 0, row.data(), grid->columns);
    }
  }
}

// Needs exactly three parameters: the item and two colours from 0 to 15. Anything else changes
// nothing, and the range test stands before the casts to 16 bits.
void Terminal::assignColours() {
  if (sequence.csiParamCount != 3) return;
  const int32_t item = sequence.csiParams[0];
  const int32_t fg = sequence.csiParams[1];
  const int32_t bg = sequence.csiParams[2];
  if (fg < 0 || fg > 15 || bg < 0 || bg > 15) return;
  // Frame colours are just stored; cells and pens stay as they are.
  if (item == 2) {
    assignedFrameColours[0] = static_cast<uint16_t>(fg);
    assignedFrameColours[1] = static_cast<uint16_t>(bg);
    return;
  }
  if (item != 1) return;
  assignedNormalColours[0] = static_cast<uint16_t>(fg);
  assignedNormalColours[1] = static_cast<uint16_t>(bg);
  assignColors(fg, bg);
  // The saved pens are recoloured too, or restoring a cursor would bring back a pen from before
  // the assignment.
  for (CursorState& c : cursors) {
    applyAssignedColours(c.pen, static_cast<uint16_t>(fg), static_cast<uint16_t>(bg));
    applyAssignedColours(c.saved.pen, static_cast<uint16_t>(fg), static_cast<uint16_t>(bg));
  }
}

void Terminal::saveColourSlot(int32_t slot) {
  if (slot < 0 || slot >= kColourStackSlots) return;
  // The slots are allocated at the first save, so restoreColourSlot must expect a null stack.
  if (!colourStack) colourStack = std::make_unique<SavedColourSet[]>(kColourStackSlots);
  colourStack[slot] = SavedColourSet{colours, programColours};
  // Marks the slot as filled. The array holds all ten sets from the start, and without this bit a
  // restore could not tell a saved set from an empty one.
  colourStackUsed |= static_cast<uint16_t>(1u << slot);
}

bool Terminal::restoreColourSlot(int32_t slot) {
  if (slot < 0 || slot >= kColourStackSlots || !colourStack || !(colourStackUsed & (1u << slot))) return false;
  const SavedColourSet& saved = colourStack[slot];
  // Compared before the assignments below, after which the two would be equal.
  const bool changed = !(colours == saved.colours) || !(programColours == saved.slots);
  colours = saved.colours;
  programColours = saved.slots;
  return changed;
}

// Each parameter is one push, and no parameters count as a single 0. 0 saves at the present depth
// and moves it: at depth 2 it fills slot 2 and the depth becomes 3. A number from 1 to 10 saves in
// that slot and leaves the depth alone.
void Terminal::pushColours() {
  const int32_t steps = std::max(std::min(sequence.csiParamCount, kMaxParams), 1);
  for (int32_t i = 0; i < steps; ++i) {
    if (!policy.allowColorOps) return;
    if (!isOscAllowed(capabilityKind(TerminalCapability::SetColours), 0, nullptr)) continue;
    const int32_t a = sequence.csiParamCount > 0 ? sequence.csiParams[i] : 0;
    const int32_t slot = a > 0 ? a - 1 : colourStackDepth;
    // A push on a full stack is dropped and the depth stays at 10, unlike pushSgr, which counts
    // on.
    if (slot > kColourStackSlots - 1) continue;
    saveColourSlot(slot);
    if (a == 0) {
      colourStackDepth = static_cast<uint8_t>(slot + 1);
      // Remembers the greatest depth reached; popColours does not lower it.
      colourStackMax = std::max(colourStackMax, colourStackDepth);
    }
  }
}

void Terminal::popColours() {
  const int32_t steps = std::max(std::min(sequence.csiParamCount, kMaxParams), 1);
  for (int32_t i = 0; i < steps; ++i) {
    if (!policy.allowColorOps) return;
    if (!isOscAllowed(capabilityKind(TerminalCapability::SetColours), 0, nullptr)) continue;
    const int32_t a = sequence.csiParamCount > 0 ? sequence.csiParams[i] : 0;
    // 0 takes the top of the stack, and a number n takes slot n - 1 whatever the depth. On an
    // empty stack the slot is -1, which restoreColourSlot refuses.
    const int32_t slot = a > 0 ? a - 1 : colourStackDepth - 1;
    // The revision moves when colours really differ, so restoring an equal set does not count as a
    // change.
    if (restoreColourSlot(slot)) ++colourRevision;
    // The clamp keeps the depth at 0 when an empty stack is popped; -1 would become 255 in the
    // cast.
    if (a == 0) colourStackDepth = static_cast<uint8_t>(std::max(slot, 0));
  }
}

namespace controls {

// These handlers ignore their second argument, because the methods read the parameters from the
// terminal's sequence.
void sgr(Terminal& t, int32_t) { t.selectGraphicRendition(); }
void pushSgr(Terminal& t, int32_t) { t.pushSgr(); }
void popSgr(Terminal& t, int32_t) { t.popSgr(); }
void decac(Terminal& t, int32_t) { t.assignColours(); }
void pushColours(Terminal& t, int32_t) { t.pushColours(); }
void popColours(Terminal& t, int32_t) { t.popColours(); }

// DECATC: the alternate text colours are kept for reports only.
void decatc(Terminal& t, int32_t) {
  if (t.sequence.csiParamCount != 3) return;
  const int32_t index = t.sequence.csiParams[0];
  const int32_t fg = t.sequence.csiParams[1];
  const int32_t bg = t.sequence.csiParams[2];
  if (index < 0 || index > 15 || fg < 0 || fg > 15 || bg < 0 || bg > 15) return;
  if (!t.alternateTextColours) {
    // Two entries for each of the 16 indexes, allocated at first use. They are filled with
    // ColorDefault because zeroed entries would read as colour 0.
    t.alternateTextColours = std::make_unique<uint16_t[]>(32);
    std::fill_n(t.alternateTextColours.get(), 32, ColorDefault);
  }
  // The foreground is at 2 * index and the background right after it, so index 15 uses entries 30
  // and 31.
  t.alternateTextColours[index * 2] = static_cast<uint16_t>(fg);
  t.alternateTextColours[index * 2 + 1] = static_cast<uint16_t>(bg);
}

}  // namespace controls
}  // namespace talvenrik
