// pty-drain: the floor any pane's reader stands on. A child cats a file
// into a pseudo-terminal of 80×24; the parent reads 64 KiB at a time and
// throws the bytes away. Prints MB/s per file.
//
//   pty-drain FILE...

#include "bench/pty_drain.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pty-drain FILE...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    std::printf("%-40s %8.1f MB/s\n", argv[i], talvenrik::bench::drainThroughPty(argv[i]));
  }
  return 0;
}
