// The per-byte step of the parser over typical program output: plain text,
// text broken by SGR and cursor sequences, OSC-heavy output (a link on every
// word, the shell's prompt marks on every line), and status queries whose
// replies the loop drains as the session does.

#include <benchmark/benchmark.h>

#include <string>

#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

std::string plainText() {
  std::string s;
  while (s.size() < (1 << 16)) s += "The quick brown fox jumps over the lazy dog 0123456789.\r\n";
  return s;
}

std::string styledText() {
  std::string s;
  while (s.size() < (1 << 16)) s += "\x1b[1;38;5;196mERROR\x1b[0m at \x1b[12;40H line 42: \x1b[38:2::10:20:30mvalue\x1b[m\r\n";
  return s;
}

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

std::string queries() {
  std::string s;
  while (s.size() < (1 << 16)) s += "\x1b[c\x1b[6n\x1b[>q";
  return s;
}

void feedAll(benchmark::State& state, const std::string& input) {
  Terminal terminal;
  const auto* data = reinterpret_cast<const uint8_t*>(input.data());
  const auto length = static_cast<int64_t>(input.size());
  for (auto _ : state) {
    int64_t offset = 0;
    while (offset < length) {
      offset += Parser::feed(terminal, data + offset, length - offset);
      terminal.replies.replyLength = 0;
    }
    benchmark::DoNotOptimize(terminal.sequence.parserState);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

void BM_PlainText(benchmark::State& state) { feedAll(state, plainText()); }
void BM_StyledText(benchmark::State& state) { feedAll(state, styledText()); }
void BM_Queries(benchmark::State& state) { feedAll(state, queries()); }
void BM_LinkPerWord(benchmark::State& state) { feedAll(state, linkedWords()); }
void BM_PromptMarksPerLine(benchmark::State& state) { feedAll(state, markedLines()); }
BENCHMARK(BM_LinkPerWord);
BENCHMARK(BM_PromptMarksPerLine);

BENCHMARK(BM_PlainText);
BENCHMARK(BM_StyledText);
BENCHMARK(BM_Queries);

}  // namespace
}  // namespace talvenrik
