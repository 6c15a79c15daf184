#pragma once

// What the file-driven benchmarks share: a file read whole, and a feed of it
// into a terminal in 64 KiB chunks as the read loop hands them over, with
// replies dropped as the session would write them to the program.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace talvenrik::bench {

inline constexpr int32_t kFeedChunk = 64 * 1024;

inline bool readFile(const char* path, std::vector<uint8_t>& out) {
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

// Feeds `data` whole (or until the parser takes nothing more) and flushes
// the pending scroll and damage; answers the bytes taken. Program output is
// fed as the daemon feeds it, with the UTF-8 input flag set (a lone 8-bit
// byte is then no C1 control).
inline size_t feedAll(Terminal& terminal, const std::vector<uint8_t>& data) {
  terminal.sequence.transcodedInput = 1;
  size_t offset = 0;
  while (offset < data.size()) {
    const auto chunk = static_cast<int32_t>(std::min<size_t>(kFeedChunk, data.size() - offset));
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
  return offset;
}

}  // namespace talvenrik::bench
