// Base64 carries clipboard contents and image payloads, so both directions
// should run at memory-like speed and never allocate per call.
#include "core/base64.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> randomBytes(size_t count) {
  // The fixed seed gives the same bytes on every run, so timings of separate runs compare like
  // with like.
  std::mt19937 engine(0xb64);
  std::vector<uint8_t> bytes(count);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(engine());
  return bytes;
}

void BM_Base64Encode(benchmark::State& state) {
  const auto bytes = randomBytes(static_cast<size_t>(state.range(0)));
  // Sized once before the loop, so the timed part has no allocation of its own.
  std::string text(talvenrik::base64EncodedLength(bytes.size()), '\0');
  for (auto _ : state) {
    const int32_t n = talvenrik::base64Encode(bytes.data(), bytes.size(), text.data(), text.size());
    benchmark::DoNotOptimize(n);
    // Makes the compiler treat the written text as observed, so it cannot drop the stores.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Base64Decode(benchmark::State& state) {
  const auto bytes = randomBytes(static_cast<size_t>(state.range(0)));
  std::string text(talvenrik::base64EncodedLength(bytes.size()), '\0');
  // A negative result means failure; returning before the loop keeps the decoder from being timed
  // on invalid text.
  if (talvenrik::base64Encode(bytes.data(), bytes.size(), text.data(), text.size()) < 0) {
    state.SkipWithError("encoding failed");
    return;
  }
  std::vector<uint8_t> out(bytes.size());
  for (auto _ : state) {
    const int32_t n = talvenrik::base64Decode(text.size(), text.data(), out.data(), out.size());
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  // Counts base64 characters read, whereas the encoder counts raw bytes: 48 bytes count as 64
  // here, so the two rates differ in unit.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

}  // namespace

// 48 divides by three and needs no padding; 4096 and 1 << 20 each leave one byte over, which
// exercises the tail.
BENCHMARK(BM_Base64Encode)->Arg(48)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Base64Decode)->Arg(48)->Arg(4096)->Arg(1 << 20);
