// tmux control-mode output through a terminal whose reader is enabled:
// %output lines with octal escapes decoded and delivered to the terminal of
// their pane, beside the same text printed plainly. Both count the bytes fed.

#include <benchmark/benchmark.h>

#include <string>

#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

constexpr size_t kStreamBytes = size_t{8} << 20;

// The lines tmux prints for a pane running a colourful build: text with its
// ESC and CR LF escaped as octal.
std::string controlStream() {
  std::string stream = "\033P1000p";
  for (uint64_t i = 0; stream.size() < kStreamBytes; ++i) {
    stream += "%output %1 \\033[32mcompiling\\033[m unit " + std::to_string(i) + " of the build\\015\\012\n";
  }
  return stream;
}

std::string plainStream() {
  std::string stream;
  for (uint64_t i = 0; stream.size() < kStreamBytes; ++i) {
    stream += "\033[32mcompiling\033[m unit " + std::to_string(i) + " of the build\r\n";
  }
  return stream;
}

void feedAll(Terminal& t, const std::string& stream) {
  const auto* data = reinterpret_cast<const uint8_t*>(stream.data());
  int64_t offset = 0;
  const auto length = static_cast<int64_t>(stream.size());
  while (offset < length) {
    const int64_t n = Parser::feed(t, data + offset, length - offset);
    offset += n > 0 ? n : 1;
    t.replies.replyLength = 0;
  }
}

void BM_ControlModeOutput(benchmark::State& state) {
  const std::string stream = controlStream();
  Terminal pane;
  Terminal t;
  t.controlModeParser.recognizeStart = 1;
  t.controlModeParser.recognizeStartAllowed = 1;
  t.ownerUserData = &pane;
  t.paneResolver = [](void* user, uint32_t, const uint8_t*, size_t, uint8_t) -> Terminal* {
    return static_cast<Terminal*>(user);
  };
  for (auto _ : state) {
    t.controlModeParser.controlState = 0;
    feedAll(t, stream);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ControlModeOutput)->Unit(benchmark::kMillisecond);

void BM_PlainOutput(benchmark::State& state) {
  const std::string stream = plainStream();
  Terminal t;
  for (auto _ : state) feedAll(t, stream);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_PlainOutput)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvenrik
