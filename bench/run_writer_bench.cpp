// Program output is the hottest road of the host: every printed byte of every
// pane passes the ASCII run writer. These runs write 80-column lines of text
// into an 80x24 grid the way the parser loop does (scan, plan, prepare the
// span, write, move the cursor), with new text on every line so that the
// unchanged-cells shortcut does not flatter the numbers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "terminal/print/ascii_run_writer.h"
#include "terminal/decoding/printable_run.h"
#include "terminal/print/unicode_run_writer.h"
#include "terminal/decoding/utf8_run.h"
#include "terminal/screen/grid.h"

namespace {

using namespace talvenrik;

constexpr int32_t kRows = 24;
constexpr int32_t kColumns = 80;
constexpr size_t kTextBytes = 1 << 20;

// Lines of printable ASCII ending in a line feed, of the widths programs
// usually print: mostly short, some filling the row.
std::vector<uint8_t> sampleText() {
  std::mt19937 engine(0x7e47);
  std::vector<uint8_t> text;
  text.reserve(kTextBytes + 128);
  while (text.size() < kTextBytes) {
    const int32_t width = engine() % 4 == 0 ? kColumns : 8 + static_cast<int32_t>(engine() % 64);
    for (int32_t i = 0; i < width; ++i) text.push_back(static_cast<uint8_t>(0x20 + engine() % 95));
    text.push_back('\n');
  }
  return text;
}

// Feeds the text line by line; the line feed moves to the next row (the
// grid's own scroll is left out: this measures the writer).
void writeText(benchmark::State& state, const Cell& pen) {
  const std::vector<uint8_t> text = sampleText();
  const auto end = static_cast<int32_t>(text.size());
  Grid grid;
  grid.allocate(kRows, kColumns);
  const Cell blank = spanBlankCell(pen);
  int64_t bytes = 0;
  for (auto _ : state) {
    int32_t row = 0;
    int32_t column = 0;
    int32_t position = 0;
    while (position < end) {
      const uint8_t byte = text[static_cast<size_t>(position)];
      if (byte == '\n') {
        row = row + 1 == kRows ? 0 : row + 1;
        column = 0;
        ++position;
        continue;
      }
      int32_t n = asciiRunLength(text.data(), position, end, kColumns - column);
      n = asciiRunToWrite(text.data(), position, end, n, false);
      if (n == 0) {
        ++position;  // the one-character road, not measured here
        continue;
      }
      writeAsciiRunCells(grid, row, column, n, pen, blank, text.data() + position, nullptr);
      column = cursorAfterRun(column + n - 1, kColumns - 1).column;
      position += n;
    }
    bytes += end;
    benchmark::DoNotOptimize(grid.changeCount);
  }
  state.SetBytesProcessed(bytes);
}

void BM_AsciiRunsPlain(benchmark::State& state) { writeText(state, defaultBlankCell); }

void BM_AsciiRunsStyled(benchmark::State& state) {
  Cell pen = defaultBlankCell;
  pen.foreground = 2;
  pen.flags = CellFlag::Bold;
  writeText(state, pen);
}

void BM_CountPrintableRun(benchmark::State& state) {
  const std::vector<uint8_t> text(4096, 'x');
  for (auto _ : state) {
    benchmark::DoNotOptimize(countPrintableRun(text.data(), static_cast<int32_t>(text.size()), kPrintableAsciiMax));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// Lines of CJK text (three UTF-8 bytes, two cells per character) through
// collection and the wide path.
void BM_CjkRuns(benchmark::State& state) {
  std::mt19937 engine(0xc1c);
  std::vector<uint8_t> text;
  while (text.size() < kTextBytes) {
    const int32_t characters = 4 + static_cast<int32_t>(engine() % 37);
    for (int32_t i = 0; i < characters; ++i) {
      const uint32_t cp = 0x4E00 + engine() % 0x5000;
      text.push_back(static_cast<uint8_t>(0xE0 | (cp >> 12)));
      text.push_back(static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
      text.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
    }
    text.push_back('\n');
  }
  const auto end = static_cast<int32_t>(text.size());
  Grid grid;
  grid.allocate(kRows, kColumns);
  std::vector<uint32_t> codePoints(kMaxRunCodePoints);
  int64_t bytes = 0;
  for (auto _ : state) {
    int32_t row = 0;
    int32_t column = 0;
    int32_t position = 0;
    while (position < end) {
      if (text[static_cast<size_t>(position)] == '\n') {
        row = row + 1 == kRows ? 0 : row + 1;
        column = 0;
        ++position;
        continue;
      }
      const int32_t cells = kColumns - column;
      const UnicodeRun run = collectUnicodeRun(text.data(), position, end, cells, codePoints.data());
      int32_t wide = wideRunLength(codePoints.data(), run.count, cells, 1);
      if (wide == 0) {
        if (cells < 2) {
          row = row + 1 == kRows ? 0 : row + 1;  // the wrap, not measured here
          column = 0;
          continue;
        }
        wide = 1;  // a lone character, as the single road would write it
      }
      grid.prepareSpanForWrite(row, column, column + 2 * wide - 1, defaultBlankCell);
      benchmark::DoNotOptimize(grid.putWideRun(row, column, defaultBlankCell, codePoints.data(), wide));
      column += 2 * wide;
      position += 3 * wide;
    }
    bytes += end;
  }
  state.SetBytesProcessed(bytes);
}

// Unbroken non-ASCII text (Cyrillic, two bytes a letter, or CJK, three)
// decoded as the Unicode collector asks for it, in runs of the room given,
// one call a run: the decoder, beside the character-at-a-time loop it
// falls back to.
std::vector<uint8_t> nonAsciiText(bool cjk) {
  std::mt19937 engine(0x3208);
  std::vector<uint8_t> text;
  text.reserve(kTextBytes + 4);
  while (text.size() < kTextBytes) {
    if (cjk) {
      const uint32_t cp = 0x4E00 + engine() % 0x5000;
      text.push_back(static_cast<uint8_t>(0xE0 | (cp >> 12)));
      text.push_back(static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
      text.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
    } else {
      const uint32_t cp = 0x0410 + engine() % 0x40;
      text.push_back(static_cast<uint8_t>(0xC0 | (cp >> 6)));
      text.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
    }
  }
  return text;
}

template <bool kByCharacter>
void decodeRuns(benchmark::State& state) {
  const std::vector<uint8_t> text = nonAsciiText(state.range(0) != 0);
  const auto room = static_cast<int32_t>(state.range(1));
  const auto end = static_cast<int32_t>(text.size());
  std::vector<uint32_t> out(static_cast<size_t>(room));
  int64_t bytes = 0;
  for (auto _ : state) {
    int32_t position = 0;
    while (position < end) {
      int32_t used = 0;
      if constexpr (kByCharacter) {
        int32_t n = 0;
        while (n < room && position + used < end) {
          const int32_t step = decodeUtf8Character(text.data() + position + used, end - position - used, &out[n]);
          if (step == 0) break;
          used += step;
          ++n;
        }
      } else {
        (void)decodeUtf8Run(text.data() + position, end - position, out.data(), room, &used);
      }
      benchmark::DoNotOptimize(out.data());
      if (used == 0) break;
      position += used;
    }
    bytes += position;
  }
  state.SetBytesProcessed(bytes);
}

// Cyrillic prose (words of 2 to 12 letters, a space between, a line feed
// now and then) or CJK lines with ASCII digits in them, collected as the
// Unicode writer collects it at the start of an 80-column row.
void BM_CollectUnicodeRuns(benchmark::State& state) {
  std::mt19937 engine(0x0410);
  const bool cjk = state.range(0) != 0;
  std::vector<uint8_t> text;
  text.reserve(kTextBytes + 64);
  while (text.size() < kTextBytes) {
    const uint32_t letters = cjk ? 10 + engine() % 50 : 2 + engine() % 11;
    for (uint32_t i = 0; i < letters; ++i) {
      const uint32_t cp = cjk ? 0x4E00 + engine() % 3000 : 0x0410 + engine() % 0x40;
      if (cjk) {
        text.push_back(static_cast<uint8_t>(0xE0 | (cp >> 12)));
        text.push_back(static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
      } else {
        text.push_back(static_cast<uint8_t>(0xC0 | (cp >> 6)));
      }
      text.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
    }
    text.push_back(cjk ? static_cast<uint8_t>('0' + engine() % 10) : engine() % 8 == 0 ? '\n' : ' ');
  }
  const auto end = static_cast<int32_t>(text.size());
  std::vector<uint32_t> codePoints(kMaxRunCodePoints);
  int64_t bytes = 0;
  for (auto _ : state) {
    int32_t position = 0;
    while (position < end) {
      const UnicodeRun run = collectUnicodeRun(text.data(), position, end, kColumns, codePoints.data());
      benchmark::DoNotOptimize(codePoints.data());
      position += run.bytes > 0 ? run.bytes : 1;
    }
    bytes += end;
  }
  state.SetBytesProcessed(bytes);
}

void BM_DecodeUtf8Run(benchmark::State& state) { decodeRuns<false>(state); }
void BM_DecodeUtf8ByCharacter(benchmark::State& state) { decodeRuns<true>(state); }

BENCHMARK(BM_AsciiRunsPlain);
BENCHMARK(BM_CjkRuns);
BENCHMARK(BM_AsciiRunsStyled);
BENCHMARK(BM_CountPrintableRun);
// {0 Cyrillic, 1 CJK} x room: 80 columns, and the collector's most.
BENCHMARK(BM_CollectUnicodeRuns)->Arg(0)->Arg(1);
BENCHMARK(BM_DecodeUtf8Run)->ArgsProduct({{0, 1}, {80, 1024}});
BENCHMARK(BM_DecodeUtf8ByCharacter)->ArgsProduct({{0, 1}, {80, 1024}});

}  // namespace
