// Every byte of a pane's output passes the UTF-8 decoder, and request and
// record texts pass the whole-string check, so both should keep well ahead of
// what a program can write into a pseudo-terminal.
#include "core/utf8.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr size_t kTextSize = size_t{64} << 20;

// Shell-like output: mostly ASCII words and line ends, with accented letters,
// box drawing, CJK and emoji mixed in at the given share (per thousand).
std::vector<uint8_t> mixedText(unsigned nonAsciiPerMille) {
  static const std::vector<uint8_t> pieces[] = {
      {0xC3, 0xA9},             // é
      {0xE2, 0x94, 0x80},       // ─
      {0xE4, 0xB8, 0xAD},       // 中
      {0xF0, 0x9F, 0x98, 0x80}  // 😀
  };
  std::mt19937 engine(0x0f8);
  std::vector<uint8_t> text;
  text.reserve(kTextSize + 4);
  while (text.size() < kTextSize) {
    const unsigned pick = engine() % 1000;
    if (pick < nonAsciiPerMille) {
      const auto& piece = pieces[engine() % 4];
      text.insert(text.end(), piece.begin(), piece.end());
    } else if (pick % 61 == 0) {
      text.push_back('\n');
    } else {
      text.push_back(static_cast<uint8_t>('a' + pick % 26));
    }
  }
  // Cut at a character boundary.
  text.resize(talvenrik::truncateUtf8(text.size(), text.data(), kTextSize));
  return text;
}

const std::vector<uint8_t>& textFor(int64_t share) {
  static const std::vector<uint8_t> asciiHeavy = mixedText(20);
  static const std::vector<uint8_t> mostlyWide = mixedText(600);
  return share == 20 ? asciiHeavy : mostlyWide;
}

void BM_IsValidUtf8(benchmark::State& state) {
  const auto& text = textFor(state.range(0));
  for (auto _ : state) {
    const bool ok = talvenrik::isValidUtf8(text.data(), text.size());
    if (!ok) state.SkipWithError("text should be valid");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Utf8Decoder(benchmark::State& state) {
  const auto& text = textFor(state.range(0));
  for (auto _ : state) {
    talvenrik::Utf8Decoder decoder;
    uint32_t sum = 0;
    uint32_t bad = 0;
    for (const uint8_t byte : text) {
      uint32_t cp;
      const int r = decoder.feed(byte, cp);
      if (r == talvenrik::Utf8Decoder::kCodePoint) sum += cp;
      bad += r == talvenrik::Utf8Decoder::kMalformed;
    }
    if (bad != 0) state.SkipWithError("text should decode");
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Argument: non-ASCII characters per thousand.
BENCHMARK(BM_IsValidUtf8)->Arg(20)->Arg(600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8Decoder)->Arg(20)->Arg(600)->Unit(benchmark::kMillisecond);

}  // namespace
