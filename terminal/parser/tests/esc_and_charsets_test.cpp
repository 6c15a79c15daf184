/*
 * Tests character set translation first as plain functions and then through printed output,
 * together with the short escape functions that move the cursor, save it or shift sets. A
 * designation puts a set number into a slot, a shift chooses the slot, and printing stores the
 * translated code point in the grid, which the tests read back. The set numbers are the ones that
 * designations store, such as 4 for ESC ( K. Bytes a set does not replace must come through
 * unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "terminal/decoding/national_charsets.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;

TEST(NationalCharsets, ReplacedPositionsAndUntouchedBytes) {
  struct Case {
    int32_t set;
    uint32_t byte;
    uint32_t expected;
  };
  // Set 9 shows that translation is a single lookup: ']' becomes '|', which is not then turned
  // into 0x192 as a real '|' would be. A byte above the 7-bit range, such as 0xC4 in set 4, passes
  // through.
  const Case cases[] = {
      {4, '[', 0xC4},  {4, '#', '#'},    {2, '[', '['},    {8, '@', 0xC9},  {7, '@', 0xC9},
      {3, '#', 0xA3},  {3, '~', 0xA8},   {9, '[', 0x133},  {9, '|', 0x192}, {9, ']', '|'},
      {10, '_', 0xE8}, {11, '~', '~'},   {12, '`', 0xF4},  {6, '^', 0xDC},  {5, 'A', 'A'},
      {13, '[', '['},  {4, 0xC4, 0xC4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(translateNational(c.set, c.byte), c.expected) << c.set << " " << c.byte;
  }
}

TEST(NationalCharsets, SupplementalSets) {
  struct Case {
    int32_t set;
    uint32_t byte;
    uint32_t expected;
  };
  // Bytes with no character in a set keep their value, such as 0xC0 in set 18 or 0xD2 in set 17.
  // In set 19 the values run on evenly from 0xB0 at 0x410 to 0xC0 at 0x420, but 0xF0 leaves the
  // run and gives 0x2116.
  const Case cases[] = {
      {14, 0xD7, 0x152}, {14, 0xA8, 0xA4},  {14, 0xE9, 0xE9},  {13, 0xD7, 0xD7},  {20, 0x41, 0x41},
      {18, 0xC0, 0xC0},  {18, 0xE0, 0x5D0}, {19, 0xB0, 0x410}, {19, 0xC0, 0x420}, {19, 0xF0, 0x2116},
      {16, 0xA1, 0x104}, {16, 0xFF, 0x2D9}, {17, 0xAE, 0xAE},  {17, 0xD2, 0xD2},  {17, 0xC1, 0x391},
      {17, 0xA4, 0x20AC}, {20, 0xD0, 0x11E}, {20, 0xFD, 0x131}, {21, 0xC0, 0xC0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(translateSupplemental(c.set, c.byte), c.expected) << c.set << " " << c.byte;
  }
}

// Shows an empty or absent cell as a dot and returns the first 12 columns. Code points are cut to
// one byte, so it suits ASCII text.
std::string charsetRowText(Terminal& t, int32_t row) {
  std::string text;
  for (int32_t c = 0; c < t.columns; ++c) {
    const Cell* cell = t.grid->cellAt(row, c);
    text += cell && cell->codePoint ? static_cast<char>(cell->codePoint) : '.';
  }
  return text.substr(0, 12);
}

TEST(EscFunctions, BackAndForwardIndexShiftTheRegionAtTheMargins) {
  Terminal t;
  // The region is rows 1 and 2, and the third row is there to show that lines outside it are not
  // shifted.
  feed(t, "\x1b[1;1Habcdef\x1b[2;1Hghijkl\x1b[3;1Hmnopqr\x1b[1;2r");
  feed(t, "\x1b[1;1H\x1b" "6");
  EXPECT_EQ(charsetRowText(t, 0), ".abcdef.....");
  EXPECT_EQ(charsetRowText(t, 1), ".ghijkl.....");
  EXPECT_EQ(charsetRowText(t, 2), "mnopqr......");
  // With margins at columns 2 and 5, forward index on the right margin removes the 'a' in column
  // 2, moves b, c and d left and leaves column 5 blank. Columns 6 and 7 keep "ef".
  feed(t, "\x1b[?69h\x1b[2;5s\x1b[1;5H\x1b" "9");
  EXPECT_EQ(charsetRowText(t, 0), ".bcd.ef.....");
  EXPECT_EQ(charsetRowText(t, 1), ".hij.kl.....");
  // Away from the margins they only move the cursor.
  feed(t, "\x1b[1;3H\x1b" "6");
  EXPECT_EQ(t.activeCursor->column, 1);
  feed(t, "\x1b" "9");
  EXPECT_EQ(t.activeCursor->column, 2);
}

// Tried both on the margin and next to it: below level 64 neither the shift nor the plain cursor
// move may happen.
TEST(EscFunctions, BackIndexNeedsLevel64) {
  Terminal t;
  t.conformanceLevel = 63;
  feed(t, "ab\x1b[1;1H\x1b" "6\x1b[1;2H\x1b" "6");
  EXPECT_EQ(charsetRowText(t, 0), "ab..........");
  EXPECT_EQ(t.activeCursor->column, 1);
}

TEST(EscFunctions, SaveRestoreShiftsAndMemoryLock) {
  Terminal t;
  feed(t, "\x1b[5;6H\x1b[1m\x1b" "7\x1b[H\x1b[0m\x1b" "8");
  EXPECT_EQ(t.activeCursor->row, 4);
  EXPECT_EQ(t.activeCursor->column, 5);
  EXPECT_EQ(t.activeCursor->pen.flags, CellFlag::Bold);
  // The first of each pair moves the left half (n, o) and the second the right half (}, |, ~). The
  // two are stored separately, so each is checked on its own.
  feed(t, "\x1bn\x1b}");
  EXPECT_EQ(t.lockingShift, 2);
  EXPECT_EQ(t.rightLockingShift, 2);
  feed(t, "\x1bo\x1b|\x1b=");
  EXPECT_EQ(t.lockingShift, 3);
  EXPECT_EQ(t.rightLockingShift, 3);
  EXPECT_EQ(t.modes.applicationKeypad, 1);
  feed(t, "\x1b~\x1b>");
  EXPECT_EQ(t.rightLockingShift, 1);
  EXPECT_EQ(t.modes.applicationKeypad, 0);
  feed(t, "\x1b[24;1H\x1bl");
  EXPECT_EQ(t.activeCursor->topMargin, 0);  // on the bottom margin: nothing
  // Memory lock makes the cursor's row the top margin, so row 6 is stored as 5. ESC m then puts
  // the margin back to 0.
  feed(t, "\x1b[6;1H\x1bl");
  EXPECT_EQ(t.activeCursor->topMargin, 5);
  feed(t, "\x1bm");
  EXPECT_EQ(t.activeCursor->topMargin, 0);
}

}  // namespace
}  // namespace talvenrik

namespace talvenrik {
namespace {

// Translation happens as the character is printed: the first '[' stays 0xC4 in its cell after G0
// returns to ASCII, while the second '[' is stored as it is.
TEST(NationalCharsets, PrintedThroughADesignation) {
  Terminal t;
  testing_support::feed(t, "\x1b(K[a\x1b(B[\x1b-A\x1b~i");
  EXPECT_EQ(t.grid->cellAt(0, 0)->codePoint, 0xC4u);
  EXPECT_EQ(t.grid->cellAt(0, 1)->codePoint, static_cast<uint32_t>('a'));
  EXPECT_EQ(t.grid->cellAt(0, 2)->codePoint, static_cast<uint32_t>('['));
}

}  // namespace
}  // namespace talvenrik

namespace talvenrik {
namespace {

// Under a legacy 8-bit encoding, GR bytes go through the set invoked there.
// A 96-character set translates its two corners 0xA0 and 0xFF like any other
// byte; a 94-character set has no glyphs there and leaves them alone.
TEST(NationalCharsets, TheCornersOfGrFollowTheSetSize) {
  struct Case {
    const char* name;
    const char* designate;  // designation and shift that put the set in GR
    uint8_t byte;
    uint32_t expected;
  };
  // A locking shift (ESC ~) and a single shift (ESC N) must agree about the corners. For line
  // drawing, 0xEA is looked up as 0x6A, the letter j, and gives the corner 0x2518.
  const Case cases[] = {
      {"Latin-2 locked 0xFF", "\x1b-B\x1b~", 0xFF, 0x2D9},
      {"Latin-2 locked 0xA0", "\x1b-B\x1b~", 0xA0, 0xA0},
      {"Cyrillic locked 0xFF", "\x1b-L\x1b~", 0xFF, 0x45F},
      {"Cyrillic through SS2 0xFF", "\x1b.L\x1bN", 0xFF, 0x45F},
      {"Latin-2 through SS2 0xB1", "\x1b.B\x1bN", 0xB1, 0x105},
      {"DEC graphics (94) locked 0xFF", "\x1b)0\x1b~", 0xFF, 0xFF},
      {"DEC graphics (94) locked 0xA0", "\x1b)0\x1b~", 0xA0, 0xA0},
      {"DEC graphics (94) locked 0xEA", "\x1b)0\x1b~", 0xEA, 0x2518},
  };
  for (const Case& c : cases) {
    Terminal t;
    // The 96-character designations need this level; at 64 the slot would stay as it was.
    t.conformanceLevel = 65;
    // Has to come before the byte is fed: as UTF-8 a lone 0xFF or 0xB1 is not a character and
    // would not reach the set.
    t.sequence.legacyDecoder.setKind(1);
    testing_support::feed(t, c.designate);
    // The zero ends the string, since feed is given text and not a single byte.
    const char gr[] = {static_cast<char>(c.byte), 0};
    testing_support::feed(t, gr);
    EXPECT_EQ(t.grid->cellAt(0, 0)->codePoint, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace talvenrik
