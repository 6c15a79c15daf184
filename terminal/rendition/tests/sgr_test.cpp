/*
 * Drives a Terminal with escape sequences and checks the resulting pen, screen cells, rendition
 * and colour stacks, and palette. Expected values are written out by hand rather than computed by
 * the code under test. Terminals are not shared between tests, but within a test later feeds often
 * build on the state left by earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include <string>

#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;

// One input and the pen a new terminal should hold after it. RGB bytes have no field here; the
// direct colour test below checks them.
struct PenCase {
  const char* input;
  uint16_t flags;
  uint16_t foreground;
  uint16_t background;
  uint16_t underlineColour;
  uint8_t styleBits;
  uint8_t sizeBits;
};

// Many rows check where a colour group ends. In 38;5;1;48;2;1;2;3;4 the first group takes the 1,
// the second takes 1, 2 and 3, and the last 4 is left over to set underline.
TEST(Sgr, EveryColourAndStyleForm) {
  const uint16_t D = ColorDefault;
  const uint16_t X = ColorDirect;
  // The rows holding both 38 and 48 sit around the shape applySgrColourPair accepts.
  // 7;38:5:1;48:5:2 fits it, 6;38;5;1;48;5;2 is turned down for its attribute, and 38;5;1;48;5;2;4
  // has seven parameters but starts with 38, which is no attribute from 0 to 9.
  const PenCase cases[] = {
      {"\x1b[1;3;9m", CellFlag::Bold | CellFlag::Italic | CellFlag::Strike, D, D, D, 0, 0},
      {"\x1b[31;42m", 0, 1, 2, D, 0, 0},
      {"\x1b[95;104m", 0, 13, 12, D, 0, 0},
      {"\x1b[38;5;100m", 0, 100, D, D, 0, 0},
      {"\x1b[48;5;7m", 0, D, 7, D, 0, 0},
      {"\x1b[38;5;300m", 0, D, D, D, 0, 0},
      {"\x1b[38;5;300;1m", CellFlag::Bold, D, D, D, 0, 0},
      {"\x1b[38;5m", 0, D, D, D, 0, 0},
      {"\x1b[38;5;1;48;2;1;2;3;4m", CellFlag::Underline, 1, X, D, 1, 0},
      {"\x1b[38:5:100;1m", CellFlag::Bold, 100, D, D, 0, 0},
      {"\x1b[38;2;10;20;30m", 0, X, D, D, 0, 0},
      {"\x1b[38:2::10:20:30m", 0, X, D, D, 0, 0},
      {"\x1b[38:2:10:20:30m", 0, X, D, D, 0, 0},
      {"\x1b[38;7;3m", CellFlag::Italic, D, D, D, 0, 0},
      {"\x1b[58:5:9m", 0, D, D, 9, 0, 0},
      {"\x1b[58:5:9;59m", 0, D, D, D, 0, 0},
      {"\x1b[4m", CellFlag::Underline, D, D, D, 1, 0},
      {"\x1b[4:3m", CellFlag::Underline, D, D, D, 3, 0},
      {"\x1b[4:3;4:0m", 0, D, D, D, 0, 0},
      {"\x1b[4:9m", CellFlag::Underline, D, D, D, 1, 0},
      {"\x1b[21m", CellFlag::Underline, D, D, D, 2, 0},
      {"\x1b[21;24m", 0, D, D, D, 0, 0},
      {"\x1b[1:3m", 0, D, D, D, 0, 3 << CellBits::BoldLevelShift},
      {"\x1b[1;1:3;22m", 0, D, D, D, 0, 0},
      {"\x1b[6m", CellFlag::Blink, D, D, D, 0, CellBits::RapidBlink},
      {"\x1b[6;5m", CellFlag::Blink, D, D, D, 0, 0},
      {"\x1b[6;25m", 0, D, D, D, 0, 0},
      {"\x1b[51;52;53m", CellFlag::Framed | CellFlag::Encircled | CellFlag::Overline, D, D, D, 0, 0},
      {"\x1b[51;52;53;54;55m", 0, D, D, D, 0, 0},
      {"\x1b[62;73m", 0, D, D, D, (3 << CellBits::IdeogramShift) | CellBits::Superscript, 0},
      {"\x1b[73;74m", 0, D, D, D, CellBits::Subscript, 0},
      {"\x1b[76:1m", CellFlag::PresentationFixed | CellFlag::EmojiPresentation, D, D, D, 0, 0},
      {"\x1b[76:2m", CellFlag::PresentationFixed, D, D, D, 0, 0},
      {"\x1b[76:1;76m", 0, D, D, D, 0, 0},
      {"\x1b[1;31;44m\x1b[m", 0, D, D, D, 0, 0},
      {"\x1b[1;31;44m\x1b[0m", 0, D, D, D, 0, 0},
      {"\x1b[0;38;5;1;48;5;2m", 0, 1, 2, D, 0, 0},
      {"\x1b[1m\x1b[0;48;5;1;38;5;2m", 0, 2, 1, D, 0, 0},
      {"\x1b[7;38:5:1;48:5:2m", CellFlag::Inverse, 1, 2, D, 0, 0},
      {"\x1b[6;38;5;1;48;5;2m", CellFlag::Blink, 1, 2, D, 0, CellBits::RapidBlink},
      {"\x1b[38;5;1;48;5;2;4m", CellFlag::Underline, 1, 2, D, 1, 0},
      {"\x1b[3;4;7;33;45;39;49m", CellFlag::Italic | CellFlag::Underline | CellFlag::Inverse, D, D, D, 1, 0},
      {"\x1b[1;2;3;4;5;7;8;9;31;42m",
       CellFlag::Bold | CellFlag::Faint | CellFlag::Italic | CellFlag::Underline | CellFlag::Blink |
           CellFlag::Inverse | CellFlag::Invisible | CellFlag::Strike,
       1, 2, D, 1, 0},
      {"\x1b[1;2;3;5;7;8;9;31;4:3m",
       CellFlag::Bold | CellFlag::Faint | CellFlag::Italic | CellFlag::Underline | CellFlag::Blink |
           CellFlag::Inverse | CellFlag::Invisible | CellFlag::Strike,
       1, D, D, 3, 0},
      {"\x1b[31;1;38;5;9;0;44m", 0, D, 4, D, 0, 0},
      {"\x1b[30;40;38;2;1;2;3;97;107m", 0, 15, 15, D, 0, 0},
  };
  for (const PenCase& c : cases) {
    // A new terminal for each row keeps attributes from leaking into the next one.
    Terminal t;
    feed(t, c.input);
    const Cell& pen = t.activeCursor->pen;
    // The + 1 drops the escape character from the trace.
    SCOPED_TRACE(testing::PrintToString(std::string(c.input + 1)));
    EXPECT_EQ(pen.flags, c.flags);
    EXPECT_EQ(pen.foreground, c.foreground);
    EXPECT_EQ(pen.background, c.background);
    // The field also holds bits such as ForegroundAssigned, so the colour is masked out first.
    EXPECT_EQ(pen.underlineColor & CellBits::UnderlineColorMask, c.underlineColour);
    EXPECT_EQ(pen.styleBits, c.styleBits);
    EXPECT_EQ(pen.sizeBits, c.sizeBits);
  }
}

TEST(Sgr, DirectColoursCarryTheirBytesAndSkipTheColourSpace) {
  // The same colour in separate and joined forms, with the colour space empty, absent and given as
  // 0. The last input has seven parameters, but a 20 stands where applySgrColourPair wants the
  // second 38 or 48, so it takes the general reading.
  const char* inputs[] = {"\x1b[38;2;10;20;30m", "\x1b[38:2::10:20:30m", "\x1b[38:2:10:20:30m",
                          "\x1b[38:2:0:10:20:30m", "\x1b[1;38;2;10;20;30;4m"};
  for (const char* input : inputs) {
    Terminal t;
    feed(t, input);
    const Cell& pen = t.activeCursor->pen;
    SCOPED_TRACE(testing::PrintToString(std::string(input + 1)));
    EXPECT_EQ(pen.foreground, ColorDirect);
    EXPECT_EQ(pen.foregroundRgb[0], 10);
    EXPECT_EQ(pen.foregroundRgb[1], 20);
    EXPECT_EQ(pen.foregroundRgb[2], 30);
  }
  Terminal t;
  // The 300 is no byte, so the whole background colour is refused and stays default, although 1
  // and 2 are valid.
  feed(t, "\x1b[58:2::1:2:3m\x1b[48;2;1;2;300m");
  EXPECT_EQ(t.activeCursor->pen.underlineColor & CellBits::UnderlineColorMask, ColorDirect);
  EXPECT_EQ(t.activeCursor->pen.underlineRgb[2], 3);
  EXPECT_EQ(t.activeCursor->pen.background, ColorDefault);
}

TEST(Sgr, ResetKeepsProtectionAndGuard) {
  Terminal t;
  // The first two sequences set Protected and Guarded, which are not SGR attributes, so the SGR
  // reset at the end must leave them alone while it clears the red.
  feed(t, "\x1b[1\"q\x1bV\x1b[1;31m\x1b[0m");
  EXPECT_TRUE(t.activeCursor->pen.flags & CellFlag::Protected);
  EXPECT_TRUE(t.activeCursor->pen.fontBits & CellBits::Guarded);
  EXPECT_EQ(t.activeCursor->pen.foreground, ColorDefault);
}

TEST(Sgr, FontsAndFrakturItalicReset) {
  Terminal t;
  feed(t, "\x1b[20m");
  EXPECT_EQ((t.activeCursor->pen.fontBits & CellBits::FontMask) >> CellBits::FontShift, 2);
  // 23 ends italic and also drops font 2, which 20 had selected.
  feed(t, "\x1b[23m");
  EXPECT_EQ(t.activeCursor->pen.fontBits & CellBits::FontMask, 0);
  feed(t, "\x1b[15;26m");
  EXPECT_EQ((t.activeCursor->pen.fontBits & CellBits::FontMask) >> CellBits::FontShift, 1);
  EXPECT_TRUE(t.activeCursor->pen.fontBits & CellBits::Proportional);
  // Here 23 meets font 1 and must keep it, unlike font 2 above; 50 ends the proportional spacing
  // that 26 began.
  feed(t, "\x1b[23;50m");
  EXPECT_EQ((t.activeCursor->pen.fontBits & CellBits::FontMask) >> CellBits::FontShift, 1);
  EXPECT_FALSE(t.activeCursor->pen.fontBits & CellBits::Proportional);
}

TEST(Sgr, ReplacingRenditionResetsFirst) {
  Terminal t;
  t.replacingRendition = 1;
  // With replacingRendition set, the second sequence starts from a reset pen, so bold is gone and
  // italic stands alone.
  feed(t, "\x1b[1m\x1b[3m");
  EXPECT_EQ(t.activeCursor->pen.flags, CellFlag::Italic);
}

TEST(Decac, AssignedColoursStandInForTheDefaults) {
  Terminal t;
  // X is written in default colours and Y in colour 3, then normal text is assigned foreground 2
  // and background 4.
  feed(t, "X\x1b[33mY\x1b[m\x1b[1;2;4,|");
  const Cell& pen = t.activeCursor->pen;
  EXPECT_EQ(pen.foreground, 2);
  EXPECT_EQ(pen.background, 4);
  // The mark tells an assigned 2 from a 2 chosen by SGR 32, so the pen still counts as having a
  // default foreground.
  EXPECT_TRUE(pen.underlineColor & CellBits::ForegroundAssigned);
  // The screen follows: default colours become the assigned ones, set ones stay.
  EXPECT_EQ(t.grid->cellAt(0, 0)->foreground, 2);
  EXPECT_EQ(t.grid->cellAt(0, 1)->foreground, 3);
  EXPECT_EQ(t.grid->cellAt(0, 1)->background, 4);
  // A cell that was never written takes the assigned background too.
  EXPECT_EQ(t.grid->cellAt(5, 5)->background, 4);
  // Going back to the default now means the assigned 2, not ColorDefault.
  feed(t, "\x1b[39m");
  EXPECT_EQ(t.activeCursor->pen.foreground, 2);
  feed(t, "\x1b[31m");
  EXPECT_EQ(t.activeCursor->pen.foreground, 1);
  // An explicit colour clears the foreground mark and leaves the assigned background in place.
  EXPECT_FALSE(t.activeCursor->pen.underlineColor & CellBits::ForegroundAssigned);
  EXPECT_EQ(t.activeCursor->pen.background, 4);
  // Malformed assignments do nothing.
  feed(t, "\x1b[1;16;4,|\x1b[1;2,|\x1b[3;1;1,|");
  // The three sequences above have a colour past 15, a missing colour and an unknown first
  // parameter, so the earlier 2 survives.
  EXPECT_EQ(t.assignedNormalColours[0], 2);
  // A first parameter of 2 addresses the frame colours, which are stored apart from the normal
  // ones.
  feed(t, "\x1b[2;5;6,|");
  EXPECT_EQ(t.assignedFrameColours[0], 5);
  EXPECT_EQ(t.assignedFrameColours[1], 6);
  EXPECT_EQ(t.assignedNormalColours[0], 2);
}

TEST(Decatc, StoresAnEntryWhenAllThreeAreInRange) {
  Terminal t;
  // The second sequence has an entry number out of range and the third lacks a colour, so just the
  // first one stores anything.
  feed(t, "\x1b[3;0;9,}\x1b[16;1;1,}\x1b[4;1,}");
  ASSERT_TRUE(t.alternateTextColours);
  // Entries are pairs in a flat array: entry 3 starts at 3 * 2 = 6, foreground first. Index 8
  // belongs to entry 4, whose incomplete sequence left it default.
  EXPECT_EQ(t.alternateTextColours[6], 0);
  EXPECT_EQ(t.alternateTextColours[7], 9);
  EXPECT_EQ(t.alternateTextColours[8], ColorDefault);
}

TEST(SgrStack, PushesBeyondTenAreCountedNotSaved) {
  Terminal t;
  std::string pushes;
  // Push i saves colour i % 7, so neighbouring levels differ and a pop from the wrong level shows
  // up.
  for (int i = 0; i < 11; ++i) pushes += "\x1b[" + std::to_string(31 + (i % 7)) + "m\x1b[#{";
  feed(t, pushes);
  // The depth goes on counting past the ten saved levels, so that pushes and pops stay paired.
  EXPECT_EQ(t.sgrStackDepth, 11);
  feed(t, "\x1b[32m\x1b[#}");
  EXPECT_EQ(t.activeCursor->pen.foreground, 2);  // the eleventh push was not saved
  // The remaining pops run from the tenth push back to the first: i = 9 was pushed with SGR 33, so
  // colour 3 returns.
  for (int i = 9; i >= 0; --i) {
    feed(t, "\x1b[#}");
    EXPECT_EQ(t.activeCursor->pen.foreground, (i % 7) + 1) << i;
  }
  EXPECT_EQ(t.sgrStackDepth, 0);
  // One pop too many must not take the depth below zero.
  feed(t, "\x1b[#}");
  EXPECT_EQ(t.sgrStackDepth, 0);
}

TEST(SgrStack, TheMaskChoosesWhatComesBack) {
  Terminal t;
  // The mask 1;10 covers bold and foreground. The pop therefore brings back bold and colour 1,
  // while italic stays off and the later background 6 stays.
  feed(t, "\x1b[1;3;4;31;42m\x1b[1;10#{\x1b[0;21;35;46m\x1b[#}");
  const Cell& pen = t.activeCursor->pen;
  EXPECT_EQ(pen.flags & (CellFlag::Bold | CellFlag::Italic), CellFlag::Bold);
  EXPECT_EQ(pen.foreground, 1);
  EXPECT_EQ(pen.background, 6);
  EXPECT_EQ(pen.styleBits & CellBits::UnderlineStyleMask, 2);  // double underline was not in the mask
  // With 4 in the mask the underline style is restored as well, so curly 3 replaces the double
  // underline set after the push.
  feed(t, "\x1b[0;4:3m\x1b[4#{\x1b[21m\x1b[#}");
  EXPECT_EQ(t.activeCursor->pen.styleBits & CellBits::UnderlineStyleMask, 3);
  // Mask 21 stands for double underline alone. The pen had a single one when pushed, so the pop
  // does not bring it back.
  feed(t, "\x1b[0;4m\x1b[21#{\x1b[24m\x1b[#}");
  EXPECT_FALSE(t.activeCursor->pen.flags & CellFlag::Underline);
}

TEST(SgrStack, PopAtDepthZeroStillAppliesAssignedColours) {
  Terminal t;
  feed(t, "\x1b[1;2;4,|\x1b[31m");
  // Written straight to the pen, since SGR 39 would put the assigned 2 there at once and leave the
  // pop nothing to show.
  t.activeCursor->pen.foreground = ColorDefault;
  feed(t, "\x1b[#}");
  EXPECT_EQ(t.activeCursor->pen.foreground, 2);
}

TEST(ColourStack, PushAndPopRestoreThePalette) {
  Terminal t;
  const RgbColour original = t.colours.palette[1];
  feed(t, "\x1b[#P");
  EXPECT_EQ(t.colourStackDepth, 1);
  t.colours.palette[1] = RgbColour{1, 2, 3};
  // Read after the direct palette write, so the one step checked below belongs to the pop.
  const uint64_t revision = t.colourRevision;
  feed(t, "\x1b[#Q");
  EXPECT_EQ(t.colours.palette[1], original);
  EXPECT_EQ(t.colourRevision, revision + 1);
  EXPECT_EQ(t.colourStackDepth, 0);
  // A slot by number, one beyond the stack and one never pushed.
  feed(t, "\x1b[3#P\x1b[11#P");
  // Slots count from one, so slot 3 is bit 2. Bit 0 is still set from the first push although it
  // was popped, and slot 11 left no bit.
  EXPECT_EQ(t.colourStackUsed, (1u << 0) | (1u << 2));
  t.colours.palette[5] = RgbColour{9, 9, 9};
  // Slot 5 was never pushed, so the changed entry has to survive this pop.
  feed(t, "\x1b[5#Q");
  EXPECT_EQ(t.colours.palette[5], (RgbColour{9, 9, 9}));
  feed(t, "\x1b[3#Q");
  // Slot 3 was saved before entry 5 changed, so it brings the default back.
  EXPECT_EQ(t.colours.palette[5], t.defaultColours.palette[5]);
}

TEST(ColourStack, RefusedWithoutColourOperations) {
  Terminal t;
  // The two settings are tried one at a time, because either must be enough to refuse the push.
  t.policy.allowColorOps = 0;
  feed(t, "\x1b[#P");
  EXPECT_EQ(t.colourStackUsed, 0);
  t.policy.allowColorOps = 1;
  t.hooks.policyLevel = 3;
  feed(t, "\x1b[#P");
  EXPECT_EQ(t.colourStackUsed, 0);
}

TEST(PaletteReset, ListedEntriesOrAllAndCountsAChange) {
  Terminal t;
  t.colours.palette[3] = RgbColour{1, 1, 1};
  t.colours.palette[4] = RgbColour{1, 1, 1};
  const int32_t three = 3;
  // A list resets just the entries it names, so entry 4 keeps its changed colour.
  t.resetPaletteEntries(&three, 1);
  EXPECT_EQ(t.colours.palette[3], t.defaultColours.palette[3]);
  EXPECT_EQ(t.colours.palette[4], (RgbColour{1, 1, 1}));
  EXPECT_EQ(t.colourRevision, 1u);
  // An empty list means the whole palette.
  t.resetPaletteEntries(nullptr, 0);
  EXPECT_EQ(t.colours, t.defaultColours);
  EXPECT_EQ(t.colourRevision, 2u);
  t.resetPaletteEntries(nullptr, 0);
  // Nothing differed from the defaults this time, so the revision does not move.
  EXPECT_EQ(t.colourRevision, 2u);
}

}  // namespace
}  // namespace talvenrik
