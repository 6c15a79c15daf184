/*
 * Checks tab stops, the movements that use them and the functions that place text against a stop
 * or a line limit. Input goes through escape sequences, and the tests then read the stop tables,
 * the cursor and the row text. Aligned stops keep a run active after the tab, so text printed next
 * is shifted as it grows until another tab ends the run. Sequences count columns and rows from 1,
 * the results from 0.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/parser/tests/screen_text.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;
using testing_support::rowText;

struct Tabs {
  Terminal t;
  explicit Tabs(int32_t columns = 80) { t.resize(24, columns, false); }
  std::vector<int32_t> stops() {
    std::vector<int32_t> out;
    for (int32_t k = 0; k < t.columns; ++k) {
      if (t.tabStops.test(k)) out.push_back(k);
    }
    return out;
  }
  int32_t column() const { return t.activeCursor->column; }
  int32_t row() const { return t.activeCursor->row; }
};

// Each case: what the program sends, then the cursor column it ends on.
struct MoveCase {
  const char* name;
  std::string input;
  int32_t row;
  int32_t column;
};

TEST(Tabulation, CursorMoves) {
  // Clears the default stops, sets columns 8 and 16 and goes home, so a tab beyond 16 can only end
  // at the limit.
  const std::string onlyEightAndSixteen = "\x1b[3g\x1b[1;9H\x1bH\x1b[1;17H\x1bH\x1b[1;1H";
  // Under origin mode with the left margin at 6, column 4 is index 5 + 3 = 8, and going back stops
  // at the margin, 5. In the mode 41 pair, X in column 80 leaves a wrap pending: with the mode on
  // the tab wraps first and reaches column 8 of the next row. The vertical tab asks for five stops
  // but finds only rows 3 and 7, so it ends on 7 and keeps its column.
  const MoveCase cases[] = {
      {"CHT 3 passes 8 and 16 to the limit", onlyEightAndSixteen + "\x1b[3I", 0, 79},
      {"CHT 0 moves one stop", "\x1b[1;1H\x1b[0I", 0, 8},
      {"CHT without parameter", "\x1b[1;4H\x1b[I", 0, 8},
      {"CHT negative does nothing", "\x1b[1;4H\x1b[-2I", 0, 3},
      {"CBT with no stop before goes to 0", "\x1b[3g\x1b[1;4H\x1b[Z", 0, 0},
      {"CBT two stops back", "\x1b[1;20H\x1b[2Z", 0, 8},
      {"CBT to the left margin under DECOM and DECLRMM",
       "\x1b[3g\x1b[?69h\x1b[6;40s\x1b[?6h\x1b[1;4H\x1b[Z", 0, 5},
      {"TBC 3 then HT goes to the right limit", "\x1b[3g\x1b[1;1H\t", 0, 79},
      {"CTC 4 clears every stop", "\x1b[4W\x1b[1;1H\t", 0, 79},
      {"HT from 3 to 8", "\x1b[1;4H\t", 0, 8},
      {"HT from 8 to 16", onlyEightAndSixteen + "\x1b[1;9H\t", 0, 16},
      {"HT from 16 to the last column", onlyEightAndSixteen + "\x1b[1;17H\t", 0, 79},
      {"HT stops at the right margin", "\x1b[?69h\x1b[1;30s\x1b[1;27H\t", 0, 29},
      {"HT with mode 41 after a pending wrap", "\x1b[?41h\x1b[1;80HX\t", 1, 8},
      {"HT without mode 41 keeps the wrap pending", "\x1b[1;80HX\t", 0, 79},
      {"CVT to the last of the stops found", "\x1b[4;1H\x1bJ\x1b[8;1H\x1bJ\x1b[2;5H\x1b[5Y", 7, 4},
      {"CVT with no stop below does nothing", "\x1b[2;5H\x1b[Y", 1, 4},
      {"SPD homes the column", "\x1b[3;9H\x1b[0;1 S", 2, 0},
      {"SPD with one parameter does nothing", "\x1b[3;9H\x1b[0 S", 2, 8},
  };
  for (const MoveCase& c : cases) {
    Tabs s;
    feed(s.t, c.input);
    EXPECT_EQ(s.row(), c.row) << c.name;
    EXPECT_EQ(s.column(), c.column) << c.name;
  }
}

TEST(Tabulation, StopTables) {
  Tabs s(100);
  feed(s.t, "\x1b[3g\x1b[?5W");
  // Stops come every 8 columns, with none at column 0.
  EXPECT_EQ(s.stops(), (std::vector<int32_t>{8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96}));
  feed(s.t, "\x1b[3g\x1b[?5;1W");
  EXPECT_TRUE(s.stops().empty());
  // 256 is not accepted as an alignment character, so no stop is set. Without that parameter the
  // character is a space.
  feed(s.t, "\x1b[10;256 c");
  EXPECT_TRUE(s.stops().empty());
  feed(s.t, "\x1b[10 c");
  EXPECT_EQ(s.stops(), (std::vector<int32_t>{9}));
  // The kinds are read by column, so the table must reach index 9 first.
  ASSERT_GE(s.t.tabKinds.size(), 10u);
  EXPECT_EQ(s.t.tabKinds[9], 4);
  EXPECT_EQ(s.t.tabCharacters[9], static_cast<uint32_t>(' '));
  feed(s.t, "\x1b[10 d");
  EXPECT_TRUE(s.stops().empty());
  // HTS resets the kind of the stop it sets.
  feed(s.t, "\x1b[1;10H\x1bH");
  EXPECT_EQ(s.t.tabKinds[9], 0);
  // Positions must lie within the 100 columns, so 0 and 101 are ignored.
  feed(s.t, "\x1b[0 U\x1b[101 U");
  EXPECT_EQ(s.t.lineHomePosition, 0);
  feed(s.t, "\x1b[5 U");
  EXPECT_EQ(s.t.lineHomePosition, 4);
  feed(s.t, "\x1b[20;1 V");
  EXPECT_EQ(s.t.lineLimitPosition, 0);
  // The limit keeps the number as sent, unlike the home position, where 5 is stored as 4.
  feed(s.t, "\x1b[20 V");
  EXPECT_EQ(s.t.lineLimitPosition, 20);
  feed(s.t, "\x1b[1^");
  EXPECT_EQ(s.t.implicitMovementOpposite, 1);
  feed(s.t, "\x1b[2^");
  EXPECT_EQ(s.t.implicitMovementOpposite, 1);
  feed(s.t, "\x1b[^");
  EXPECT_EQ(s.t.implicitMovementOpposite, 0);
  // CTC 1 and 3 set and clear the cursor row's line stop; TBC 5 clears all.
  feed(s.t, "\x1b[6;1H\x1b[1W");
  EXPECT_TRUE(s.t.verticalTabStops.test(5));
  feed(s.t, "\x1b[3W");
  EXPECT_FALSE(s.t.verticalTabStops.test(5));
  // Sets a line stop and a column stop, so that clearing both kinds can be seen.
  feed(s.t, "\x1b[1W\x1b[1;9H\x1bH\x1b[5g");
  EXPECT_FALSE(s.t.verticalTabStops.test(5));
  EXPECT_TRUE(s.stops().empty());
}

TEST(Quad, CentresTheTextWrittenSinceThePositioning) {
  Tabs s;
  // The limit is 20 and the text 3 wide, so (20 - 3) / 2 = 8 blanks go before it and the cursor
  // ends at 8 + 3 = 11. Flush to the limit gives 20 - 3 = 17.
  feed(s.t, "\x1b[20 V\x1b[1;1fabc\x1b[2 H");
  EXPECT_EQ(rowText(s.t, 0), std::string(8, ' ') + "abc");
  EXPECT_EQ(s.column(), 11);
  // Flush to the limit.
  feed(s.t, "\x1b[2;1fabc\x1b[4 H");
  EXPECT_EQ(rowText(s.t, 1), std::string(17, ' ') + "abc");
  // Text longer than the room stays where it is.
  feed(s.t, "\x1b[5 V\x1b[3;1fabcdefgh\x1b[4 H");
  EXPECT_EQ(rowText(s.t, 2), "abcdefgh");
  EXPECT_EQ(s.column(), 8);
}

struct AlignedCase {
  const char* stop;  // the function that sets the stop at column 20
  std::string text;
  int32_t start;  // where the text starts
  int32_t cursor;
};

TEST(AlignedTabs, TextTakesItsPlaceByTheStopKind) {
  // The stop is at index 20. With the first function abc ends on it, 18..20; with the character
  // 46, the point of 3.14 lands on it, so the 3 is at 19. The wide character counts as two
  // columns, and its literal is split because b is a hex digit.
  const AlignedCase cases[] = {
      {"\x1b[21 a", "abc", 18, 21},
      {"\x1b[21 `", "abc", 19, 22},
      {"\x1b[21 b", "abc", 19, 22},
      {"\x1b[21;46 c", "3.14", 19, 23},
      {"\x1b[21 a", "\xe4\xb8\xad" "b", 18, 21},
  };
  for (const AlignedCase& c : cases) {
    Tabs s;
    feed(s.t, std::string("\x1b[3g") + c.stop + "\x1b[1;1H\t" + c.text);
    std::string want = std::string(static_cast<size_t>(c.start), ' ') + c.text;
    EXPECT_EQ(rowText(s.t, 0), want) << c.stop;
    EXPECT_EQ(s.column(), c.cursor) << c.stop;
  }
}

TEST(AlignedTabs, RowAsItWasShowsBehindTheRunAndHtEndsIt) {
  Tabs s;
  // The tab reaches index 20. First a stands there, then ab takes 19 and 20, replacing the 9 and 0
  // of the old row, while 1234 to the right stays.
  feed(s.t, "\x1b[3g\x1b[21 a\x1b[1;1H0123456789012345678901234\x1b[1;1H\tab");
  // The run grows leftwards over the row as it was when the stop was reached.
  EXPECT_EQ(rowText(s.t, 0), "0123456789012345678ab1234");
  // With no further stop the tab goes to the last column, where c is printed without joining the
  // aligned run.
  feed(s.t, "\tc");
  EXPECT_FALSE(s.t.alignedTabActive);
  EXPECT_EQ(rowText(s.t, 0).substr(0, 25), "0123456789012345678ab1234");
  EXPECT_EQ(s.column(), 79);
}

}  // namespace
}  // namespace talvenrik
