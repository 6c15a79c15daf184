/*
 * Pins down writing a stretch of printable ASCII into a grid row in one step instead of character
 * by character. The steps are tested first on their own: whether the terminal state allows a run,
 * how many bytes qualify, how many of those to write now, and which style and blank to use.
 * MiniWriter then chains length, trimming, cell writing and cursor movement in the order they
 * depend on each other, since each step takes the result of the one before. The last test uses a
 * randomized comparison, with per-cell writes on a second grid as the reference for cells, row
 * lengths and damage.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "terminal/print/ascii_run_writer.h"
#include "terminal/parser/terminal.h"
#include "core/tests/test_bytes.h"

namespace talvenrik {
namespace {

using test_support::rawBytes;

// Each case starts from a fresh terminal with the cursor at row 3, column 10 and changes one
// condition, so a refusal can be traced to that condition alone. The two cases expected to pass
// guard against a check that refuses too much.
TEST(CanWriteRun, EveryPreconditionDeclinesOnItsOwn) {
  auto ready = [](Terminal& t) {
    t.resize(24, 80, false);
    t.activeCursor->row = 3;
    t.activeCursor->column = 10;
  };
  {
    // Proves that the common starting state is accepted; without this, the declining cases could
    // pass for an unrelated reason.
    Terminal t;
    ready(t);
    ASSERT_TRUE(t.canWriteRun());
  }

  struct Case {
    const char* name;
    void (*apply)(Terminal&);
    bool allowed;
  };
  const Case cases[] = {
      {"no grid", [](Terminal& t) { t.grid.reset(); }, false},
      {"status line", [](Terminal& t) { t.statusLineActive = 1; }, false},
      {"insert mode", [](Terminal& t) { t.modes.insertMode = 1; }, false},
      {"wrap pending", [](Terminal& t) { t.activeCursor->wrapPending = 1; }, false},
      {"margin bell", [](Terminal& t) { t.modes.marginBell = 1; }, false},
      {"right to left", [](Terminal& t) { t.modes.rightToLeft = 1; }, false},
      {"single shift", [](Terminal& t) { t.singleShift = 2; }, false},
      {"vt52 graphics", [](Terminal& t) { t.modes.vt52Graphics = 1; }, false},
      {"double width row", [](Terminal& t) { t.grid->rowMeta(t.activeBuffer, 3)->lineAttribute = 1; }, false},
      {"double width elsewhere", [](Terminal& t) { t.grid->rowMeta(t.activeBuffer, 4)->lineAttribute = 1; }, true},
      {"row below screen", [](Terminal& t) { t.activeCursor->row = 24; }, false},
      {"column beyond edge", [](Terminal& t) { t.activeCursor->column = 80; }, false},
      {"inside margins",
       [](Terminal& t) {
         // Column 10 lies within margins 5 to 20, so margin mode by itself must not block a run.
         t.modes.leftRightMarginMode = 1;
         t.activeCursor->leftMargin = 5;
         t.activeCursor->rightMargin = 20;
       },
       true},
      {"left of margins",
       [](Terminal& t) {
         // Column 10 is one short of the left margin at 11, the nearest position outside on that
         // side.
         t.modes.leftRightMarginMode = 1;
         t.activeCursor->leftMargin = 11;
         t.activeCursor->rightMargin = 20;
       },
       false},
      {"right of margins",
       [](Terminal& t) {
         // Column 10 is one past the right margin at 9, the nearest position outside on the other
         // side.
         t.modes.leftRightMarginMode = 1;
         t.activeCursor->leftMargin = 0;
         t.activeCursor->rightMargin = 9;
       },
       false},
  };
  for (const Case& c : cases) {
    Terminal t;
    ready(t);
    c.apply(t);
    EXPECT_EQ(t.canWriteRun(), c.allowed) << c.name;
  }
}

// The length is the smallest of three limits: bytes left, cells left, and distance to the first
// non-printable byte. In this text CR is at index 11 and "next" starts at 13, so starting at 6
// gives the 5 bytes of "world", starting at 13 stops at the end of the data after 4, and starting
// on the CR gives 0.
TEST(AsciiRunLength, BoundedByDataCellsAndTheFirstNonPrintable) {
  const std::string text = "hello world\r\nnext";
  const auto end = static_cast<int32_t>(text.size());
  EXPECT_EQ(asciiRunLength(rawBytes(text), 0, end, 80), 11);
  EXPECT_EQ(asciiRunLength(rawBytes(text), 0, end, 4), 4);
  EXPECT_EQ(asciiRunLength(rawBytes(text), 6, end, 80), 5);
  EXPECT_EQ(asciiRunLength(rawBytes(text), 13, end, 80), 4);
  EXPECT_EQ(asciiRunLength(rawBytes(text), 11, end, 80), 0);
  EXPECT_EQ(asciiRunLength(rawBytes(text), 0, end, 0), 0);
}

TEST(AsciiRunToWrite, TheCheckedFormLeavesTheLastCharacterUnlessOutputContinues) {
  struct Case {
    std::string text;
    int32_t length;
    bool checked;
    int32_t expected;
  };
  // The length column is what the run scan would already have found; the bytes after it decide
  // whether the checked form holds one back. ESC followed by [ keeps all 6, while ESC followed by
  // 7 keeps 5. That second literal is split because a hex escape would otherwise swallow the 7 as
  // another digit.
  const Case cases[] = {
      {"abcdef", 6, false, 6},
      {"abcdef", 6, true, 5},  // ends the chunk: the last character takes the single road
      {"abcdef\n", 6, true, 6},
      {"abcdef\x1b[0m....", 6, true, 6},
      {"abcdef\x1b" "7", 6, true, 5},
      {"abcdef\xe3\x81\x82", 6, true, 6},
      {"abcdef\x07", 6, true, 5},
      {"ab", 2, true, 0},  // one left is not a run
      {"ab\r", 2, true, 2},
      {"a", 1, false, 0},
      {"abcdefgh", 4, true, 4},  // cut by the cells left: the next byte is printable
  };
  for (const Case& c : cases) {
    EXPECT_EQ(asciiRunToWrite(rawBytes(c.text), 0, static_cast<int32_t>(c.text.size()), c.length, c.checked),
              c.expected)
        << c.text << " " << c.checked;
  }
}

// The writer's steps as a terminal strings them together, over a cursor.
struct MiniWriter {
  // Must be allocated before write is called, because the right edge is taken from its column
  // count.
  Grid grid;
  int32_t row = 0;
  int32_t column = 0;
  bool wrapPending = false;
  Cell pen = defaultBlankCell;
  // Null writes each byte as its own code point; otherwise it needs 95 entries, indexed by byte
  // minus 0x20.
  const uint32_t* table = nullptr;

  // Returns the number of bytes consumed from position. Zero means that neither the grid nor the
  // cursor was touched and the character has to be written another way.
  int32_t write(const std::string& text, int32_t position, bool checked) {
    const int32_t end = static_cast<int32_t>(text.size());
    const int32_t edge = grid.columns - 1;
    // A pending wrap must be resolved before more text fits, and write never does that itself, so
    // it keeps returning 0 until the caller clears the flag.
    if (wrapPending || column > edge) return 0;
    int32_t n = asciiRunLength(rawBytes(text), position, end, edge - column + 1);
    n = asciiRunToWrite(rawBytes(text), position, end, n, checked);
    if (n == 0) return 0;
    writeAsciiRunCells(grid, row, column, n, pen, spanBlankCell(pen), rawBytes(text) + position, table);
    // Takes the last column written, not the next free one. With 80 columns a full row ends at 79,
    // the edge, so the cursor stays there with the wrap pending; ending at 3 of 10 columns moves
    // it to 4.
    const RunCursor after = cursorAfterRun(column + n - 1, edge);
    column = after.column;
    wrapPending = after.wrapPending;
    return n;
  }
};

TEST(SpanStyle, IsThePenWithItsLinkAndTheSpanBlankOfThat) {
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    Cell pen;
    auto* bytes = reinterpret_cast<uint8_t*>(&pen);
    // Random raw bytes reach all fields of the cell, so one that spanStyleOf failed to carry over
    // would show up. The fixed seed keeps failures repeatable.
    for (size_t i = 0; i < sizeof pen; ++i) bytes[i] = static_cast<uint8_t>(random());
    const auto link = static_cast<uint16_t>(random());
    Cell expected = pen;
    expected.linkId = link;
    const SpanStyle style = spanStyleOf(pen, link);
    EXPECT_EQ(style.style, expected) << round;
    // The blank has to be derived after the link is replaced, not from the pen as it was passed
    // in.
    EXPECT_EQ(style.blank, spanBlankCell(expected)) << round;
  }
}

TEST(AsciiRunWriter, ALongLineFillsTheRowAndLeavesTheWrapPending) {
  MiniWriter writer;
  writer.grid.allocate(24, 80);
  const std::string line(200, 'x');
  EXPECT_EQ(writer.write(line, 0, false), 80);
  EXPECT_EQ(writer.column, 79);
  EXPECT_TRUE(writer.wrapPending);
  EXPECT_EQ(writer.write(line, 80, false), 0);  // the 81st goes the single road, which wraps
  EXPECT_EQ(writer.grid.rowLength(0), 80);
}

TEST(AsciiRunWriter, TranslatesThroughADesignatedSet) {
  uint32_t lineDrawing[95];
  // Starts as an identity mapping for 0x20 to 0x7E, then three letters are redirected to
  // box-drawing code points.
  for (uint32_t i = 0; i < 95; ++i) lineDrawing[i] = 0x20 + i;
  lineDrawing['l' - 0x20] = 0x250C;
  lineDrawing['q' - 0x20] = 0x2500;
  lineDrawing['k' - 0x20] = 0x2510;
  MiniWriter writer;
  writer.grid.allocate(4, 10);
  writer.table = lineDrawing;
  EXPECT_EQ(writer.write("lqqk", 0, false), 4);
  const uint32_t expected[] = {0x250C, 0x2500, 0x2500, 0x2510};
  for (int32_t c = 0; c < 4; ++c) EXPECT_EQ(writer.grid.readCell(0, c).cell.codePoint, expected[c]);
  EXPECT_EQ(writer.column, 4);
}

// The run writer against the same characters written one cell at a time,
// each with its own span preparation: cells, used length and damage must be
// identical, over rows holding wide pairs the run cuts at either end,
// styled cells, compact rows and deferred erases.
TEST(AsciiRunWriter, WritesExactlyWhatCellByCellWritesWould) {
  constexpr int32_t kColumns = 24;
  uint32_t table[95];
  for (uint32_t i = 0; i < 95; ++i) table[i] = 0x2500 + i;
  std::mt19937 random(2024);
  auto pick = [&](int n) { return static_cast<int32_t>(random() % static_cast<uint32_t>(n)); };

  for (int round = 0; round < 600; ++round) {
    Grid runGrid;
    Grid cellGrid;
    runGrid.allocate(3, kColumns);
    cellGrid.allocate(3, kColumns);
    const int32_t row = pick(3);
    // Runs one action on both grids. Random values must be drawn before the call, since drawing
    // inside the action would give the grids different contents.
    auto both = [&](auto&& action) {
      action(runGrid);
      action(cellGrid);
    };
    // Contents: plain ASCII, styled cells and wide pairs.
    for (int32_t c = 0; c < kColumns; ++c) {
      const int kind = pick(5);
      if (kind == 0) continue;
      Cell cell = defaultBlankCell;
      // A wide pair needs two cells; in the last column this kind falls through and becomes a
      // plain letter instead.
      if (kind == 4 && c + 1 < kColumns) {
        cell.codePoint = 0x4E00 + static_cast<uint32_t>(c);
        cell.flags = CellFlag::WideLead;
        Cell tail = cell;
        tail.codePoint = 0;
        tail.flags = CellFlag::WideTail;
        both([&](Grid& g) {
          g.setCell(row, c, cell);
          g.setCell(row, c + 1, tail);
        });
        ++c;
        continue;
      }
      cell.codePoint = 'a' + static_cast<uint32_t>(pick(26));
      if (kind == 3) cell.background = static_cast<uint16_t>(1 + pick(3));
      both([&](Grid& g) { g.setCell(row, c, cell); });
    }
    if (pick(4) == 0) both([&](Grid& g) { g.scrollUpOne(g.blankCell, true); });

    Cell style = defaultBlankCell;
    if (pick(2) == 0) style.background = static_cast<uint16_t>(1 + pick(3));
    if (pick(4) == 0) style.flags = CellFlag::Bold;
    const Cell blank = spanBlankCell(style);
    const uint32_t* charset = pick(4) == 0 ? table : nullptr;
    const int32_t column = pick(kColumns - 1);
    // Keeps the run inside the row: starting at column 22 of 24, n is 1 or 2, and the final cell
    // is at most 23.
    const int32_t n = 1 + pick(kColumns - column);
    std::string text;
    // Bytes stay within 0x20 to 0x7E, so the charset index is 0 to 94. The extra weight on a, b
    // and c makes repeated characters more common.
    for (int32_t i = 0; i < n; ++i) text += static_cast<char>(pick(4) == 0 ? 'a' + pick(3) : 0x20 + pick(95));

    // Clears the damage left by filling and scrolling, so that the later comparison sees just what
    // the write under test marks.
    both([&](Grid& g) {
      g.dirty = 0;
      for (int32_t r = 0; r < g.rows; ++r) g.rowDirty[r] = 0;
    });
    writeAsciiRunCells(runGrid, row, column, n, style, blank, rawBytes(text), charset);
    for (int32_t i = 0; i < n; ++i) {
      Cell cell = style;
      const auto byte = static_cast<uint8_t>(text[static_cast<size_t>(i)]);
      cell.codePoint = charset ? charset[byte - 0x20] : byte;
      // Preparation comes before the cell is stored and covers that single column, using the same
      // blank as the run.
      cellGrid.prepareSpanForWrite(row, column + i, column + i, blank);
      cellGrid.setCell(row, column + i, cell);
    }

    SCOPED_TRACE(::testing::Message() << "round " << round << " column " << column << " n " << n);
    // All three rows are compared, not just the written one, so a run spilling into a neighbouring
    // row is caught too.
    for (int32_t r = 0; r < 3; ++r) {
      for (int32_t c = 0; c < kColumns; ++c) {
        ASSERT_EQ(runGrid.readCell(r, c).cell, cellGrid.readCell(r, c).cell) << "row " << r << " column " << c;
      }
      ASSERT_EQ(runGrid.rowLength(r), cellGrid.rowLength(r)) << "row " << r;
      ASSERT_EQ(runGrid.rowDirty[r], cellGrid.rowDirty[r]) << "row " << r;
    }
    ASSERT_EQ(runGrid.dirty, cellGrid.dirty);
  }
}

}  // namespace
}  // namespace talvenrik
