/*
 * Checks that output sent to the status line stays off the main screen and that the editing
 * functions work on its single row. Output goes there only after a writable status line has been
 * chosen and then selected; until both are done the main screen receives it.
 */
#include <gtest/gtest.h>

#include <string>

#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;

std::string statusText(const Terminal& t, int32_t n) {
  std::string out;
  for (int32_t i = 0; i < n; ++i) {
    // A missing status line reads like an empty one, as dots.
    const uint32_t c = t.statusLine ? t.statusLine[i].codePoint : 0;
    out.push_back(c == 0 ? '.' : static_cast<char>(c));
  }
  return out;
}

TEST(StatusLine, OutputGoesThereAndLeavesTheScreenAlone) {
  Terminal t;
  (void)feed(t, "\x1b[1$~\x1b[1$}");
  EXPECT_EQ(t.statusLineActive, 0);
  (void)feed(t, "\x1b[2$~\x1b[1$}abc");
  EXPECT_EQ(t.statusLineActive, 1);
  EXPECT_EQ(statusText(t, 5), "abc..");
  EXPECT_EQ(t.statusLine[3], defaultBlankCell);  // blank in the default colours
  EXPECT_EQ(t.statusColumn, 3);
  EXPECT_EQ(t.activeCursor->column, 0);
  EXPECT_EQ(t.grid->peekCell(0, 0)->codePoint, 0u);
  (void)feed(t, "\x1b[5;10H");
  // Positioning takes only the column, 10 - 1 = 9; the row has no meaning here.
  EXPECT_EQ(t.statusColumn, 9);
  EXPECT_EQ(t.activeCursor->row, 0);
  (void)feed(t, "\x1b[0$}\x1b[2$~");
  // Choosing the same type again keeps the text, while a change of type and back clears it.
  EXPECT_EQ(statusText(t, 3), "abc");
  (void)feed(t, "\x1b[1$~\x1b[2$~");
  EXPECT_EQ(statusText(t, 3), "...");
}

TEST(StatusLine, EditingFunctions) {
  struct Case {
    const char* name;
    int32_t column;
    std::string edit;
    std::string expected;  // cells 0..7 and 76..79
  };
  const Case cases[] = {
      {"EL 1 before the start", -1, "\x1b[1K", ".bcdefgh|wxyz"},
      {"EL 0", 3, "\x1b[K", "abc.....|...."},
      {"ED 3 does nothing", 3, "\x1b[3J", "abcdefgh|wxyz"},
      {"ICH at 78", 78, "\x1b[3@", "abcdefgh|wx.."},
      {"ICH", 1, "\x1b[2@", "a..bcdef|--wx"},
      {"DCH", 1, "\x1b[2P", "adefgh--|yz.."},
      {"ECH", 2, "\x1b[3X", "ab...fgh|wxyz"},
  };
  for (const auto& c : cases) {
    Terminal t;
    (void)feed(t, "\x1b[2$~\x1b[1$}");
    std::string text;
    for (int i = 0; i < 80; ++i) text.push_back(i < 8 ? static_cast<char>('a' + i) : i >= 76 ? "wxyz"[i - 76] : '-');
    (void)feed(t, text);
    // Set directly so that a case can start at -1, which EL 1 treats as column 0.
    t.statusColumn = c.column;
    (void)feed(t, c.edit);
    std::string cells = statusText(t, 80);
    EXPECT_EQ(cells.substr(0, 8) + "|" + cells.substr(76), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace talvenrik
