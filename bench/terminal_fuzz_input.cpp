// Times inputs of the terminal_feed fuzz target in the release build, fed
// exactly as the target feeds them (its size head and its chunking), and
// prints one line per file: the file, seconds, and the process's peak
// resident size in MB so far. Run it on one file at a time to read a file's
// own peak.

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench/file_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: terminal-fuzz-input FILE...\n");
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::vector<uint8_t> data;
    if (!talvenrik::bench::readFile(argv[i], data)) {
      std::fprintf(stderr, "terminal-fuzz-input: cannot read %s\n", argv[i]);
      status = 1;
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    LLVMFuzzerTestOneInput(data.data(), data.size());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%s %.3f s %.1f MB\n", argv[i], seconds, static_cast<double>(usage.ru_maxrss) / 1024.0);
  }
  return status;
}
