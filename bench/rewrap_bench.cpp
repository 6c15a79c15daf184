// Resize with rewrap over a full scrollback: a change of width (80 -> 79 ->
// 80 and 80 -> 120 -> 80) rewraps every line, a change of height moves rows
// only. Each benchmark reports the time and the allocations per resize for
// histories of 1,000 and 10,000 lines of mixed lengths with wide characters.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/allocation_counter.h"
#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

// Line n: 0 to 159 cells, every seventh line with a run of wide characters.
std::string historyText(int lines) {
  std::string text;
  for (int n = 0; n < lines; ++n) {
    const int length = (n * 37) % 160;
    for (int i = 0; i < length; ++i) {
      if (n % 7 == 0 && i % 10 < 4) {
        text += "\xe4\xb8\xad";
        ++i;
      } else {
        text += static_cast<char>('a' + (n + i) % 26);
      }
    }
    text += "\r\n";
  }
  return text;
}

std::unique_ptr<Terminal> filledTerminal(int lines) {
  auto t = std::make_unique<Terminal>();
  t->scrollbackLimit = lines;
  (void)t->resize(24, 80, false);
  const std::string text = historyText(lines + 24);
  (void)Parser::feed(*t, reinterpret_cast<const uint8_t*>(text.data()), static_cast<int64_t>(text.size()));
  return t;
}

// Alternates between two sizes; every iteration is one resize.
void alternate(benchmark::State& state, int32_t rowsA, int32_t columnsA, int32_t rowsB, int32_t columnsB) {
  auto t = filledTerminal(static_cast<int>(state.range(0)));
  bool toB = true;
  const uint64_t before = allocationCount.load();
  for (auto _ : state) {
    const bool changed = toB ? t->resize(rowsB, columnsB, true) : t->resize(rowsA, columnsA, true);
    benchmark::DoNotOptimize(changed);
    toB = !toB;
  }
  state.counters["allocs/resize"] =
      static_cast<double>(allocationCount.load() - before) / static_cast<double>(state.iterations());
  state.counters["scrollback"] = t->scrollbackCount;
}

void BM_RewrapNarrowByOne(benchmark::State& state) { alternate(state, 24, 80, 24, 79); }
void BM_RewrapWiden(benchmark::State& state) { alternate(state, 24, 80, 24, 120); }
void BM_HeightOnly(benchmark::State& state) { alternate(state, 24, 80, 30, 80); }

BENCHMARK(BM_RewrapNarrowByOne)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RewrapWiden)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeightOnly)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talvenrik
