/*
 * Repeats read(2) and write(2) until the whole stream has moved, because either call may transfer
 * fewer bytes than asked.
 */
#include "core/standard_streams.h"

#include <unistd.h>

#include <cerrno>

namespace talvenrik {

namespace {
constexpr std::size_t kStandardInputPiece = 65536;
}  // namespace

StandardInput readStandardInput(uint64_t limit, int fd) {
  StandardInput result;
  for (;;) {
    const std::size_t at = result.bytes.size();
    result.bytes.resize(at + kStandardInputPiece);
    const ssize_t got = ::read(fd, result.bytes.data() + at, kStandardInputPiece);
    if (got < 0) {
      // Saved before the resize and the branches below, so that nothing in between can replace it.
      const int error = errno;
      result.bytes.resize(at);
      if (error == EINTR) continue;
      result.error = error;
      return result;
    }
    result.bytes.resize(at + static_cast<std::size_t>(got));
    // Tested before the end-of-file break. The error stays 0 here, which tells an oversized input
    // from a failed read.
    if (result.bytes.size() > limit) {
      result.bytes.clear();
      return result;
    }
    if (got == 0) break;
  }
  result.ok = true;
  return result;
}

bool writeAllStdout(std::span<const uint8_t> bytes, int fd) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    at += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace talvenrik
