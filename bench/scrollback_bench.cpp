// Scrollback storage: bytes per line of 80-column coloured text before and
// after compaction, the cost of appending a line once the ring is full (which
// must not allocate), and the cost of reading lines back from compacted
// blocks.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "bench/allocation_counter.h"
#include "terminal/history/scrollback.h"

namespace talvenrik {
namespace {

constexpr int32_t kColumns = 80;
constexpr int kColours = 10;

// Line n: printable text in runs of eight cells, each run in one of ten
// colours, the colours shifting from line to line.
std::vector<Cell> colouredLine(int n) {
  std::vector<Cell> cells(kColumns, defaultBlankCell);
  for (int32_t c = 0; c < kColumns; ++c) {
    cells[static_cast<size_t>(c)].codePoint = static_cast<uint32_t>('!' + (n * 7 + c) % 94);
    cells[static_cast<size_t>(c)].foreground = static_cast<uint16_t>((n + c / 8) % kColours);
  }
  return cells;
}

std::vector<std::vector<Cell>> sampleLines() {
  std::vector<std::vector<Cell>> lines;
  for (int n = 0; n < 64; ++n) lines.push_back(colouredLine(n));
  return lines;
}

std::unique_ptr<Scrollback> filledScrollback(int32_t capacity, int lineCount,
                                             const std::vector<std::vector<Cell>>& sample) {
  auto scrollback = std::make_unique<Scrollback>();
  (void)scrollback->resetShared(capacity);
  for (int n = 0; n < lineCount; ++n) {
    const std::vector<Cell>& line = sample[static_cast<size_t>(n) % sample.size()];
    scrollback->appendLines(kColumns, 0, 0, false, false, line.data());
  }
  return scrollback;
}

void BM_ScrollbackFootprint(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  const auto sample = sampleLines();
  double plainPerLine = 0;
  double compactedPerLine = 0;
  for (auto _ : state) {
    auto scrollback = filledScrollback(lines, lines, sample);
    plainPerLine = static_cast<double>(scrollback->memoryFootprint().bytes) / lines;
    while (scrollback->compact(1)) {
    }
    compactedPerLine = static_cast<double>(scrollback->memoryFootprint().bytes) / lines;
    benchmark::DoNotOptimize(scrollback.get());
  }
  state.counters["bytes_per_line_plain"] = plainPerLine;
  state.counters["bytes_per_line_compacted"] = compactedPerLine;
  state.counters["shrink"] = plainPerLine / compactedPerLine;
}
BENCHMARK(BM_ScrollbackFootprint)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

// A full ring: each append drops the oldest line and, once per block, moves
// the freed oldest block's buffer to the front.
void BM_ScrollbackAppendFullRing(benchmark::State& state) {
  const auto sample = sampleLines();
  auto scrollback = filledScrollback(static_cast<int32_t>(state.range(0)), static_cast<int>(state.range(0)) * 2, sample);
  size_t n = 0;
  const uint64_t allocationsBefore = allocationCount.load();
  for (auto _ : state) {
    scrollback->appendLines(kColumns, 0, 0, false, false, sample[n++ % sample.size()].data());
  }
  const uint64_t allocations = allocationCount.load() - allocationsBefore;
  state.counters["allocations_per_line"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.counters["per_line"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScrollbackAppendFullRing)->Arg(10000)->Arg(100000);

// Output that scrolls on while the daemon compacts behind it, one block at a
// step as its loop does: the lines of coloured text go into cell blocks,
// each compacted once two newer ones exist. The block a compaction frees is
// the one the next new block takes: what a block allocates is its compacted
// form alone, a small share of the 256 KiB cell buffer.
void BM_ScrollbackAppendWhileCompacting(benchmark::State& state) {
  const auto sample = sampleLines();
  auto scrollback = filledScrollback(static_cast<int32_t>(state.range(0)), static_cast<int>(state.range(0)), sample);
  while (scrollback->compact(1)) {
  }
  size_t n = 0;
  const uint64_t bytesBefore = allocationBytes.load();
  for (auto _ : state) {
    scrollback->appendLines(kColumns, 0, 0, false, false, sample[n % sample.size()].data());
    if (++n % 64 == 0) (void)scrollback->compact(1);
  }
  const uint64_t bytes = allocationBytes.load() - bytesBefore;
  state.counters["allocated_bytes_per_block"] =
      static_cast<double>(bytes) * (kScrollbackBlockCells / kColumns) / static_cast<double>(state.iterations());
  state.counters["per_line"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScrollbackAppendWhileCompacting)->Arg(100000);

// Reading every line of a compacted history in order: one block decode per
// 102 lines, the rest are pointer reads.
void BM_ScrollbackReadCompacted(benchmark::State& state) {
  const auto sample = sampleLines();
  const int lines = static_cast<int>(state.range(0));
  auto scrollback = filledScrollback(lines, lines, sample);
  while (scrollback->compact(1)) {
  }
  for (auto _ : state) {
    for (int32_t i = 0; i < scrollback->lineCount; ++i) {
      const ScrollbackLine* line = scrollback->lineAt(i);
      benchmark::DoNotOptimize(line->cells);
    }
  }
  state.counters["per_line"] = benchmark::Counter(static_cast<double>(state.iterations()) * lines,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScrollbackReadCompacted)->Arg(10000);

}  // namespace
}  // namespace talvenrik
