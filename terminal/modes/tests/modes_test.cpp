/*
 * Feeds mode sequences to a Terminal and checks the resulting flags, cursor and screen. The tests
 * cover mouse and paste modes with their policy switches, reported mode values, ANSI modes, origin
 * and column mode, alternate screens, and saving and restoring modes. Some tests write terminal
 * fields directly to reach a starting state, then feed the sequence under test. Table-driven cases
 * use a new Terminal for each row, so no mode carries over between them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;

// One flag per mouse mode. Both mouseOf and the expected rows fill it by position, so a change in
// field order must be made in all of them.
struct MouseState {
  uint8_t x10, buttons, highlight, drag, any, utf8, sgr, urxvt, pixel;
};

MouseState mouseOf(const Terminal& t) {
  return {t.modes.x10Mouse,  t.modes.mouseButtons, t.modes.highlightMouse, t.modes.mouseDrag,    t.modes.mouseAnyMotion,
          t.modes.utf8Mouse, t.modes.sgrMouse,     t.modes.urxvtMouse,     t.modes.sgrPixelMouse};
}

TEST(Modes, MouseTrackingAndEncodingsExcludeEachOther) {
  struct Case {
    const char* input;
    MouseState expected;
  };
  // Tracking modes replace one another, as do the encodings, but the two groups are independent:
  // in the first row 1002 replaces 1000 while 1006 stays. In the last row 1016 has already
  // displaced 1006, so resetting 1016 leaves no encoding.
  const Case cases[] = {
      {"\x1b[?1000h\x1b[?1006h\x1b[?1002h", {0, 0, 0, 1, 0, 0, 1, 0, 0}},
      {"\x1b[?1005h\x1b[?1015h", {0, 0, 0, 0, 0, 0, 0, 1, 0}},
      {"\x1b[?9;1003h", {0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"\x1b[?1000h\x1b[?1001h", {0, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"\x1b[?1001h\x1b[?1000h", {0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"\x1b[?1002;1006h\x1b[?1000l", {0, 0, 0, 0, 0, 0, 1, 0, 0}},
      {"\x1b[?1006;1016h\x1b[?1016l", {0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Terminal t;
    feed(t, c.input);
    const MouseState m = mouseOf(t);
    // Prints the escape bytes in readable form when a row fails.
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(std::vector<uint8_t>({m.x10, m.buttons, m.highlight, m.drag, m.any, m.utf8, m.sgr, m.urxvt, m.pixel}),
              std::vector<uint8_t>({c.expected.x10, c.expected.buttons, c.expected.highlight, c.expected.drag,
                                    c.expected.any, c.expected.utf8, c.expected.sgr, c.expected.urxvt,
                                    c.expected.pixel}));
  }
}

TEST(Modes, MouseModesNeedTheOwnersLeaveToBeSetButNotReset) {
  Terminal t;
  feed(t, "\x1b[?1000;1006h");
  t.policy.allowMouseOps = 0;
  feed(t, "\x1b[?1003h\x1b[?1015h");
  // Refused requests must not disturb what was set before: 1003 would otherwise have replaced
  // 1000.
  EXPECT_EQ(t.modes.mouseButtons, 1);
  EXPECT_EQ(t.modes.mouseAnyMotion, 0);
  EXPECT_EQ(t.modes.urxvtMouse, 0);
  feed(t, "\x1b[?1000l");
  EXPECT_EQ(t.modes.mouseButtons, 0);
}

TEST(Modes, HighlightResetClearsItsState) {
  Terminal t;
  feed(t, "\x1b[?1001h");
  // Set by hand to values that must be cleared when 1003 displaces highlight tracking, without an
  // explicit reset of 1001.
  t.modes.highlightFunction = 1;
  t.modes.highlightState = 2;
  feed(t, "\x1b[?1003h");
  EXPECT_EQ(t.modes.highlightMouse, 0);
  EXPECT_EQ(t.modes.highlightFunction, 0);
  EXPECT_EQ(t.modes.highlightState, 0);
}

TEST(Modes, ReportedValues) {
  Terminal t;
  struct Case {
    int32_t mode;
    int32_t value;
  };
  feed(t, "\x1b[?2027l\x1b[?7h\x1b[?25l\x1b[?95h\x1b[?1051h");
  // Values follow DECRPM: 0 not recognised, 1 set, 2 reset, 3 permanently set, 4 permanently
  // reset. Mode 2027 reports 3 although it was just reset, and 1051 reports 1 while its neighbour
  // 1050 reports 2.
  const Case cases[] = {{2027, 3}, {10, 4},   {9999, 0}, {7, 1},    {25, 2},   {95, 1},  {61, 1}, {2, 1},
                        {1022, 1}, {1051, 1}, {1050, 2}, {1049, 2}, {1021, 2}, {13, 1},  {1046, 1}};
  for (const Case& c : cases) EXPECT_EQ(t.modeValue(c.mode), c.value) << c.mode;
  EXPECT_EQ(t.modes.cursorHideCount, 1u);
  feed(t, "\x1b[?1052l");
  // Resetting 1052 leaves functionKeyMode at 0 although 1051 was the number set.
  EXPECT_EQ(t.modes.functionKeyMode, 0);
}

TEST(Modes, AnsiModes) {
  Terminal t;
  feed(t, "\x1b[4;20;6h");
  EXPECT_EQ(t.modes.insertMode, 1);
  EXPECT_EQ(t.modes.newlineMode, 1);
  // ANSI mode 6 is kept in eraseAll, not among the other flags in modes.
  EXPECT_EQ(t.eraseAll, 1);
  feed(t, "\x1b[4;12l");
  EXPECT_EQ(t.modes.insertMode, 0);
  EXPECT_EQ(t.modes.sendReceive, 0);
  feed(t, "\x1b[21h\x1b[1m\x1b[4m");
  // With mode 21 set, SGR attributes add up. Once it is reset, a new attribute replaces the old
  // one, so only the underline remains below.
  EXPECT_EQ(t.activeCursor->pen.flags, CellFlag::Bold | CellFlag::Underline);
  feed(t, "\x1b[0m\x1b[21l\x1b[1m\x1b[4m");
  EXPECT_EQ(t.activeCursor->pen.flags, CellFlag::Underline);
}

TEST(Modes, PasteModesNeedTheOwnersLeave) {
  Terminal t;
  t.policy.allowPasteControls = 0;
  feed(t, "\x1b[?2004h");
  EXPECT_EQ(t.modes.bracketedPaste, 0);
  t.policy.allowPasteControls = 1;
  feed(t, "\x1b[?2004h");
  EXPECT_EQ(t.modes.bracketedPaste, 1);
}

TEST(Modes, OriginModeHomesToTheTopMargin) {
  Terminal t;
  // A top margin away from row 0 separates the two homes: setting the mode goes to row 4,
  // resetting it to row 0.
  t.activeCursor->topMargin = 4;
  t.activeCursor->row = 10;
  t.activeCursor->column = 10;
  feed(t, "\x1b[?6h");
  EXPECT_EQ(t.activeCursor->row, 4);
  EXPECT_EQ(t.activeCursor->column, 0);
  feed(t, "\x1b[?6l");
  EXPECT_EQ(t.activeCursor->row, 0);
}

// With left and right margins, origin mode homes to the left margin, and
// text printed there lands inside the margins.
TEST(Modes, OriginModeHomesInsideTheLeftRightMargins) {
  struct Case {
    const char* input;
    int row, column;
  };
  // Parameters count from 1 and fields from 0, so margins 5;20 and 3;10 home to row 2, column 4.
  // The printed X then moves the cursor to column 5. Resetting the mode homes to the screen's
  // corner instead.
  const Case cases[] = {
      {"\x1b[?69h\x1b[5;20s\x1b[3;10r\x1b[?6h", 2, 4},
      {"\x1b[?69h\x1b[5;20s\x1b[3;10r\x1b[?6hX", 2, 5},
      {"\x1b[?69h\x1b[5;20s\x1b[?6h\x1b[?6l", 0, 0},
      {"\x1b[5;20s\x1b[?6h", 0, 0},  // margins only count in DECLRMM
  };
  for (const Case& c : cases) {
    Terminal t;
    feed(t, c.input);
    EXPECT_EQ(t.activeCursor->row, c.row) << c.input;
    EXPECT_EQ(t.activeCursor->column, c.column) << c.input;
  }
}

TEST(Modes, ResettingTheScreenSaverUnblanks) {
  Terminal t;
  feed(t, "\x1b[?97h");
  t.screenBlanked[0] = t.screenBlanked[1] = 1;
  // Taken after the manual blanking, so the later difference comes from the reset alone.
  const uint64_t revision = t.screenRevision;
  feed(t, "\x1b[?97l");
  EXPECT_EQ(t.screenBlanked[0], 0);
  EXPECT_EQ(t.screenBlanked[1], 0);
  EXPECT_NE(t.screenRevision, revision);
}

TEST(Modes, ColumnModeNeedsMode40) {
  Terminal t;
  // A width of 100 is neither 80 nor 132, so any column switch would show.
  t.resize(24, 100, false);
  t.activeCursor->row = 5;
  feed(t, "\x1b[?3h");
  EXPECT_EQ(t.columns, 100);
  EXPECT_EQ(t.activeCursor->row, 5);
  // Modes in one sequence apply in order: 40 permits the switch that 3 then makes. The switch also
  // drops the left and right margin mode and homes the cursor.
  feed(t, "AB\x1b[?69h\x1b[?40;3h");
  EXPECT_EQ(t.columns, 132);
  EXPECT_EQ(t.modes.columnMode132, 1);
  EXPECT_EQ(t.modes.leftRightMarginMode, 0);
  EXPECT_EQ(t.activeCursor->rightMargin, 131);
  EXPECT_EQ(t.activeCursor->row, 0);
  EXPECT_EQ(t.activeCursor->column, 0);
}

TEST(Modes, AlternateScreens) {
  {
    Terminal t;
    feed(t, "\x1b[3;5H\x1b[?47h");
    EXPECT_EQ(t.activeBuffer, 1);
    EXPECT_EQ(t.activeCursor, &t.cursors[1]);
    EXPECT_EQ(t.activeCursor->row, 2);  // the cursor keeps its place
    EXPECT_EQ(t.activeCursor->column, 4);
    feed(t, "\x1b[?47l");
    EXPECT_EQ(t.activeBuffer, 0);
  }
  {
    Terminal t;
    // With 1046 reset, none of the three switching modes may leave the main screen.
    feed(t, "\x1b[?1046l\x1b[?47h\x1b[?1049h\x1b[?1047h");
    EXPECT_EQ(t.activeBuffer, 0);
  }
  {
    Terminal t;
    feed(t, "\x1b[?1047h");
    EXPECT_EQ(t.activeBuffer, 1);
    // Forbidding the alternate screen while it is shown also returns to the main one.
    feed(t, "\x1b[?1046l");
    EXPECT_EQ(t.activeBuffer, 0);
  }
  {
    Terminal t;
    t.activeCursor->row = 3;
    t.activeCursor->column = 7;
    feed(t, "\x1b[?1049h");
    EXPECT_EQ(t.activeBuffer, 1);
    // Moved on the alternate screen to prove that 1049 brings back the saved 3,7 and not this
    // position.
    t.activeCursor->row = 10;
    t.activeCursor->column = 1;
    feed(t, "\x1b[?1049l");
    EXPECT_EQ(t.activeBuffer, 0);
    EXPECT_EQ(t.activeCursor->row, 3);
    EXPECT_EQ(t.activeCursor->column, 7);
  }
}

TEST(Modes, SaveAndRestore) {
  Terminal t;
  // Saves four modes, resets them, then restores a different list. 1000 comes back as set and 25
  // as hidden, the state each had when saved. 1006 is missing from the restore list and stays
  // reset.
  feed(t, "\x1b[?1000;1006h\x1b[?25l\x1b[?1000;1006;25;2027s\x1b[?1000;1006;25;2027l\x1b[?1000;25;2027;2;1049r");
  EXPECT_EQ(t.modes.mouseButtons, 1);
  EXPECT_EQ(t.modes.cursorVisible, 0);
  EXPECT_EQ(t.modes.sgrMouse, 0);
  EXPECT_EQ(t.modes.graphemeClusterMode, 0);  // saved as 0: reported permanently set
  EXPECT_EQ(t.modes.vt52Mode, 0);             // never saved and left alone
  Terminal u;
  std::string many;
  // Saves 33 modes, 2001 to 2033, into 32 slots. The oldest is pushed out, so slot 0 holds 2002
  // and slot 31 holds 2033.
  for (int m = 2001; m < 2034; ++m) many += "\x1b[?" + std::to_string(m) + "s";
  feed(u, "\x1b[?7l" + many);
  EXPECT_EQ(u.savedModeNumbers[0], 2002);
  EXPECT_EQ(u.savedModeNumbers[31], 2033);
}

}  // namespace
}  // namespace talvenrik
