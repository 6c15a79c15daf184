/*
 * Checks the screen operations of a terminal by putting it into a known state, calling one
 * operation and reading back rows, cursor, flags and side records. State is often written straight
 * into the terminal's fields, which makes a case short but leaves it to the test to keep related
 * fields in step, such as the active buffer and its cursor. Besides the text, an operation that
 * moves or clears cells must also carry along or drop what is tied to them: halves of wide
 * characters, parts of scaled ones, images, placed blocks and area starts. Rows and columns passed
 * to direct calls count from 0, those inside escape sequences from 1.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "terminal/parser/tests/screen_text.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;
using testing_support::rowText;
using testing_support::scrollbackText;

const char* const kCjk = "\xe4\xb8\xad";

// The small default of 5 rows by 10 columns lets a case show the whole screen in one string.
struct Screen {
  Terminal t;
  explicit Screen(int32_t rows = 5, int32_t columns = 10) { t.resize(rows, columns, false); }
  // Writes one row of text per line, without scrolling.
  void fill(std::initializer_list<std::string> lines) {
    int32_t row = 0;
    for (const std::string& line : lines) {
      // A line of ten characters fills its row and leaves a wrap pending. Positioning through
      // cursorAt clears it, so the next line starts on its own row and the row before is not
      // marked as wrapped.
      cursorAt(row++, 0);
      feed(t, line);
    }
  }
  // Each row ends with a bar and has lost its trailing blanks, so an empty 5-row screen reads as
  // five bars.
  std::string screen() {
    std::string text;
    for (int32_t row = 0; row < t.rows; ++row) text += rowText(t, row) + "|";
    return text;
  }
  // Sets the position without clamping it, which lets a test place the cursor outside the margins.
  void cursorAt(int32_t row, int32_t column) {
    t.activeCursor->row = row;
    t.activeCursor->column = column;
    t.activeCursor->wrapPending = 0;
  }
  // Both rows belong to the region: margins(1, 3) spans three rows.
  void margins(int32_t top, int32_t bottom) {
    t.activeCursor->topMargin = top;
    t.activeCursor->bottomMargin = bottom;
  }
  uint8_t flags(int32_t row) { return t.grid->rowMeta(t.activeBuffer, row)->rowFlags; }
  Cell cell(int32_t row, int32_t column) { return t.grid->readCell(row, column).cell; }
};

// --- Cursor ---

TEST(CursorOperations, RestoreWithoutSaveHomesAndResetsCharsets) {
  Screen s;
  s.t.modes.originMode = 1;
  s.margins(2, 4);
  s.t.charsetDesignation[0] = 1;
  s.t.lockingShift = 1;
  s.cursorAt(3, 4);
  // Nothing has been saved, so restoring falls back to defaults for the position, the character
  // sets and origin mode rather than leaving the values set above.
  s.t.restoreCursor();
  EXPECT_EQ(s.t.activeCursor->row, 0);
  EXPECT_EQ(s.t.activeCursor->column, 0);
  EXPECT_EQ(s.t.charsetDesignation[0], 0);
  EXPECT_EQ(s.t.lockingShift, 0);
  EXPECT_EQ(s.t.modes.originMode, 0);
}

TEST(CursorOperations, RestoreKeepsAutowrapAndClampsIntoCurrentMargins) {
  Screen s;
  s.t.modes.originMode = 1;
  s.cursorAt(4, 9);
  s.t.activeCursor->wrapPending = 1;
  s.t.saveCursor();
  s.t.modes.autowrap = 0;
  s.margins(0, 2);
  s.cursorAt(0, 0);
  // The saved row 4 lies below the new bottom margin 2 and is pulled up to it, because origin mode
  // comes back with the cursor. The pending wrap is restored as well, but autowrap is not part of
  // what was saved and stays off.
  s.t.restoreCursor();
  EXPECT_EQ(s.t.modes.autowrap, 0);
  EXPECT_EQ(s.t.activeCursor->row, 2);
  EXPECT_EQ(s.t.activeCursor->column, 9);
  EXPECT_EQ(s.t.activeCursor->wrapPending, 1);
}

TEST(CursorOperations, ClampStopsAtRightMarginAndHalfOfDoubleWidthLine) {
  Screen s;
  s.t.modes.originMode = 1;
  s.t.modes.leftRightMarginMode = 1;
  s.t.activeCursor->leftMargin = 2;
  s.t.activeCursor->rightMargin = 6;
  s.cursorAt(1, 9);
  s.t.clampCursor();
  EXPECT_EQ(s.t.activeCursor->column, 6);
  s.t.modes.originMode = 0;
  s.t.modes.leftRightMarginMode = 0;
  // A double-width line shows only half the columns: 10 / 2 = 5, so column 4 is its last.
  s.t.grid->rowMeta(0, 1)->lineAttribute = 1;
  s.cursorAt(1, 9);
  s.t.clampCursor();
  EXPECT_EQ(s.t.activeCursor->column, 4);
}

// --- Erase ---

TEST(EraseOperations, EraseInLineAndDisplay) {
  struct Case {
    bool display;
    int32_t mode;
    std::string expected;
  };
  // The cursor is on y, column 4 of the middle row. Modes 0 and 1 both include that cell, so mode
  // 0 leaves uvwx and mode 1 blanks five cells before zABCD. Mode 7 is unknown and changes
  // nothing.
  const Case cases[] = {
      {false, 0, "abcdefghij|klmnopqrst|uvwx|ABCDEFGHIJ|KLMNOPQRST|"},
      {false, 1, "abcdefghij|klmnopqrst|     zABCD|ABCDEFGHIJ|KLMNOPQRST|"},
      {false, 2, "abcdefghij|klmnopqrst||ABCDEFGHIJ|KLMNOPQRST|"},
      {false, 7, "abcdefghij|klmnopqrst|uvwxyzABCD|ABCDEFGHIJ|KLMNOPQRST|"},
      {true, 0, "abcdefghij|klmnopqrst|uvwx|||"},
      {true, 1, "||     zABCD|ABCDEFGHIJ|KLMNOPQRST|"},
      {true, 2, "|||||"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.display ? "ED " : "EL ") + std::to_string(c.mode));
    Screen s;
    s.fill({"abcdefghij", "klmnopqrst", "uvwxyzABCD", "ABCDEFGHIJ", "KLMNOPQRST"});
    s.cursorAt(2, 4);
    if (c.display) {
      s.t.eraseInDisplay(c.mode);
    } else {
      s.t.eraseInLine(c.mode);
    }
    EXPECT_EQ(s.screen(), c.expected);
  }
}

TEST(EraseOperations, EraseOfAWideTailTakesItsLead) {
  Screen s;
  s.fill({std::string("a") + kCjk + "b"});
  // The wide character covers columns 1 and 2. Erasing only column 2 would leave a lead without
  // its tail, so column 1 is blanked too.
  s.t.eraseRowSpan(0, 2, 2, s.t.eraseCell());
  EXPECT_EQ(rowText(s.t, 0), "a  b");
  EXPECT_FALSE(s.cell(0, 1).flags & CellFlag::WideLead);
}

TEST(EraseOperations, EraseInLineTwoClearsWrappedFlags) {
  Screen s;
  // 24 characters on 10 columns wrap twice, which marks rows 0 and 1 as continuing on the next
  // row.
  feed(s.t, "0123456789abcdefghij0123");
  ASSERT_TRUE(s.flags(0) & RowFlag::Wrapped);
  ASSERT_TRUE(s.flags(1) & RowFlag::Wrapped);
  s.cursorAt(1, 3);
  s.t.eraseInLine(2);
  // Row 0 was not erased, but the text it continued into is gone, so its flag has to go as well.
  EXPECT_FALSE(s.flags(0) & RowFlag::Wrapped);
  EXPECT_FALSE(s.flags(1) & RowFlag::Wrapped);
}

TEST(EraseOperations, GuardedCellsSurviveUntilErasureModeIsSet) {
  Screen s;
  // Only cd is written between the start and the end of the guarded area. The erase passes over it
  // until eraseAll is set.
  feed(s.t, "ab\x1bVcd\x1bWef");
  s.t.eraseInDisplay(2);
  EXPECT_EQ(rowText(s.t, 0), "  cd");
  s.t.eraseAll = 1;
  s.t.eraseInDisplay(2);
  EXPECT_EQ(rowText(s.t, 0), "");
}

TEST(EraseOperations, ScreenClearDropsAreasPlacementsAndBlocksOfKindOne) {
  Screen s;
  s.t.areaStarts.count[0] = 1;
  // This placement covers rows 1 and 2 of the screen, the next one rows -10 and -9, above the
  // screen.
  s.t.imageStore.placements[3] = Placement{.used = 1, .row = 1, .rows = 2};
  s.t.imageStore.placements[4] = Placement{.used = 1, .row = -10, .rows = 2};
  s.t.imageStore.placementCount = 2;
  // The last field is the kind: the block with 1 goes with the screen clear, the block with 0
  // stays.
  s.t.placedBlocks[0].records.push_back(PlacedBlock{1, 0, 0, 1, 1, 1});
  s.t.placedBlocks[0].records.push_back(PlacedBlock{2, 0, 0, 1, 1, 0});
  s.t.eraseInDisplay(2);
  EXPECT_EQ(s.t.areaStarts.count[0], 0u);
  EXPECT_FALSE(s.t.imageStore.placements[3].used);
  EXPECT_TRUE(s.t.imageStore.placements[4].used);  // lies wholly in the scrollback
  ASSERT_EQ(s.t.placedBlocks[0].size(), 1u);
  EXPECT_EQ(s.t.placedBlocks[0][0].id, 2u);
  EXPECT_EQ(s.t.screenClearCount, 1u);
}

// Back and forward index at a margin move the region's cells sideways: the
// images over the region go, the others stay; an index that only moves the
// cursor leaves every image.
TEST(EraseOperations, ColumnShiftsAtTheMarginsDropThePlacementsOverTheRegion) {
  struct Case {
    const char* name;
    const char* bytes;  // after the region is set to rows 2..3
    bool insideGone;    // the placement on row 2
    bool belowKept;     // the placement on row 4
  };
  // The digit after the escape is a separate literal because a hex escape takes in every hex digit
  // that follows, so 6 or 9 would become part of the character code.
  const Case cases[] = {
      {"DECBI at the left margin", "\x1b[2;1H\x1b" "6", true, true},
      {"DECFI at the right margin", "\x1b[2;20H\x1b" "9", true, true},
      {"DECBI inside the line", "\x1b[2;5H\x1b" "6", false, true},
      {"DECFI inside the line", "\x1b[2;5H\x1b" "9", false, true},
      {"DECBI at the margin outside the region", "\x1b[6;1H\x1b" "6", false, true},
  };
  for (const Case& c : cases) {
    Screen s(6, 20);
    s.t.conformanceLevel = 65;
    // Without its image a placement covers one row.
    s.t.imageStore.placements[3] = Placement{.used = 1, .row = 1};
    s.t.imageStore.placements[4] = Placement{.used = 1, .row = 3};
    s.t.imageStore.placements[5] = Placement{.used = 1, .row = 1, .screen = 1};
    s.t.imageStore.placementCount = 3;
    feed(s.t, "\x1b[2;3r");
    feed(s.t, c.bytes);
    EXPECT_EQ(!s.t.imageStore.placements[3].used, c.insideGone) << c.name;
    EXPECT_EQ(s.t.imageStore.placements[4].used, c.belowKept) << c.name;
    EXPECT_TRUE(s.t.imageStore.placements[5].used) << c.name << ": a placement of the other screen";
  }
}

TEST(CursorOperations, JustifyMovesTheFieldToItsTabStop) {
  Screen s(3, 20);
  s.cursorAt(0, 8);
  feed(s.t, "ab");
  // The field runs from the stop at 8 to the stop at 16. Its two characters move to columns 14 and
  // 15, against the next stop, and the cursor goes to 16.
  s.t.justifyToNextTab();
  EXPECT_EQ(rowText(s.t, 0), "              ab");
  EXPECT_EQ(s.t.activeCursor->column, 16);
  // Past the last tab stop there is no field.
  s.cursorAt(0, 17);
  s.t.justifyToNextTab();
  EXPECT_EQ(s.t.activeCursor->column, 17);
}

TEST(CursorOperations, ScreenSaverBlanksOnceAfterThirtyMinutes) {
  Screen s;
  s.t.modes.screenSaver = 1;
  // The first tick only starts the count at 1000. The result tells whether the blanking has just
  // changed, so it is true once at 1000 + 108000, false while the screen stays blank, and true
  // again when the mode is switched off.
  EXPECT_FALSE(s.t.screenSaverTick(1000));
  EXPECT_FALSE(s.t.screenSaverTick(1000 + 107999));
  EXPECT_TRUE(s.t.screenSaverTick(1000 + 108000));
  EXPECT_FALSE(s.t.screenSaverTick(1000 + 200000));
  s.t.modes.screenSaver = 0;
  EXPECT_TRUE(s.t.screenSaverTick(300000));
  EXPECT_EQ(s.t.screenBlanked[0], 0);
}

TEST(CursorOperations, ReportingModesEndWhenAnotherOwnerTakesOver) {
  Screen s;
  int64_t slot = 0;
  // An owner is recorded only while a reporting mode is on, so with none set the slot stays 0.
  EXPECT_EQ(s.t.checkReportingOwner(slot, 10, false), 0);
  EXPECT_EQ(slot, 0);
  s.t.modes.mouseDrag = 1;
  EXPECT_EQ(s.t.checkReportingOwner(slot, 10, false), 0);
  EXPECT_EQ(slot, 10);
  EXPECT_EQ(s.t.checkReportingOwner(slot, 10, true), 0);
  // A new owner ends the mode left on by the old one. The result is the number of the mode
  // switched off, 1002 for mouse drag, and the slot is free again.
  EXPECT_EQ(s.t.checkReportingOwner(slot, 11, true), 1002);
  EXPECT_EQ(s.t.modes.mouseDrag, 0);
  EXPECT_EQ(slot, 0);
}

// --- Insert and delete characters ---

TEST(EditOperations, InsertAndDeleteRepairWideCharacters) {
  struct Case {
    const char* name;
    std::string text;
    int32_t from;
    int32_t to;
    int32_t count;
    bool remove;
    std::string expected;
  };
  // The range takes in from but not to. Inserting at 2 with the end at 6 moves c, d and e right,
  // drops f and leaves ghij in place.
  const Case cases[] = {
      {"insert plain", "abcdef", 1, 10, 2, false, "a  bcdef"},
      {"delete plain", "abcdef", 1, 10, 2, true, "adef"},
      {"insert pushes a wide char past the edge", std::string("abcdefgh") + kCjk, 0, 10, 1, false, " abcdefgh"},
      {"delete leaves a tail first", std::string(kCjk) + "abc", 0, 10, 1, true, " abc"},
      {"insert within margins", "abcdefghij", 2, 6, 1, false, "ab cdeghij"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s;
    s.fill({c.text});
    s.t.insertDeleteChars(0, c.from, c.to, c.count, c.remove);
    EXPECT_EQ(rowText(s.t, 0), c.expected);
    // Whatever the text, no half may stand alone: a tail needs a lead on its left and a lead a
    // tail on its right. The column checks come first so that the neighbour read stays inside the
    // row.
    for (int32_t column = 0; column < 10; ++column) {
      const Cell cell = s.cell(0, column);
      if (cell.flags & CellFlag::WideTail) {
        ASSERT_GT(column, 0);
        EXPECT_TRUE(s.cell(0, column - 1).flags & CellFlag::WideLead);
      }
      if (cell.flags & CellFlag::WideLead) {
        ASSERT_LT(column, 9);
        EXPECT_TRUE(s.cell(0, column + 1).flags & CellFlag::WideTail);
      }
    }
  }
}

// --- Scrolling ---

TEST(Scrolling, ScrollUpIsBoundedByTheRegion) {
  Screen s;
  s.fill({"a", "b", "c", "d", "e"});
  s.margins(1, 3);
  // A count of 5 exceeds the three rows of the region. It blanks them and touches neither a nor e,
  // and since the region does not start at the top, no scrollback is created.
  s.t.scrollUp(5);
  EXPECT_EQ(s.screen(), "a||||e|");
  EXPECT_FALSE(s.t.scrollback);
}

TEST(Scrolling, LineFeedFeedsTheScrollbackOnlyFromFullPrimaryScreen) {
  {
    Screen s;
    s.fill({"a", "b", "c", "d", "e"});
    // After fill the cursor is on the last row, so this line feed scrolls instead of just moving
    // down.
    feed(s.t, "\n");
    ASSERT_TRUE(s.t.scrollback);
    EXPECT_EQ(scrollbackText(s.t, 0), "a");
    EXPECT_EQ(s.screen(), "b|c|d|e||");
  }
  {
    Screen s;
    s.fill({"a", "b", "c", "d", "e"});
    // The region now starts below the top row, so the row pushed out, b, is lost rather than kept.
    s.margins(1, 4);
    feed(s.t, "\n");
    EXPECT_TRUE(!s.t.scrollback || s.t.scrollback->lineCount == 0);
    EXPECT_EQ(s.screen(), "a|c|d|e||");
  }
  {
    Screen s;
    // Switching by hand means changing the terminal, its cursor pointer and the grid together;
    // otherwise text and margins would belong to different buffers. The margins of the second
    // cursor are then set to the full 5 by 10 screen.
    s.t.activeBuffer = 1;
    s.t.activeCursor = &s.t.cursors[1];
    s.t.grid->activeBuffer = 1;
    s.t.cursors[1].bottomMargin = 4;
    s.t.cursors[1].rightMargin = 9;
    s.fill({"a", "b", "c", "d", "e"});
    feed(s.t, "\n");
    EXPECT_TRUE(!s.t.scrollback || s.t.scrollback->lineCount == 0);
    EXPECT_EQ(s.screen(), "b|c|d|e||");
  }
}

TEST(Scrolling, ScrollDownAndInsertDeleteLines) {
  Screen s;
  s.fill({"a", "b", "c", "d", "e"});
  s.margins(1, 3);
  s.t.scrollDown(1);
  EXPECT_EQ(s.screen(), "a||b|c|e|");
  // The arguments are top, bottom, left, right and count, with both ends included. Deleting two of
  // the rows blank, b, c brings c to row 1 and two blank rows in below it.
  s.t.deleteLines(1, 3, 0, 9, 2);
  EXPECT_EQ(s.screen(), "a|c|||e|");
  s.t.insertLines(0, 4, 0, 9, 1);
  EXPECT_EQ(s.screen(), "|a|c|||");
}

TEST(Scrolling, FastLineFeedsMergeIntoOneScrollRecord) {
  Terminal t;
  t.fastLineFeed = 1;
  t.activeCursor->row = t.rows - 1;
  t.grid->scrollValid = 0;
  // The cases below mean something only if the fast path is open, so this is checked before the
  // first line feed.
  ASSERT_TRUE(t.canFastLineFeed());
  for (int i = 0; i < 3; ++i) t.lineFeed();
  // Line feeds are gathered until the flush, so the count on the grid is read only after it.
  t.flushPendingScroll();
  EXPECT_EQ(t.grid->scrollCount, 3);
  for (int i = 0; i < 4; ++i) t.lineFeed();
  t.flushPendingScroll();
  EXPECT_EQ(t.grid->scrollCount, 7);
  for (int i = 0; i < 30; ++i) t.lineFeed();
  t.flushPendingScroll();
  // 3 + 4 + 30 = 37 line feeds exceed the height of the screen, so the record stops at the number
  // of rows, while the scrollback still receives 37 lines.
  EXPECT_EQ(t.grid->scrollCount, t.rows);
  EXPECT_EQ(t.scrollback->lineCount, 37);
}

TEST(Scrolling, InsertLinesInsideMarginsLeavesOutsideColumns) {
  Screen s;
  s.fill({"abcdefghij", "klmnopqrst", "uvwxyzABCD"});
  s.t.grid->scrollValid = 1;
  // Only columns 2..5 move: cdef goes down to row 1, mnop to row 2, and wxyz is dropped. A move of
  // part of the width cannot be told as a scroll of whole rows, so the record is made invalid and
  // a full refresh requested.
  s.t.insertLines(0, 2, 2, 5, 1);
  EXPECT_EQ(s.screen(), "ab    ghij|klcdefqrst|uvmnopABCD|||");
  EXPECT_EQ(s.t.grid->scrollValid, 0);
  EXPECT_EQ(s.t.grid->fullRefresh, 1);
}

TEST(Scrolling, ScrollLeftByMoreThanTheRegionBlanksIt) {
  Screen s;
  s.fill({"abcdefghij", "klmnopqrst"});
  s.t.scrollHorizontally(50, false);
  EXPECT_EQ(s.screen(), "|||||");
  s.fill({"abcdefghij"});
  s.t.scrollHorizontally(3, true);
  EXPECT_EQ(rowText(s.t, 0), "   abcdefg");
}

TEST(Scrolling, RestoreRowsFromAShortScrollback) {
  Screen s;
  feed(s.t, "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8");
  ASSERT_EQ(s.t.scrollback->lineCount, 3);
  s.cursorAt(1, 0);
  // Eight lines on five rows leave 1, 2 and 3 in the scrollback. Five are asked for, three come
  // back, 6 to 8 fall off the bottom, and the cursor follows its text from row 1 to row 4.
  s.t.restoreRowsFromScrollback(5);
  EXPECT_EQ(s.screen(), "1|2|3|4|5|");
  EXPECT_EQ(s.t.scrollback->lineCount, 0);
  EXPECT_EQ(s.t.activeCursor->row, 4);
}

TEST(Scrolling, ScrollRecordAddsUpAndTurnsMixed) {
  Screen s;
  s.margins(1, 3);
  s.t.scrollUp(1);
  s.t.scrollUp(2);
  EXPECT_EQ(s.t.scrollRecord.active, 1);
  EXPECT_EQ(s.t.scrollRecord.total, 3);
  // The record describes one region. A scroll of other rows cannot be added to the total and marks
  // it as mixed.
  s.margins(0, 3);
  s.t.scrollUp(1);
  EXPECT_EQ(s.t.scrollRecord.mixed, 1);
}

TEST(Scrolling, AreaStartsAndPlacedBlocksFollowRegionScrolls) {
  Screen s;
  s.margins(1, 3);
  s.t.areaStarts.count[0] = 2;
  // An entry holds the row in its upper 16 bits. Scrolling up by one drops the entry on row 1 and
  // turns row 3 into row 2, with the lower bits unchanged.
  s.t.areaStarts.entries[0][0] = (1u << 16) | 7;  // on the region's top row
  s.t.areaStarts.entries[0][1] = (3u << 16) | 9;
  s.t.placedBlocks[0].records.push_back(PlacedBlock{1, 2, 0, 1, 1, 0});  // inside
  s.t.placedBlocks[0].records.push_back(PlacedBlock{2, 3, 0, 2, 1, 0});  // straddles the bottom margin
  s.t.scrollUp(1);
  ASSERT_EQ(s.t.areaStarts.count[0], 1u);
  EXPECT_EQ(s.t.areaStarts.entries[0][0], (2u << 16) | 9);
  ASSERT_EQ(s.t.placedBlocks[0].size(), 1u);
  EXPECT_EQ(s.t.placedBlocks[0][0].id, 1u);
  EXPECT_EQ(s.t.placedBlocks[0][0].row, 1);
}

// --- Repairs ---

TEST(Repairs, CutWideRunsAreBlanked) {
  Screen s;
  Cell lead = defaultBlankCell;
  lead.codePoint = 0x4E2D;
  lead.flags = CellFlag::WideLead;
  Cell tail = defaultBlankCell;
  tail.flags = CellFlag::WideTail;
  // The first tail has no lead before it and the last one is more than the lead needs, so both are
  // cut remains. The pair in between is whole and must survive.
  const Cell row[] = {tail, lead, tail, tail};
  s.t.grid->putCells(0, 0, row, 4);
  s.t.repairCutWideRuns(0, 0, defaultBlankCell);
  EXPECT_EQ(s.cell(0, 0), defaultBlankCell);
  EXPECT_EQ(s.cell(0, 1).codePoint, 0x4E2Du);
  EXPECT_TRUE(s.cell(0, 2).flags & CellFlag::WideTail);
  EXPECT_EQ(s.cell(0, 3), defaultBlankCell);
  // A row not flagged as holding wide text is never looked at.
  s.t.grid->putCells(1, 0, row, 1);
  s.t.grid->rowMeta(0, 1)->rowFlags = 0;
  s.t.repairCutWideRuns(1, 1, defaultBlankCell);
  EXPECT_TRUE(s.cell(1, 0).flags & CellFlag::WideTail);
}

TEST(Repairs, DeletingTheTopRowOfAScaledCharacterRemovesItsOtherRows) {
  Screen s(6, 10);
  TextSizeSpec spec = kDefaultTextSizeSpec;
  spec.s = 3;
  spec.w = 1;
  s.t.textSizeSlots.textSizeSpecs[0] = spec;
  s.t.textSizeSlots.textSizeActive[0] = 1;
  s.t.grid->putSizedCells(1, 2, 3, 3, 'A', defaultBlankCell, 0, defaultBlankCell, 0);
  // The character covers rows 1..3 and columns 2..4. Without this check the loop below would also
  // pass if it had never been placed.
  ASSERT_EQ(s.cell(3, 2).sizedRow(), 2);
  s.t.deleteLines(1, 5, 0, 9, 1);
  for (int32_t row = 0; row < 6; ++row) {
    for (int32_t column = 0; column < 10; ++column) EXPECT_EQ(s.cell(row, column).textSizeSlot(), 0) << row;
  }
}

TEST(Repairs, InsertingALineInsideAScaledCharacterRemovesAllOfIt) {
  Screen s(6, 10);
  TextSizeSpec spec = kDefaultTextSizeSpec;
  spec.s = 3;
  spec.w = 1;
  s.t.textSizeSlots.textSizeSpecs[0] = spec;
  s.t.textSizeSlots.textSizeActive[0] = 1;
  s.t.grid->putSizedCells(1, 2, 3, 3, 'A', defaultBlankCell, 0, defaultBlankCell, 0);
  // Row 2 is inside the character: its top row stays put while the lower two would move down, so
  // the piece above the insertion must be cleared too.
  s.t.insertLines(2, 5, 0, 9, 1);
  for (int32_t row = 0; row < 6; ++row) {
    for (int32_t column = 0; column < 10; ++column) EXPECT_EQ(s.cell(row, column).textSizeSlot(), 0) << row;
  }
}

TEST(Repairs, ReclaimFreesUnreferencedStringsAndSetsTheThreshold) {
  Screen s;
  const uint32_t a[] = {'a', 'b'};
  // Equal contents still get two ids, so one can be referenced and the other not.
  const uint16_t kept = s.t.codepointStrings.insert(a, 2);
  const uint16_t lost = s.t.codepointStrings.insert(a, 2);
  Cell cell = defaultBlankCell;
  cell.codePoint = 'x';
  cell.setTextSizeSlot(1);
  cell.setExtraId(kept);
  s.t.grid->setCell(0, 0, cell);
  // Only the id held by the cell on the grid counts as in use. The other string is emptied, and
  // its id is handed out again by the next insert.
  s.t.reclaimSizedStrings();
  EXPECT_NE(s.t.codepointStrings.find(kept)->count, 0u);
  EXPECT_EQ(s.t.codepointStrings.find(lost)->count, 0u);
  EXPECT_EQ(s.t.codepointStrings.reclaimThreshold, 65536u);
  EXPECT_EQ(s.t.codepointStrings.insert(a, 2), lost);
}

}  // namespace
}  // namespace talvenrik
