/*
 * Tests how the grid moves rows and columns, and how it records scrolls. The first tests use small
 * lettered screens on which a row is known by its letter, and check the shown text with the merged
 * scroll record. The random test applies the same operations to the grid and to a plain array of
 * rows, then compares the two cell by cell after each step. It also inspects raw storage, because
 * stale cells there can stay hidden from normal reads.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "terminal/screen/grid.h"
#include "terminal/screen/tests/grid_test_support.h"

namespace talvenrik {
namespace {

using grid_test::coloured;
using grid_test::rowText;
using grid_test::writeText;

// Row r gets three copies of the letter 'a' + r, so a row can be recognised after a move; 24 rows
// run from 'a' to 'x'.
Grid lettered(int32_t rows, int32_t columns) {
  Grid grid;
  grid.allocate(rows, columns);
  for (int32_t r = 0; r < rows; ++r) writeText(grid, r, 0, std::string(3, static_cast<char>('a' + r)));
  return grid;
}

std::string screen(const Grid& grid) {
  std::string text;
  for (int32_t r = 0; r < grid.rows; ++r) text += rowText(grid, r).substr(0, 3) + "|";
  return text;
}

TEST(GridScrollRecordTest, FullScreenScrollsMergeIntoOneRecord) {
  Grid grid = lettered(24, 80);
  for (int i = 0; i < 10; ++i) grid.moveRows(0, 23, 1, defaultBlankCell);
  EXPECT_EQ(grid.scrollValid, 1);
  EXPECT_EQ(grid.scrollTop, 0);
  EXPECT_EQ(grid.scrollBottom, 23);
  EXPECT_EQ(grid.scrollCount, 10);
  EXPECT_EQ(grid.scrollBuffer, 0);
  EXPECT_EQ(grid.damageValid, 1);
  // Ten rows have left the top, so the eleventh letter is now first.
  EXPECT_EQ(rowText(grid, 0).substr(0, 3), "kkk");
  for (int i = 0; i < 30; ++i) grid.scrollUpOne(defaultBlankCell, true);
  EXPECT_EQ(grid.scrollCount, 24);  // never more than the screen
  // A move of another region replaces the record instead of merging: the count starts again at 1.
  grid.moveRows(2, 10, 1, defaultBlankCell);
  EXPECT_EQ(grid.scrollTop, 2);
  EXPECT_EQ(grid.scrollBottom, 10);
  EXPECT_EQ(grid.scrollCount, 1);
}

TEST(GridScrollRecordTest, OppositeDirectionsDoNotCancel) {
  Grid grid = lettered(10, 8);
  grid.moveRows(2, 6, 2, defaultBlankCell);
  grid.moveRows(2, 6, 1, defaultBlankCell);
  EXPECT_EQ(grid.scrollCount, 3);
  // Going the other way starts a new record at -1; adding to the earlier 3 would have given 2.
  grid.moveRows(2, 6, -1, defaultBlankCell);
  EXPECT_EQ(grid.scrollTop, 2);
  EXPECT_EQ(grid.scrollCount, -1);
  grid.moveRows(2, 6, -9, defaultBlankCell);
  EXPECT_EQ(grid.scrollCount, -5);  // a move past the region records its height
}

TEST(GridScrollRecordTest, AMoveLargerThanTheRegionBlanksIt) {
  Grid grid = lettered(8, 6);
  // The region has three rows and the move asks for seven, so the rows are blanked and the count
  // stops at 3.
  grid.moveRows(2, 4, 7, coloured(0, 3));
  EXPECT_EQ(screen(grid), "aaa|bbb|...|...|...|fff|ggg|hhh|");
  EXPECT_EQ(grid.scrollCount, 3);
  EXPECT_EQ(grid.readCell(3, 5).cell, coloured(0, 3));
}

TEST(GridScrollRecordTest, ScrolledOutRowReadsBlankWhileItsStorageIsPending) {
  Grid grid = lettered(4, 10);
  grid.scrollUpOne(defaultBlankCell, true);
  EXPECT_EQ(screen(grid), "bbb|ccc|ddd|...|");
  // The recycled row was compact: it is simply emptied. A row of cells
  // becomes the pending erase with its text still in storage.
  grid.setCell(0, 0, coloured('B', 2));
  grid.scrollUpOne(defaultBlankCell, true);
  const int32_t physical = grid.physicalRow(0, 3);
  EXPECT_EQ(grid.pendingErase[0].row, physical);
  EXPECT_EQ(grid.rowStorage[0][physical][0].codePoint, 'B');
  EXPECT_EQ(rowText(grid, 3), "..........");
  // With no used columns the row reads as blank, although the 'B' is still in storage.
  EXPECT_EQ(grid.rowEntries[0][physical].usedColumns, 0);
}

TEST(GridScrollRecordTest, RegionMovesKeepTheRowsOutsideInPlace) {
  struct Case {
    int32_t start, end, n;
    const char* expected;
    bool ringAtZero;
  };
  const Case cases[] = {
      {1, 3, 1, "aaa|ccc|ddd|...|eee|fff|", true},
      {1, 3, -2, "aaa|...|...|bbb|eee|fff|", true},
      {0, 4, 1, "bbb|ccc|ddd|eee|...|fff|", false},  // taller than the rows outside: ring path
      {1, 5, 1, "aaa|ccc|ddd|eee|fff|...|", false},
      {0, 5, -1, "...|aaa|bbb|ccc|ddd|eee|", false},
      {0, 5, 3, "ddd|eee|fff|...|...|...|", false},
      {0, 5, -2, "...|...|aaa|bbb|ccc|ddd|", false},
  };
  for (const Case& c : cases) {
    Grid grid = lettered(6, 5);
    // Scrolling up and back down restores the order but loses the top row's text, so "aaa" is
    // written again before the case runs.
    grid.scrollUpOne(defaultBlankCell, true);  // start from a turned ring
    grid.moveRows(0, 5, -1, defaultBlankCell);
    writeText(grid, 0, 0, "aaa");
    ASSERT_EQ(screen(grid), "aaa|bbb|ccc|ddd|eee|fff|");
    grid.moveRows(c.start, c.end, c.n, defaultBlankCell);
    EXPECT_EQ(screen(grid), c.expected) << c.start << ".." << c.end << " by " << c.n;
    // Three rows moved with three outside leave the ring start at 0. For the taller regions just
    // the visible result is checked.
    if (c.ringAtZero) {
      EXPECT_EQ(grid.ringStart[0], 0) << c.start << ".." << c.end;
    }
  }
}

TEST(GridScrollRecordTest, ColumnScrollLeavesOtherColumnsAlone) {
  Grid grid;
  grid.allocate(4, 8);
  for (int32_t r = 0; r < 4; ++r) writeText(grid, r, 0, std::string(8, static_cast<char>('a' + r)));
  const Cell erase = coloured(0, 6);
  // Rows 0 to 3, columns 2 to 4, one step up: row 0 takes "bbb" from the row below in those
  // columns, and the bottom row gets the erase cell.
  grid.scrollColumnsUp(0, 3, 2, 4, 1, erase);
  EXPECT_EQ(rowText(grid, 0), "aabbbaaa");
  EXPECT_EQ(rowText(grid, 2), "ccdddccc");
  EXPECT_EQ(rowText(grid, 3), "dd...ddd");
  EXPECT_EQ(grid.readCell(3, 3).cell, erase);
  EXPECT_EQ(grid.readCell(3, 5).cell.codePoint, 'd');
  grid.scrollColumnsUp(0, 3, 5, 9, 1, erase);  // right beyond the screen: nothing
  EXPECT_EQ(rowText(grid, 0), "aabbbaaa");
}

// Random row moves, scrolls and writes against a plain model of the screen:
// the ring, compact rows and pending erases must never change what is shown.
class GridModel {
 public:
  GridModel(int32_t rows, int32_t columns)
      : rows_(static_cast<size_t>(rows), std::vector<Cell>(static_cast<size_t>(columns), defaultBlankCell)) {}
  void set(int32_t r, int32_t c, const Cell& cell) { rows_[r][c] = cell; }
  void fill(int32_t r, int32_t from, int32_t to, const Cell& cell) {
    for (int32_t c = from; c <= to; ++c) rows_[r][c] = cell;
  }
  // Positive n moves rows up, negative n down. In a region of five rows with n = 2, row 0 takes
  // old row 2, while row 3 would need row 5 and becomes blank. The old rows are copied first
  // because a downward move would overwrite its own sources.
  void move(int32_t start, int32_t end, int32_t n, const Cell& erase) {
    const int32_t h = end - start + 1;
    const int32_t m = std::min(std::abs(n), h);
    std::vector<std::vector<Cell>> old(rows_.begin() + start, rows_.begin() + end + 1);
    const std::vector<Cell> blank(rows_[0].size(), erase);
    for (int32_t i = 0; i < h; ++i) {
      const int32_t from = n > 0 ? i + m : i - m;
      rows_[start + i] = from >= 0 && from < h ? old[from] : blank;
    }
  }
  // Needs no copy: rows are filled from the top and read from further down, where nothing has been
  // changed yet.
  void scrollColumns(int32_t top, int32_t bottom, int32_t left, int32_t right, int32_t n, const Cell& erase) {
    const int32_t k = std::min(n, bottom - top + 1);
    for (int32_t r = top; r <= bottom; ++r) {
      for (int32_t c = left; c <= right; ++c) rows_[r][c] = r + k <= bottom ? rows_[r + k][c] : erase;
    }
  }
  const Cell& at(int32_t r, int32_t c) const { return rows_[r][c]; }

 private:
  std::vector<std::vector<Cell>> rows_;
};

// Checks in both buffers that storage past a row's used columns holds the grid's blank cell. Code
// that later widens a row may then count on blanks there. Columns inside the pending erase are
// exempt, and compact rows are skipped because their storage holds text bytes instead of cells.
void expectStorageInvariants(const Grid& grid, int step) {
  for (int b = 0; b < 2; ++b) {
    for (int32_t p = 0; p < grid.rows; ++p) {
      const GridRow& entry = grid.rowEntries[b][p];
      if (entry.compact) continue;
      const PendingErase& pending = grid.pendingErase[b];
      for (int32_t c = std::max(entry.usedColumns, 0); c < grid.columns; ++c) {
        if (pending.row == p && c >= pending.start && c < pending.end) continue;
        ASSERT_EQ(grid.rowStorage[b][p][c], grid.blankCell) << "step " << step << " position " << p << " col " << c;
      }
    }
  }
}

// Runs 4000 random operations on the grid and the model alike. Comparing after each one makes a
// failure name the step that caused it, and the fixed seed lets the same run be repeated. It
// returns void because fatal assertions need that.
void runAgainstModel(int32_t kRows, int32_t kColumns, uint32_t seed) {
  SCOPED_TRACE("screen " + std::to_string(kRows) + "x" + std::to_string(kColumns) + " seed " + std::to_string(seed));
  Grid grid;
  grid.allocate(kRows, kColumns);
  GridModel model(kRows, kColumns);
  std::mt19937 random(seed);
  // Both bounds are inclusive, as uniform_int_distribution has them.
  auto pick = [&](int32_t low, int32_t high) { return std::uniform_int_distribution<int32_t>(low, high)(random); };
  for (int step = 0; step < 4000; ++step) {
    // About one step in four erases with a coloured background, so a mix-up of the erase cell and
    // the default blank shows.
    const Cell erase = pick(0, 3) == 0 ? coloured(0, static_cast<uint16_t>(pick(0, 7))) : defaultBlankCell;
    const int32_t r = pick(0, kRows - 1);
    const int32_t c = pick(0, kColumns - 1);
    const int op = pick(0, 11);
    std::string description = "op " + std::to_string(op) + " r" + std::to_string(r) + " c" + std::to_string(c) +
                              " erase bg " + std::to_string(erase.background);
    switch (op) {
      case 0: {
        // The length is at most the columns left in the row, so this text never reaches past the
        // right edge. It repeats one letter, which is why text[0] serves for the whole run below.
        const std::string text(static_cast<size_t>(pick(1, kColumns - c)), static_cast<char>(pick('A', 'Z')));
        writeText(grid, r, c, text);
        for (size_t i = 0; i < text.size(); ++i) model.set(r, c + static_cast<int32_t>(i), coloured(text[0], ColorDefault));
        break;
      }
      case 1: {
        const Cell cell = coloured(static_cast<uint32_t>(pick('a', 'z')), static_cast<uint16_t>(pick(0, 3)));
        // Both calls must show the same cell, so the model does not care which was picked.
        if (pick(0, 1)) {
          grid.printCell(r, c, cell);
        } else {
          grid.setCell(r, c, cell);
        }
        model.set(r, c, cell);
        break;
      }
      case 2: {
        const int32_t to = pick(c, kColumns - 1);
        grid.eraseSpan(r, c, to, erase);
        model.fill(r, c, to, erase);
        break;
      }
      case 3:
        grid.scrollUpOne(erase, true);
        model.move(0, kRows - 1, 1, erase);
        break;
      case 4:
      case 5: {
        const int32_t end = pick(r, kRows - 1);
        // The distance can exceed the region's height in both directions, which covers moves that
        // blank the region.
        int32_t n = pick(-kRows, kRows);
        if (n == 0) n = 1;
        description += " end " + std::to_string(end) + " n " + std::to_string(n);
        grid.moveRows(r, end, n, erase);
        model.move(r, end, n, erase);
        break;
      }
      case 6: {
        const int32_t bottom = pick(r, kRows - 1);
        const int32_t right = pick(c, kColumns - 1);
        const int32_t n = pick(1, kRows);
        grid.scrollColumnsUp(r, bottom, c, right, n, erase);
        model.scrollColumns(r, bottom, c, right, n, erase);
        break;
      }
      case 7: {
        // Narrow runs in a non-default rendition.
        uint32_t table[95];
        // Maps the 95 printable ASCII codes, 0x20 to 0x7E, to themselves.
        for (int i = 0; i < 95; ++i) table[i] = static_cast<uint32_t>(0x20 + i);
        const uint8_t bytes[3] = {'x', 'y', 'z'};
        const Cell pen = coloured(0, 5);
        grid.putNarrowRun(r, c, pen, 3, bytes, table);
        // The run may start near the right edge; the part beyond it is dropped.
        for (int32_t i = 0; i < 3 && c + i < kColumns; ++i) model.set(r, c + i, coloured(bytes[i], 5));
        break;
      }
      case 8: {
        const uint32_t text[2] = {0x4E00 + static_cast<uint32_t>(pick(0, 9)), 0x4E10};
        const int32_t n = pick(1, 2);
        Cell pen = coloured(0, static_cast<uint16_t>(pick(0, 2)));
        // For a result other than 1 the model stays as it was, so the comparison below also checks
        // that a refused run changed nothing.
        if (grid.putWideRun(r, c, pen, text, n) == 1) {
          for (int32_t i = 0; i < n; ++i) {
            Cell lead = pen;
            lead.codePoint = text[i];
            // The pair for text[i] starts at column c + 2 * i: two characters at column 3 fill 3
            // to 6. The tail keeps the pen's background and has no text.
            lead.flags = CellFlag::WideLead;
            Cell tail = pen;
            tail.flags = CellFlag::WideTail;
            model.set(r, c + 2 * i, lead);
            model.set(r, c + 2 * i + 1, tail);
          }
        }
        break;
      }
      case 9: {
        // The count may be 0 or reach past the right edge; the model writes nothing for the first
        // and clips the second.
        const int32_t n = pick(0, kColumns);
        const Cell cell = pick(0, 1) ? erase : coloured(static_cast<uint32_t>(pick('a', 'c')), 1);
        grid.fillRowWithCell(r, c, cell, n);
        if (n > 0) model.fill(r, c, std::min(c + n - 1, kColumns - 1), cell);
        break;
      }
      case 10: {
        // edge is one past the last column affected, so starting at c + 1 keeps the span from
        // being empty.
        const int32_t edge = pick(c + 1, kColumns);
        const int32_t n = pick(1, kColumns);
        const bool remove = pick(0, 1) == 1;
        grid.shiftCellsInRow(r, c, edge, n, erase, remove);
        const int32_t k = std::min(n, edge - c);
        // The row is copied first, since shifting right would otherwise read cells already
        // replaced.
        std::vector<Cell> row;
        for (int32_t i = 0; i < kColumns; ++i) row.push_back(model.at(r, i));
        for (int32_t i = c; i < edge; ++i) {
          // With c = 2, edge = 6 and k = 1, removing gives column 2 the cell from 3 and erases
          // column 5; inserting erases column 2 and gives column 5 the cell from 4.
          const int32_t from = remove ? i + k : i - k;
          model.set(r, i, from >= c && from < edge ? row[from] : erase);
        }
        break;
      }
      case 11: {
        Cell cells[4];
        for (Cell& cell : cells) {
          cell = pick(0, 2) ? coloured(static_cast<uint32_t>(pick('k', 'm')), 2) : defaultBlankCell;
        }
        const int32_t n = pick(1, 4);
        // May begin up to two columns left of c and so before column 0, which exercises clipping
        // at both ends.
        const int32_t at = c - pick(0, 2);
        grid.putCells(r, at, cells, n);
        for (int32_t i = 0; i < n; ++i) {
          if (at + i >= 0 && at + i < kColumns) model.set(r, at + i, cells[i]);
        }
        break;
      }
    }
    for (int32_t row = 0; row < kRows; ++row) {
      for (int32_t col = 0; col < kColumns; ++col) {
        ASSERT_EQ(grid.readCell(row, col).cell, model.at(row, col)) << "step " << step << " at " << row << "," << col << " after " << description;
      }
    }
    expectStorageInvariants(grid, step);
    // A fatal assertion ends just the function it stands in, so a failure in the storage check has
    // to be picked up here to stop the loop.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(GridScrollRecordTest, RandomMovesAndWritesMatchAPlainModel) {
  struct Case {
    int32_t rows, columns;
    uint32_t seed;
  };
  // The single row, the row pair and the four-column screen make moves and runs meet the edges far
  // more often than the 7 by 12 one.
  for (const Case c : {Case{7, 12, 20261213}, Case{1, 5, 7}, Case{2, 17, 11}, Case{9, 4, 3}}) {
    runAgainstModel(c.rows, c.columns, c.seed);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace talvenrik
