// Feeds each file named on the command line into an 80x24 terminal with a
// 10,000-line scrollback, in 64 KiB chunks as the read loop hands them over,
// and prints one line per file: the file, MB/s and the lines scrolled.
// Replies are dropped as the session would write them to the program.

#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/file_feed.h"

int main(int argc, char** argv) {
  using namespace talvenrik;
  if (argc < 2) {
    std::fprintf(stderr, "usage: terminal-feed FILE...\n");
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::vector<uint8_t> data;
    if (!bench::readFile(argv[i], data)) {
      std::fprintf(stderr, "terminal-feed: cannot read %s\n", argv[i]);
      status = 1;
      continue;
    }
    Terminal terminal;
    terminal.scrollbackLimit = 10000;
    terminal.resize(24, 80, false);
    const auto start = std::chrono::steady_clock::now();
    const size_t offset = bench::feedAll(terminal, data);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double megabytes = static_cast<double>(offset) / 1e6;
    const uint64_t scrolled = terminal.scrollback ? terminal.scrollback->nextAbsoluteLine : 0;
    std::printf("%s %.1f %llu\n", argv[i], seconds > 0 ? megabytes / seconds : 0.0,
                static_cast<unsigned long long>(scrolled));
  }
  return status;
}
