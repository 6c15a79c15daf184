/*
 * Checks the replies by which a terminal identifies itself and reports its state: device
 * attributes, status and cursor reports, colour scheme, size and sound. Most tests feed a query
 * and compare the whole reply. State is often written straight into the Terminal's fields, so a
 * test does not depend on the sequences that would normally set it. An empty expected reply means
 * the query must be ignored.
 */
#include <gtest/gtest.h>

#include <string>

#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;

struct ReportCase {
  const char* name;
  std::string input;
  std::string reply;
};

TEST(IdentificationReports, AnswersAtTheDefaultLevel) {
  // The rows pin both the answer and its guard: DA1 replies to no parameter and to 0, but is
  // silent for 1. The 8-bit CSI row splits its literal because c is a hex digit and would join the
  // escape.
  const ReportCase cases[] = {
      {"DA1", "\x1b[c", "\x1b[?65;1;2;4;6;7;8;9;15;16;17;18;21;22;28;29c"},
      {"DA1 zero", "\x1b[0c", "\x1b[?65;1;2;4;6;7;8;9;15;16;17;18;21;22;28;29c"},
      {"DA1 nonzero", "\x1b[1c", ""},
      {"DA1 by 8-bit CSI", "\x9b" "c", "\x1b[?65;1;2;4;6;7;8;9;15;16;17;18;21;22;28;29c"},
      {"DECID", "\x1bZ", "\x1b[?65;1;2;4;6;7;8;9;15;16;17;18;21;22;28;29c"},
      {"DA2", "\x1b[>c", "\x1b[>64;387;0c"},
      {"DA2 nonzero", "\x1b[>1c", ""},
      {"DA3", "\x1b[=c", "\x1bP!|4D414352\x1b\\"},
      {"DA3 nonzero", "\x1b[=2c", ""},
      {"XTVERSION", "\x1b[>q", "\x1bP>|Talvenrik(0.2.0)\x1b\\"},
      {"XTVERSION nonzero", "\x1b[>1q", ""},
      {"DSR 5", "\x1b[5n", "\x1b[0n"},
      {"DSR 6 home", "\x1b[6n", "\x1b[1;1R"},
      {"DSR other", "\x1b[7n", ""},
      {"DSR none", "\x1b[n", ""},
      {"DECDSR 5", "\x1b[?5n", "\x1b[?0n"},
      {"DECXCPR", "\x1b[?6n", "\x1b[?1;1;1R"},
      {"DECDSR 15", "\x1b[?15n", "\x1b[?13n"},
      {"DECDSR 25", "\x1b[?25n", "\x1b[?20n"},
      {"DECDSR 26", "\x1b[?26n", "\x1b[?27;1;0;0n"},
      {"DECDSR 55", "\x1b[?55n", "\x1b[?50n"},
      {"DECDSR 56", "\x1b[?56n", "\x1b[?57;1n"},
      {"DECDSR 62", "\x1b[?62n", "\x1b[0*{"},
      {"DECDSR 63 with id", "\x1b[?63;7n", "\x1bP7!~0000\x1b\\"},
      {"DECDSR 63 without id", "\x1b[?63n", "\x1bP0!~0000\x1b\\"},
      {"DECDSR 75", "\x1b[?75n", "\x1b[?70n"},
      {"DECDSR 85", "\x1b[?85n", "\x1b[?83n"},
      {"DECDSR 996 dark", "\x1b[?996n", "\x1b[?997;1n"},
      {"DECDSR 7410", "\x1b[?7410n", "\x1b[?7410;0;0;0n"},
      {"DECDSR 7411", "\x1b[?7411;9n", "\x1b[?7411;9;0n"},
      {"DECDSR 0", "\x1b[?0n", ""},
      {"DECDSR none", "\x1b[?n", ""},
  };
  for (const auto& c : cases) {
    // A new terminal for each row, since a query that changed state would otherwise affect the
    // rows after it.
    Terminal t;
    EXPECT_EQ(feed(t, c.input), c.reply) << c.name;
  }
}

TEST(IdentificationReports, DeviceAttributesFollowTheConformanceLevel) {
  struct LevelCase {
    uint8_t level;
    std::string da1;
    std::string da2;
  };
  // The first DA1 parameter repeats the level from 62 up, while 61 has a short answer of its own.
  // The first DA2 parameter also changes with the level, here from 0 to 64.
  const LevelCase cases[] = {
      {61, "\x1b[?1;2c", "\x1b[>0;387;0c"},
      {62, "\x1b[?62;1;2;4;6;7;8;9;15;16;17;18;21;22;28;29c", "\x1b[>1;387;0c"},
      {63, "\x1b[?63;1;2;4;6;7;8;9;15;16;17;18;21;22;28;29c", "\x1b[>24;387;0c"},
      {64, "\x1b[?64;1;2;4;6;7;8;9;15;16;17;18;21;22;28;29c", "\x1b[>41;387;0c"},
      {65, "\x1b[?65;1;2;4;6;7;8;9;15;16;17;18;21;22;28;29c", "\x1b[>64;387;0c"},
  };
  for (const auto& c : cases) {
    Terminal t;
    t.conformanceLevel = c.level;
    EXPECT_EQ(feed(t, "\x1b[c"), c.da1) << int(c.level);
    EXPECT_EQ(feed(t, "\x1b[>c"), c.da2) << int(c.level);
  }
}

TEST(IdentificationReports, CursorPositionIsOriginRelative) {
  Terminal t;
  // Margins, row and column are zero-based here and one-based in the reply, so row 5 and column 10
  // read as 6;11.
  CursorState& c = *t.activeCursor;
  c.topMargin = 5;
  c.bottomMargin = 20;
  c.leftMargin = 10;
  c.rightMargin = 60;
  c.row = 5;
  c.column = 10;
  // Without DECOM the position is absolute.
  EXPECT_EQ(feed(t, "\x1b[6n"), "\x1b[6;11R");
  // Origin mode alone shifts just the row: 5 - 5 + 1 = 1. The column stays 11 because the left
  // margin counts only once leftRightMarginMode is on.
  t.modes.originMode = 1;
  EXPECT_EQ(feed(t, "\x1b[6n"), "\x1b[1;11R");
  t.modes.leftRightMarginMode = 1;
  EXPECT_EQ(feed(t, "\x1b[6n"), "\x1b[1;1R");
  EXPECT_EQ(feed(t, "\x1b[?6n"), "\x1b[?1;1;1R");
  // 12 - 5 + 1 = 8 and 14 - 10 + 1 = 5.
  c.row = 12;
  c.column = 14;
  EXPECT_EQ(feed(t, "\x1b[6n"), "\x1b[8;5R");
  // A cursor above the origin still reports 1, never 0 or a negative.
  c.row = 2;
  c.column = 3;
  // Plain subtraction would give 2 - 5 + 1 = -2 for the row and 3 - 10 + 1 = -6 for the column.
  EXPECT_EQ(feed(t, "\x1b[6n"), "\x1b[1;1R");
}

TEST(IdentificationReports, ColourSchemeFollowsTheBackground) {
  Terminal t;
  t.colours.dynamicColours.background = RgbColour{65535, 65535, 65535};
  EXPECT_EQ(feed(t, "\x1b[?996n"), "\x1b[?997;2n");
  t.colours.dynamicColours.background = RgbColour{0, 0, 0};
  EXPECT_EQ(feed(t, "\x1b[?996n"), "\x1b[?997;1n");
  // The boundary: 3R + 6G + B = 0x4FFFF is still dark.
  t.colours.dynamicColours.background = RgbColour{0, 0xD555, 0x4FFFF - 6 * 0xD555};
  EXPECT_EQ(feed(t, "\x1b[?996n"), "\x1b[?997;1n");
  // 6 * 0xD555 is 327678, so blue was 1 and the sum 327679. One more reaches 0x50000, the first
  // value that counts as light.
  t.colours.dynamicColours.background.blue += 1;
  EXPECT_EQ(feed(t, "\x1b[?996n"), "\x1b[?997;2n");
}

TEST(IdentificationReports, SizeReportAndSoundAcknowledgement) {
  Terminal t;
  t.reportResize();
  // The order is rows, columns, height, width. The pixel fields are 0 while no cell size is known,
  // and the report is sent without inBandResize being on.
  EXPECT_EQ(testing_support::drainReplies(t), "\x1b[48;24;80;0;0t");
  t.geometry.cellWidthPixels = 9;
  t.geometry.cellHeightPixels = 18;
  t.modes.inBandResize = 1;
  t.resize(30, 100, false);
  // 30 rows of 18 pixels are 540 high, and 100 columns of 9 are 900 wide.
  EXPECT_EQ(testing_support::drainReplies(t), "\x1b[48;30;100;540;900t");
  t.resize(30, 100, false);  // no change, no report
  EXPECT_EQ(testing_support::drainReplies(t), "");
  t.acknowledgeSound(25, 65535);
  EXPECT_EQ(testing_support::drainReplies(t), "\x1bP25;0;65535+s\x1b\\");
}

TEST(IdentificationReports, SoundSlotsAppearInTheStatusReports) {
  Terminal t;
  t.soundSamples = std::make_unique<SoundSamples>();
  t.soundSamples->slots[0] = {1, 2, 3};
  t.soundSamples->ids[0] = 7;
  t.soundSamples->slots[4] = {1};
  t.soundSamples->ids[4] = 9;
  // It shares id 9 with slot 4 and comes earlier, so a search by id alone would stop here and
  // answer 3 instead of 5 below.
  t.soundSamples->ids[2] = 9;  // an id without samples does not count
  // The last number is a bit mask of filled slots: slot 0 gives 1 and slot 4 gives 16, together
  // 17.
  EXPECT_EQ(feed(t, "\x1b[?7410n"), "\x1b[?7410;0;0;17n");
  // The owner's audio state: sound on (a) and its two levels (b, c).
  struct AudioHost : TerminalHost {
    void audioState(const Terminal&, uint8_t out[3]) override {
      out[0] = 1;
      out[1] = 1;
      out[2] = 6;
    }
  } host;
  t.installHost(&host);
  EXPECT_EQ(feed(t, "\x1b[?7410n"), "\x1b[?7410;1;6;17n");
  // The host is declared after the terminal and so is destroyed first. Detaching it keeps the
  // terminal from holding a dangling pointer.
  t.installHost(nullptr);
  // The slot is reported one-based, so slot 4 reads as 5 and 0 is left to mean that no slot has
  // the id.
  EXPECT_EQ(feed(t, "\x1b[?7411;9n"), "\x1b[?7411;9;5n");
  EXPECT_EQ(feed(t, "\x1b[?7411;7n"), "\x1b[?7411;7;1n");
  EXPECT_EQ(feed(t, "\x1b[?7411n"), "\x1b[?7411;0;0n");
}

TEST(IdentificationReports, EightBitControlsConvertTheReplies) {
  Terminal t;
  // ESC space G switches to 8-bit controls and ESC space F switches back. Neither sends a reply,
  // and the mode stays in force across feeds.
  EXPECT_EQ(feed(t, "\x1b G"), "");
  EXPECT_EQ(t.eightBitControls, 1);
  EXPECT_EQ(feed(t, "\x1b[c"), "\x9b?65;1;2;4;6;7;8;9;15;16;17;18;21;22;28;29c");
  EXPECT_EQ(feed(t, "\x1b[=c"), "\x90!|4D414352\x9c");
  EXPECT_EQ(feed(t, "\x1b F"), "");
  EXPECT_EQ(feed(t, "\x1b[=c"), "\x1bP!|4D414352\x1b\\");
}

}  // namespace
}  // namespace talvenrik
