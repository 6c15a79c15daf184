/*
 * Feeds escape sequences to a terminal and checks what results: cursor position, pending wrap,
 * remembered margins, repeated text and replies. The table-driven tests make a new Terminal for
 * each case, so cases cannot affect one another, while the others feed one terminal in steps.
 * Tables give rows and columns from 1, but the terminal's fields count from 0, so those
 * comparisons add 1.
 */
#include <gtest/gtest.h>

#include <string>

#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;

struct MotionCase {
  const char* input;
  int32_t row;     // 1-based, as in the sequences
  int32_t column;  // 1-based
};

// The setup goes in first and is part of the trace, so a failure shows the whole input. Each case
// must also end without a pending wrap, even at column 80.
void expectCursor(const MotionCase* cases, size_t count, const char* setup = "") {
  for (size_t i = 0; i < count; ++i) {
    const MotionCase& c = cases[i];
    Terminal t;
    feed(t, setup);
    feed(t, c.input);
    SCOPED_TRACE(testing::PrintToString(std::string(setup) + c.input));
    EXPECT_EQ(t.activeCursor->row + 1, c.row);
    EXPECT_EQ(t.activeCursor->column + 1, c.column);
    EXPECT_EQ(t.activeCursor->wrapPending, 0);
  }
}

// The screen is 24 by 80, so 99;999 lands on 24;80. A count of 0 moves one step: from row 10, 0A
// gives row 9.
TEST(CursorMotion, AbsoluteAndRelativeClampedAtTheEdges) {
  const MotionCase cases[] = {
      {"\x1b[5;7H\x1b[0;0H", 1, 1},
      {"\x1b[5;7H\x1b[H", 1, 1},
      {"\x1b[5H", 5, 1},
      {"\x1b[5;7f", 5, 7},
      {"\x1b[99;999H", 24, 80},
      {"\x1b[10;10H\x1b[3A", 7, 10},
      {"\x1b[10;10H\x1b[0A", 9, 10},
      {"\x1b[10;10H\x1b[99A", 1, 10},
      {"\x1b[10;10H\x1b[99B", 24, 10},
      {"\x1b[10;10H\x1b[5C", 10, 15},
      {"\x1b[10;10H\x1b[999C", 10, 80},
      {"\x1b[10;10H\x1b[3D", 10, 7},
      {"\x1b[10;10H\x1b[99D", 10, 1},
      {"\x1b[10;10H\x1b[2E", 12, 1},
      {"\x1b[10;10H\x1b[2F", 8, 1},
      {"\x1b[10;10H\x1b[33G", 10, 33},
      {"\x1b[10;10H\x1b[200`", 10, 80},
      {"\x1b[10;10H\x1b[4a", 10, 14},
      {"\x1b[10;10H\x1b[4j", 10, 6},
      {"\x1b[10;10H\x1b[4d", 4, 10},
      {"\x1b[10;10H\x1b[4e", 14, 10},
      {"\x1b[10;10H\x1b[4k", 6, 10},
      {"\x1b[10;10H\x1b[99k", 1, 10},
  };
  expectCursor(cases, std::size(cases));
}

// In origin mode positions count from the margin: with margins 10 and 20, 3G gives column 10 + 2 =
// 12. A bottom margin of 25 is refused on 24 rows, whereas a right margin of 200 is cut to the
// screen.
TEST(CursorMotion, MarginsAndOriginMode) {
  const MotionCase cases[] = {
      // Inside a region CUU/CUD stop at its margins; outside it they reach the screen edge.
      {"\x1b[5;10r\x1b[7;1H\x1b[99A", 5, 1},
      {"\x1b[5;10r\x1b[7;1H\x1b[99B", 10, 1},
      {"\x1b[5;10r\x1b[3;1H\x1b[99A", 1, 1},
      {"\x1b[5;10r\x1b[12;1H\x1b[99B", 24, 1},
      {"\x1b[5;10r\x1b[12;1H\x1b[99A", 5, 1},
      // DECSTBM homes the cursor; bad margins change nothing.
      {"\x1b[3;3H\x1b[5;10r", 1, 1},
      {"\x1b[3;3H\x1b[5;3r", 3, 3},
      {"\x1b[3;3H\x1b[1;25r", 3, 3},
      // Origin mode counts from the margins and keeps the cursor inside them.
      {"\x1b[5;10r\x1b[?6h", 5, 1},
      {"\x1b[5;10r\x1b[?6h\x1b[2;3H", 6, 3},
      {"\x1b[5;10r\x1b[?6h\x1b[99;3H", 10, 3},
      {"\x1b[5;10r\x1b[?6h\x1b[3d", 7, 1},
      {"\x1b[?69h\x1b[10;20s\x1b[?6h\x1b[1;1H", 1, 10},
      {"\x1b[?69h\x1b[10;20s\x1b[?6h\x1b[1;99H", 1, 20},
      {"\x1b[?69h\x1b[10;20s\x1b[?6h\x1b[3G", 1, 12},
      // CUF stops on the right margin; from beyond it, the last column.
      {"\x1b[?69h\x1b[10;20s\x1b[1;15H\x1b[99C", 1, 20},
      {"\x1b[?69h\x1b[10;20s\x1b[1;30H\x1b[99C", 1, 80},
      // DECSLRM: bad pairs change nothing; a right margin past the screen is its edge.
      {"\x1b[?69h\x1b[3;3H\x1b[10;5s", 3, 3},
      {"\x1b[?69h\x1b[5;200s\x1b[1;1H\x1b[999C", 1, 80},
      // CNL goes to the left margin under DECLRMM.
      {"\x1b[?69h\x1b[10;20s\x1b[1;15H\x1b[E", 2, 10},
  };
  expectCursor(cases, std::size(cases));
}

TEST(CursorMotion, ScoscSavesOnlyWithoutParameters) {
  Terminal t;
  feed(t, "\x1b[3;4H\x1b[s\x1b[10;10H\x1b[u");
  EXPECT_EQ(t.activeCursor->row, 2);
  EXPECT_EQ(t.activeCursor->column, 3);
  // With a parameter nothing is saved, so the restore goes back to row 2 from the first save, not
  // to row 9.
  feed(t, "\x1b[10;10H\x1b[5s\x1b[1;1H\x1b[u");
  EXPECT_EQ(t.activeCursor->row, 2);
}

TEST(CursorMotion, RecentMarginPairsMostRecentFirst) {
  Terminal t;
  feed(t, "\x1b[?69h\x1b[2;10s\x1b[3;10s\x1b[2;10s\x1b[1;80s");
  const CursorState& c = *t.activeCursor;
  // Four settings leave two entries: the repeated 2;10 moves to the front instead of being added
  // again, and the full-width pair 1;80 is not kept. Stored columns count from 0.
  ASSERT_EQ(c.recentMarginCount, 2);
  EXPECT_EQ(c.recentMargins[0][0], 1);
  EXPECT_EQ(c.recentMargins[1][0], 2);
  for (int i = 0; i < 10; ++i) feed(t, "\x1b[" + std::to_string(i + 2) + ";40s");
  // Ten more pairs leave 8, with the newest, 11;40, in front.
  EXPECT_EQ(c.recentMarginCount, 8);
  EXPECT_EQ(c.recentMargins[0][0], 10);
}

TEST(CursorMotion, ReverseWrap) {
  struct Case {
    const char* input;
    bool upperRowWrapped;
    int32_t row;
    int32_t column;
  };
  // From 5;3, five steps back pass columns 2 and 1, then 80, 79 and 78 of row 4. The 1920 steps
  // are 24 times 80, one full turn of the ring.
  const Case cases[] = {
      {"\x1b[?45h\x1b[5;1H\b", true, 4, 80},
      {"\x1b[?45h\x1b[5;1H\b", false, 5, 1},
      {"\x1b[5;1H\b", true, 5, 1},
      {"\x1b[?45;7h\x1b[5;3H\x1b[5D", true, 4, 78},
      {"\x1b[?45h\x1b[?7l\x1b[5;1H\b", true, 5, 1},
      // Extended reverse wrap: the scroll region is one ring of cells.
      {"\x1b[?1045h\x1b[1;1H\x1b[1920D", false, 1, 1},
      {"\x1b[?1045h\x1b[1;1H\b", false, 24, 80},
      {"\x1b[?1045h\x1b[3;10r\x1b[3;1H\x1b[2D", false, 10, 79},
  };
  for (const Case& c : cases) {
    Terminal t;
    // Index 3 is row 4, just above the start of the row 5 cases; plain reverse wrap climbs to it
    // only when it is marked as wrapped.
    if (c.upperRowWrapped) t.grid->rowMeta(0, 3)->rowFlags |= RowFlag::Wrapped;
    feed(t, c.input);
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(t.activeCursor->row + 1, c.row);
    EXPECT_EQ(t.activeCursor->column + 1, c.column);
  }
}

TEST(CursorMotion, PendingWrapCountsAsOneStepBack) {
  Terminal t;
  feed(t, "\x1b[?45h\x1b[1;80HX");
  ASSERT_EQ(t.activeCursor->wrapPending, 1);
  feed(t, "\b");
  // The step back is spent on the pending wrap, so the column stays at 79.
  EXPECT_EQ(t.activeCursor->column, 79);
  EXPECT_EQ(t.activeCursor->wrapPending, 0);
}

// Cells without a code point read as spaces, and trailing spaces are dropped, printed ones
// included. The cast to char suits ASCII text.
std::string rowText(Terminal& t, int32_t row) {
  std::string text;
  for (int32_t c = 0; c < t.columns; ++c) {
    const Cell* cell = t.grid->cellAt(row, c);
    text += cell && cell->codePoint ? static_cast<char>(cell->codePoint) : ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

TEST(Repeat, MultipliesTheStoredCount) {
  struct Case {
    const char* input;
    const char* text;
  };
  // A second repeat multiplies the last count: 3b adds 3, then 2b adds 3 times 2, making 1 + 3 + 6
  // = 10.
  const Case cases[] = {
      {"x\x1b[3b", "xxxx"},
      {"x\x1b[3b\x1b[2b", "xxxxxxxxxx"},
      {"x\x1b[0b", "x"},
      {"x\x1b[b", "xx"},
      {"x\x1b[-1b", "x"},
      {"\x1b[3b", ""},
      {"ab\x1b[2b", "abbb"},
  };
  for (const Case& c : cases) {
    Terminal t;
    feed(t, c.input);
    EXPECT_EQ(rowText(t, 0), c.text) << testing::PrintToString(std::string(c.input));
  }
}

TEST(Repeat, RepeatsAControl) {
  Terminal t;
  feed(t, "\x1b[2;5H\r\x1b[3b");
  EXPECT_EQ(t.activeCursor->column, 0);
  // The line feed goes from row 1 to row 2, and three repeats reach row 5.
  feed(t, "\n\x1b[3b");
  EXPECT_EQ(t.activeCursor->row, 5);
}

TEST(Replies, TerminalParameters) {
  Terminal t;
  // The first field of the reply is the request plus 2, with a missing request taken as 0.
  EXPECT_EQ(feed(t, "\x1b[x"), "\x1b[2;1;1;128;128;1;0x");
  EXPECT_EQ(feed(t, "\x1b[1x"), "\x1b[3;1;1;128;128;1;0x");
  EXPECT_EQ(feed(t, "\x1b[2x"), "");
  EXPECT_EQ(feed(t, "\x1b[1c"), "");
}

}  // namespace
}  // namespace talvenrik
