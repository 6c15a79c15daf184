/*
 * Feeds escape sequences to a fresh Terminal and checks the display list, beam position and flags
 * that Tektronix mode leaves behind. Each test enters the mode with kEnter, sends drawing bytes
 * through feed, which returns the terminal's reply, and then reads the Terminal's fields directly.
 * Where the order of list entries matters, expectList compares the whole list. String literals are
 * split after some hex escapes because a following letter such as "a" or "c" would otherwise be
 * read as another hex digit.
 */
#include <gtest/gtest.h>

#include <string>

#include "terminal/parser/tests/screen_text.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;

constexpr const char* kEnter = "\x1b[?38h";

// Points and characters leave x2 and y2 at 0, and vectors and points leave code at 0; charSize is
// not part of the comparison.
struct Drawn {
  TektronixEntryKind kind;
  int x, y, x2, y2;
  uint32_t code;
};

void expectList(const Terminal& t, std::initializer_list<Drawn> expected) {
  // A fatal failure returns from this helper, so a short list is not indexed past its count; the
  // calling test still runs on.
  ASSERT_EQ(t.tektronixCount, static_cast<int32_t>(expected.size()));
  int i = 0;
  for (const Drawn& d : expected) {
    const TektronixEntry& e = t.tektronixList[i++];
    EXPECT_EQ(e.kind, d.kind) << "entry " << i - 1;
    EXPECT_EQ(e.x, d.x) << "entry " << i - 1;
    EXPECT_EQ(e.y, d.y) << "entry " << i - 1;
    EXPECT_EQ(e.x2, d.x2) << "entry " << i - 1;
    EXPECT_EQ(e.y2, d.y2) << "entry " << i - 1;
    EXPECT_EQ(e.code, d.code) << "entry " << i - 1;
  }
}

// Every way out of the mode gives the text screen back to the program; the
// text screen kept what it had.
TEST(Tektronix, LeavesByEachOfItsExits) {
  for (const char* exit : {"\x1b[?38l", "\x1b\x03", "\x1b\x18"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(exit)));
    Terminal t;
    feed(t, std::string("before") + kEnter + "drawn" + exit + " after");
    EXPECT_EQ(t.tektronixMode, 0);
    EXPECT_EQ(testing_support::rowText(t, 0), "before after");
    // The five characters of "drawn" stay in the list after the mode is left.
    EXPECT_EQ(t.tektronixCount, 5);
  }
}

// Sequences that would leave other modes are drawn or ignored here.
TEST(Tektronix, OtherResetsDoNotLeave) {
  Terminal t;
  // The last two sequences are near misses of the exit: one has a second parameter, the other is
  // mode 380.
  feed(t, std::string(kEnter) + "\x1b" "c\x1b[!p\x1b[?38;1l\x1b[?380l");
  EXPECT_EQ(t.tektronixMode, 1);
  feed(t, "\x1b[?38l");
  EXPECT_EQ(t.tektronixMode, 0);
}

TEST(Tektronix, GraphModeDrawsVectorsFromTheSecondAddress) {
  Terminal t;
  // GS, then (4, 4) and (8, 8): the first address only moves the beam.
  feed(t, std::string(kEnter) + "\x1d a A b B");
  expectList(t, {{TektronixEntryKind::vector, 4, 4, 8, 8, 0}});
  // BEL makes the next vector start at the beam.
  feed(t, "\x07 c C");
  expectList(t, {{TektronixEntryKind::vector, 4, 4, 8, 8, 0}, {TektronixEntryKind::vector, 8, 8, 12, 12, 0}});
}

TEST(Tektronix, PointPlotAddresses) {
  struct Case {
    const char* name;
    std::string bytes;
    int x, y;
  };
  // An address is high Y, an optional extra byte, low Y, high X, low X, each carrying five bits.
  // "a" and "A" are both 1, worth 4 units; the extra byte 0x6f adds 3 to each axis. High Y 31
  // gives 31 * 128 + 4 = 3972, which clamps to 3119.
  const Case cases[] = {
      {"low bytes only", " a A", 4, 4},
      {"extra byte", " \x6f" "a A", 4 + 3, 4 + 3},
      {"later low-Y bytes are ignored", " \x6f" "ab A", 7, 7},
      {"high Y clamped", "\x3f" "a A", 4, 3119},
      {"high X", " a\x21" "A", 128 + 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal t;
    feed(t, std::string(kEnter) + "\x1c" + c.bytes);
    expectList(t, {{TektronixEntryKind::point, c.x, c.y, 0, 0, 0}});
    EXPECT_EQ(t.tektronixPosition[0], c.x);
    EXPECT_EQ(t.tektronixPosition[1], c.y);
  }
}

TEST(Tektronix, IncrementalPlotStepsAndDrawsWithThePenDown) {
  Terminal t;
  // From (4, 4) with the pen up, "A" steps to (5, 4) and draws nothing. "P" lowers the pen, "D"
  // and "E" plot (5, 5) and (6, 6), and the space lifts it before "B" steps back to x 5.
  feed(t, std::string(kEnter) + "\x1d a A\x1e" "AP" "D" "E" " B");
  expectList(t, {{TektronixEntryKind::point, 5, 5, 0, 0, 0}, {TektronixEntryKind::point, 6, 6, 0, 0, 0}});
  EXPECT_EQ(t.tektronixPosition[0], 5);
  EXPECT_EQ(t.tektronixPosition[1], 6);
}

TEST(Tektronix, AlphaCharactersLinesAndSizes) {
  Terminal t;
  feed(t, std::string(kEnter) + "\x1b\x0c" "AB\r\n\x1b;C");
  expectList(t, {{TektronixEntryKind::character, 0, 3032, 0, 0, 'A'},
                 {TektronixEntryKind::character, 56, 3032, 0, 0, 'B'},
                 {TektronixEntryKind::character, 0, 3032 - 88, 0, 0, 'C'}});
  EXPECT_EQ(t.tektronixList[2].charSize, 3);
  // A line feed below the bottom goes to the top of the second column.
  t.tektronixAlphaCursor[1] = 10;
  feed(t, "\n");
  EXPECT_EQ(t.tektronixAlphaCursor[0], 2048);
  EXPECT_EQ(t.tektronixAlphaCursor[1], 3072);
}

TEST(Tektronix, PageEraseKeepsOnePreviousPage) {
  Terminal t;
  feed(t, std::string(kEnter) + "ab\x1b\x0c" "c");
  EXPECT_EQ(t.tektronixPreviousCount, 2);
  EXPECT_EQ(t.tektronixCount, 1);
  feed(t, "\x1b\x0c");
  // Only "c" is kept: the second erase replaces the saved "a" and "b".
  EXPECT_EQ(t.tektronixPreviousCount, 1);
  EXPECT_EQ(t.tektronixPreviousList[0].code, 'c');
  // Entering again clears both.
  feed(t, "\x1b\x03\x1b[?38h");
  EXPECT_EQ(t.tektronixPreviousCount, 0);
  EXPECT_EQ(t.tektronixCount, 0);
}

TEST(Tektronix, EnquiryReportsTheBeamAndSkipsText) {
  Terminal t;
  // The beam at (4, 4) + the extra byte's low bits: (7, 7).
  const std::string reply = feed(t, std::string(kEnter) + "\x1d \x6f" "a A\x1b\x05" "ignored\r");
  // Each 7 is sent as 7 / 4 = 1 in two five-bit halves, 0x20 and 0x21, so the extra bits are lost.
  // The text after the enquiry is skipped up to the carriage return.
  EXPECT_EQ(reply, std::string(" ") + "\x20\x21\x20\x21" "\r");
  EXPECT_EQ(t.tektronixSkipAfterReport, 0);
  EXPECT_EQ(t.tektronixCount, 0);
}

TEST(Tektronix, AFullListOverflows) {
  Terminal t;
  feed(t, kEnter);
  feed(t, std::string(kTektronixListEntries, 'x'));
  EXPECT_EQ(t.tektronixCount, kTektronixListEntries);
  // Filling the last entry is not yet an overflow; the next character is dropped and sets both
  // flags.
  EXPECT_EQ(t.tektronixOverflow, 0);
  feed(t, "y");
  EXPECT_EQ(t.tektronixOverflow, 1);
  EXPECT_EQ(t.tektronixOverflowSeen, 1);
  EXPECT_EQ(t.tektronixCount, kTektronixListEntries);
}

}  // namespace
}  // namespace talvenrik
