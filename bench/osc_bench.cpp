// OSC-heavy program output through the terminal (a link on every word, the
// shell's prompt marks on every line) and the colour-specification reader
// for each form a program may write.

#include <benchmark/benchmark.h>

#include <string>

#include "terminal/osc/colour_spec.h"
#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

std::string linkedWords() {
  std::string s;
  for (int i = 0; s.size() < (1 << 16); ++i) {
    s += "\x1b]8;;https://example.org/page/" + std::to_string(i % 97) + "\x1b\\word\x1b]8;;\x1b\\ ";
    if (i % 12 == 11) s += "\r\n";
  }
  return s;
}

std::string markedLines() {
  std::string s;
  while (s.size() < (1 << 16)) {
    s += "\x1b]133;A\x07$ \x1b]133;B\x07ls -la\r\n\x1b]133;C\x07total 42\r\ndrwxr-xr-x 2 user user 4096 .\r\n"
         "\x1b]133;D;0\x07";
  }
  return s;
}

void feedAll(benchmark::State& state, const std::string& input) {
  Terminal terminal;
  terminal.scrollbackLimit = 1000;
  const auto* data = reinterpret_cast<const uint8_t*>(input.data());
  const auto length = static_cast<int64_t>(input.size());
  for (auto _ : state) {
    int64_t offset = 0;
    while (offset < length) {
      offset += Parser::feed(terminal, data + offset, length - offset);
      terminal.replyLength = 0;
    }
    benchmark::DoNotOptimize(terminal.parserState);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

void BM_LinkPerWord(benchmark::State& state) { feedAll(state, linkedWords()); }
void BM_PromptMarksPerLine(benchmark::State& state) { feedAll(state, markedLines()); }
BENCHMARK(BM_LinkPerWord);
BENCHMARK(BM_PromptMarksPerLine);

const std::string kColourForms[] = {
    "#fff", "#ff8000", "rgb:f/8/0", "rgb:ffff/8080/0000", "rgbi:0.5/0.5/0.5", "CIEXYZ:0.3/0.4/0.2",
    "CIELab:50/20/-30", "TekHVC:120/50/40", "Alice Blue", "lightgoldenrodyellow",
};

void BM_ColourSpec(benchmark::State& state) {
  const std::string& form = kColourForms[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(parseColourSpec(form.size(), form.data()));
  state.SetLabel(form);
}
BENCHMARK(BM_ColourSpec)->DenseRange(0, static_cast<int>(std::size(kColourForms)) - 1);

}  // namespace
}  // namespace talvenrik
