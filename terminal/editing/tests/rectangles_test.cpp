/*
 * Drives the rectangular-area functions of a terminal through escape sequences and checks the
 * replies or the cells they leave behind. Where a case lists what should result, the same picture
 * is printed on a second terminal and the checksums of both areas are compared, so no sums have to
 * be worked out by hand. That comparison sees bold or reverse only while attributes take part in
 * the sum, which the test arranges on both terminals. Coordinates in the sequences count from 1,
 * those given to readCell and rowText from 0.
 */
#include <gtest/gtest.h>

#include <string>

#include "terminal/parser/tests/screen_text.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;
using testing_support::rowText;

struct RectScreen {
  Terminal t;
  RectScreen() { t.resize(24, 80, false); }
};

// The area is top;left;bottom;right on page 1. The raw reply is returned, and since the request id
// is fixed at 5, two replies are equal exactly when their sums are.
std::string checksum(Terminal& t, const std::string& area) { return feed(t, "\x1b[5;1;" + area + "*y"); }

TEST(Rectangles, ChecksumOfFourCellsAndOfThePage) {
  RectScreen s;
  feed(s.t, "\x1b[1;1HXX\x1b[2;1HXX");
  // Four X of 88 each add up to 352, or 0x0160. By default the reply is the negated sum in 16
  // bits: 0x10000 - 0x0160 = 0xFEA0.
  EXPECT_EQ(feed(s.t, "\x1b[5;1;1;1;2;2*y"), "\x1bP5!~FEA0\x1b\\");
  // Page 0 means the whole screen, whatever rectangle follows.
  RectScreen blank;
  // Empty cells count as spaces of 32, so 24 * 80 * 32 = 0xF000 and its negation is 0x1000.
  // Another size in RectScreen would change this number.
  EXPECT_EQ(feed(blank.t, "\x1b[3;0;1;1;2;2*y"), "\x1bP3!~1000\x1b\\");
  // An empty rectangle sends nothing.
  EXPECT_EQ(feed(blank.t, "\x1b[3;1;5;5;2;2*y"), "");
  // Flag 1 reports the sum itself; flag 8 skips empty cells.
  feed(s.t, "\x1b[1#y");
  EXPECT_EQ(feed(s.t, "\x1b[5;1;1;1;2;2*y"), "\x1bP5!~0160\x1b\\");
  // 9 joins flags 1 and 8. The 3 by 3 area has five empty cells, which would add 5 * 32 = 0xA0 if
  // they were counted.
  feed(s.t, "\x1b[9#y");
  EXPECT_EQ(feed(s.t, "\x1b[5;1;1;1;3;3*y"), "\x1bP5!~0160\x1b\\");
}

TEST(Rectangles, FillEraseCopyAndAttributesChangeTheChecksum) {
  struct Case {
    const char* name;
    std::string before;  // brings the area to a known state
    std::string act;
    std::string after;  // text that gives the same area by printing
  };
  // In the overlapping copy, rows 1..3 hold a, b, c and move to rows 2..4, so a, a, b, c must
  // result. Reading rows already overwritten would spread the first a downwards instead.
  const Case cases[] = {
      {"fill", "", "\x1b[88;1;1;2;2$x", "\x1b[1;1HXX\x1b[2;1HXX"},
      {"fill with DEC graphics", "\x1b(0", "\x1b[113;1;1;1;3$x\x1b(B", "\x1b[1;1H\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80"},
      {"erase", "\x1b[1;1Habc", "\x1b[1;1;1;3$z", ""},
      {"copy down over itself", "\x1b[1;1Ha\x1b[2;1Hb\x1b[3;1Hc", "\x1b[1;1;3;1;1;2;1$v",
       "\x1b[1;1Ha\x1b[2;1Ha\x1b[3;1Hb\x1b[4;1Hc"},
      {"bold", "\x1b[1;1Habc", "\x1b[1;1;1;3;1$r", "\x1b[1;1H\x1b[1mabc\x1b[m"},
      {"clear by four parameters", "\x1b[1;1H\x1b[1;4;5;7mabc\x1b[m", "\x1b[1;1;1;3$r", "\x1b[1;1Habc"},
      {"reverse twice", "\x1b[1;1Habc", "\x1b[1;1;1;3;1;4$t\x1b[1;1;1;3;1;4$t", "\x1b[1;1Habc"},
      {"reverse with zeros toggles nothing", "\x1b[1;1Habc", "\x1b[1;1;1;3;0;0$t", "\x1b[1;1Habc"},
      {"stream extent", "\x1b[1;1Habcd\x1b[2;1Habcd", "\x1b[1*x\x1b[1;2;2;3;1$r",
       // The stream runs to the end of the first row, over its empty cells too.
       "\x1b[1;1Ha\x1b[1mbcd      \x1b[2;1Habc\x1b[md"},
      {"rectangle extent", "\x1b[1;1Habcd\x1b[2;1Habcd", "\x1b[2*x\x1b[1;3;2;4;1$r",
       "\x1b[1;1Hab\x1b[1mcd\x1b[2;1H\x1b[mab\x1b[1mcd\x1b[m"},
  };
  for (const Case& c : cases) {
    RectScreen acted;
    acted.t.checksumFlags = 0;  // attributes count
    feed(acted.t, c.before + c.act);
    RectScreen printed;
    printed.t.checksumFlags = 0;
    feed(printed.t, c.after);
    EXPECT_EQ(checksum(acted.t, "1;1;4;10"), checksum(printed.t, "1;1;4;10")) << c.name;
  }
}

TEST(Rectangles, ConformanceLevelAndBadCharactersDoNothing) {
  RectScreen s;
  feed(s.t, "\x1b[1;1Habc");
  const std::string before = checksum(s.t, "1;1;1;10");
  // At this level erase and fill are ignored, while the checksum request still answers.
  s.t.conformanceLevel = 63;
  feed(s.t, "\x1b[1;1;1;3$z\x1b[88;1;1;1;3$x");
  EXPECT_EQ(checksum(s.t, "1;1;1;10"), before);
  // The level goes back up so that only the characters 127 and 300 can be the reason why nothing
  // is filled.
  s.t.conformanceLevel = 65;
  feed(s.t, "\x1b[127;1;1;1;3$x\x1b[300;1;1;1;3$x");
  EXPECT_EQ(checksum(s.t, "1;1;1;10"), before);
  EXPECT_EQ(rowText(s.t, 0), "abc");
}

TEST(Rectangles, FillTakesThePenAndRepairsCutWideCharacters) {
  RectScreen s;
  // Character 0 fills with a space. The area is column 2 alone, the tail of the wide character, so
  // the fill cuts it in half.
  feed(s.t, "\x1b[1;1H\xe4\xb8\xad\x1b[41m\x1b[0;1;2;1;2$x");
  const Cell cell = s.t.grid->readCell(0, 1).cell;
  EXPECT_EQ(cell.codePoint, static_cast<uint32_t>(' '));
  EXPECT_EQ(cell.background, 1);
  // The lead of the cut wide character is blanked.
  EXPECT_EQ(s.t.grid->readCell(0, 0).cell.codePoint, 0u);
  EXPECT_FALSE(s.t.grid->readCell(0, 0).cell.flags & CellFlag::WideLead);
  // A character of the DEC graphics set in GL fills as that set shows it.
  feed(s.t, "\x1b(0\x1b[113;3;1;3;3$x\x1b(B");
  EXPECT_EQ(s.t.grid->readCell(2, 0).cell.codePoint, 0x2500u);
  EXPECT_EQ(s.t.grid->readCell(2, 2).cell.codePoint, 0x2500u);
}

TEST(Rectangles, CopyUnderOriginModeCountsFromTheMargins) {
  RectScreen s;
  // With the top margin at row 5, source row 1 is screen row 5, and target 2;2 is column 2 of
  // screen row 6, index 5 below.
  feed(s.t, "\x1b[5;1Hsrc\x1b[5;20r\x1b[?6h\x1b[1;1;1;3;1;2;2$v\x1b[?6l");
  EXPECT_EQ(rowText(s.t, 5), " src");
  // A destination past the right edge writes only the columns that exist.
  feed(s.t, "\x1b[r\x1b[5;1;5;3;1;10;79$v");
  EXPECT_EQ(rowText(s.t, 9).substr(78), "sr");
}

TEST(Rectangles, UnderlineStyleFollowsTheUnderlineBit) {
  RectScreen s;
  feed(s.t, "\x1b[1;1H\x1b[4:3mA\x1b[mB");
  // Setting the underline keeps a style that is already there, so A stays at 3, while B gets the
  // plain style 1.
  feed(s.t, "\x1b[1;1;1;2;4$r");
  EXPECT_EQ(s.t.grid->readCell(0, 0).cell.styleBits & CellBits::UnderlineStyleMask, 3);
  EXPECT_EQ(s.t.grid->readCell(0, 1).cell.styleBits & CellBits::UnderlineStyleMask, 1);
  feed(s.t, "\x1b[1;1;1;2;24$r");
  EXPECT_EQ(s.t.grid->readCell(0, 0).cell.styleBits & CellBits::UnderlineStyleMask, 0);
}

TEST(Rectangles, RenditionReportGivesWhatEveryCellShares) {
  struct Case {
    const char* name;
    std::string text;
    std::string area;
    std::string reply;
  };
  // A reply starts with 0 and adds only what the cells have in common: red ab and green cd, both
  // bold, leave 0;1.
  const Case cases[] = {
      {"all bold red", "\x1b[1;31mabcd\x1b[m", "1;1;1;4", "\x1b[0;1;31m"},
      {"different foregrounds", "\x1b[1;31mab\x1b[32mcd\x1b[m", "1;1;1;4", "\x1b[0;1m"},
      {"direct colours must match", "\x1b[38:2::1:2:3mab\x1b[38:2::1:2:4mc\x1b[m", "1;1;1;3", "\x1b[0m"},
      {"same direct colour", "\x1b[48:2::9:8:7mab\x1b[m", "1;1;1;2", "\x1b[0;48:2::9:8:7m"},
      {"underline styles differ", "\x1b[4mab\x1b[4:3mc\x1b[m", "1;1;1;3", "\x1b[0m"},
      {"an empty rectangle", "\x1b[1mab", "2;2;1;1", "\x1b[0m"},
  };
  for (const Case& c : cases) {
    RectScreen s;
    feed(s.t, "\x1b[1;1H" + c.text);
    EXPECT_EQ(feed(s.t, "\x1b[" + c.area + "#|"), c.reply) << c.name;
  }
}

}  // namespace
}  // namespace talvenrik
