/*
 * Feeds control sequences to a Terminal and checks the fields they change and the replies that
 * feed returns. The first tests cover keyboard flags, key modifier settings, locator reports and
 * cursor style; the later ones cover soft reset, conformance level, secure reset and parser
 * idleness. Most steps build on the state left by the feed before them, so their order matters. A
 * few fields, such as the locator position and the policy level, are set directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;

TEST(KeyboardFlags, StackKeepsTheLastEightAndEmptiesToZero) {
  Terminal t;
  for (int i = 1; i <= 9; ++i) (void)feed(t, "\x1b[>" + std::to_string(i) + "u");
  // The current value counts as an entry: after nine pushes the stack holds 2 to 9. Seven pops
  // leave 2, and the eighth empties it to 0 rather than bringing back the 1 that was dropped.
  EXPECT_EQ(t.keyboardFlags[0], 9);
  EXPECT_EQ(t.keyboardFlagsDepth[0], 8);
  for (int i = 0; i < 7; ++i) (void)feed(t, "\x1b[<u");
  EXPECT_EQ(t.keyboardFlags[0], 2);
  (void)feed(t, "\x1b[<u");
  EXPECT_EQ(t.keyboardFlags[0], 0);
  EXPECT_EQ(t.keyboardFlagsDepth[0], 0);
  (void)feed(t, "\x1b[<u");
  EXPECT_EQ(t.keyboardFlags[0], 0);
}

TEST(KeyboardFlags, EachScreenHasItsOwn) {
  Terminal t;
  (void)feed(t, "\x1b[>5u\x1b[?1049h");
  EXPECT_EQ(t.keyboardFlags[0], 5);
  EXPECT_EQ(t.keyboardFlags[1], 0);
  // The query answers for the screen now shown, so the 5 pushed on the main screen does not
  // appear.
  EXPECT_EQ(feed(t, "\x1b[?u"), "\x1b[?0u");
  (void)feed(t, "\x1b[=2u\x1b[=5;2u");
  // Mode 2 adds bits: 2 | 5 = 7. Mode 3 below removes them: 7 without 4 is 3.
  EXPECT_EQ(t.keyboardFlags[1], 7);
  (void)feed(t, "\x1b[=4;3u");
  EXPECT_EQ(t.keyboardFlags[1], 3);
  (void)feed(t, "\x1b[=u");
  EXPECT_EQ(t.keyboardFlags[1], 0);
}

TEST(ModifyKeys, SetRestoreAndDisable) {
  Terminal t;
  (void)feed(t, "\x1b[>4;3m");
  EXPECT_EQ(t.modifyKeys[4], 3);
  (void)feed(t, "\x1b[>4;5m");
  // The value 5 is refused and the earlier 3 stays.
  EXPECT_EQ(t.modifyKeys[4], 3);
  (void)feed(t, "\x1b[>4m");
  EXPECT_EQ(t.modifyKeys[4], 0);
  (void)feed(t, "\x1b[>n");
  // Without a parameter the disable applies to entry 2. It is stored as 255 but reported as 65535.
  EXPECT_EQ(t.modifyKeys[2], 255);
  EXPECT_EQ(t.modifyKeys[1], 2);
  EXPECT_EQ(feed(t, "\x1b[?2m"), "\x1b[>2;65535m");
  (void)feed(t, "\x1b[>1n\x1b[>m");
  EXPECT_EQ(t.modifyKeys[1], 2);
  EXPECT_EQ(t.modifyKeys[2], 2);
  (void)feed(t, "\x1b[>4;1f");
  EXPECT_EQ(t.formatKeys[4], 1);
  (void)feed(t, "\x1b[>5;1f\x1b[>6;2f");
  // Entries 5 and 6 take no format, unlike entry 4 above.
  EXPECT_EQ(t.formatKeys[5], 0);
  EXPECT_EQ(t.formatKeys[6], 0);
  (void)feed(t, "\x1b[>f");
  EXPECT_EQ(t.formatKeys[4], 0);
}

struct KeyboardReplyCase {
  const char* name;
  std::string setup;
  std::string query;
  std::string reply;
};

TEST(Locator, Reports) {
  // The one-shot case asks twice: the first request uses up the enable, so the second is answered
  // as disabled.
  const KeyboardReplyCase cases[] = {
      {"disabled", "", "\x1b['|", "\x1b[0&w"},
      {"no position known", "\x1b[1'z", "\x1b['|", "\x1b[1;0&w"},
      {"one shot then disabled", "\x1b[2'z", "\x1b['|\x1b['|", "\x1b[1;0&w\x1b[0&w"},
      {"DECRQKT", "", "\x1b[91,u\x1b[5,u", "\x1b[91;1,v\x1b[5;0,v"},
  };
  for (const auto& c : cases) {
    Terminal t;
    (void)feed(t, c.setup);
    EXPECT_EQ(feed(t, c.query), c.reply) << c.name;
  }
  Terminal t;
  // Set by hand so that the omitted filter parameters have a known position to fall back on: only
  // 7 is sent, and the others become row 4 and column 9.
  t.locatorRow = 4;
  t.locatorColumn = 9;
  (void)feed(t, "\x1b[1;1'z\x1b[;;7'w");
  EXPECT_EQ(t.locatorCells, 0);
  EXPECT_EQ(t.locatorFilter[0], 4);
  EXPECT_EQ(t.locatorFilter[1], 9);
  EXPECT_EQ(t.locatorFilter[2], 7);
  EXPECT_EQ(t.locatorFilter[3], 9);
  EXPECT_EQ(feed(t, "\x1b['|"), "\x1b[1;0;4;9;1&w");
  (void)feed(t, "\x1b[1;3'{");
  EXPECT_EQ(t.locatorButtonDown, 1);
  EXPECT_EQ(t.locatorButtonUp, 1);
  (void)feed(t, "\x1b['{");
  // One sum checks that all three fields are zero.
  EXPECT_EQ(t.locatorButtonDown + t.locatorButtonUp + t.locatorFilterActive, 0);
}

TEST(CursorStyle, Decscusr) {
  Terminal t;
  (void)feed(t, "\x1b[0 q");
  EXPECT_EQ(t.cursorStyle, 1);
  EXPECT_EQ(t.modes.cursorBlink, 1);
  (void)feed(t, "\x1b[4 q");
  EXPECT_EQ(t.cursorStyle, 4);
  EXPECT_EQ(t.modes.cursorBlink, 0);
  (void)feed(t, "\x1b[8 q");
  EXPECT_EQ(t.cursorStyle, 4);
  (void)feed(t, "\x1b[7 q");
  EXPECT_EQ(t.cursorStyle, 0);
  // Style 7 goes back to style 0 with the configured blink, unlike 0, which selects style 1 with
  // blinking on.
  EXPECT_EQ(t.modes.cursorBlink, t.cursorBlinkDefault);
  t.hooks.policyLevel = 3;
  (void)feed(t, "\x1b[2 q");
  // At this policy level the request is ignored; otherwise the style would now be 2.
  EXPECT_EQ(t.cursorStyle, 0);
}

TEST(SoftReset, KeepsTheScreenAndResetsModesAndPen) {
  Terminal t;
  (void)feed(t, "abc\x1b[?7l\x1b[1;31m\x1b[1\"q\x1b[4h\x1b[5;10r\x1b[>5u\x1b)0\x1b[3;4H");
  (void)feed(t, "\x1b[!p");
  EXPECT_EQ(t.modes.autowrap, 1);
  EXPECT_EQ(t.modes.insertMode, 0);
  EXPECT_EQ(t.activeCursor->pen, defaultBlankCell);
  // The cursor was sent to 3;4, which is row 2 and column 3 counted from zero, and the reset
  // leaves it there.
  EXPECT_EQ(t.activeCursor->row, 2);
  EXPECT_EQ(t.activeCursor->column, 3);
  EXPECT_EQ(t.activeCursor->topMargin, 0);
  EXPECT_EQ(t.activeCursor->bottomMargin, 23);
  EXPECT_EQ(t.keyboardFlags[0], 0);
  EXPECT_EQ(t.charsetDesignation[1], 0);
  ASSERT_NE(t.grid->peekCell(0, 0), nullptr);
  EXPECT_EQ(t.grid->peekCell(0, 0)->codePoint, 'a');
}

TEST(ConformanceLevel, SelectsLevelAndReplyWidth) {
  struct Case {
    const char* input;
    uint8_t level;
    uint8_t eightBit;
  };
  // Levels 60 and 66 are out of range, so the initial 65 with 7-bit replies remains.
  const Case cases[] = {
      {"\x1b[62;1\"p", 62, 0}, {"\x1b[63\"p", 63, 1}, {"\x1b[61;0\"p", 61, 0},
      {"\x1b[64;2\"p", 64, 1}, {"\x1b[60\"p", 65, 0}, {"\x1b[66\"p", 65, 0},
  };
  for (const auto& c : cases) {
    Terminal t;
    (void)feed(t, c.input);
    EXPECT_EQ(t.conformanceLevel, c.level) << c.input;
    EXPECT_EQ(t.eightBitControls, c.eightBit) << c.input;
  }
  Terminal t;
  (void)feed(t, "\x1b[62;1\"p");
  EXPECT_EQ(feed(t, "\x1b[5n"), "\x1b[0n");
}

TEST(SecureReset, ResetsAndConfirms) {
  Terminal t;
  (void)feed(t, "\x1b[?7l\x1b[1m");
  EXPECT_EQ(feed(t, "\x1b[5+p"), "\x1b[5*q");
  EXPECT_EQ(t.modes.autowrap, 1);
  EXPECT_EQ(t.activeCursor->pen.flags & CellFlag::Bold, 0);
  (void)feed(t, "\x1b[?7l");
  EXPECT_EQ(feed(t, "\x1b[20000+p"), "");
  // The refused id must also skip the reset, so autowrap stays off.
  EXPECT_EQ(t.modes.autowrap, 0);
}

TEST(ParserIdle, GroundStatesOnly) {
  EXPECT_FALSE(Terminal::parserIdle(nullptr));
  Terminal t;
  EXPECT_TRUE(Terminal::parserIdle(&t));
  (void)feed(t, "\x1b[");
  // An unfinished CSI is not idle. The "m" below completes it, and the VT52 ground state then
  // counts as idle too.
  EXPECT_FALSE(Terminal::parserIdle(&t));
  (void)feed(t, "m\x1b[?2l");
  EXPECT_TRUE(Terminal::parserIdle(&t));
  EXPECT_EQ(t.modes.vt52Mode, 1);
}

}  // namespace
}  // namespace talvenrik
