// Feeds each file named on the command line into an 80x24 terminal with a
// 10,000-line scrollback (as terminal-feed does), then measures the state
// codecs over what scrolled off: the ended lines encoded as upward regions of
// at most 65535 bytes, those regions decoded, the decoded lines restored
// into a fresh terminal, and the digest of every logical line. One line per
// file:
//
//   FILE regions encode A MB/s decode B MB/s restore C MB/s D B/cell digest E lines/s
//
// MB are megabytes of encoded region bytes; B/cell is encoded bytes per
// collected cell.
//
// A second line per file measures the terminal snapshot of the final
// terminal:
//
//   FILE snapshot encode A MB/s decode B MB/s C B/cell idle-capture D us
//
// encode is a capture and an encodeFor into a fresh snapshot, decode is the
// stream decoded and applied to a fresh terminal, both in MB of stream
// bytes; B/cell is stream bytes per cell of both screens; idle-capture is
// one more capture of the unchanged terminal.

#include <chrono>
#include <cstdio>
#include <vector>

#include "terminal/codec/screen_checkpoint.h"
#include "terminal/codec/snapshot_restore.h"
#include "terminal/codec/terminal_snapshot.h"
#include "bench/file_feed.h"
#include "terminal/parser/terminal.h"

namespace {

using namespace talvenrik;

constexpr uint64_t kRegionBudget = 65535;
constexpr int kRounds = 3;
constexpr int kIdleCaptures = 200;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

using bench::feedAll;
using bench::readFile;

double rate(double amount, double seconds) { return seconds > 0 ? amount / seconds : 0.0; }

struct SnapshotFigures {
  bool ok = false;
  uint64_t bytes = 0;
  double encodeSeconds = 0;
  double decodeSeconds = 0;
  double idleCaptureSeconds = 0;
};

constexpr uint64_t kCellAreaLimit = 67108864;
constexpr uint64_t kRestoreBudget = uint64_t{1} << 30;

// The fastest of the rounds of decoding and applying the stream to a fresh
// terminal; negative when a restore was refused.
double measureRestore(const std::vector<uint8_t>& stream) {
  double best = -1;
  for (int round = 0; round < kRounds; ++round) {
    Terminal fresh;
    fresh.resize(24, 80, false);
    fresh.sizedTextEnabled = 1;
    fresh.sizedStringsEnabled = 1;
    SnapshotBaseline baseline;
    const auto start = Clock::now();
    if (restoreTerminalFromSnapshot(fresh, stream.data(), stream.size(), baseline, kCellAreaLimit, kRestoreBudget) !=
        0) {
      return -1;
    }
    const double seconds = secondsSince(start);
    if (best < 0 || seconds < best) best = seconds;
  }
  return best;
}

SnapshotFigures measureSnapshot(Terminal& terminal) {
  SnapshotFigures figures;
  std::vector<uint8_t> stream;
  for (int round = 0; round < kRounds; ++round) {
    TerminalSnapshot snapshot;
    SnapshotSummary summary;
    stream.clear();
    const auto start = Clock::now();
    if (!snapshot.capture(terminal) || !snapshot.encodeFor(terminal, 0, stream, summary)) return figures;
    const double seconds = secondsSince(start);
    if (round == 0 || seconds < figures.encodeSeconds) figures.encodeSeconds = seconds;
    figures.bytes = stream.size();
  }
  figures.decodeSeconds = measureRestore(stream);
  if (figures.decodeSeconds < 0) return figures;
  TerminalSnapshot snapshot;
  if (!snapshot.capture(terminal)) return figures;
  const auto start = Clock::now();
  for (int i = 0; i < kIdleCaptures; ++i) {
    if (!snapshot.capture(terminal)) return figures;
  }
  figures.idleCaptureSeconds = secondsSince(start) / kIdleCaptures;
  figures.ok = true;
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: state-codec FILE...\n");
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::vector<uint8_t> data;
    if (!readFile(argv[i], data)) {
      std::fprintf(stderr, "state-codec: cannot read %s\n", argv[i]);
      status = 1;
      continue;
    }
    Terminal terminal;
    terminal.scrollbackLimit = 10000;
    terminal.resize(24, 80, false);
    terminal.sizedTextEnabled = 1;
    terminal.sizedStringsEnabled = 1;
    feedAll(terminal, data);

    const SnapshotFigures snapshot = measureSnapshot(terminal);
    if (!snapshot.ok) {
      std::fprintf(stderr, "state-codec: %s: the snapshot was refused\n", argv[i]);
      status = 1;
    } else {
      const double cells = 2.0 * terminal.rows * terminal.columns;
      std::printf("%s snapshot encode %.1f MB/s decode %.1f MB/s", argv[i],
                  rate(static_cast<double>(snapshot.bytes) / 1e6, snapshot.encodeSeconds),
                  rate(static_cast<double>(snapshot.bytes) / 1e6, snapshot.decodeSeconds));
      std::printf(" %.2f B/cell idle-capture %.1f us\n", static_cast<double>(snapshot.bytes) / cells,
                  snapshot.idleCaptureSeconds * 1e6);
    }
    if (!terminal.scrollback || terminal.scrollback->lineCount == 0) {
      std::printf("%s no scrollback\n", argv[i]);
      continue;
    }
    const Scrollback& held = *terminal.scrollback;
    const uint64_t first = held.firstAbsoluteLine + (held.headContinues ? 1 : 0);
    const uint64_t end = held.nextAbsoluteLine;

    // Each phase runs kRounds times and keeps its fastest round: the first
    // touches fresh memory, which on a shared machine measures the kernel.
    std::vector<std::vector<uint8_t>> regions;
    uint64_t encoded = 0;
    double encodeSeconds = 0;
    for (int round = 0; round < kRounds; ++round) {
      regions.clear();
      encoded = 0;
      RegionEncodeCache cache;
      const auto start = Clock::now();
      for (uint64_t from = first; from < end;) {
        std::vector<uint8_t> region;
        const uint64_t count =
            ScreenCheckpoint::encodeRegion(cache, terminal, from, end, kRegionUpwards, kRegionBudget, region);
        if (count == 0) break;
        from += count;
        encoded += region.size();
        regions.push_back(std::move(region));
      }
      const double seconds = secondsSince(start);
      if (round == 0 || seconds < encodeSeconds) encodeSeconds = seconds;
    }

    std::vector<CheckpointLine> lines;
    double decodeSeconds = 0;
    for (int round = 0; round < kRounds; ++round) {
      lines.clear();
      const auto start = Clock::now();
      for (const std::vector<uint8_t>& region : regions) {
        if (!ScreenCheckpoint::decodeCells(region.data(), region.size(), 0, false,
                                           {kRegionMaxLines, kLogicalLineCells, kRegionBudget}, lines)) {
          std::fprintf(stderr, "state-codec: %s: a region was refused\n", argv[i]);
          status = 1;
          break;
        }
      }
      const double seconds = secondsSince(start);
      if (round == 0 || seconds < decodeSeconds) decodeSeconds = seconds;
    }
    uint64_t cells = 0;
    for (const CheckpointLine& line : lines) cells += line.cells.size();

    double restoreSeconds = 0;
    for (int round = 0; round < kRounds; ++round) {
      Terminal restored;
      restored.scrollbackLimit = 10000;
      restored.resize(24, 80, false);
      const auto start = Clock::now();
      for (const CheckpointLine& line : lines) (void)ScreenCheckpoint::applyLine(restored, line, 80, false);
      const double seconds = secondsSince(start);
      if (round == 0 || seconds < restoreSeconds) restoreSeconds = seconds;
    }

    // Digest every ended logical line.
    uint64_t digested = 0;
    const auto start = Clock::now();
    for (uint64_t n = first; n < end; ++n) {
      const LineSpan span = terminal.scrollback->indexOfAbsoluteLine(n);
      if (!span.found()) continue;
      const LogicalLine line = ScreenCheckpoint::collectLogicalLine(terminal, span.index, span.count);
      if (logicalLineDigest(terminal, line).ok) ++digested;
    }
    const double digestSeconds = secondsSince(start);

    const double megabytes = static_cast<double>(encoded) / 1e6;
    std::printf("%s regions encode %.1f MB/s decode %.1f MB/s restore %.1f MB/s %.2f B/cell digest %.0f lines/s\n",
                argv[i], rate(megabytes, encodeSeconds), rate(megabytes, decodeSeconds),
                rate(megabytes, restoreSeconds), cells > 0 ? static_cast<double>(encoded) / cells : 0.0,
                rate(static_cast<double>(digested), digestSeconds));
  }
  return status;
}
