// Images through a terminal, from the program's bytes to the stored image: a
// 1024 × 1024 RGBA PNG, the same pixels raw and zlib-compressed, and a
// 512 × 512 sixel of many colours. Each reports the pixels stored per second
// (bytes_per_second) and the program bytes fed per second (fed_per_second).

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "core/base64.h"
#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

// Builds each stream before its timed loop, so encoding and compression stay out of the figures.
// picture() supplies the pixels, makeRgbaPng() or zlibCompress() packs them where the case asks
// for it, and base64() and apc() wrap the result as a graphics command; the sixel case writes its
// text directly. All four benchmarks end in feedImage(), which parses the bytes into a new
// terminal per iteration. The s=1024 and v=1024 in the raw commands must stay equal to kSide.
constexpr uint32_t kSide = 1024;

std::string base64(const std::vector<uint8_t>& bytes) { return base64Text(bytes).value_or(""); }

std::vector<uint8_t> zlibCompress(const std::vector<uint8_t>& raw) {
  // compressBound gives the worst-case length, so the output cannot run out of room; compress2
  // then overwrites size with the real length, to which the buffer is trimmed.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> out(size);
  compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6);
  out.resize(size);
  return out;
}

void putBig32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void putChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  putBig32(out, static_cast<uint32_t>(data.size()));
  // The CRC covers the type and the data but not the length, so the start is taken after the
  // length is written.
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  putBig32(out, static_cast<uint32_t>(crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// An 8-bit RGBA PNG whose rows use the Sub filter, as encoders commonly do.
std::vector<uint8_t> makeRgbaPng(const std::vector<uint8_t>& pixels, uint32_t side) {
  std::vector<uint8_t> rows;
  rows.reserve(pixels.size() + side);
  for (uint32_t y = 0; y < side; ++y) {
    rows.push_back(1);
    const uint8_t* row = &pixels[size_t{y} * side * 4];
    // Each byte holds its difference from the same channel one pixel to the left, modulo 256: red
    // going from 255 to 0 gives 1. The first pixel has no left neighbour and is stored as is.
    for (uint32_t i = 0; i < side * 4; ++i) rows.push_back(static_cast<uint8_t>(row[i] - (i >= 4 ? row[i - 4] : 0)));
  }
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<uint8_t> header;
  putBig32(header, side);
  putBig32(header, side);
  header.insert(header.end(), {8, 6, 0, 0, 0});
  putChunk(out, "IHDR", header);
  putChunk(out, "IDAT", zlibCompress(rows));
  putChunk(out, "IEND", {});
  return out;
}

std::vector<uint8_t> picture() {
  std::vector<uint8_t> pixels(size_t{kSide} * kSide * 4);
  for (uint32_t y = 0; y < kSide; ++y) {
    for (uint32_t x = 0; x < kSide; ++x) {
      uint8_t* p = &pixels[(size_t{y} * kSide + x) * 4];
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>(x ^ y);
      p[3] = 255;
    }
  }
  return pixels;
}

std::string apc(const std::string& keys, const std::string& payload) { return "\x1b_G" + keys + ";" + payload + "\x1b\\"; }

void feedImage(benchmark::State& state, const std::string& bytes, uint64_t pixelBytes) {
  for (auto _ : state) {
    Terminal t;
    Parser::feed(t, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()));
    // The terminal is new in each iteration, so a sequence still at zero means this very feed
    // stored no image.
    if (t.imageStore.storeSequence == 0) state.SkipWithError("nothing stored");
    t.replies.replyLength = 0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pixelBytes));
  state.counters["fed_per_second"] =
      benchmark::Counter(static_cast<double>(bytes.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PngRgba(benchmark::State& state) {
  const std::vector<uint8_t> pixels = picture();
  feedImage(state, apc("a=t,f=100,i=1", base64(makeRgbaPng(pixels, kSide))), pixels.size());
}
BENCHMARK(BM_PngRgba)->Unit(benchmark::kMillisecond);

void BM_RawRgbaDirect(benchmark::State& state) {
  const std::vector<uint8_t> pixels = picture();
  feedImage(state, apc("a=t,f=32,s=1024,v=1024,i=1", base64(pixels)), pixels.size());
}
BENCHMARK(BM_RawRgbaDirect)->Unit(benchmark::kMillisecond);

void BM_ZlibRgba(benchmark::State& state) {
  const std::vector<uint8_t> pixels = picture();
  feedImage(state, apc("a=t,f=32,s=1024,v=1024,o=z,i=1", base64(zlibCompress(pixels))), pixels.size());
}
BENCHMARK(BM_ZlibRgba)->Unit(benchmark::kMillisecond);

void BM_SixelManyColours(benchmark::State& state) {
  // 512 × 512: 86 bands of 512 sixels, each band in 16 colour runs.
  std::string data = "\x1bP0;0;0q\"1;1;512;512";
  for (int c = 0; c < 16; ++c) {
    data += "#" + std::to_string(c) + ";2;" + std::to_string(c * 6) + ";" + std::to_string(100 - c * 6) + ";50";
  }
  // 85 bands of six rows would reach only 510 rows, hence the 86th.
  for (int band = 0; band < 86; ++band) {
    // Runs follow one another with no return to the left edge, so 16 runs of 32 columns fill the
    // 512. The added 1 keeps the character between '@' and '~', never the empty '?': band 0 with
    // colour 0 gives '@', its top pixel alone.
    for (int c = 0; c < 16; ++c) data += "#" + std::to_string(c) + "!32" + static_cast<char>('?' + ((band + c) % 63) + 1);
    data += "-";
  }
  data += "\x1b\\";
  feedImage(state, data, uint64_t{512} * 512 * 4);
}
BENCHMARK(BM_SixelManyColours)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvenrik
