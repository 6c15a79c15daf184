// pane.search over 100000 scrollback lines: the lines each search reads per
// second, for a literal that rarely matches and a case-insensitive pattern
// with a character class and a non-ASCII letter; both read every line. Each
// runs over the history held three ways (all cells, as stored, compacted):
// reading a compacted history should cost little more than reading cells.

#include <benchmark/benchmark.h>

#include "bench/pane_reading.h"
#include "rpc/pane_search.h"

namespace talvenrik {
namespace {

void searchAll(benchmark::State& state, const char* params) {
  auto t = terminalWithLongHistory(static_cast<HistoryHolding>(state.range(0)));
  const JsonRpcRequest request = benchRequest(params);
  for (auto _ : state) {
    JsonValue reply;
    benchmark::DoNotOptimize(paneSearch(reply, *t, request));
  }
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBenchHistoryLines, benchmark::Counter::kIsRate);
}

void BM_PaneSearchRareLiteral(benchmark::State& state) { searchAll(state, R"({"pattern":"module_96/unit"})"); }
// About one line in 679 matches, so the search stays under its match limit.
void BM_PaneSearchCaseless(benchmark::State& state) {
  searchAll(state, R"({"pattern":"MODULE_96/[a-z]+\\.CPP CAF\u00c9"})");
}

// The argument: 0 all cells, 1 as stored, 2 compacted.
BENCHMARK(BM_PaneSearchRareLiteral)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaneSearchCaseless)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvenrik
