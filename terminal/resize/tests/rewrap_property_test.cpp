// Rewrapping to a narrower width and back gives the text back: random lines
// of ASCII, wide, combining and emoji characters, held within the scrollback.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "terminal/parser/tests/screen_text.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;

constexpr int32_t kRows = 8;
constexpr int32_t kColumns = 30;

// One row's cells: scrollback line or screen row.
std::vector<Cell> viewLineCells(Terminal& t, int32_t line, bool& wrapped) {
  std::vector<Cell> cells;
  if (line < t.scrollbackCount) {
    const ScrollbackLine* l = t.scrollback->lineAt(line);
    wrapped = l->wrapped != 0;
    if (l->cells != nullptr) cells.assign(l->cells, l->cells + l->cellCount);
  } else {
    const int32_t row = line - t.scrollbackCount;
    wrapped = (t.grid->rowMeta(0, row)->rowFlags & RowFlag::Wrapped) != 0;
    for (int32_t c = 0; c < t.columns; ++c) cells.push_back(t.grid->readCell(row, c).cell);
  }
  while (!cells.empty() && isRewrapBlank(cells.back())) cells.pop_back();
  return cells;
}

struct View {
  std::vector<std::string> lines;  // logical lines up to the cursor's
  size_t cursorLine = 0;
  size_t cellsBeforeCursor = 0;  // non-blank cells of its line before the cursor
  int64_t markLine = -1;         // logical line of the prompt mark
  bool straddles = false;        // a wide character cut by a row's end
};

View read(Terminal& t) {
  View v;
  const int32_t cursorLine = t.scrollbackCount + t.cursors[0].row;
  // A pending wrap stands after the cell the cursor is on.
  const size_t cursorColumn = static_cast<size_t>(t.cursors[0].column + t.cursors[0].wrapPending);
  std::string text;
  size_t nonBlank = 0;
  for (int32_t line = 0; line < t.scrollbackCount + t.rows; ++line) {
    bool wrapped = false;
    const std::vector<Cell> cells = viewLineCells(t, line, wrapped);
    if (line == t.promptMarkRow) v.markLine = static_cast<int64_t>(v.lines.size());
    for (size_t i = 0; i < cells.size(); ++i) {
      const Cell& cell = cells[i];
      if ((cell.flags & CellFlag::WideLead) && (i + 1 >= cells.size() || !(cells[i + 1].flags & CellFlag::WideTail))) {
        v.straddles = true;
      }
      if (i == 0 && (cell.flags & CellFlag::WideTail)) v.straddles = true;
      if (line == cursorLine && i == cursorColumn) v.cellsBeforeCursor = nonBlank;
      nonBlank += isRewrapBlank(cell) ? 0 : 1;
      text += testing_support::cellsText(t, &cell, 1).empty() ? " " : testing_support::cellsText(t, &cell, 1);
    }
    if (line == cursorLine && cursorColumn >= cells.size()) v.cellsBeforeCursor = nonBlank;
    if (!wrapped || line + 1 == t.scrollbackCount + t.rows) {
      v.lines.push_back(text);
      text.clear();
      nonBlank = 0;
      if (line >= cursorLine) {
        v.cursorLine = v.lines.size() - 1;
        break;
      }
    }
  }
  return v;
}

std::string randomLine(std::mt19937& random) {
  static const char* const kPieces[] = {
      "a", "b", "x", " ", "7", "\xe4\xb8\xad" /* wide */, "e\xcc\x81" /* combining */,
      "\xf0\x9f\x98\x80" /* emoji */, "\xe3\x81\x82",
  };
  std::string line;
  const uint32_t n = random() % 30;
  for (uint32_t i = 0; i < n; ++i) line += kPieces[random() % std::size(kPieces)];
  return line;
}

TEST(RewrapProperty, NarrowerAndBackGivesTheLinesBack) {
  std::mt19937 random(1234);
  for (int round = 0; round < 60; ++round) {
    Terminal t;
    t.scrollbackLimit = 1000;
    t.resize(kRows, kColumns, false);
    const uint32_t lines = 3 + random() % 18;
    for (uint32_t i = 0; i < lines; ++i) {
      feed(t, randomLine(random));
      if (i + 1 < lines) feed(t, "\r\n");
    }
    // The mark on the first line of a random logical line of the view.
    const int32_t viewLines = t.scrollbackCount + t.cursors[0].row + 1;
    int32_t mark = static_cast<int32_t>(random() % static_cast<uint32_t>(viewLines));
    while (mark > 0) {
      bool wrapped = false;
      (void)viewLineCells(t, mark - 1, wrapped);
      if (!wrapped) break;
      --mark;
    }
    t.promptMarkRow = mark;
    const View before = read(t);
    ASSERT_FALSE(before.straddles);

    const int32_t narrow = 2 + static_cast<int32_t>(random() % (kColumns - 2));
    ASSERT_TRUE(t.resize(kRows, narrow, true));
    const View middle = read(t);
    EXPECT_FALSE(middle.straddles) << "round " << round << " width " << narrow;
    EXPECT_EQ(middle.lines, before.lines) << "round " << round << " width " << narrow;
    EXPECT_EQ(middle.cursorLine, before.cursorLine);
    EXPECT_EQ(middle.cellsBeforeCursor, before.cellsBeforeCursor);
    EXPECT_EQ(middle.markLine, before.markLine) << "round " << round << " width " << narrow;

    ASSERT_TRUE(t.resize(kRows, kColumns, true));
    const View after = read(t);
    EXPECT_EQ(after.lines, before.lines) << "round " << round << " width " << narrow;
    EXPECT_EQ(after.cursorLine, before.cursorLine);
    EXPECT_EQ(after.cellsBeforeCursor, before.cellsBeforeCursor);
    EXPECT_EQ(after.markLine, before.markLine);
    EXPECT_FALSE(after.straddles);
  }
}

}  // namespace
}  // namespace talvenrik
