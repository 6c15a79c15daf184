// Cell writes and scrolls of the screen storage: ns per cell for runs of
// narrow, wide and combining characters, ns per scroll of a whole screen.

#include <benchmark/benchmark.h>

#include <vector>

#include "terminal/side_tables/cluster_table.h"
#include "terminal/screen/grid.h"

namespace talvenrik {
namespace {

struct ScreenSize {
  int32_t rows;
  int32_t columns;
};

ScreenSize sizeOf(const benchmark::State& state) {
  return ScreenSize{static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1))};
}

void perCell(benchmark::State& state, int64_t cells) {
  state.counters["per_cell"] =
      benchmark::Counter(static_cast<double>(cells), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void perScroll(benchmark::State& state, int64_t scrolls) {
  state.counters["per_scroll"] =
      benchmark::Counter(static_cast<double>(scrolls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

Cell colouredPen() {
  Cell pen = defaultBlankCell;
  pen.foreground = 2;
  pen.flags = CellFlag::Bold;
  return pen;
}

// ASCII in the blank rendition: the compact byte form.
void BM_NarrowCompact(benchmark::State& state) {
  const ScreenSize size = sizeOf(state);
  Grid grid;
  grid.allocate(size.rows, size.columns);
  std::vector<uint8_t> text(static_cast<size_t>(size.columns));
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>('a' + i % 26);
  int64_t cells = 0;
  uint8_t shift = 0;
  for (auto _ : state) {
    text[0] = static_cast<uint8_t>('A' + shift++ % 26);  // a change on every pass
    for (int32_t r = 0; r < size.rows; ++r) {
      const bool ok = grid.tryCompactWrite(grid.physicalRow(0, r), r, 0, size.columns - 1, grid.blankCell,
                                           text.data(), true);
      benchmark::DoNotOptimize(ok);
    }
    cells += int64_t{size.rows} * size.columns;
  }
  perCell(state, cells);
}

// Runs of narrow characters in a coloured rendition, through the character set table.
void BM_NarrowRun(benchmark::State& state) {
  const ScreenSize size = sizeOf(state);
  Grid grid;
  grid.allocate(size.rows, size.columns);
  uint32_t table[95];
  for (int i = 0; i < 95; ++i) table[i] = static_cast<uint32_t>(0x20 + i);
  std::vector<uint8_t> text(static_cast<size_t>(size.columns));
  const Cell pens[2] = {colouredPen(), [] {
                          Cell pen = colouredPen();
                          pen.foreground = 3;
                          return pen;
                        }()};
  int64_t cells = 0;
  int pass = 0;
  for (auto _ : state) {
    const Cell& pen = pens[pass++ & 1];
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>('a' + (i + static_cast<size_t>(pass)) % 26);
    for (int32_t r = 0; r < size.rows; ++r) grid.putNarrowRun(r, 0, pen, size.columns, text.data(), table);
    cells += int64_t{size.rows} * size.columns;
  }
  perCell(state, cells);
}

void BM_WideRun(benchmark::State& state) {
  const ScreenSize size = sizeOf(state);
  Grid grid;
  grid.allocate(size.rows, size.columns);
  const int32_t n = size.columns / 2;
  std::vector<uint32_t> text(static_cast<size_t>(n));
  int64_t cells = 0;
  uint32_t pass = 0;
  for (auto _ : state) {
    ++pass;
    for (int32_t i = 0; i < n; ++i) text[static_cast<size_t>(i)] = 0x4E00 + (static_cast<uint32_t>(i) + pass) % 2000;
    for (int32_t r = 0; r < size.rows; ++r) benchmark::DoNotOptimize(grid.putWideRun(r, 0, defaultBlankCell, text.data(), n));
    cells += int64_t{size.rows} * n * 2;
  }
  perCell(state, cells);
}

// Base characters with one inline mark, every fourth with a second mark that
// interns the whole cluster.
void BM_CombiningCells(benchmark::State& state) {
  const ScreenSize size = sizeOf(state);
  Grid grid;
  grid.allocate(size.rows, size.columns);
  ClusterTable clusters;
  std::vector<Cell> row(static_cast<size_t>(size.columns));
  int64_t cells = 0;
  uint32_t pass = 0;
  for (auto _ : state) {
    ++pass;
    for (int32_t r = 0; r < size.rows; ++r) {
      for (int32_t c = 0; c < size.columns; ++c) {
        Cell& cell = row[static_cast<size_t>(c)];
        cell = defaultBlankCell;
        cell.codePoint = 'a' + static_cast<uint32_t>(c + r) % 26;
        cell.combining = 0x300 + (pass + static_cast<uint32_t>(c)) % 0x30;
        cell.extraRef = CellBits::HasCombining;
        if ((c & 3) == 0) {
          const uint32_t cluster[3] = {cell.codePoint, cell.combining, 0x323};
          cell.setExtraId(clusters.intern(cluster, 3));
        }
      }
      grid.putCells(r, 0, row.data(), size.columns);
    }
    cells += int64_t{size.rows} * size.columns;
  }
  perCell(state, cells);
}

// A line feed at the bottom of a full screen: the ring turns and the
// recycled row becomes the pending erase; then the new line is written.
void BM_ScrollFullScreen(benchmark::State& state) {
  const ScreenSize size = sizeOf(state);
  Grid grid;
  grid.allocate(size.rows, size.columns);
  const Cell pen = colouredPen();
  for (int32_t r = 0; r < size.rows; ++r) grid.fillRowWithCell(r, 0, pen, size.columns);
  int64_t scrolls = 0;
  for (auto _ : state) {
    grid.moveRows(0, size.rows - 1, 1, defaultBlankCell);
    grid.setCell(size.rows - 1, 0, pen);
    ++scrolls;
  }
  perScroll(state, scrolls);
}

// A coloured erase cell: every recycled row is cleared.
void BM_ScrollFullScreenColouredErase(benchmark::State& state) {
  const ScreenSize size = sizeOf(state);
  Grid grid;
  grid.allocate(size.rows, size.columns);
  Cell erase = defaultBlankCell;
  erase.background = 4;
  int64_t scrolls = 0;
  for (auto _ : state) {
    grid.moveRows(0, size.rows - 1, 1, erase);
    ++scrolls;
  }
  perScroll(state, scrolls);
}

// A region above a status line: the ring path for a region taller than the rows outside it.
void BM_ScrollRegion(benchmark::State& state) {
  const ScreenSize size = sizeOf(state);
  Grid grid;
  grid.allocate(size.rows, size.columns);
  const Cell pen = colouredPen();
  for (int32_t r = 0; r < size.rows; ++r) grid.fillRowWithCell(r, 0, pen, size.columns);
  int64_t scrolls = 0;
  for (auto _ : state) {
    grid.moveRows(0, size.rows - 2, 1, defaultBlankCell);
    grid.setCell(size.rows - 2, 0, pen);
    ++scrolls;
  }
  perScroll(state, scrolls);
}

#define SCREEN_SIZES ->Args({24, 80})->Args({80, 250})

BENCHMARK(BM_NarrowCompact) SCREEN_SIZES;
BENCHMARK(BM_NarrowRun) SCREEN_SIZES;
BENCHMARK(BM_WideRun) SCREEN_SIZES;
BENCHMARK(BM_CombiningCells) SCREEN_SIZES;
BENCHMARK(BM_ScrollFullScreen) SCREEN_SIZES;
BENCHMARK(BM_ScrollFullScreenColouredErase) SCREEN_SIZES;
BENCHMARK(BM_ScrollRegion) SCREEN_SIZES;

}  // namespace
}  // namespace talvenrik
