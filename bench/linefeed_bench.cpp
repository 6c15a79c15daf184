// A flood of short lines through a terminal: every line feed at the bottom
// of the screen turns the ring once and appends one scrollback line. The
// stream is 32 MiB; the counters show the bytes per second and that, once the
// scrollback ring is full, no line allocates.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "bench/allocation_counter.h"
#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

constexpr size_t kStreamBytes = size_t{32} << 20;

// Short numbered lines, as a build log or `seq` prints them.
std::string makeStream() {
  std::string stream;
  stream.reserve(kStreamBytes + 64);
  for (uint64_t i = 0; stream.size() < kStreamBytes; ++i) {
    stream += "line ";
    stream += std::to_string(i);
    stream += "\r\n";
  }
  stream.resize(kStreamBytes);
  return stream;
}

void feedAll(Terminal& t, const std::string& stream) {
  const auto* data = reinterpret_cast<const uint8_t*>(stream.data());
  int64_t offset = 0;
  const auto length = static_cast<int64_t>(stream.size());
  while (offset < length) {
    offset += Parser::feed(t, data + offset, length - offset);
    t.replies.replyLength = 0;
  }
  t.flushPendingScroll();
}

void BM_LineFeedFlood(benchmark::State& state) {
  const std::string stream = makeStream();
  Terminal t;
  t.scrollbackLimit = 10000;
  feedAll(t, stream);  // fills the scrollback ring
  uint64_t lines = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t appendedBefore = t.scrollback ? t.scrollback->linesAppended : 0;
    const uint64_t before = allocationCount.load(std::memory_order_relaxed);
    feedAll(t, stream);
    allocations += allocationCount.load(std::memory_order_relaxed) - before;
    lines += t.scrollback->linesAppended - appendedBefore;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["lines"] = benchmark::Counter(static_cast<double>(lines));
  state.counters["allocs_per_line"] =
      benchmark::Counter(lines == 0 ? 0.0 : static_cast<double>(allocations) / static_cast<double>(lines));
}
BENCHMARK(BM_LineFeedFlood)->Unit(benchmark::kMillisecond);

// The batched line feed alone: one ring turn and one scrollback append per
// line, the grid told once per batch.
void BM_FastLineFeed(benchmark::State& state) {
  Terminal t;
  t.scrollbackLimit = 10000;
  t.fastLineFeed = 1;
  t.activeCursor->row = t.rows - 1;
  for (int i = 0; i < 20000; ++i) t.lineFeed();
  t.flushPendingScroll();
  const uint64_t before = allocationCount.load(std::memory_order_relaxed);
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      t.activeCursor->column = 0;
      t.printByte('x');
      t.lineFeed();
    }
    t.flushPendingScroll();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 1000));
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocationCount.load() - before));
}
BENCHMARK(BM_FastLineFeed);

}  // namespace
}  // namespace talvenrik
