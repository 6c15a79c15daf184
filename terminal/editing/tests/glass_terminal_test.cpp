/*
 * Sets a Terminal's emulation to a value from 3 to 7, feeds it text with short escape commands,
 * and checks the cursor, row text and cell flags. The emulation is set before any input, because
 * it decides how the bytes are read.
 */
#include <gtest/gtest.h>

#include <string>

#include "terminal/parser/tests/screen_text.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;
using testing_support::rowText;

// Returns the same terminal, so the emulation can be set within the feed call.
Terminal& glass(Terminal& t, uint8_t emulation) {
  t.emulation = emulation;
  return t;
}

TEST(GlassTerminal, AddressingClampsAndHomes) {
  struct Case {
    const char* name;
    std::string input;
    int row, column;
  };
  // Row and column are sent with 32 added: '#' (35) is 3 and '%' (37) is 5. '~' gives 94, which is
  // cut to the last row and column.
  const Case cases[] = {
      {"ESC = SP SP homes", "ab\x1b=  ", 0, 0},
      {"ESC = ~ ~ clamps", "\x1b=~~", 23, 79},
      {"row 3 column 5", "\x1b=#%", 3, 5},
      {"below the bias is 0", "\x1b=\x01\x02", 0, 0},
      {"ESC H homes", "\x1b=##\x1bH", 0, 0},
      {"ESC ; homes", "\x1b=##\x1b;", 0, 0},
      {"backspace stops at 0", "\b\bx\b\b", 0, 0},
      {"tab to the next eighth", "abc\t", 0, 8},
      {"carriage return", "abc\r", 0, 0},
      {"line feed keeps the column", "abc\n", 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal t;
    feed(glass(t, 5), c.input);
    EXPECT_EQ(t.activeCursor->row, c.row);
    EXPECT_EQ(t.activeCursor->column, c.column);
    EXPECT_EQ(t.activeCursor->wrapPending, 0);
  }
}

TEST(GlassTerminal, EscapeCommandsErase) {
  Terminal t;
  feed(glass(t, 3), "line one\r\nline two\x1b=  \x1b*");
  EXPECT_EQ(rowText(t, 0), "");
  EXPECT_EQ(rowText(t, 1), "");
  // '!' and '#' address row 1, column 3, so erasing to the line end leaves "ghi".
  feed(t, "abcdef\r\nghij\x1b=!#\x1bT");
  EXPECT_EQ(rowText(t, 1), "ghi");
  feed(t, "\x1b=  \x1b" "C\x1bY");
  EXPECT_EQ(rowText(t, 0), "");
  EXPECT_EQ(rowText(t, 1), "");
}

// Nothing of the VT parser reads the output: its sequences print.
TEST(GlassTerminal, VtSequencesArePrinted) {
  Terminal t;
  feed(glass(t, 6), "\x1b[2Jok");
  // ESC and the '[' after it are swallowed; the rest prints.
  EXPECT_EQ(rowText(t, 0), "2Jok");
}

TEST(GlassTerminal, AttributesOnlyOnTheFirstTwo) {
  for (uint8_t emulation : {3, 4, 5, 7}) {
    SCOPED_TRACE(int(emulation));
    Terminal t;
    // Bold is preset to show whether the attribute byte replaces the flags or leaves them alone.
    t.activeCursor->pen.flags = CellFlag::Bold;
    feed(glass(t, emulation), "\x1bG\x03x");
    const Cell cell = t.grid->readCell(0, 0).cell;
    EXPECT_EQ(cell.codePoint, 'x');
    if (emulation <= 4) {
      EXPECT_EQ(cell.flags, CellFlag::Blink | CellFlag::Inverse);
    } else {
      // ESC G is swallowed; the attribute byte is a control and ignored.
      EXPECT_EQ(cell.flags, CellFlag::Bold);
    }
  }
  Terminal t;
  feed(glass(t, 5), "\x1bG4");
  EXPECT_EQ(rowText(t, 0), "4");
}

// ESC c is no reset here; a full reset keeps the emulation.
TEST(GlassTerminal, AFullResetKeepsTheEmulation) {
  Terminal t;
  feed(glass(t, 4), "ab\x1b" "cx");
  EXPECT_EQ(rowText(t, 0), "abx");
  t.fullReset();
  EXPECT_EQ(t.emulation, 4);
}

}  // namespace
}  // namespace talvenrik
