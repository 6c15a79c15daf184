// The print path: bytes become code points (UTF-8 or the designated character
// sets), each character gets its width, joins the cluster before it or takes
// cells of its own, with the pending wrap, insert mode, right-to-left
// presentation and sized text taken into account.

#include <algorithm>
#include <memory>

#include "core/char_width.h"
#include "core/grapheme.h"
#include "terminal/print/line_wrap.h"
#include "terminal/parser/parser.h"
#include "terminal/decoding/national_charsets.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {

namespace {

constexpr uint32_t kReplacementCharacter = 0xFFFD;
constexpr uint32_t kVariationText = 0xFE0E;
constexpr uint32_t kVariationEmoji = 0xFE0F;
constexpr uint32_t kKeycap = 0x20E3;
constexpr uint64_t kSizedStringMax = 4096;

// DEC special graphics for 0x60..0x7E.
constexpr uint32_t kDecSpecialGraphics[31] = {
    0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B, 0x2518,
    0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C, 0x2524,
    0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7};

// Matches either half of a wide character. Code that overwrites one cell tests the old flags
// against this first, because replacing one half alone would leave the other half orphaned.
constexpr uint16_t kWideHalves = CellFlag::WideLead | CellFlag::WideTail;

bool isKeycapBase(uint32_t cp) { return cp == '#' || cp == '*' || (cp >= '0' && cp <= '9'); }

bool isPictographic(uint32_t cp) { return (codePointProperty(cp) & kPropertyPictographic) != 0; }

}  // namespace

// The DEC technical set for bytes 0x21..0x7E; unassigned positions give a space.
constexpr uint16_t kDecTechnical[94] = {
    0x23B7, 0x250C, 0x2500, 0x2320, 0x2321, 0x2502, 0x23A1, 0x23A3,  // 21..28
    0x23A4, 0x23A6, 0x239B, 0x239D, 0x239E, 0x23A0, 0x23A8, 0x23AC,  // 29..30
    0x23B2, 0x23B3, 0x2572, 0x2571, 0x231D, 0x231F, 0x27E9, 0x0020,  // 31..38
    0x0020, 0x0020, 0x0020, 0x2264, 0x2260, 0x2265, 0x222B, 0x2234,  // 39..40
    0x221D, 0x221E, 0x00F7, 0x0394, 0x2207, 0x03A6, 0x0393, 0x223C,  // 41..48
    0x2243, 0x0398, 0x00D7, 0x039B, 0x21D4, 0x21D2, 0x2261, 0x03A0,  // 49..50
    0x03A8, 0x0020, 0x03A3, 0x0020, 0x0020, 0x221A, 0x03A9, 0x039E,  // 51..58
    0x03A5, 0x2282, 0x2283, 0x2229, 0x222A, 0x2227, 0x2228, 0x00AC,  // 59..60
    0x03B1, 0x03B2, 0x03C7, 0x03B4, 0x03B5, 0x03C6, 0x03B3, 0x03B7,  // 61..68
    0x03B9, 0x03B8, 0x03BA, 0x03BB, 0x0020, 0x03BD, 0x2202, 0x03C0,  // 69..70
    0x03C8, 0x03C1, 0x03C3, 0x03C4, 0x0020, 0x0192, 0x03C9, 0x03BE,  // 71..78
    0x03C5, 0x03B6, 0x2190, 0x2191, 0x2192, 0x2193,                  // 79..7E
};

namespace {

// The 96-character sets: their GR table covers 0xA0 and 0xFF as well, where
// a 94-character set leaves those two corners alone.
constexpr bool isSet96(int32_t set) { return set == 13 || set == 14 || (set >= 16 && set <= 20); }

}  // namespace

// Maps a byte through a designated set; a set without a case of its own returns the byte
// unchanged. With set 1, byte 0x71 takes index 0x11 of the graphics table and becomes U+2500. The
// range tests also keep the table indexes in bounds, so a space or a control byte comes back as it
// is.
uint32_t mapCharset(int32_t set, uint32_t byte) {
  switch (set) {
    case 1:
      if (byte >= 0x60 && byte <= 0x7E) return kDecSpecialGraphics[byte - 0x60];
      return byte;
    case 2: return byte == '#' ? 0x00A3 : byte;
    case 15: return byte >= 0x21 && byte <= 0x7E ? kDecTechnical[byte - 0x21] : byte;
    default:
      if (set >= 3 && set <= 12) return translateNational(set, byte);
      if (isSet96(set)) {
        // The bytes of a 96-character set arrive here without bit 7.
        return translateSupplemental(set, byte >= 0x20 && byte < 0x80 ? byte | 0x80 : byte);
      }
      return byte;
  }
}

// ---------------------------------------------------------------------------
// Helpers of the print path

namespace {

// The left end of the cursor line: its home, raised to the left margin.
int32_t leftHome(const Terminal& t) {
  const CursorState& c = *t.activeCursor;
  int32_t home = std::clamp(t.lineHomePosition, 0, t.lineLastColumn());
  if (t.modes.leftRightMarginMode) home = std::max(home, c.leftMargin);
  return home;
}

bool triggersInstalled(const Terminal& t) { return t.triggerTable && t.triggerTable->triggerCount > 0; }

// Used when a character fills the last cell of the line: the cursor stays there and the next
// character wraps first. The row is complete at this point, so triggers are matched now and the
// row is remembered in triggerRow, which the print methods reset to -1 when the row is printed on
// again.
void setPendingWrap(Terminal& t) {
  t.activeCursor->wrapPending = 1;
  if (triggersInstalled(t)) {
    t.matchTriggers(t.activeCursor->row);
    t.triggerRow = t.activeCursor->row;
  }
}

// The cells of the wide character that `column` belongs to.
void eraseWidePairAt(Terminal& t, int32_t row, int32_t column) {
  Grid& g = *t.grid;
  // The column may be either half. With a lead at 5 and its tail at 6, a call for 6 walks back to
  // 5, then forward to 7, and fills 5 and 6. The loops follow the tail flags and not a fixed
  // width, so a character with several tails is erased whole.
  int32_t lead = column;
  while (lead > 0 && (g.readCell(row, lead).cell.flags & CellFlag::WideTail)) --lead;
  int32_t end = lead + 1;
  while (end < g.columns && (g.readCell(row, end).cell.flags & CellFlag::WideTail)) ++end;
  const Cell fill = penEraseCell(t.activeCursor->pen);
  for (int32_t i = lead; i < end; ++i) g.setCell(row, i, fill);
}

// Where the cursor goes after the cluster cell became two columns wide.
void advanceAfterWidening(Terminal& t) {
  CursorState& c = *t.activeCursor;
  const int32_t column = t.sequence.lastCluster.column;
  if (!t.modes.rightToLeft) {
    // With a right limit of 79, a cluster at 77 puts the cursor on 79; one at 78 fills the line,
    // so the cursor stays on 78 with a wrap pending. printWide places the cursor by the same rule.
    if (column + 1 < t.rightLimit()) {
      c.column = column + 2;
      c.wrapPending = 0;
    } else {
      c.column = column;
      c.wrapPending = 1;
    }
  } else {
    const int32_t left = leftHome(t);
    c.column = std::max(column - 1, left);
    c.wrapPending = left >= column ? 1 : 0;
  }
  // The cursor moved without a new cluster being recorded. Unless the stored position follows it,
  // cursorAfterLastCluster would fail and the next joining character would start a cell of its
  // own.
  t.sequence.lastCluster.cursorColumn = c.column;
  t.sequence.lastCluster.cursorRow = c.row;
  t.sequence.lastCluster.cursorWrapPending = c.wrapPending;
}

// The presentation selectors and the keycap mark: they may turn the cluster
// cell into an emoji two columns wide (the cell is written when it widens).
void applyPresentation(Terminal& t, Cell& cell, uint32_t codePoint, const TextSizeSpec* spec) {
  const int32_t row = t.sequence.lastCluster.row;
  const int32_t column = t.sequence.lastCluster.column;
  const uint32_t first = t.sequence.lastCluster.codePoints[0];
  // A cell with fixed presentation ignores selectors and the keycap mark; the code point still
  // joins the cluster in the caller.
  if (!(cell.flags & CellFlag::PresentationFixed)) {
    const bool widen =
        (codePoint == kVariationEmoji && isPictographic(first)) || (codePoint == kKeycap && isKeycapBase(first));
    // The text selector drops the emoji look but not the width: a cell that is already wide keeps
    // both halves.
    if (codePoint == kVariationText && isPictographic(first)) {
      cell.flags = static_cast<uint16_t>(cell.flags & ~CellFlag::EmojiPresentation);
    }
    if (widen) {
      cell.flags |= CellFlag::EmojiPresentation;
      const bool fixedWidth = spec != nullptr && spec->w != 0;
      // A cell that is already wide, or whose text size sets its own width, takes the emoji flag
      // without growing. The same holds below when there is no column to grow into.
      if (!(cell.flags & CellFlag::WideLead) && !fixedWidth) {
        const Cell erase = penEraseCell(t.activeCursor->pen);
        Cell tail = cell;
        tail.codePoint = 0;
        tail.combining = 0;
        tail.extraRef = 0;
        tail.flags = static_cast<uint16_t>(
            (tail.flags & ~(CellFlag::PresentationFixed | CellFlag::EmojiPresentation | CellFlag::WideLead)) |
            CellFlag::WideTail);
        if (!t.modes.rightToLeft && column + 1 < t.columns) {
          // The neighbouring column may hold half of another wide character, so that whole
          // character is erased before the tail takes its place.
          if (t.grid->readCell(row, column + 1).cell.flags & kWideHalves) eraseWidePairAt(t, row, column + 1);
          t.grid->setCell(row, column + 1, erase);
          cell.flags |= CellFlag::WideLead;
          t.grid->setCell(row, column + 1, tail);
          t.grid->setCell(row, column, cell);
          advanceAfterWidening(t);
        } else if (t.modes.rightToLeft && column > leftHome(t)) {
          if (t.grid->readCell(row, column - 1).cell.flags & kWideHalves) eraseWidePairAt(t, row, column - 1);
          t.grid->setCell(row, column - 1, erase);
          cell.flags |= CellFlag::WideLead;
          // Right to left, the cluster grows to the left: the tail takes the character's old
          // column and the lead moves one column down. The lead is not written here. Moving
          // lastCluster.column makes the caller write it there, which is why callers read the
          // column again after this call. With a character at 10, the lead lands on 9 and the tail
          // on 10.
          t.grid->setCell(row, column, tail);
          t.sequence.lastCluster.column = column - 1;
          advanceAfterWidening(t);
        }
      }
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Wraps

void wrapCursorLine(Terminal& t) {
  CursorState& c = *t.activeCursor;
  const int32_t oldRow = c.row;
  const bool atBottom = oldRow == c.bottomMargin;
  if (t.sequence.printTransaction && t.sequence.printTransaction->recording) {
    t.recordedLineFeed();
  } else if (t.pendingScrollDamage && t.canFastLineFeed()) {
    t.lineFeed();
  } else {
    t.noteCursorRow();
  }
  // In both cases the line that was left is now directly above the cursor: either the cursor moved
  // down, or it stood on the bottom margin and the text scrolled up under it. With a bottom margin
  // of 23, the cursor stays on 23 and the wrapped line is 22. On row 0 there is no line above to
  // mark.
  if ((c.row != oldRow || atBottom) && c.row > 0) {
    Grid::setWrapFlag(t.grid.get(), t.rowFlagTable.get(), t.activeBuffer, c.row - 1, true);
  }
}

// ---------------------------------------------------------------------------
// Bytes

void Terminal::printByte(uint8_t byte, int nested) {
  CursorState& c = *activeCursor;
  // An ASCII byte also goes to the decoder while a sequence is unfinished, so that the broken
  // sequence is reported before the byte itself prints.
  if (utf8InSequence() || (byte & 0x80)) {
    const bool inSequence = utf8InSequence();
    // The right half of the character sets applies to bytes from 0xA0 up only while a shift
    // selects it and a legacy decoder of kind 1 to 4 handles untranscoded input. Otherwise such
    // bytes are read as UTF-8.
    const bool grInForce = (singleShift != 0 || rightLockingShift != 0) && !sequence.transcodedInput &&
                           sequence.legacyDecoder.kind() >= 1 && sequence.legacyDecoder.kind() <= 4;
    // What undecodable input prints depends on pendingByteKind: 1 prints nothing, 2 prints the raw
    // byte through the character sets, and other values print U+FFFD.
    auto printInvalid = [&](uint8_t raw) {
      switch (sequence.pendingByteKind) {
        case 1: break;
        case 2: printMapped(raw, false, nested); break;
        default: printChar(kReplacementCharacter, kReplacementCharacter, 0, nested); break;
      }
    };
    uint32_t codePoint = 0;
    if (!inSequence && byte >= 0xA0 && grInForce) {
      printMapped(byte, true, nested);
    } else {
      // The decoder answers 0 when it needs more bytes, 1 when codePoint is complete, and another
      // value when the byte is invalid at this place.
      switch (sequence.utf8.feed(byte, codePoint)) {
        case 0:
          // The first byte of a sequence is kept for kind 2, which prints that byte should the
          // sequence break off.
          if (!inSequence && sequence.pendingByteKind == 2) sequence.pendingByte = byte;
          break;
        case 1:
          // C1 controls that arrive encoded as UTF-8 do not print. U+0085 still acts as next line;
          // the others are dropped.
          if (codePoint >= 0x80 && codePoint <= 0x9F) {
            if (codePoint == 0x85) Parser::runAction(*this, ParserAction::nextLine, 0x85);
          } else {
            printMapped(codePoint, false, nested);
          }
          break;
        default:
          if (inSequence) {
            // The byte that broke the sequence may itself begin a character, so it is fed a second
            // time after the failure is printed. For C3 followed by 41, the default kind prints
            // U+FFFD for the C3 and then the letter A.
            printInvalid(sequence.pendingByte);
            switch (sequence.utf8.feed(byte, codePoint)) {
              case 0:
                if (sequence.pendingByteKind == 2) sequence.pendingByte = byte;
                break;
              case 1:
                if (codePoint > 0x9F || codePoint < 0x80) printMapped(codePoint, false, nested);
                break;
              default: printInvalid(byte); break;
            }
          } else {
            printInvalid(byte);
          }
          break;
      }
    }
  } else if (!alignedTabActive && byte >= 0x20 && byte <= 0x7E && grid && !statusLineActive && !modes.insertMode &&
             !c.wrapPending && !modes.rightToLeft && singleShift == 0 && !modes.vt52Graphics &&
             charsetDesignation[std::clamp(lockingShift, 0, 3)] == 0 && sequence.lastCluster.lastCodePoint <= 0x2FF &&
             c.row >= 0 && c.row < rows && c.column >= 0 &&
             c.column < (modes.leftRightMarginMode && c.column <= c.rightMargin ? c.rightMargin : columns - 1) &&
             (c.column < columns / 2 - 1 || cursorRowMeta()->lineAttribute == 0) &&
             writableCells(c.row, c.column, 1) == 1) {
    // Plain ASCII in the ordinary modes: one cell, no width or joining work.
    if (nested == 0) {
      beginPrintTransaction();
      // The neighbours are recorded as well, because erasing a wide character under the new one
      // can change the cell on either side. Printing at column 10 records 9 to 11.
      recordCells(c.row, c.column - 1, c.column + 1);
    } else {
      voidPrintTransaction();
    }
    if (grid->sizedSeen) clearSizedUnder(c.row, c.column, c.column);
    sequence.lastSequence = LastSequence{1, 1, byte, byte, 0, 0, 0, 0};
    if (triggerRow == c.row) triggerRow = -1;
    Cell cell = c.pen;
    cell.codePoint = byte;
    cell.flags = static_cast<uint16_t>(cell.flags & ~CellFlag::EmojiPresentation);
    cell.linkId = currentLinkId;
    Cell old = grid->readCell(c.row, c.column).cell;
    // The emoji bit is removed from both sides of the comparison, so a difference in that bit
    // alone does not cause a write.
    old.flags = static_cast<uint16_t>(old.flags & ~CellFlag::EmojiPresentation);
    if (old != cell) {
      if (old.flags & kWideHalves) eraseWidePairAt(*this, c.row, c.column);
      grid->printCell(c.row, c.column, cell);
    }
    // The cursor moves before the cluster is recorded, since recordCluster stores the cursor
    // position that the next character must find in order to join. No wrap test is needed: the
    // branch condition has already excluded the last column.
    ++c.column;
    recordCluster(c.row, c.column - 1, byte);
    if (nested == 0 && sequence.printTransaction) sequence.printTransaction->recording = 0;
  } else {
    printMapped(byte, false, nested);
  }
  if (modes.marginBell) {
    // The bell is armed left of its column and rings once on reaching it. With the column at 72,
    // reaching 71 arms it and 72 rings it; it stays quiet until a character is again printed with
    // the cursor ending left of 72.
    if (c.column < marginBellColumn) {
      marginBellArmed = 1;
    } else if (c.column == marginBellColumn && marginBellArmed) {
      ringBell();
      marginBellArmed = 0;
    }
  }
}

// Finds the set in force and maps the value through it. A single shift of 2 or 3 picks that
// designation ahead of the locking shift and is cleared when consumeShift is set, so it covers one
// character; passing false leaves the shift in place.
uint32_t Terminal::translateMapped(uint32_t value, bool rightHalf, bool consumeShift) {
  const bool shifted = singleShift == 2 || singleShift == 3;
  int32_t set = 0;
  if (rightHalf) {
    set = shifted ? charsetDesignation[singleShift] : charsetDesignation[std::clamp(rightLockingShift, 0, 3)];
  } else if (modes.vt52Graphics && value >= 0x60 && value <= 0x7E) {
    // VT52 graphics take precedence over the designated sets, even under a single shift.
    return mapCharset(1, value);
  } else {
    set = shifted ? charsetDesignation[singleShift] : charsetDesignation[std::clamp(lockingShift, 0, 3)];
  }
  if (shifted && consumeShift) singleShift = 0;
  if (rightHalf) {
    if (set == 100) {
      // A 94-character soft set leaves the two corners of the right half alone.
      if (softCharset && !softCharset->set96 && (value == 0xA0 || value == 0xFF)) return value;
      const uint32_t byte = value & 0x7F;
      // Glyphs of the soft set are stored as kSoftGlyphBase plus the byte. A byte the set does not
      // define falls back to the plain seven-bit character.
      return softCharset && softCharset->definesByte(byte) ? kSoftGlyphBase + byte : byte;
    }
    // The tables are indexed by seven-bit values, so bit 7 is removed first: 0xE1 with set 1 is
    // looked up as 0x61 and gives U+2592.
    return isSet96(set) || (value != 0xA0 && value != 0xFF) ? mapCharset(set, value & 0x7F) : value;
  }
  if (set == 100) return softCharset && softCharset->definesByte(value) ? kSoftGlyphBase + value : value;
  // Decoded code points from U+0080 up bypass the designated sets, so UTF-8 text prints unchanged
  // while a graphics set is selected.
  return value < 0x80 ? mapCharset(set, value) : value;
}

void Terminal::printMapped(uint32_t value, bool rightHalf, int nested) {
  // The untranslated value is the key and the translation is what the cell stores. printChar takes
  // width and joining from the key, so the byte 0x71 shown as U+2500 occupies one cell whatever
  // width the translated character has.
  printChar(value, translateMapped(value, rightHalf, true), 0, nested);
}

// ---------------------------------------------------------------------------
// Characters

bool Terminal::cursorAfterLastCluster() const {
  const CursorState& c = *activeCursor;
  // Joining requires that the cursor has not moved since the last cluster was printed. The pending
  // wrap is compared too, because at the end of a line the cursor can stay on the character's own
  // column and the column alone would not tell the two states apart.
  return sequence.lastCluster.valid && sequence.lastCluster.buffer == activeBuffer &&
         sequence.lastCluster.cursorColumn == c.column && sequence.lastCluster.cursorRow == c.row &&
         sequence.lastCluster.cursorWrapPending == c.wrapPending;
}

void Terminal::recordCluster(int32_t row, int32_t column, uint32_t codePoint) {
  const CursorState& c = *activeCursor;
  sequence.lastCluster.valid = 1;
  sequence.lastCluster.row = row;
  sequence.lastCluster.column = column;
  sequence.lastCluster.buffer = activeBuffer;
  sequence.lastCluster.lastCodePoint = codePoint;
  // The state restarts for each new cluster; joinsGraphemeCluster then advances it with every code
  // point that joins. Call this after the cursor has moved, as the cursor is captured below.
  sequence.lastCluster.state = GraphemeState{};
  // ASCII starts from the empty state; only other characters need their class.
  if (codePoint >= 0x80) graphemeBreakClass(sequence.lastCluster.state, codePoint);
  sequence.lastCluster.cursorColumn = c.column;
  sequence.lastCluster.cursorRow = c.row;
  sequence.lastCluster.cursorWrapPending = c.wrapPending;
  sequence.lastCluster.codePoints[0] = codePoint;
  sequence.lastCluster.count = 1;
}

void Terminal::printChar(uint32_t key, uint32_t stored, uint32_t companion, int nested) {
  CursorState& c = *activeCursor;
  if (companion != 0) {
    // A companion is a second code point to print together with the first. In these cases the pair
    // goes through two separate calls instead, and the second joins the first through the ordinary
    // cluster path.
    bool split = nested == 0 || alignedTabActive || statusLineActive || modes.rightToLeft || triggerTable != nullptr;
    if (!split && companion == kVariationEmoji) {
      // The emoji selector may make the character wide, so the test uses the column where it would
      // land after a pending wrap. Without room for two cells there, or in insert mode, the pair
      // is split.
      const int32_t column = c.wrapPending && modes.autowrap ? leftHome(*this) : c.column;
      split = modes.insertMode || column >= rightLimit() || column + 1 >= columns;
    }
    if (split) {
      printChar(key, stored, 0, 1);
      printChar(companion, companion, 0, nested);
      // Each of the two calls left its own record, so the record of the whole pair is put back
      // last.
      sequence.lastSequence = LastSequence{1, 1, key, stored, companion, 0, 0, 0};
      return;
    }
  }
  // A transaction is begun for a single character printed at the top level. A nested print or one
  // with a companion voids it.
  if (companion == 0 && nested == 0) {
    beginPrintTransaction();
  } else {
    voidPrintTransaction();
  }
  auto endPrint = [&] {
    if (nested == 0 && sequence.printTransaction) sequence.printTransaction->recording = 0;
  };
  sequence.lastSequence = LastSequence{1, 1, key, stored, companion, 0, 0, 0};
  if (triggerRow == c.row && !c.wrapPending) triggerRow = -1;
  if (alignedTabActive) {
    // The whole stop row may change, so the transaction keeps all of it.
    if (sequence.printTransaction && sequence.printTransaction->recording) recordCells(alignedTabRow, 0, columns - 1);
    printAligned(key, stored, companion);
    endPrint();
    return;
  }

  // Width W and emoji presentation X.
  int32_t width = 1;
  uint16_t presentation = 0;
  if (key >= 0x20 && key <= 0x7E) {
    width = 1;
  } else if (key > 0x10FFFF) {
    width = 0;
  } else {
    const uint8_t property = codePointProperty(key);
    const uint8_t cls = property & kPropertyWidthMask;
    // The low two bits of the class give the width, with one value reserved for ambiguous
    // characters, which take their width from the mode.
    width = cls & 3;
    if (width == kWidthAmbiguous) width = modes.ambiguousWidth;
    if (cls == kWidthEmoji) presentation = CellFlag::EmojiPresentation;
    const bool pictographic = (property & kPropertyPictographic) != 0;
    // Without fixed presentation the companion decides. A pictographic character followed by
    // U+FE0F becomes a two-cell emoji, while another companion removes the emoji look and leaves
    // the width alone. With fixed presentation the pen decides both, whatever the companion is.
    if (!(c.pen.flags & CellFlag::PresentationFixed)) {
      if (companion == kVariationEmoji && pictographic) {
        width = 2;
        presentation = CellFlag::EmojiPresentation;
      } else if (companion != 0 && pictographic) {
        presentation = 0;
      }
    } else if (pictographic) {
      const bool emoji = (c.pen.flags & CellFlag::EmojiPresentation) != 0;
      width = emoji ? 2 : 1;
      presentation = emoji ? CellFlag::EmojiPresentation : 0;
    }
  }

  if (statusLineActive) {
    recordCells(0, 0, columns - 1);
    printToStatusLine(stored);
    endPrint();
    return;
  }

  // Joining the cluster printed last.
  if ((sequence.lastCluster.lastCodePoint > 0x2FF || key > 0x2FF) && cursorAfterLastCluster() && grid) {
    // The test runs on a copy, so a character that does not join leaves the stored state as it
    // was. The condition above skips this work when both code points are at most U+02FF, below the
    // first combining marks at U+0300.
    GraphemeState state = sequence.lastCluster.state;
    if (joinsGraphemeCluster(state, sequence.lastCluster.lastCodePoint, key)) {
      recordJoinedCells(*this);
      sequence.lastCluster.state = state;
      appendToCluster(key);
      if (companion != 0) {
        GraphemeState next = sequence.lastCluster.state;
        if (joinsGraphemeCluster(next, key, companion)) {
          sequence.lastCluster.state = next;
          appendToCluster(companion);
        }
      }
      endPrint();
      return;
    }
  }
  // This comes after the joining test because combining marks have width 0. One that found no
  // cluster to join ends here without touching a cell or the cursor.
  if (width == 0 || !grid) {
    endPrint();
    return;
  }

  // Placement.
  const int32_t right = rightLimit();
  const int32_t left = leftHome(*this);
  auto wrap = [&] {
    if (!modes.rightToLeft) {
      c.column = left;
      wrapCursorLine(*this);
    } else {
      wrapCursorLine(*this);
      c.column = right;
    }
    c.wrapPending = 0;
    lastCursorColumn = c.column;
  };
  if (modes.autowrap && (c.wrapPending || (modes.rightToLeft && c.column < left))) {
    wrap();
  } else if (width == 2 && modes.autowrap && (modes.rightToLeft ? c.column <= left : c.column >= right)) {
    // A wide character cannot start in the last column, so it wraps early and leaves that cell as
    // it was. With a right limit of 79, it still fits at 78 but wraps from 79.
    wrap();
  }
  // Without autowrap no line feed happened; the flag is cleared all the same and the character
  // overwrites the last cell.
  c.wrapPending = 0;
  if (grid->sizedSeen && !makeRoomAmongSized(width, left, rightLimit())) {
    endPrint();
    return;
  }
  const int32_t row = c.row;
  // Read again because a wrap or the search for room may have moved the cursor since right was
  // taken.
  const int32_t rowRight = rightLimit();
  int32_t target = c.column;
  // Right to left, the cursor marks the right end of the character. A wide one at cursor 10
  // occupies 9 and 10; the left home limits how far it reaches.
  if (modes.rightToLeft) target = std::max(c.column - width + 1, left);
  const bool rowHasWide = (grid->rowMeta(activeBuffer, row)->rowFlags & RowFlag::HasWide) != 0;
  if (!modes.insertMode) {
    if (rowHasWide) {
      // On a row with wide characters an erase can reach beyond the direct neighbours, so the
      // whole row is recorded.
      recordCells(row, 0, columns - 1);
    } else {
      recordCells(row, target - 1, target + width);
    }
  } else {
    recordCells(row, 0, columns - 1);
    // The shift stays between the margins when the cursor is inside them and otherwise covers the
    // line. The end bound is exclusive, hence the + 1. It has to run before the cell is written,
    // or the new character would be shifted along with the old text.
    const bool inMargins = modes.leftRightMarginMode && c.column >= c.leftMargin && c.column <= c.rightMargin;
    if (!modes.rightToLeft) {
      insertDeleteChars(row, c.column, inMargins ? c.rightMargin + 1 : columns, width, false);
    } else {
      insertDeleteChars(row, inMargins ? c.leftMargin : 0, c.column + 1, width, true);
    }
  }

  // Writing.
  Cell cell = c.pen;
  cell.codePoint = stored;
  cell.flags = static_cast<uint16_t>((cell.flags & ~CellFlag::EmojiPresentation) | presentation);
  cell.linkId = currentLinkId;
  cell.combining = 0;
  cell.extraRef = 0;
  if (companion != 0) {
    cell.combining = companion;
    cell.extraRef = CellBits::HasCombining;
  }
  if (grid->sizedSeen) clearSizedUnder(row, target, std::min(target + width - 1, columns - 1));
  // A wide character without a second column inside the grid falls to the other branch and is
  // written as one cell.
  if (width == 2 && target + 1 < columns) {
    printWide(row, target, key, stored, companion, presentation);
  } else {
    const Cell old = grid->readCell(row, target).cell;
    if (old != cell) {
      if (old.flags & kWideHalves) eraseWidePairAt(*this, row, target);
      grid->printCell(row, target, cell);
    }
    if (!modes.rightToLeft) {
      if (c.column < rowRight) {
        ++c.column;
      } else {
        setPendingWrap(*this);
      }
    } else if (c.column > left) {
      --c.column;
    } else {
      setPendingWrap(*this);
    }
    recordCluster(row, target, key);
    if (companion != 0) {
      sequence.lastCluster.codePoints[1] = companion;
      sequence.lastCluster.count = 2;
      // The companion is now the last code point, so the next character is tested against it; the
      // call below is made for its effect on the state, and its answer is ignored.
      sequence.lastCluster.lastCodePoint = companion;
      (void)joinsGraphemeCluster(sequence.lastCluster.state, key, companion);
    }
  }
  endPrint();
}

void Terminal::printWide(int32_t row, int32_t column, uint32_t key, uint32_t codePoint, uint32_t companion,
                         uint16_t presentation) {
  CursorState& c = *activeCursor;
  Cell lead = c.pen;
  lead.codePoint = codePoint;
  lead.flags = static_cast<uint16_t>(((lead.flags | CellFlag::WideLead) & ~CellFlag::EmojiPresentation) | presentation);
  lead.linkId = currentLinkId;
  lead.combining = 0;
  lead.extraRef = 0;
  if (companion != 0) {
    lead.combining = companion;
    lead.extraRef = CellBits::HasCombining;
  }
  Cell tail = c.pen;
  tail.codePoint = 0;
  tail.flags = static_cast<uint16_t>(
      (tail.flags & ~(CellFlag::PresentationFixed | CellFlag::EmojiPresentation)) | CellFlag::WideTail);
  tail.linkId = currentLinkId;
  tail.combining = 0;
  tail.extraRef = 0;
  if (grid && column >= 0 && column + 1 < columns && row >= 0 && row < rows) {
    // Both halves must match before the write is skipped: equal leads over a different tail still
    // need repainting.
    const bool same = grid->readCell(row, column).cell == lead && grid->readCell(row, column + 1).cell == tail;
    if (!same) {
      Cell* cells = grid->rowCells(activeBuffer, row);
      if (cells != nullptr) {
        // The repair runs before the two writes, while the row still shows which old wide
        // characters cross the edges.
        grid->repairWideEdges(row, cells, column, column + 1, penEraseCell(c.pen), true);
        cells[column] = lead;
        cells[column + 1] = tail;
        grid->markRowChanged(row, cells + column, 2);
        RowMeta* meta = grid->rowMeta(activeBuffer, row);
        // The cells were written through the row pointer, so the row's bookkeeping is done here by
        // hand. Without HasWide, printChar would record too few cells, and the sized-text checks
        // would skip this row.
        meta->rowFlags |= RowFlag::HasWide;
        if (isRightToLeft(codePoint)) meta->rowFlags |= RowFlag::HasRtl;
        grid->raiseUsedColumns(row, column + 2);
      }
    }
  }
  const int32_t right = rightLimit();
  const int32_t left = leftHome(*this);
  if (!modes.rightToLeft) {
    if (column + 1 < right) {
      c.column = column + 2;
    } else {
      // The cursor stays on the lead, not on the tail, while the wrap is pending. setPendingWrap
      // comes before recordCluster so that the recorded cursor includes the flag.
      c.column = column;
      setPendingWrap(*this);
    }
  } else {
    c.column = std::max(column - 1, left);
    if (column <= left) setPendingWrap(*this);
  }
  recordCluster(row, column, key);
  if (companion != 0) {
    sequence.lastCluster.codePoints[1] = companion;
    sequence.lastCluster.count = 2;
    sequence.lastCluster.lastCodePoint = companion;
    (void)joinsGraphemeCluster(sequence.lastCluster.state, key, companion);
  }
}

void Terminal::appendToCluster(uint32_t codePoint) {
  if (!grid) return;
  const int32_t row = sequence.lastCluster.row;
  const int32_t column = sequence.lastCluster.column;
  Cell cell = grid->readCell(row, column).cell;
  const int slot = cell.textSizeSlot();
  const bool slotActive = slot >= 1 && slot <= kTextSizeSlots && textSizeSlots.textSizeActive[slot - 1];
  const TextSizeSpec* spec = slotActive ? &textSizeSlots.textSizeSpecs[slot - 1] : nullptr;
  if (spec != nullptr && spec->p && !spec->q) {
    // The cell's reference names a sized string, and nothing may grow it:
    // interning a cluster id into it would make readers show another string.
    return;
  }
  // When the list is full the code point is not kept, but lastCodePoint below still advances, so
  // later characters are judged against the right neighbour.
  if (sequence.lastCluster.count < kLastClusterCodePoints)
    sequence.lastCluster.codePoints[sequence.lastCluster.count++] = codePoint;
  if (spec != nullptr && spec->q) {
    const uint16_t id = cell.extraId();
    const CodepointString* text = id != 0 ? codepointStrings.find(id) : nullptr;
    if (text != nullptr && text->count > 0 && text->count < kSizedStringMax) {
      // A stored string is not changed in place: a copy one code point longer is stored and the
      // cell is pointed at its new id. When no id is available, or the string already holds 4096
      // code points, the cell keeps its text.
      const uint64_t n = text->count + 1;
      auto grown = std::make_unique<uint32_t[]>(n);
      std::copy(text->codePoints, text->codePoints + text->count, grown.get());
      grown[n - 1] = codePoint;
      const uint16_t newId =
          storeSizedString(codepointStrings, grown.get(), n, [this] { reclaimSizedStrings(); });
      if (newId != 0) {
        cell.setExtraId(newId);
        grid->setCell(row, column, cell);
        copySizedCellDown(cell);
      }
    }
    sequence.lastCluster.lastCodePoint = codePoint;
    return;
  }

  applyPresentation(*this, cell, codePoint, spec);
  // Read after applyPresentation, which moves the lead one column to the left when a right-to-left
  // cell widens.
  const int32_t cellColumn = sequence.lastCluster.column;
  // The first joining code point fits inline; from the second on, the whole cluster is interned.
  // An e followed by U+0301 holds the mark inline, and a further U+0323 interns all three. The
  // list already includes the new code point at this stage. If interning returns 0, the cell keeps
  // its earlier reference.
  if (!cell.hasCombining() && cell.extraId() == 0) {
    cell.combining = codePoint;
    cell.extraRef |= CellBits::HasCombining;
  } else {
    const uint16_t id =
        clusterTable.intern(sequence.lastCluster.codePoints, static_cast<size_t>(sequence.lastCluster.count));
    if (id != 0) cell.setExtraId(id);
  }
  grid->setCell(row, cellColumn, cell);
  if (cell.textSizeSlot() != 0) copySizedCellDown(cell);
  sequence.lastCluster.lastCodePoint = codePoint;
}

void Terminal::appendRunToCluster(const uint32_t* codePoints, int32_t n) {
  if (!grid || codePoints == nullptr || n < 1) return;
  const int32_t row = sequence.lastCluster.row;
  Cell cell = grid->readCell(row, sequence.lastCluster.column).cell;
  const int slot = cell.textSizeSlot();
  const bool slotActive = slot >= 1 && slot <= kTextSizeSlots && textSizeSlots.textSizeActive[slot - 1];
  const TextSizeSpec* spec = slotActive ? &textSizeSlots.textSizeSpecs[slot - 1] : nullptr;
  // Cells that name a sized string have rules of their own for growing, so the run is handed to
  // appendToCluster one code point at a time.
  if (!(cell.flags & CellFlag::WideTail) && spec != nullptr && (spec->p || spec->q)) {
    for (int32_t i = 0; i < n; ++i) appendToCluster(codePoints[i]);
    return;
  }
  // One pass: the cluster is interned once for the whole run, not once per mark.
  const Cell before = cell;
  for (int32_t i = 0; i < n; ++i) {
    if (sequence.lastCluster.count < kLastClusterCodePoints)
      sequence.lastCluster.codePoints[sequence.lastCluster.count++] = codePoints[i];
    applyPresentation(*this, cell, codePoints[i], spec);
  }
  // Judged from the cell as it was before the run. Three marks on a bare character put the first
  // inline and intern all four code points; a single mark on a bare character needs no interning.
  const bool hadReference = before.hasCombining() || before.extraId() != 0;
  if (!hadReference) {
    cell.combining = codePoints[0];
    cell.extraRef |= CellBits::HasCombining;
  }
  if (hadReference || n > 1) {
    const uint16_t id =
        clusterTable.intern(sequence.lastCluster.codePoints, static_cast<size_t>(sequence.lastCluster.count));
    if (id != 0) cell.setExtraId(id);
  }
  const int32_t column = sequence.lastCluster.column;
  // Compared with what the grid holds at the possibly moved column, so a run that changes nothing
  // visible causes no write.
  if (cell != grid->readCell(row, column).cell) {
    grid->setCell(row, column, cell);
    if (cell.textSizeSlot() != 0) copySizedCellDown(cell);
  }
  sequence.lastCluster.lastCodePoint = codePoints[n - 1];
}

// ---------------------------------------------------------------------------
// Sized text on the print path

int32_t Terminal::writableCellsAmongSized(int32_t row, int32_t column, int32_t n) {
  const RowMeta* meta = grid->rowMeta(activeBuffer, row);
  // A row without the HasWide flag is taken to hold no sized cells that matter here, which spares
  // the scan.
  if (!(meta->rowFlags & RowFlag::HasWide)) return n;
  for (int32_t i = 0; i < n; ++i) {
    const Cell cell = grid->readCell(row, column + i).cell;
    const int slot = cell.textSizeSlot();
    // Counts the cells before the first one covered by a lower row of sized text. Asked for 4
    // cells from column 10 with column 12 covered, it returns 2. Cells in the top row of sized
    // text do not block, since clearSizedUnder clears what hangs below them.
    if (slot != 0 && cell.sizedRow() > 0 && textSizeSlots.textSizeActive[slot - 1]) return i;
  }
  return n;
}

bool Terminal::makeRoomAmongSized(int32_t width, int32_t left, int32_t right) {
  CursorState& c = *activeCursor;
  int32_t wraps = 0;
  auto wrapForRoom = [&]() -> bool {
    // Bounds the search: a region filled with sized text would otherwise keep wrapping without
    // end.
    if (wraps++ > rows) return false;
    // On the last row below the scrolling region a line feed can neither move the cursor nor
    // scroll, so no further room can appear.
    if (c.row == rows - 1 && c.row != c.bottomMargin) return false;
    if (!modes.rightToLeft) c.column = left;
    wrapCursorLine(*this);
    lastCursorColumn = c.column + c.wrapPending;
    if (modes.rightToLeft) c.column = rightLimit();
    return true;
  };
  for (;;) {
    if (!modes.rightToLeft) {
      int32_t column = c.column;
      bool wrapped = false;
      for (int32_t m = std::min(width, right - column + 1); m > 0; m = std::min(width, right - column + 1)) {
        const int32_t ok = writableCells(c.row, column, m);
        if (ok == m) {
          c.column = column;
          return true;
        }
        // Continues past the blocking cell and the tails after it. At column 10 with width 2 and
        // column 11 covered, ok is 1 and the next attempt starts at 12 or later.
        column += ok + 1;
        while (column < columns && (grid->readCell(c.row, column).cell.flags & CellFlag::WideTail)) ++column;
        c.wrapPending = 0;
        if ((column <= right && column < right) || width == 1 || !modes.autowrap) {
          c.column = std::min(column, columns - 1);
          if (column > right) return false;
          continue;
        }
        if (!wrapForRoom()) return false;
        wrapped = true;
        break;
      }
      if (!wrapped) return false;
    } else {
      for (;;) {
        // Right to left, the cells from first up to the cursor must be free. The cursor steps one
        // column at a time towards the left home, and a line feed follows once the character can
        // move no further.
        const int32_t first = std::max(c.column - width + 1, left);
        if (writableCells(c.row, first, c.column - first + 1) == c.column - first + 1) return true;
        c.wrapPending = 0;
        if (c.column - width + 1 > left) {
          --c.column;
          continue;
        }
        if (!wrapForRoom()) return false;
        break;
      }
    }
  }
}

void Terminal::clearSizedUnder(int32_t row, int32_t first, int32_t last) {
  if (!grid) return;
  const RowMeta* meta = grid->rowMeta(activeBuffer, row);
  if (!(meta->rowFlags & RowFlag::HasWide)) return;
  const Cell fill = penEraseCell(activeCursor->pen);
  for (int32_t column = std::max(first, 0); column <= std::min(last, columns - 1); ++column) {
    const Cell cell = grid->readCell(row, column).cell;
    const int slot = cell.textSizeSlot();
    // Looks for cells in the top row of sized text. Their lower rows would otherwise stay on
    // screen after the character they belong to is overwritten.
    if (slot == 0 || cell.sizedRow() != 0) continue;
    int32_t lead = column;
    while (lead > 0 && (grid->readCell(row, lead).cell.flags & CellFlag::WideTail)) --lead;
    const Cell leadCell = grid->readCell(row, lead).cell;
    const int32_t runWidth = (leadCell.flags & CellFlag::WideLead) ? expectedRunWidth(leadCell) : 1;
    const int32_t scale = textSizeSlots.textSizeActive[slot - 1] ? textSizeSlots.textSizeSpecs[slot - 1].s : 1;
    // Rows below the first are cleared here; the top row is recorded but left for the caller to
    // overwrite.
    if (scale > 1) {
      recordCells(row, lead, std::min(lead + runWidth - 1, columns - 1));
      for (int32_t k = 1; k < scale && row + k < rows; ++k) {
        const Cell below = grid->readCell(row + k, lead).cell;
        // Ends at the first row that no longer continues this block. With scale 3 and the top on
        // row 5, rows 6 and 7 must carry the same slot with row indexes 1 and 2; other content
        // there is kept.
        if (below.textSizeSlot() != slot || below.sizedRow() != k) break;
        recordCells(row + k, lead, std::min(lead + runWidth - 1, columns - 1));
        grid->fillRowWithCell(row + k, lead, fill, runWidth);
      }
    }
    // Skips the rest of the block just handled. With a lead at 10 and a width of 4, column becomes
    // 13 and the loop resumes at 14.
    column = std::max(column, lead + runWidth - 1);
  }
}

}  // namespace talvenrik
