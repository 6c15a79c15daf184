// The colour-string reader for each form a program may write.

#include <benchmark/benchmark.h>

#include <iterator>
#include <string>

#include "terminal/osc/colour_spec.h"

namespace talvenrik {
namespace {

// Times one parse of a sample string per iteration, the benchmark argument being the index into
// this table and the string itself the label.
const std::string kColourForms[] = {
    "#fff", "#ff8000", "rgb:f/8/0", "rgb:ffff/8080/0000", "rgbi:0.5/0.5/0.5", "CIEXYZ:0.3/0.4/0.2",
    "CIELab:50/20/-30", "TekHVC:120/50/40", "Alice Blue", "lightgoldenrodyellow",
};

void BM_ColourSpec(benchmark::State& state) {
  const std::string& form = kColourForms[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(parseColourSpec(form.size(), form.data()));
  state.SetLabel(form);
}
// DenseRange includes its upper end, so the last index is size minus one.
BENCHMARK(BM_ColourSpec)->DenseRange(0, static_cast<int>(std::size(kColourForms)) - 1);

}  // namespace
}  // namespace talvenrik
