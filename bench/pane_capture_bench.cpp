// pane.capture over 100000 scrollback lines: the rows read per second, taken
// in windows of 10000 rows (each under the 1048575-byte cut), and the visible
// screen's capture.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/pane_reading.h"
#include "rpc/pane_capture.h"
#include "rpc/pane_range_capture.h"

namespace talvenrik {
namespace {

// Fills the terminal before the timed loop, so that work is not measured. One benchmark walks the
// whole history through the request handler in windows of this size, building each request as it
// goes; the other builds the visible screen's layout directly, with no request. Both report rows
// per second.
constexpr int kWindow = 10000;

void BM_PaneCaptureHistoryRows(benchmark::State& state) {
  auto t = terminalWithLongHistory();
  for (auto _ : state) {
    for (int start = 0; start < kBenchHistoryLines; start += kWindow) {
      std::string params = R"({"source":"rows","start":)";
      params += std::to_string(start);
      params += R"(,"end":)";
      // The end row belongs to the window: the ten windows run from 0 to 9999 up to 90000 to
      // 99999, so none overlap.
      params += std::to_string(start + kWindow - 1);
      params += '}';
      const JsonRpcRequest request = benchRequest(params);
      JsonValue reply;
      benchmark::DoNotOptimize(paneCaptureRequest(reply, *t, 1, request));
    }
  }
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBenchHistoryLines, benchmark::Counter::kIsRate);
}

void BM_PaneCaptureScreen(benchmark::State& state) {
  auto t = terminalWithLongHistory();
  for (auto _ : state) benchmark::DoNotOptimize(buildPaneCaptureLayout(*t, 1));
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * t->rows, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PaneCaptureHistoryRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaneCaptureScreen);

}  // namespace
}  // namespace talvenrik
