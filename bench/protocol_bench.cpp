// The protocol's two hot paths: cutting a client's stream into frames, and
// moving a large bulk transfer out of an attachment's queue among ordinary
// frames. Header parsing must allocate nothing; a transfer's digest is taken
// once, when it is queued, not per chunk.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "allocation_counter.h"
#include "protocol/frames/frame.h"
#include "protocol/frames/outbound_queue.h"

namespace {

using namespace talvenrik;

// A stream of small frames as clients send them: Acks, input, Probes, with
// payloads of 0 to 64 bytes and pane references up to a few hundred.
std::vector<uint8_t> smallFrameStream(size_t frames) {
  std::mt19937 engine(0x9101);
  const uint8_t kinds[] = {4, 5, 6, 65, 69, 70, 73};
  std::vector<uint8_t> stream;
  std::vector<uint8_t> payload(64, 'x');
  for (size_t i = 0; i < frames; ++i) {
    const uint8_t k = kinds[engine() % sizeof kinds];
    const uint32_t reference = isConnectionKind(k) ? 0 : 1 + engine() % 300;
    (void)writeFrame(stream, k, reference, payload.data(), engine() % 65);
  }
  return stream;
}

void BM_ParseFrameHeaders(benchmark::State& state) {
  const std::vector<uint8_t> stream = smallFrameStream(100000);
  uint64_t frames = 0;
  const uint64_t allocationsBefore = allocationCount.load();
  for (auto _ : state) {
    size_t at = 0;
    while (at < stream.size()) {
      FrameHeader header;
      HeaderFault fault = HeaderFault::None;
      if (parseFrameHeader(stream.data() + at, stream.size() - at, header, fault) != HeaderResult::Complete) {
        state.SkipWithError("stream did not parse");
        return;
      }
      at += header.headerSize + header.payloadLength;
      ++frames;
    }
    benchmark::DoNotOptimize(at);
  }
  state.counters["allocations"] = static_cast<double>(allocationCount.load() - allocationsBefore);
  state.SetBytesProcessed(static_cast<int64_t>(stream.size() * state.iterations()));
  state.SetItemsProcessed(static_cast<int64_t>(frames));
}
BENCHMARK(BM_ParseFrameHeaders);

// A 16 MiB transfer queued with one ordinary 200-byte frame per 64 KiB of it,
// then drained by fill with the room a drainer offers. The queueing (and its
// one digest) is part of each iteration.
void BM_FillLargeTransfer(benchmark::State& state) {
  const std::vector<uint8_t> data(size_t{16} << 20, 0x5a);
  const std::vector<uint8_t> ordinary(200, 1);
  std::vector<uint8_t> buffer;
  buffer.reserve(size_t{20} << 20);
  for (auto _ : state) {
    OutboundQueue queue;
    const uint8_t head[] = {1};
    (void)queue.pushSequencedFrame(16, 0, head, 1, data, 1, 0, 0);
    for (size_t i = 0; i < data.size() / 65536; ++i) {
      (void)queue.pushFrame(33, 1, ordinary.data(), ordinary.size(), 0);
    }
    buffer.clear();
    while (queue.fill(buffer, true, 65535) != FillResult::Nothing) {
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(data.size() * state.iterations()));
}
BENCHMARK(BM_FillLargeTransfer)->Unit(benchmark::kMillisecond);

}  // namespace
