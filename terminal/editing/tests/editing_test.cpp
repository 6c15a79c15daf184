/*
 * Feeds raw escape sequences to new Terminal objects and compares the visible cells, the cursor
 * and bookkeeping fields with expected values. The table-driven tests paint four known rows, feed
 * one input and compare a text picture of the top left corner; the others read cells, pen flags,
 * area starts or history counters directly. The last groups call Terminal methods without going
 * through the parser, so they first set up by hand the cursor, sized cells or last cluster those
 * methods work from.
 */
#include <gtest/gtest.h>

#include <string>

#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;

// The first `width` columns of the first `height` rows, '.' for empty cells.
std::string screenText(Terminal& t, int32_t height, int32_t width) {
  std::string text;
  for (int32_t r = 0; r < height; ++r) {
    // Separators go only between rows, so four rows of six columns give 27 characters.
    if (r > 0) text += '|';
    for (int32_t c = 0; c < width; ++c) {
      const CellRead read = t.grid->readCell(r, c);
      // A failed read and a code point of 0 both show as '.', so a printed space can be told from
      // an erased cell. The cast suits only the ASCII text used here.
      text += read.ok && read.cell.codePoint ? static_cast<char>(read.cell.codePoint) : '.';
    }
  }
  return text;
}

// Each row is addressed by its own cursor position, so painting never depends on line feeds or
// wrapping.
constexpr const char* kFourRows = "\x1b[1;1Habcdef\x1b[2;1Hghijkl\x1b[3;1Hmnopqr\x1b[4;1Hstuvwx";

struct EditCase {
  const char* input;
  const char* text;  // first four rows, six columns
};

void expectScreens(const EditCase* cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // A new terminal for each case keeps margins, modes and protection set by one input from
    // reaching the next.
    Terminal t;
    feed(t, kFourRows);
    feed(t, cases[i].input);
    // PrintToString escapes the control bytes, so a failure shows the sequence as text instead of
    // sending it to the console.
    EXPECT_EQ(screenText(t, 4, 6), cases[i].text) << testing::PrintToString(std::string(cases[i].input));
  }
}

TEST(Editing, EraseInsertAndDelete) {
  // Position 2;3 is the cell of 'i'. Erasing to the right blanks i to l, erasing to the left
  // blanks g to i, cursor cell included. A count of 0 acts as 1 (0X), and 100L is cut to the
  // scroll region, leaving row 4 alone. With margins 2 to 4, inserting a line moves only those
  // columns: "hij" drops into row 3 while g, k and l stay. Outside the region or the margins,
  // inserting does nothing. T with five parameters is not a scroll.
  const EditCase cases[] = {
      {"\x1b[2;3H\x1b[K", "abcdef|gh....|mnopqr|stuvwx"},
      {"\x1b[2;3H\x1b[1K", "abcdef|...jkl|mnopqr|stuvwx"},
      {"\x1b[2;3H\x1b[2K", "abcdef|......|mnopqr|stuvwx"},
      {"\x1b[2;3H\x1b[J", "abcdef|gh....|......|......"},
      {"\x1b[2;3H\x1b[1J", "......|...jkl|mnopqr|stuvwx"},
      {"\x1b[2;3H\x1b[0;2J", "......|......|......|......"},
      {"\x1b[2;3H\x1b[0X", "abcdef|gh.jkl|mnopqr|stuvwx"},
      {"\x1b[2;3H\x1b[2X", "abcdef|gh..kl|mnopqr|stuvwx"},
      {"\x1b[2;3H\x1b[2@", "abcdef|gh..ij|mnopqr|stuvwx"},
      {"\x1b[2;3H\x1b[2P", "abcdef|ghkl..|mnopqr|stuvwx"},
      {"\x1b[2;3H\x1b[L", "abcdef|......|ghijkl|mnopqr"},
      {"\x1b[2;3H\x1b[2M", "abcdef|stuvwx|......|......"},
      {"\x1b[1;3r\x1b[2;1H\x1b[100L", "abcdef|......|......|stuvwx"},
      {"\x1b[1;2r\x1b[4;1H\x1b[L", "abcdef|ghijkl|mnopqr|stuvwx"},
      {"\x1b[?69h\x1b[2;4s\x1b[2;3H\x1b[L", "abcdef|g...kl|mhijqr|snopwx"},
      {"\x1b[?69h\x1b[2;4s\x1b[2;3H\x1b[M", "abcdef|gnopkl|mtuvqr|s...wx"},
      {"\x1b[?69h\x1b[3;4s\x1b[1;2H\x1b[@", "abcdef|ghijkl|mnopqr|stuvwx"},
      {"\x1b[?69h\x1b[2;4s\x1b[1;2H\x1b[@", "a.bcef|ghijkl|mnopqr|stuvwx"},
      {"\x1b[2;3r\x1b[2;2H\x1b[2'}", "abcdef|g..hij|m..nop|stuvwx"},
      {"\x1b[2;3r\x1b[2;2H\x1b[2'~", "abcdef|gjkl..|mpqr..|stuvwx"},
      {"\x1b[2S", "mnopqr|stuvwx|......|......"},
      {"\x1b[T", "......|abcdef|ghijkl|mnopqr"},
      {"\x1b[1;2;3;4;5T", "abcdef|ghijkl|mnopqr|stuvwx"},
  };
  expectScreens(cases, std::size(cases));
}

TEST(Editing, IlPutsTheCursorOnTheLineHome) {
  Terminal t;
  feed(t, "\x1b[?69h\x1b[10;20s\x1b[5;15H\x1b[L");
  // The margins were sent one-based, so left margin 10 is column index 9.
  EXPECT_EQ(t.activeCursor->column, 9);
  feed(t, "\x1b[?69l\x1b[5;15H\x1b[M");
  // With the margin mode off again, the line home is column 0, and deleting a line goes there as
  // inserting does.
  EXPECT_EQ(t.activeCursor->column, 0);
}

TEST(Editing, ColumnsNeedLevel64) {
  Terminal t;
  feed(t, kFourRows);
  // Set directly, one below the required level, so the painted rows stay and the column insert
  // must leave them as they are.
  t.conformanceLevel = 63;
  feed(t, "\x1b[2;2H\x1b['}");
  EXPECT_EQ(screenText(t, 2, 6), "abcdef|ghijkl");
}

TEST(Protection, SelectiveEraseSparesDecscaCellsAndKeepsColours) {
  // Value 1 protects the characters printed after it; 0 and 2 both end that, so "ab" stays
  // protected while later text is not. The ? forms of erasing skip such cells and otherwise cover
  // the same range as the plain ones. ?3J changes nothing on the screen.
  const EditCase cases[] = {
      {"\x1b[1;1H\x1b[1\"qab\x1b[0\"q\x1b[2;2H\x1b[?2J", "ab....|......|......|......"},
      {"\x1b[1;1H\x1b[1\"qab\x1b[2\"q\x1b[1;1H\x1b[?K", "ab....|ghijkl|mnopqr|stuvwx"},
      {"\x1b[2;3H\x1b[?1K", "abcdef|...jkl|mnopqr|stuvwx"},
      {"\x1b[2;3H\x1b[?0J", "abcdef|gh....|......|......"},
      {"\x1b[2;3H\x1b[?1J", "......|...jkl|mnopqr|stuvwx"},
      {"\x1b[2;3H\x1b[?3J", "abcdef|ghijkl|mnopqr|stuvwx"},
      // Ordinary erasing ignores DECSCA.
      {"\x1b[1;1H\x1b[1\"qab\x1b[0\"q\x1b[2J", "......|......|......|......"},
  };
  expectScreens(cases, std::size(cases));
  Terminal t;
  // The pen is reset before the erase, so colours 1 and 4 found afterwards can only come from the
  // cell itself, which lost just its character.
  feed(t, "\x1b[31;44mxy\x1b[0m\x1b[1;1H\x1b[?K");
  const CellRead read = t.grid->readCell(0, 0);
  EXPECT_EQ(read.cell.codePoint, 0u);
  EXPECT_EQ(read.cell.foreground, 1);
  EXPECT_EQ(read.cell.background, 4);
}

TEST(Protection, DecscaNeedsLevel62AndKnownValues) {
  Terminal t;
  feed(t, "\x1b[5\"q");
  EXPECT_EQ(t.protectionFlags, 0);
  // Value 1 is valid but the level is one too low, so the pen must stay unprotected; at 62 the
  // same bytes take effect.
  t.conformanceLevel = 61;
  feed(t, "\x1b[1\"q");
  EXPECT_FALSE(t.activeCursor->pen.flags & CellFlag::Protected);
  t.conformanceLevel = 62;
  feed(t, "\x1b[1\"q");
  EXPECT_TRUE(t.activeCursor->pen.flags & CellFlag::Protected);
  EXPECT_EQ(t.protectionFlags, 1);
}

TEST(Protection, GuardedAreasSurviveErasingUnlessErmIsSet) {
  // Unlike DECSCA protection, guarding with ESC V and ESC W, or with 1o and 0o, holds against
  // ordinary erasing: 6X from column 1 covers all six cells, yet "ab" remains. Setting mode 6
  // lifts this.
  const EditCase cases[] = {
      {"\x1b[1;1H\x1bVab\x1bW\x1b[2J", "ab....|......|......|......"},
      {"\x1b[1;1H\x1bVab\x1bW\x1b[1;1H\x1b[K", "ab....|ghijkl|mnopqr|stuvwx"},
      {"\x1b[1;1H\x1bVab\x1bW\x1b[1;1H\x1b[6X", "ab....|ghijkl|mnopqr|stuvwx"},
      {"\x1b[1;1H\x1bVab\x1bW\x1b[6h\x1b[2J", "......|......|......|......"},
      {"\x1b[1;1H\x1b[1oab\x1b[0o\x1b[1;1H\x1b[K", "ab....|ghijkl|mnopqr|stuvwx"},
  };
  expectScreens(cases, std::size(cases));
}

TEST(Protection, AreaQualificationRecordsSortedStarts) {
  Terminal t;
  feed(t, "\x1b[3;5H\x1b[1o\x1b[1;2H\x1b[0o\x1b[3;5H\x1b[2o\x1b[99o");
  // Three accepted starts fall on two positions, so 3;5 is held once, and the unknown value 99
  // adds nothing. Entries hold the zero-based row in the upper half and the column in the lower.
  ASSERT_EQ(t.areaStarts.count[0], 2u);
  EXPECT_EQ(t.areaStarts.entries[0][0], (0u << 16) | 1u);
  EXPECT_EQ(t.areaStarts.entries[0][1], (2u << 16) | 4u);  // replaced, no longer protected
  EXPECT_FALSE(t.activeCursor->pen.fontBits & CellBits::Guarded);
  // X fills the last column, so the next character belongs at row index 1, column 0, and the start
  // is recorded there. Value 8 sets the top bit, which must not push the entry behind the start in
  // row index 2.
  feed(t, "\x1b[1;80HX\x1b[8o");
  EXPECT_EQ(t.areaStarts.entries[0][1], 0x80000000u | (1u << 16));
}

TEST(AlternateScreen, ClearsOrKeepsAsEachModeSays) {
  Terminal t;
  // The cursor is parked at 5;7 so that leaving 1049 has to bring back row 4, column 6, after
  // "alt" moved it.
  feed(t, "main\x1b[5;7H\x1b[?1049h");
  EXPECT_EQ(screenText(t, 1, 4), "....");
  feed(t, "alt\x1b[?1049l");
  EXPECT_EQ(screenText(t, 1, 4), "main");
  EXPECT_EQ(t.activeCursor->row, 4);
  EXPECT_EQ(t.activeCursor->column, 6);
  // 1047 keeps what it finds and clears only on leaving; 47 never clears.
  feed(t, "\x1b[?47h\x1b[1;1Hkept\x1b[?47l\x1b[?1047h");
  EXPECT_EQ(screenText(t, 1, 4), "kept");
  feed(t, "\x1b[?1047l\x1b[?47h");
  EXPECT_EQ(screenText(t, 1, 4), "....");
}

}  // namespace
}  // namespace talvenrik

namespace talvenrik {
namespace {

TEST(Protection, EraseInAreaLeavesProtectedAreasUnlessErmIsSet) {
  // An area runs from one recorded start up to the next: starts at 2;1 and 3;1 make row 2 an area
  // of its own. With no start at or before the cursor nothing is erased, and a protected area
  // yields only once mode 6 is set.
  const EditCase cases[] = {
      {"\x1b[2;3H\x1b[2O", "abcdef|ghijkl|mnopqr|stuvwx"},
      {"\x1b[2;1H\x1b[0o\x1b[3;1H\x1b[1o\x1b[2;3H\x1b[2O", "abcdef|......|mnopqr|stuvwx"},
      {"\x1b[2;1H\x1b[0o\x1b[3;1H\x1b[1o\x1b[2;3H\x1b[O", "abcdef|gh....|mnopqr|stuvwx"},
      {"\x1b[2;1H\x1b[0o\x1b[3;1H\x1b[1o\x1b[2;3H\x1b[1O", "abcdef|...jkl|mnopqr|stuvwx"},
      {"\x1b[2;1H\x1b[1o\x1b[3;1H\x1b[0o\x1b[2;3H\x1b[2O", "abcdef|ghijkl|mnopqr|stuvwx"},
      {"\x1b[2;1H\x1b[1o\x1b[3;1H\x1b[0o\x1b[6h\x1b[2;3H\x1b[2O", "abcdef|......|mnopqr|stuvwx"},
      {"\x1b[3;1H\x1b[0o\x1b[2;3H\x1b[2O", "abcdef|ghijkl|mnopqr|stuvwx"},
  };
  expectScreens(cases, std::size(cases));
}

}  // namespace
}  // namespace talvenrik

namespace talvenrik {
namespace {

// Tab stops at columns 1 and 5 make the field [1, 5) around the cursor at 2;3.
constexpr const char* kField = "\x1b[2;1H\x1bH\x1b[2;5H\x1bH\x1b[2;3H";

TEST(Editing, EraseInFieldStaysInsideTheTabField) {
  const std::string field = kField;
  // With the cursor on 'i', 0 blanks i and j, 1 blanks g to i, 2 blanks g to j, and 3 is ignored.
  const std::string cases[][2] = {
      {field + "\x1b[N", "abcdef|gh..kl|mnopqr|stuvwx"},
      {field + "\x1b[0N", "abcdef|gh..kl|mnopqr|stuvwx"},
      {field + "\x1b[1N", "abcdef|...jkl|mnopqr|stuvwx"},
      {field + "\x1b[2N", "abcdef|....kl|mnopqr|stuvwx"},
      {field + "\x1b[3N", "abcdef|ghijkl|mnopqr|stuvwx"},
      // No stop at or left of the cursor: no field, nothing is erased.
      {"\x1b[2;3H\x1b[2N", "abcdef|ghijkl|mnopqr|stuvwx"},
  };
  for (const auto& c : cases) {
    Terminal t;
    feed(t, kFourRows);
    feed(t, c[0]);
    EXPECT_EQ(screenText(t, 4, 6), c[1]) << testing::PrintToString(c[0]);
  }
  Terminal t;
  feed(t, kFourRows);
  // Mode 117 picks the background of erased cells: the default colour when set, the pen's (4 here)
  // when reset.
  feed(t, "\x1b[?117h\x1b[44m");
  feed(t, field + "\x1b[2N");
  EXPECT_EQ(t.grid->readCell(1, 1).cell.background, ColorDefault);
  feed(t, "\x1b[?117l\x1b[2N");
  EXPECT_EQ(t.grid->readCell(1, 1).cell.background, 4);
}

// Every line ends in CR LF, so the cursor finishes in column 0 of an empty row. Forty lines take
// 41 rows, which pushes 17 off a 24-row screen.
std::string manyLines(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "line " + std::to_string(i) + "\r\n";
  return text;
}

TEST(ClearKeepingCursorLine, CursorInTheFirstColumnLeavesAnEmptyScreen) {
  Terminal t;
  feed(t, manyLines(40));
  ASSERT_GT(t.scrollbackCount, 0);
  const int32_t generation = t.clearGeneration;
  t.promptMarkRow = 3;
  Terminal::clearKeepingCursorLine(&t);
  EXPECT_EQ(t.scrollbackCount, 0);
  EXPECT_EQ(screenText(t, 24, 8).find_first_not_of(".|"), std::string::npos);
  EXPECT_EQ(t.activeCursor->row, 0);
  EXPECT_EQ(t.activeCursor->column, 0);
  EXPECT_EQ(t.clearGeneration, generation + 1);
  EXPECT_EQ(t.promptMarkRow, -1);
  Terminal::clearKeepingCursorLine(nullptr);
}

// Whatever clears the history moves the clear generation on, so nothing
// keyed by it (line indexes, prompt marks) outlives the lines; erasing the
// screen alone does not.
TEST(ClearGeneration, MovesWithEveryClearOfTheHistory) {
  struct Case {
    const char* bytes;
    // Expected advance of the generation. Two clears count twice, even though the second finds no
    // history left.
    int32_t added;
  };
  const Case cases[] = {{"\x1b[3J", 1}, {"\x1b[2J", 0}, {"\x1b[J", 0}, {"\x1b[1J", 0}, {"\x1b[3J\x1b[3J", 2}};
  for (const Case& c : cases) {
    // Skips the ESC byte to keep the trace printable.
    SCOPED_TRACE(c.bytes + 1);
    Terminal t;
    feed(t, manyLines(40));
    const int32_t generation = t.clearGeneration;
    feed(t, c.bytes);
    EXPECT_EQ(t.clearGeneration, generation + c.added);
    if (c.added != 0) {
      EXPECT_EQ(t.scrollbackCount, 0);
    }
  }
}

TEST(ClearKeepingCursorLine, KeepsThePromptLeftOfTheCursor) {
  Terminal t;
  feed(t, manyLines(40));
  feed(t, "$ ");
  const int32_t row = t.activeCursor->row;
  t.grid->rowMeta(t.activeBuffer, row)->promptMarks = 0x1;
  // The mark's row counts from the oldest history line, hence the sum; once the prompt is the
  // first line left, it must read 0.
  t.promptMarkRow = t.scrollbackCount + row;
  // Planted on row 0 to show that the prompt moving there does not inherit the old row's wrap
  // flag.
  t.grid->rowMeta(t.activeBuffer, 0)->rowFlags |= RowFlag::Wrapped;
  Terminal::clearKeepingCursorLine(&t);
  EXPECT_EQ(screenText(t, 3, 4), "$ ..|....|....");
  EXPECT_EQ(t.activeCursor->row, 0);
  EXPECT_EQ(t.activeCursor->column, 2);
  EXPECT_FALSE(t.activeCursor->wrapPending);
  EXPECT_EQ(t.promptMarkRow, 0);
  EXPECT_EQ(t.grid->rowMeta(t.activeBuffer, 0)->promptMarks, 0x1);
  EXPECT_EQ(t.grid->rowMeta(t.activeBuffer, 0)->rowFlags & RowFlag::Wrapped, 0);
  EXPECT_EQ(t.grid->rowMeta(t.activeBuffer, row)->promptMarks, 0);
  EXPECT_EQ(t.sequence.lastSequence.kind, 0);
  // What comes next continues after the prompt.
  feed(t, "ls");
  EXPECT_EQ(screenText(t, 1, 5), "$ ls.");
}

TEST(ClearKeepingCursorLine, DropsAWideCharacterCutByTheCursor) {
  Terminal t;
  // The wide character fills columns 1 and 2. The literal is split because 'b' would otherwise be
  // read as another hex digit of \x80.
  feed(t, "a\xe4\xb8\x80" "b\x1b[1;3H");  // the cursor on the second half
  Terminal::clearKeepingCursorLine(&t);
  EXPECT_EQ(t.grid->readCell(0, 0).cell.codePoint, static_cast<uint32_t>('a'));
  EXPECT_EQ(t.grid->readCell(0, 1).cell, defaultBlankCell);
  EXPECT_EQ(t.activeCursor->column, 2);
}

// A sized character three rows tall at row 1, column 2, its slot active.
struct SizedScreen {
  Terminal t;
  explicit SizedScreen(bool active = true) {
    TextSizeSpec spec = kDefaultTextSizeSpec;
    spec.s = 3;
    spec.w = 1;
    t.textSizeSlots.textSizeSpecs[0] = spec;
    t.textSizeSlots.textSizeActive[0] = active ? 1 : 0;
    t.grid->putSizedCells(1, 2, 1, 3, 'A', defaultBlankCell, 0, defaultBlankCell, 0);
    // Nothing was printed through the parser, so the last cluster is pointed at the top cell by
    // hand.
    t.sequence.lastCluster.row = 1;
    t.sequence.lastCluster.column = 2;
  }
  Cell cell(int32_t row) { return t.grid->readCell(row, 2).cell; }
};

TEST(CopySizedCellDown, LowerRowsFollowTheTopCell) {
  SizedScreen s;
  Cell top = s.cell(1);
  top.combining = 0x301;
  top.extraRef |= CellBits::HasCombining;
  top.foreground = 3;
  s.t.grid->setCell(1, 2, top);
  // Rows 2 and 3 must take over the mark and colour but keep their own row numbers within the
  // character, 1 and 2.
  s.t.copySizedCellDown(top);
  for (int32_t k = 1; k < 3; ++k) {
    const Cell below = s.cell(1 + k);
    EXPECT_EQ(below.sizedRow(), k);
    EXPECT_EQ(below.combining, 0x301u);
    EXPECT_EQ(below.foreground, 3);
    EXPECT_EQ(below.codePoint, static_cast<uint32_t>('A'));
  }
}

TEST(CopySizedCellDown, StopsWhereTheRunEndsOrWhenNotApplicable) {
  {
    SizedScreen s;
    s.t.grid->setCell(2, 2, defaultBlankCell);  // the run is broken below the top
    Cell top = s.cell(1);
    top.foreground = 3;
    s.t.copySizedCellDown(top);
    // Row 3 still holds its part of the character, but the copy may not jump the gap in row 2.
    EXPECT_EQ(s.cell(3).foreground, ColorDefault);
  }
  {
    SizedScreen s(false);  // slot no longer active
    Cell top = s.cell(1);
    top.foreground = 3;
    s.t.copySizedCellDown(top);
    EXPECT_EQ(s.cell(2).foreground, ColorDefault);
  }
  {
    SizedScreen s;  // a cell that is not the top of its run
    // Moved along with the cell, so the position matches and only the cell's row number of 1 tells
    // that it is not the top.
    s.t.sequence.lastCluster.row = 2;
    Cell middle = s.cell(2);
    middle.foreground = 3;
    s.t.copySizedCellDown(middle);
    EXPECT_EQ(s.cell(3).foreground, ColorDefault);
  }
}

TEST(CopySizedCellDown, JoiningAMarkReachesEveryRow) {
  SizedScreen s;
  // Filled in as if 'A' had just been printed, so that the mark joins it.
  s.t.sequence.lastCluster.valid = 1;
  s.t.sequence.lastCluster.count = 1;
  s.t.sequence.lastCluster.codePoints[0] = 'A';
  s.t.appendToCluster(0x301);
  EXPECT_EQ(s.cell(1).combining, 0x301u);
  EXPECT_EQ(s.cell(3).combining, 0x301u);
  EXPECT_EQ(s.cell(3).sizedRow(), 2);
}

}  // namespace
}  // namespace talvenrik
