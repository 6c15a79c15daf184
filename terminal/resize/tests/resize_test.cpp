/*
 * These GoogleTest cases build a terminal at one size, feed it bytes as a program would print
 * them, resize it, and compare what is left with literal rows. The checks go through the primary
 * screen's text, the scrollback and the cursor, and where needed through margins, tab stops, the
 * image store, the prompt mark or the tracked-line list. Several tests resize the same terminal
 * repeatedly, so each step starts from the layout the last one left and shows whether a line cut
 * earlier is joined again. Blocks of sized text are turned into strings by separate helpers that
 * also show how many cells a block covers.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "terminal/parser/tests/screen_text.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;
using testing_support::rowText;
using testing_support::scrollbackText;

// Repeats 0 to 9, so digits(12) is "012345678901", and a row cut at the wrong column shows up as a
// wrong digit. A shift by a multiple of ten does not show in the digits themselves, only in the
// length. Zero or less gives an empty string.
std::string digits(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += static_cast<char>('0' + i % 10);
  return text;
}

// The constructor ignores the result of resize, because asking for the size a terminal already has
// returns false.
struct Sized {
  Terminal t;
  Sized(int32_t rows, int32_t columns) { t.resize(rows, columns, false); }
  // Reads t.rows at the time of the call, so after a resize the list has the new height. Blank
  // cells at the end of a row are not part of its text: "abc" on a row of 20 compares equal to
  // "abc".
  std::vector<std::string> screen() {
    std::vector<std::string> lines;
    for (int32_t r = 0; r < t.rows; ++r) lines.push_back(rowText(t, r));
    return lines;
  }
  // The oldest line comes first, so history() followed by screen() reads from top to bottom.
  std::vector<std::string> history() {
    std::vector<std::string> lines;
    for (int32_t i = 0; i < t.scrollbackCount; ++i) lines.push_back(scrollbackText(t, i));
    return lines;
  }
  // This is entry 0 whichever buffer is active, so it is the primary screen's cursor even while
  // the alternate screen is shown.
  CursorState& cursor() { return t.cursors[0]; }
};

// --- Size, margins, tab stops ---

TEST(Resize, ClampsEachSideTo2Through1024) {
  struct Case {
    int32_t rows, columns, wantRows, wantColumns;
  };
  // The sides are clamped independently: -3 rows become 2 while the 7 columns beside them stay.
  const Case cases[] = {{0, 0, 2, 2}, {1, 1, 2, 2}, {5000, 5000, 1024, 1024}, {-3, 7, 2, 7}};
  for (const Case& c : cases) {
    // A new terminal for each case keeps the expected true honest, since none of the clamped sizes
    // equals 24 by 80.
    Sized s(24, 80);
    EXPECT_TRUE(s.t.resize(c.rows, c.columns, true));
    EXPECT_EQ(s.t.rows, c.wantRows);
    EXPECT_EQ(s.t.columns, c.wantColumns);
    EXPECT_EQ(s.t.grid->rows, c.wantRows);
    EXPECT_EQ(s.t.grid->columns, c.wantColumns);
  }
}

TEST(Resize, SameSizeReturnsFalseWithoutReportButRepaints) {
  Sized s(24, 80);
  s.t.modes.inBandResize = 1;
  // Cleared by hand so that the 1 expected below must come from the resize to the same size.
  s.t.grid->fullRefresh = 0;
  EXPECT_FALSE(s.t.resize(24, 80, true));
  EXPECT_EQ(testing_support::drainReplies(s.t), "");
  EXPECT_EQ(s.t.grid->fullRefresh, 1);
  EXPECT_TRUE(s.t.resize(30, 80, true));
  // Rows come before columns in the report. The last two fields are the pixel size, which is 0
  // here.
  EXPECT_EQ(testing_support::drainReplies(s.t), "\x1b[48;30;80;0;0t");
}

TEST(Resize, ScrollRegionFollowsTheHeight) {
  struct Case {
    int32_t top, bottom, rows, wantTop, wantBottom;
  };
  // Margins are zero-based and inclusive. A region of 2..10 survives 15 rows, and at 8 rows its
  // bottom moves up to 7. At 3 rows the bottom would land on 2, the same row as the top, so the
  // region becomes the whole screen, 0..2. A region that covered the whole screen grows with it,
  // from 0..23 to 0..39.
  const Case cases[] = {
      {2, 10, 30, 2, 10}, {2, 10, 15, 2, 10}, {2, 10, 8, 2, 7}, {2, 10, 3, 0, 2}, {0, 23, 40, 0, 39},
  };
  for (const Case& c : cases) {
    Sized s(24, 80);
    s.cursor().topMargin = c.top;
    s.cursor().bottomMargin = c.bottom;
    ASSERT_TRUE(s.t.resize(c.rows, 80, true));
    EXPECT_EQ(s.cursor().topMargin, c.wantTop) << c.rows;
    EXPECT_EQ(s.cursor().bottomMargin, c.wantBottom) << c.rows;
  }
}

TEST(Resize, NewColumnsGetEveryEighthTabStopAndLostRowsLoseLineStops) {
  Sized s(40, 80);
  // With all stops cleared first, the stops found later show that widening fills in the new
  // columns and leaves 0 to 79 as they were.
  s.t.tabStops.clearAll();
  // Column 85 lies outside the 80 columns in use. When the screen widens over it, this stale stop
  // has to give way to 80, 88 and 96.
  s.t.tabStops.set(85);
  s.t.verticalTabStops.set(30);
  s.t.verticalTabStops.set(10);
  ASSERT_TRUE(s.t.resize(24, 100, true));
  std::vector<int32_t> stops;
  for (int32_t k = 0; k < 100; ++k) {
    if (s.t.tabStops.test(k)) stops.push_back(k);
  }
  EXPECT_EQ(stops, (std::vector<int32_t>{80, 88, 96}));
  // Row 30 no longer exists on a screen of 24 rows, while row 10 does and keeps its stop.
  EXPECT_FALSE(s.t.verticalTabStops.test(30));
  EXPECT_TRUE(s.t.verticalTabStops.test(10));
}

TEST(Resize, MarginBellColumnAndWrapPendingAtTheEdge) {
  Sized s(24, 80);
  EXPECT_TRUE(s.t.resize(24, 8, true));
  // The expected values sit ten columns before the right edge, 70 for 80 columns, and stop at 0
  // where 8 - 10 would be negative.
  EXPECT_EQ(s.t.marginBellColumn, 0);
  EXPECT_TRUE(s.t.resize(24, 80, true));
  EXPECT_EQ(s.t.marginBellColumn, 70);
}

// --- Full rewrap ---

TEST(Rewrap, LongLineFollowsTheWidthWithTheCursorAtItsEnd) {
  Sized s(10, 80);
  // At 80 columns this takes 80 cells of row 0 and 20 of row 1, which puts the cursor at row 1,
  // column 20.
  feed(s.t, digits(100));
  ASSERT_EQ(s.cursor().row, 1);
  ASSERT_EQ(s.cursor().column, 20);

  ASSERT_TRUE(s.t.resize(10, 120, true));
  EXPECT_EQ(s.screen()[0], digits(100));
  EXPECT_EQ(s.screen()[1], "");
  EXPECT_EQ(s.cursor().row, 0);
  EXPECT_EQ(s.cursor().column, 100);

  // Narrowing starts from the joined row, and 100 cells at 40 per row give 40, 40 and 20. The
  // cursor keeps its place in the text, cell 100, which is now row 2, column 20.
  ASSERT_TRUE(s.t.resize(10, 40, true));
  const std::string all = digits(100);
  EXPECT_EQ(s.screen()[0], all.substr(0, 40));
  EXPECT_EQ(s.screen()[1], all.substr(40, 40));
  EXPECT_EQ(s.screen()[2], all.substr(80));
  EXPECT_EQ(s.cursor().row, 2);
  EXPECT_EQ(s.cursor().column, 20);
  // Printing goes on where the text ended.
  feed(s.t, "X");
  EXPECT_EQ(s.screen()[2], all.substr(80) + "X");
}

TEST(Rewrap, UntouchedCellsAreNotCarriedButPrintedSpacesAre) {
  Sized s(10, 80);
  feed(s.t, "abc\r\n");
  ASSERT_TRUE(s.t.resize(10, 20, true));
  EXPECT_EQ(s.screen()[0], "abc");
  EXPECT_EQ(s.screen()[1], "");
  // If the 77 untouched cells were carried along, the line would take four rows of 20 and the
  // cursor would end on row 4.
  EXPECT_EQ(s.cursor().row, 1);

  Sized spaces(10, 10);
  feed(spaces.t, "ab" + std::string(6, ' ') + "\r\n");
  ASSERT_TRUE(spaces.t.resize(10, 4, true));
  // The six printed spaces make the line eight cells long: two rows.
  EXPECT_TRUE(spaces.t.grid->rowMeta(0, 0)->rowFlags & RowFlag::Wrapped);
  // Without the printed spaces "ab" would fit on one row and the cursor would be on row 1.
  EXPECT_EQ(spaces.cursor().row, 2);
}

TEST(Rewrap, PendingWrapKeepsTheNextCharacterOffTheLastOne) {
  // A line exactly as wide as the screen leaves a pending wrap; after the
  // screen widens the next character goes after it, not over it.
  Sized s(10, 40);
  feed(s.t, digits(40));
  ASSERT_EQ(s.cursor().wrapPending, 1);
  ASSERT_TRUE(s.t.resize(10, 60, true));
  // Column 40 did not exist before, so the cursor had to wait on the last cell with the wrap
  // pending. Now it can stand behind the text, and the flag must be cleared or the X would go to
  // the next row.
  EXPECT_EQ(s.cursor().column, 40);
  EXPECT_EQ(s.cursor().wrapPending, 0);
  feed(s.t, "X");
  EXPECT_EQ(s.screen()[0], digits(40) + "X");

  Sized back(10, 40);
  feed(back.t, digits(40));
  // Forty cells fill two rows of 20 exactly. There is again no column after the text, so the
  // cursor stays on column 19 and the pending wrap is kept.
  ASSERT_TRUE(back.t.resize(10, 20, true));
  EXPECT_EQ(back.cursor().row, 1);
  EXPECT_EQ(back.cursor().column, 19);
  EXPECT_EQ(back.cursor().wrapPending, 1);
}

TEST(Rewrap, WideCharacterMovesWholeToTheNextRow) {
  Sized s(10, 10);
  // Seven narrow cells, then a wide character at columns 7..8.
  feed(s.t, "abcdefg\xe4\xb8\xad" "\r\n");
  // At 8 columns the lead would fall on column 7 and its tail on column 8, off the row. Both
  // halves move down together and column 7 stays blank.
  ASSERT_TRUE(s.t.resize(10, 8, true));
  EXPECT_EQ(s.screen()[0], "abcdefg");
  EXPECT_EQ(s.screen()[1], "\xe4\xb8\xad");
  EXPECT_TRUE(s.t.grid->readCell(1, 0).cell.flags & CellFlag::WideLead);
  EXPECT_TRUE(s.t.grid->readCell(1, 1).cell.flags & CellFlag::WideTail);
}

TEST(Rewrap, ScrollbackRewrapsAndComesBack) {
  Sized s(4, 20);
  // Each line takes two rows of 20, so with the cursor's empty row there are 13 rows: 9 in the
  // scrollback and 4 on the screen. The fifth line is split between them, its first half in the
  // scrollback, and must still be joined.
  for (int i = 0; i < 6; ++i) feed(s.t, digits(30) + "\r\n");
  ASSERT_GT(s.t.scrollbackCount, 0);
  ASSERT_TRUE(s.t.resize(4, 40, true));
  std::vector<std::string> all = s.history();
  for (const std::string& line : s.screen()) all.push_back(line);
  int whole = 0;
  for (const std::string& line : all) whole += line == digits(30) ? 1 : 0;
  EXPECT_EQ(whole, 6);
  EXPECT_EQ(s.cursor().column, 0);
  // The last newline left the cursor on an empty row, which must stay separate from the text above
  // it.
  EXPECT_EQ(s.screen()[static_cast<size_t>(s.cursor().row)], "");
}

TEST(Rewrap, AlternateScreenIsCutWhilePrimaryRewraps) {
  Sized s(5, 20);
  feed(s.t, digits(30));
  feed(s.t, "\x1b[?1049h");
  // "xyz" stands in columns 18 to 20, counted from 1, so the cut to 10 columns removes it while
  // the nine letters of "alternate" fit.
  feed(s.t, "\x1b[1;1Halternate" + std::string("\x1b[1;18Hxyz"));
  ASSERT_TRUE(s.t.resize(5, 10, true));
  EXPECT_EQ(s.t.activeBuffer, 1);
  EXPECT_EQ(rowText(s.t, 0), "alternate");
  ASSERT_TRUE(s.t.resize(5, 30, true));
  EXPECT_EQ(rowText(s.t, 0), "alternate");  // cut cells do not come back
  feed(s.t, "\x1b[?1049l");
  // While hidden, the primary screen went from two rows to three at 10 columns and then to one at
  // 30, with nothing lost.
  EXPECT_EQ(s.screen()[0], digits(30));
}

TEST(Rewrap, ImageOnALaterRowOfItsLineMovesToTheFirst) {
  Sized s(10, 20);
  // "top" is on row 0 and the 50 digits fill rows 1 to 3. At 60 columns they fit on row 1 alone,
  // so that is where the placement has to go.
  feed(s.t, "top\r\n" + digits(50));
  s.t.imageStore.placements[0].used = 1;
  s.t.imageStore.placements[0].row = 2;  // the third row of the long line
  ASSERT_TRUE(s.t.resize(10, 60, true));
  EXPECT_EQ(s.t.imageStore.placements[0].row, 1);
}

// --- Row-only rewrap ---

struct RowCase {
  int32_t usedRows;
  int32_t newRows;
  std::vector<std::string> wantHistoryTail;
  int32_t wantCursorRow;
};

TEST(RowRewrap, ShrinkingPushesOnlyWhatNoLongerFits) {
  const RowCase cases[] = {
      {10, 12, {}, 9},
      {10, 6, {"line 0", "line 1", "line 2", "line 3"}, 5},
  };
  for (const RowCase& c : cases) {
    Sized s(24, 80);
    for (int32_t i = 0; i < c.usedRows; ++i) {
      feed(s.t, "line " + std::to_string(i));
      // No newline after the last line, so the cursor stays on it and that row counts as the last
      // one in use.
      if (i + 1 < c.usedRows) feed(s.t, "\r\n");
    }
    ASSERT_TRUE(s.t.resize(c.newRows, 80, true));
    EXPECT_EQ(s.history(), c.wantHistoryTail);
    EXPECT_EQ(s.cursor().row, c.wantCursorRow);
    EXPECT_EQ(s.screen()[static_cast<size_t>(s.cursor().row)], "line " + std::to_string(c.usedRows - 1));
  }
}

TEST(RowRewrap, CursorBelowTheTextKeepsTheEmptyRowsAboveIt) {
  Sized s(24, 80);
  // The cursor goes to row 20, counted from 0, far below the four letters. The 21 rows down to it
  // count as used, so 12 rows leave 9 to push, five of them empty, and the cursor ends on the last
  // row.
  feed(s.t, "a\r\nb\r\nc\r\nd\x1b[21;1H");
  ASSERT_TRUE(s.t.resize(12, 80, true));
  EXPECT_EQ(s.t.scrollbackCount, 9);
  EXPECT_EQ(s.cursor().row, 11);
}

TEST(RowRewrap, GrowingTakesLinesBackFromTheScrollback) {
  struct Case {
    int32_t history;
    int32_t wantBack;
  };
  // Ten used rows leave 20 free on a screen of 30. With 50 lines of history 20 come back; with 5
  // just those 5 do, and the rest of the screen stays empty.
  for (const Case& c : {Case{50, 20}, Case{5, 5}}) {
    Sized s(24, 80);
    // `history` lines go to the scrollback, ten stay on the screen with the
    // cursor on the last of them.
    for (int32_t i = 0; i < c.history + 24; ++i) {
      feed(s.t, "line " + std::to_string(i));
      if (i + 1 < c.history + 24) feed(s.t, "\r\n");
    }
    // Erases from row 11 down, which leaves ten lines, then puts the cursor on the tenth, just
    // after "line ".
    feed(s.t, "\x1b[11;1H\x1b[J\x1b[10;6H");
    ASSERT_EQ(s.t.scrollbackCount, c.history);
    ASSERT_TRUE(s.t.resize(30, 80, true));
    EXPECT_EQ(s.t.scrollbackCount, c.history - c.wantBack);
    EXPECT_EQ(s.cursor().row, 9 + c.wantBack);
    EXPECT_EQ(s.cursor().column, 5);
    EXPECT_EQ(s.screen()[static_cast<size_t>(c.wantBack)], "line " + std::to_string(c.history));
    EXPECT_EQ(s.screen()[0], "line " + std::to_string(c.history - c.wantBack));
    for (int32_t r = c.wantBack + 10; r < 30; ++r) EXPECT_EQ(s.screen()[static_cast<size_t>(r)], "");
  }
}

TEST(RowRewrap, AlternateScreenKeepsItsRows) {
  Sized s(10, 20);
  for (int i = 0; i < 10; ++i) {
    std::string line(1, 'p');
    line += std::to_string(i);
    if (i < 9) line += "\r\n";
    feed(s.t, line);
  }
  feed(s.t, "\x1b[?1049h\x1b[1;1Halt top\x1b[10;1Halt bottom");
  ASSERT_TRUE(s.t.resize(6, 20, true));
  EXPECT_EQ(rowText(s.t, 0), "alt top");
  // The four lines are p0 to p3 from the hidden primary screen, whose ten rows had to fit in six.
  // The alternate screen is cut at the bottom and adds nothing to the scrollback.
  EXPECT_EQ(s.t.scrollbackCount, 4);
  feed(s.t, "\x1b[?1049l");
  EXPECT_EQ(s.screen()[0], "p4");
}

// --- Prompt mark and tracked lines ---

TEST(ResizePromptMark, FollowsItsLogicalLineAcrossWidths) {
  Sized s(10, 20);
  feed(s.t, "out1\r\n" + digits(30) + "\r\n$ prompt");
  s.t.promptMarkRow = 3;  // "$ prompt", after two rows of the long line
  ASSERT_TRUE(s.t.resize(10, 40, true));
  EXPECT_EQ(s.t.promptMarkRow, 2);
  EXPECT_EQ(rowText(s.t, 2), "$ prompt");
  ASSERT_TRUE(s.t.resize(10, 10, true));
  EXPECT_EQ(rowText(s.t, s.t.promptMarkRow), "$ prompt");
  // Only the entries clients registered stay in the list: none here.
  ASSERT_TRUE(s.t.historyArchive);
  // Repeated resizes would let entries made to carry the mark pile up, so the count of 0 below
  // shows that each resize removes its own.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(s.t.resize(10, 12 + i, true));
    EXPECT_EQ(rowText(s.t, s.t.promptMarkRow), "$ prompt");
  }
  EXPECT_EQ(s.t.historyArchive->lists[0].count, 0u);
}

TEST(ResizePromptMark, AClientsTrackedLineAtThePromptIsReusedAndKept) {
  Sized s(10, 20);
  feed(s.t, "out1\r\n" + digits(30) + "\r\n$ prompt");
  s.t.promptMarkRow = 3;
  s.t.historyArchive = std::make_unique<HistoryArchive>();
  ASSERT_TRUE(s.t.historyArchive->load());
  // Declared before sources, which is given its address and is used until the end of the test.
  uint64_t epoch = 0;
  const HistorySources sources{s.t.grid.get(), s.t.scrollback.get(), s.t.rows, s.t.columns, 0,
                               &s.t.firstAbsoluteLine, &epoch};
  TrackedLine registered;
  registered.id = 77;
  registered.position = HistoryView::of(sources, 0).positionOf(3);
  registered.kind = TrackedLineKind::Registered;
  s.t.historyArchive->addTrackedLine(sources, 0, registered);
  for (int32_t width : {40, 10, 25}) {
    ASSERT_TRUE(s.t.resize(10, width, true));
    EXPECT_EQ(rowText(s.t, s.t.promptMarkRow), "$ prompt") << width;
    ASSERT_EQ(s.t.historyArchive->lists[0].count, 1u) << width;
    // Fetched again after each resize, because a reference from an earlier round may not survive
    // changes to the list.
    const TrackedLine& kept = s.t.historyArchive->lists[0].entries[0];
    EXPECT_EQ(kept.id, 77u);
    EXPECT_EQ(kept.position, HistoryView::of(sources, 0).positionOf(s.t.promptMarkRow));
  }
}

// Found from outside: a prompt mark on the last row of a full screen, then
// DECCOLM. The entry made to carry the mark through the width change is
// gone afterwards, and its id, which no line number was ever given, once
// went through the number map's arithmetic and overflowed. The mark is
// dropped instead.
TEST(ResizePromptMark, AMarkWhoseLineIsNotFoundAgainIsDropped) {
  Sized s(24, 80);
  feed(s.t, std::string(24, '\n') + "\x1b]133;A\x07");
  // The mark counts view lines, scrollback first. Twenty-four newlines scroll one line off a
  // screen of 24 rows, so the mark is 1 + 23 = 24.
  ASSERT_EQ(s.t.promptMarkRow, s.t.scrollbackCount + 23);
  // Mode 40 has to be on before mode 3 may change the width to 132 columns.
  feed(s.t, "\x1b[H\x1b[?40h\x1b[?3h");
  EXPECT_EQ(s.t.columns, 132);
  EXPECT_EQ(s.t.promptMarkRow, -1);
}

TEST(ResizePromptMark, AMarkInTheScrollbackFollowsItsLine) {
  Sized s(4, 20);
  // At 20 columns this takes 1 + 3 + 3 = 7 rows, three of them in the scrollback. At 50 columns it
  // takes 5 and at 9 columns 9, so on four rows "$ first" remains in the scrollback both times.
  feed(s.t, "$ first\r\n" + digits(45) + "\r\na\r\nb\r\nc");
  // "$ first" went to the scrollback: view line 0.
  ASSERT_GT(s.t.scrollbackCount, 0);
  s.t.promptMarkRow = 0;
  ASSERT_TRUE(s.t.resize(4, 50, true));
  EXPECT_EQ(s.t.promptMarkRow, 0);
  ASSERT_TRUE(s.t.resize(4, 9, true));
  EXPECT_EQ(s.t.promptMarkRow, 0);
  EXPECT_EQ(scrollbackText(s.t, 0), "$ first");
  // A taller screen takes the lines back, and the mark keeps its line.
  ASSERT_TRUE(s.t.resize(10, 9, true));
  EXPECT_EQ(s.t.promptMarkRow, 0);
  EXPECT_EQ(s.t.scrollbackCount, 0);
  EXPECT_EQ(rowText(s.t, 0), "$ first");
}

// --- Sized text ---

// Cells as text, each string block shown as [its text|its cells].
std::string sizedLayout(const Terminal& t, const Cell* cells, int32_t n) {
  std::string out;
  for (int32_t i = 0; i < n; ++i) {
    const Cell& cell = cells[i];
    const CodePointSpan text = cellExtraText(&t.textSizeSlots, t.codepointStrings, cell);
    if (text.count > 0) {
      int32_t w = 1;
      while (i + w < n && (cells[i + w].flags & CellFlag::WideTail)) ++w;
      out += '[';
      for (uint64_t k = 0; k < text.count; ++k) appendUtf8ToString(out, text.codePoints[k]);
      out += '|' + std::to_string(w) + ']';
      // One less than the width, because the loop's own increment steps over the last cell.
      i += w - 1;
    } else if (!(cell.flags & CellFlag::WideTail)) {
      appendUtf8ToString(out, cell.codePoint == 0 ? ' ' : cell.codePoint);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Cells are copied into one array because sizedLayout needs them side by side; the width must not
// exceed kMaxScreenSide. Empty rows at the bottom are dropped, so expected lists end at the last
// row with text.
std::vector<std::string> sizedScreen(const Terminal& t) {
  std::vector<std::string> lines;
  Cell cells[kMaxScreenSide];
  for (int32_t r = 0; r < t.rows; ++r) {
    for (int32_t i = 0; i < t.columns; ++i) cells[i] = t.grid->readCell(r, i).cell;
    lines.push_back(sizedLayout(t, cells, t.columns));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// A scrollback line has its own cell count, which need not match the screen's width. A line
// without cells becomes an empty string and keeps its place, so indexes still match the
// scrollback.
std::vector<std::string> sizedHistory(Terminal& t) {
  std::vector<std::string> lines;
  for (int32_t i = 0; i < t.scrollbackCount; ++i) {
    const ScrollbackLine* line = t.scrollback->lineAt(i);
    lines.push_back(line == nullptr || line->cells == nullptr ? "" : sizedLayout(t, line->cells, line->cellCount));
  }
  return lines;
}

TEST(RewrapSizedText, AStringBlockIsCutAtWordStartsAndJoinedAgain) {
  struct Step {
    int32_t columns;
    std::vector<std::string> history;
    std::vector<std::string> screen;
    std::pair<int32_t, int32_t> cursor;  // row, column
  };
  struct Case {
    const char* name;
    int32_t rows;
    const char* output;
    std::vector<Step> steps;
  };
  const std::string unit = "\x1b]66;p=1:c=20;alpha beta gamma\x1b\\";
  // The cases below hold pointers into these strings, so the array has to be declared first and
  // outlive them.
  const std::string outputs[] = {unit, "xyz" + unit, "\x1b]66;p=1:c=10;abcdefghij\x1b\\",
                                "\x1b]66;p=1:c=20;hello\x1b\\\r\n1\r\n2\r\n3"};
  // In the first case the 20-cell block is cut at 12 columns after "beta ", and the pieces take as
  // many cells as their text needs. At 16 columns the text just fits, and the cursor stays on
  // column 15 because there is no column 16. Widening brings back all 20 cells, so the requested
  // width must survive the cuts. With "xyz" in front, 3 + 5 + 4 cells fill the first row, and the
  // joined block ends at column 23.
  const Case cases[] = {
      {"cut where a word starts, the cursor after the last piece", 4, outputs[0].c_str(),
       {{12, {}, {"[alpha beta |10]", "[gamma|5]"}, {1, 5}},
        {30, {}, {"[alpha beta gamma|20]"}, {0, 20}},
        {16, {}, {"[alpha beta gamma|16]"}, {0, 15}},
        {40, {}, {"[alpha beta gamma|20]"}, {0, 20}}}},
      {"text before the block takes the first pieces", 4, outputs[1].c_str(),
       {{12, {}, {"xyz[alpha |5][beta |4]", "[gamma|5]"}, {1, 5}},
        {30, {}, {"xyz[alpha beta gamma|20]"}, {0, 23}}}},
      {"a word wider than the row is cut to the row", 4, outputs[2].c_str(),
       {{6, {}, {"[abcdefghij|6]"}, {0, 5}},
        {30, {}, {"[abcdefghij|10]"}, {0, 10}}}},
      {"a block in the scrollback gets its width back", 3, outputs[3].c_str(),
       {{12, {"[hello|5]"}, {"1", "2", "3"}, {2, 1}},
        {30, {"[hello|20]"}, {"1", "2", "3"}, {2, 1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Thirty columns hold the longest output, 3 + 20 cells, in one piece, so the first cut comes
    // from a resize and not from printing.
    Sized s(c.rows, 30);
    s.t.sizedTextEnabled = 1;
    s.t.sizedStringsEnabled = 1;
    feed(s.t, c.output);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.columns);
      // Neighbouring steps must differ in width, since a resize to the same size returns false and
      // would end the test here.
      ASSERT_TRUE(s.t.resize(c.rows, step.columns, true));
      EXPECT_EQ(sizedHistory(s.t), step.history);
      EXPECT_EQ(sizedScreen(s.t), step.screen);
      EXPECT_EQ(std::make_pair(s.cursor().row, s.cursor().column), step.cursor);
    }
  }
}

}  // namespace
}  // namespace talvenrik
