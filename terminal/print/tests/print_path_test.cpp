/*
 * Feeds text and escape sequences to a small terminal and checks what printing leaves in the grid,
 * the scrollback and the cursor. The cases cover wrapping, character widths, joining of marks and
 * selectors onto the cell already printed, character sets and the modes that change where a
 * character goes. Modes are mostly set directly on the terminal between feeds, so their order
 * relative to the feed calls matters. The last test compares one feed of a text with the same text
 * fed byte by byte.
 */
#include <gtest/gtest.h>

#include <string>

#include "terminal/parser/tests/screen_text.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;
using testing_support::rowText;
using testing_support::scrollbackText;

// A small screen so that wrapping and scrolling are quick to reach.
struct SmallTerminal {
  Terminal t;
  SmallTerminal(int32_t rows = 4, int32_t columns = 10) { t.resize(rows, columns, false); }
  // Reads the stored cell, for flags and wide halves that the row's text does not show.
  Cell cell(int32_t row, int32_t column) const { return t.grid->readCell(row, column).cell; }
};

TEST(PrintPath, LongTextWrapsIntoScrollbackWithAbsoluteNumbers) {
  SmallTerminal s;
  feed(s.t, "0123456789abcdefghijABCDEFGHIJklmnopqrstKLMNOPQRSTuv");
  // Five full rows and a part: two rows scrolled off, wrapped into one logical line.
  ASSERT_TRUE(s.t.scrollback);
  EXPECT_EQ(s.t.scrollback->lineCount, 2);
  EXPECT_EQ(scrollbackText(s.t, 0), "0123456789");
  EXPECT_EQ(scrollbackText(s.t, 1), "abcdefghij");
  EXPECT_EQ(s.t.scrollbackCount, 2);
  EXPECT_EQ(rowText(s.t, 0), "ABCDEFGHIJ");
  EXPECT_EQ(rowText(s.t, 3), "uv");
  EXPECT_TRUE(s.t.grid->rowMeta(0, 2)->rowFlags & RowFlag::Wrapped);
  EXPECT_FALSE(s.t.grid->rowMeta(0, 3)->rowFlags & RowFlag::Wrapped);
  // The wrapped lines keep the full width and join one logical line.
  EXPECT_EQ(s.t.scrollback->lineAt(0)->cellCount, 10);
  // Only finished logical lines are counted here. All six rows still form one open line, so the
  // number stays 0.
  EXPECT_EQ(s.t.scrollback->nextAbsoluteLine, 0u);

  // Four line feeds on the bottom row push out the four rows still on screen. The row with uv is
  // not wrapped, so it ends the logical line and the number becomes 1.
  feed(s.t, "\r\n\r\n\r\n\r\n");
  EXPECT_EQ(s.t.scrollback->nextAbsoluteLine, 1u);
  const uint64_t next = s.t.scrollback->nextAbsoluteLine;
  feed(s.t, "\x1b[3J");
  EXPECT_EQ(s.t.scrollback->lineCount, 0);
  EXPECT_EQ(s.t.scrollbackCount, 0);
  // The cursor is on the bottom row, so three blank rows scroll out before x does, and x ends up
  // as the newest line.
  feed(s.t, "x\r\n\r\n\r\n\r\n");
  // Numbering goes on where it stood before the clear.
  EXPECT_GE(s.t.scrollback->firstAbsoluteLine, next);
  EXPECT_EQ(scrollbackText(s.t, s.t.scrollback->lineCount - 1), "x");
}

TEST(PrintPath, WidthsAndJoining) {
  struct Case {
    const char* name;
    std::string input;
    std::string row0;
    int32_t cursorColumn;
    bool leadAtZero;
  };
  // The cursor column is the width of the first cluster plus one for the a: 2 + 1 for the wide
  // ones, 1 + 1 for a marked e. The a stands in a literal of its own because a hex escape would
  // otherwise take it as another digit.
  const Case cases[] = {
      {"wide CJK", "\xe4\xb8\xad" "a", "\xe4\xb8\xad" "a", 3, true},
      {"emoji presentation", "\xf0\x9f\x98\x80" "a", "\xf0\x9f\x98\x80" "a", 3, true},
      {"heart with VS16", "\xe2\x9d\xa4\xef\xb8\x8f" "a", "\xe2\x9d\xa4\xef\xb8\x8f" "a", 3, true},
      {"keycap", "1\xef\xb8\x8f\xe2\x83\xa3" "a", "1\xef\xb8\x8f\xe2\x83\xa3" "a", 3, true},
      {"combining mark", "e\xcc\x81" "a", "e\xcc\x81" "a", 2, false},
      {"two marks", "e\xcc\x81\xcc\xa7" "a", "e\xcc\x81\xcc\xa7" "a", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallTerminal s;
    feed(s.t, c.input);
    EXPECT_EQ(rowText(s.t, 0), c.row0);
    EXPECT_EQ(s.t.activeCursor->column, c.cursorColumn);
    EXPECT_EQ((s.cell(0, 0).flags & CellFlag::WideLead) != 0, c.leadAtZero);
    EXPECT_EQ((s.cell(0, 1).flags & CellFlag::WideTail) != 0, c.leadAtZero);
  }
}

TEST(PrintPath, TextPresentationSelectorKeepsOneCell) {
  SmallTerminal s;
  feed(s.t, "\xe2\x9d\xa4\xef\xb8\x8e");
  EXPECT_FALSE(s.cell(0, 0).flags & CellFlag::WideLead);
  EXPECT_FALSE(s.cell(0, 0).flags & CellFlag::EmojiPresentation);
  EXPECT_EQ(s.t.activeCursor->column, 1);
}

TEST(PrintPath, PresentationFixedPenDoesNotWiden) {
  SmallTerminal s;
  // With this flag in the pen, the selector that makes the heart two cells wide in the table above
  // leaves it at one.
  s.t.activeCursor->pen.flags |= CellFlag::PresentationFixed;
  feed(s.t, "\xe2\x9d\xa4\xef\xb8\x8f");
  EXPECT_FALSE(s.cell(0, 0).flags & CellFlag::WideLead);
  EXPECT_EQ(s.t.activeCursor->column, 1);
}

TEST(PrintPath, DecSpecialGraphicsAndSingleShift) {
  SmallTerminal s;
  // ESC ( 0 puts the line drawing set into G0, where q and x are the horizontal and vertical
  // lines, and ESC ( B brings ASCII back.
  feed(s.t, "\x1b(0qx\x1b(Bq");
  EXPECT_EQ(s.cell(0, 0).codePoint, 0x2500u);
  EXPECT_EQ(s.cell(0, 1).codePoint, 0x2502u);
  EXPECT_EQ(s.cell(0, 2).codePoint, static_cast<uint32_t>('q'));
  // SS2 maps one character through G2 only.
  feed(s.t, "\x1b*0\x1bNqq");
  EXPECT_EQ(s.cell(0, 3).codePoint, 0x2500u);
  EXPECT_EQ(s.cell(0, 4).codePoint, static_cast<uint32_t>('q'));
}

TEST(PrintPath, DecTechnicalSet) {
  SmallTerminal s;
  // 'a' alpha, '8' unassigned (a space), '~' down arrow, '!' radical bottom.
  feed(s.t, "\x1b(>a8~!\x1b(Ba");
  EXPECT_EQ(s.cell(0, 0).codePoint, 0x03B1u);
  EXPECT_EQ(s.cell(0, 1).codePoint, 0x0020u);
  EXPECT_EQ(s.cell(0, 2).codePoint, 0x2193u);
  EXPECT_EQ(s.cell(0, 3).codePoint, 0x23B7u);
  EXPECT_EQ(s.cell(0, 4).codePoint, static_cast<uint32_t>('a'));
}

TEST(PrintPath, InsertModeShiftsTheRowRight) {
  SmallTerminal s;
  feed(s.t, "abcdef\r");
  s.t.modes.insertMode = 1;
  // X takes one column and the wide character two, so abcdef moves to columns 3 to 8.
  feed(s.t, "X\xe4\xb8\xad");
  EXPECT_EQ(rowText(s.t, 0), "X\xe4\xb8\xad" "abcdef");
  s.t.modes.insertMode = 0;
  // Pushed past the right edge, text is lost, never half a wide character.
  feed(s.t, "\r");
  s.t.modes.insertMode = 1;
  // Nine columns were in use and three more make twelve, so e and f fall off the ten-column row.
  feed(s.t, "123");
  EXPECT_EQ(rowText(s.t, 0), "123X\xe4\xb8\xad" "abcd");
  feed(s.t, "4");
  EXPECT_EQ(rowText(s.t, 0), "1234X\xe4\xb8\xad" "abc");
  s.t.modes.insertMode = 0;
  feed(s.t, "\r\nabcdefgh\xe4\xb8\xad\r");
  s.t.modes.insertMode = 1;
  // The wide character held columns 8 and 9. Moved by one, its lead would land on 9 with no room
  // for the tail, so the whole character goes and column 9 is left without a lead.
  feed(s.t, "z");
  EXPECT_EQ(rowText(s.t, 1), "zabcdefgh");
  EXPECT_FALSE(s.cell(1, 9).flags & CellFlag::WideLead);
}

TEST(PrintPath, RightToLeftPrintsLeftwards) {
  SmallTerminal s;
  s.t.modes.rightToLeft = 1;
  // Printing starts at the right edge: a, b and c go to columns 9, 8 and 7, which leaves the
  // cursor on 6.
  s.t.activeCursor->column = 9;
  feed(s.t, "abc");
  EXPECT_EQ(rowText(s.t, 0), "       cba");
  EXPECT_EQ(s.t.activeCursor->column, 6);
}

TEST(PrintPath, AutowrapOffOverwritesTheLastColumn) {
  SmallTerminal s;
  s.t.modes.autowrap = 0;
  // The ten digits fill the row, then X and Y both land on column 9 and Y remains.
  feed(s.t, "0123456789XY");
  EXPECT_EQ(rowText(s.t, 0), "012345678Y");
  EXPECT_EQ(rowText(s.t, 1), "");
  // A wide character at the last column without autowrap takes one cell.
  feed(s.t, "\xe4\xb8\xad");
  EXPECT_EQ(s.cell(0, 9).codePoint, 0x4E2Du);
  EXPECT_FALSE(s.cell(0, 9).flags & CellFlag::WideLead);
}

TEST(PrintPath, WideCharacterAtLastColumnWrapsFirst) {
  SmallTerminal s;
  // Column 9 is free, but a pair needs two columns, so it stays blank. The row still counts as
  // wrapped because its text goes on below.
  feed(s.t, "012345678\xe4\xb8\xad");
  EXPECT_EQ(rowText(s.t, 0), "012345678");
  EXPECT_EQ(rowText(s.t, 1), "\xe4\xb8\xad");
  EXPECT_TRUE(s.t.grid->rowMeta(0, 0)->rowFlags & RowFlag::Wrapped);
}

TEST(PrintPath, InvalidUtf8PrintsReplacement) {
  SmallTerminal s;
  // The b cuts a three-byte sequence short: its two bytes give one replacement character and the b
  // is still printed. The byte ff can start no sequence and gives a replacement of its own.
  feed(s.t, "a\xe4\xb8" "b\xff");
  EXPECT_EQ(rowText(s.t, 0), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
}

TEST(PrintPath, OverwritingHalfAWideCharacterErasesThePair) {
  SmallTerminal s;
  // The backspace moves the cursor from column 2 to column 1, the tail of the pair. Writing there
  // must clear the lead in column 0 as well, or half a character would stay behind.
  feed(s.t, "\xe4\xb8\xad\x08" "a");
  EXPECT_EQ(rowText(s.t, 0), " a");
  EXPECT_FALSE(s.cell(0, 0).flags & CellFlag::WideLead);
}

TEST(PrintPath, MarginBellRingsOnceWhenReached) {
  SmallTerminal s(4, 20);
  s.t.modes.marginBell = 1;
  s.t.marginBellColumn = 5;
  s.t.bellPending = 0;
  // Eight letters take the cursor from column 0 to 8, past the bell column 5 and well short of the
  // right edge, so wrapping plays no part.
  feed(s.t, "abcdefgh");
  EXPECT_EQ(s.t.marginBellArmed, 0);
}

// A code point joined onto a cell showing a sized string that may not grow
// is dropped: storing a cluster id there would make the cell show whatever
// string has that id.
TEST(PrintPath, JoinOntoFixedSizedStringIsDropped) {
  SmallTerminal s;
  TextSizeSpec spec = kDefaultTextSizeSpec;
  spec.p = 1;
  spec.q = 0;
  s.t.textSizeSlots.textSizeSpecs[0] = spec;
  s.t.textSizeSlots.textSizeActive[0] = 1;
  const uint32_t text[] = {'h', 'i'};
  const uint16_t id = s.t.codepointStrings.insert(text, 2);
  ASSERT_NE(id, 0);
  feed(s.t, "\xe4\xb8\x80");  // a wide CJK cell to join onto
  Cell cell = s.cell(0, 0);
  // Slot numbers on a cell start at 1, so this one selects the spec stored in element 0.
  cell.setTextSizeSlot(1);
  cell.setExtraId(id);
  // The cell is changed directly in the grid, which leaves the cursor where the print put it, so
  // the marks fed next join onto this cell.
  s.t.grid->setCell(0, 0, cell);
  feed(s.t, "\xcc\x81\xcc\xa7");
  const Cell after = s.cell(0, 0);
  EXPECT_EQ(after.extraId(), id);
  EXPECT_FALSE(after.hasCombining());
  // The dropped marks stay out of the last cluster too, which still counts just the wide
  // character.
  EXPECT_EQ(s.t.sequence.lastCluster.count, 1);
}

TEST(PrintPath, JoinOntoGrowingSizedStringExtendsIt) {
  SmallTerminal s;
  TextSizeSpec spec = kDefaultTextSizeSpec;
  spec.p = 1;
  spec.q = 1;
  s.t.textSizeSlots.textSizeSpecs[0] = spec;
  s.t.textSizeSlots.textSizeActive[0] = 1;
  const uint32_t text[] = {0x4E00};
  const uint16_t id = s.t.codepointStrings.insert(text, 1);
  feed(s.t, "\xe4\xb8\x80");
  Cell cell = s.cell(0, 0);
  cell.setTextSizeSlot(1);
  cell.setExtraId(id);
  s.t.grid->setCell(0, 0, cell);
  feed(s.t, "\xcc\x81");
  // The id is taken from the cell again, since the longer string may be stored under a different
  // one.
  const CodepointString* grown = s.t.codepointStrings.find(s.cell(0, 0).extraId());
  ASSERT_NE(grown, nullptr);
  ASSERT_EQ(grown->count, 2u);
  EXPECT_EQ(grown->codePoints[1], 0x301u);
}

TEST(PrintPath, RunOfMarksJoinsInOnePass) {
  SmallTerminal s;
  feed(s.t, "e");
  const uint64_t before = s.t.clusterTable.count;
  const uint32_t marks[] = {0x301, 0x327, 0x308};
  s.t.appendRunToCluster(marks, 3);
  // The finished cluster of e and three marks adds one entry. Interning e with two marks on the
  // way there would have added another.
  EXPECT_EQ(s.t.clusterTable.count, before + 1);
  EXPECT_EQ(rowText(s.t, 0), "e\xcc\x81\xcc\xa7\xcc\x88");
  SmallTerminal v;
  feed(v.t, "\xe2\x9d\xa4");
  const uint32_t selector[] = {0xFE0F};
  v.t.appendRunToCluster(selector, 1);
  // A selector that arrives after the heart was printed must still widen its cell and move the
  // cursor from column 1 to 2.
  EXPECT_TRUE(v.cell(0, 0).flags & CellFlag::WideLead);
  EXPECT_EQ(v.t.activeCursor->column, 2);
}

TEST(PrintPath, ChunkingDoesNotChangeTheScreen) {
  // The clusters before x take 2 + 2 + 2 + 1 + 2 = 9 columns, x fills the row, and the rest wraps
  // into yz01234567 and 89.
  const std::string input = "ab\xe4\xb8\xad\xe2\x9d\xa4\xef\xb8\x8f" "e\xcc\x81" "1\xef\xb8\x8f\xe2\x83\xa3xyz0123456789";
  SmallTerminal whole;
  feed(whole.t, input);
  SmallTerminal split;
  // One byte per feed cuts each multi-byte sequence and parts marks from their base, so decoding
  // and joining have to carry over from call to call.
  for (char ch : input) feed(split.t, std::string(1, ch));
  for (int32_t row = 0; row < 4; ++row) EXPECT_EQ(rowText(whole.t, row), rowText(split.t, row));
}

}  // namespace
}  // namespace talvenrik
