// Feeds each file named on the command line into an 80x24 terminal with a
// 10,000-line scrollback, in 64 KiB chunks as the read loop hands them over,
// and prints one line per file: the file, MB/s and the lines scrolled.
// Replies are dropped as the session would write them to the program.

#include <chrono>
#include <cstdio>
#include <vector>

#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace {

constexpr int32_t kChunk = 64 * 1024;

bool readFile(const char* path, std::vector<uint8_t>& out) {
  std::FILE* file = std::fopen(path, "rb");
  if (!file) return false;
  // Sized once so that reading costs no regrowth and the pages are touched
  // before the clock starts.
  bool ok = std::fseek(file, 0, SEEK_END) == 0;
  const long size = ok ? std::ftell(file) : -1;
  ok = ok && size >= 0 && std::fseek(file, 0, SEEK_SET) == 0;
  if (ok) {
    out.resize(static_cast<size_t>(size));
    ok = std::fread(out.data(), 1, out.size(), file) == out.size();
  }
  ok = ok && !std::ferror(file);
  std::fclose(file);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace talvenrik;
  if (argc < 2) {
    std::fprintf(stderr, "usage: terminal-feed FILE...\n");
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::vector<uint8_t> data;
    if (!readFile(argv[i], data)) {
      std::fprintf(stderr, "terminal-feed: cannot read %s\n", argv[i]);
      status = 1;
      continue;
    }
    Terminal terminal;
    terminal.scrollbackLimit = 10000;
    terminal.resize(24, 80, false);
    const auto start = std::chrono::steady_clock::now();
    size_t offset = 0;
    while (offset < data.size()) {
      const auto chunk = static_cast<int32_t>(std::min<size_t>(kChunk, data.size() - offset));
      int32_t fed = 0;
      while (fed < chunk) {
        const int32_t n = Parser::feed(terminal, data.data() + offset + fed, chunk - fed);
        fed += n;
        terminal.replies.replyLength = 0;
        terminal.replies.longReply = ByteBuffer{};
        if (n == 0) break;
      }
      if (fed == 0) break;
      offset += static_cast<size_t>(fed);
    }
    terminal.flushPendingScroll();
    terminal.flushPendingRowDamage();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double megabytes = static_cast<double>(offset) / 1e6;
    const uint64_t scrolled = terminal.scrollback ? terminal.scrollback->nextAbsoluteLine : 0;
    std::printf("%s %.1f %llu\n", argv[i], seconds > 0 ? megabytes / seconds : 0.0,
                static_cast<unsigned long long>(scrolled));
  }
  return status;
}
