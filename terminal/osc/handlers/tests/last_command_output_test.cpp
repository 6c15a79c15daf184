#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/parser/terminal.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;

constexpr uint8_t kPrompt = 0x1;
constexpr uint8_t kOutput = 0x4;

// A 5-row screen; `marks` lists (screen row, mark) pairs set while the rows
// are on the screen, `scrolled` lines are then pushed into the scrollback
// and the cursor ends on `cursorRow`.
struct MarkedScreen {
  std::vector<std::pair<int32_t, uint8_t>> marks;
  int32_t scrolled = 0;
  int32_t cursorRow = 0;
  bool found = false;
  int32_t first = 0;
  int32_t last = 0;
};

TEST(LastCommandOutput, RangeFollowsTheMarks) {
  const MarkedScreen cases[] = {
      // Output started on the cursor's own row: that row alone.
      {{{3, kOutput}}, 0, 3, true, 3, 3},
      // A prompt right after the output start: the start line alone.
      {{{1, kOutput}, {2, kPrompt}}, 0, 4, true, 1, 1},
      // Output up to the next prompt, the older output ignored.
      {{{0, kOutput}, {1, kPrompt}, {2, kOutput}, {4, kPrompt}}, 0, 4, true, 2, 3},
      // Started two lines before the screen scrolled: scrollback into screen.
      {{{2, kOutput}}, 3, 2, true, 2, 5},
      // No output mark anywhere.
      {{{1, kPrompt}}, 0, 2, false, 0, 0},
  };
  for (const MarkedScreen& c : cases) {
    Terminal t;
    t.scrollbackLimit = 100;
    ASSERT_TRUE(t.resize(5, 10, false));
    for (const auto& [row, mark] : c.marks) t.grid->rowMeta(t.activeBuffer, row)->promptMarks |= mark;
    std::string lines = "\x1b[5;1H";
    for (int32_t i = 0; i < c.scrolled; ++i) lines += "\n";
    feed(t, lines);
    t.activeCursor->row = c.cursorRow;
    int32_t first = -1;
    int32_t last = -1;
    ASSERT_EQ(t.lastCommandOutputRange(first, last), c.found) << c.scrolled << " " << c.cursorRow;
    if (!c.found) continue;
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(last, c.last);
  }
}

// A terminal without a grid (one being restored) keeps its row marks in the
// row flag table: marks made there are found there.
TEST(LastCommandOutput, TerminalWithoutGridReadsItsRowFlagTable) {
  Terminal t(1);
  ASSERT_EQ(t.grid, nullptr);
  t.activeCursor->row = 2;
  t.markCursorRow(kOutput);
  t.activeCursor->row = 6;
  t.markCursorRow(kPrompt);
  t.activeCursor->row = 9;
  int32_t first = -1;
  int32_t last = -1;
  ASSERT_TRUE(t.lastCommandOutputRange(first, last));
  EXPECT_EQ(first, 2);
  EXPECT_EQ(last, 5);
}

}  // namespace
}  // namespace talvenrik
