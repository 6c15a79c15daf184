#pragma once

// The bare pseudo-terminal drain: a child cats a file into a pseudo-terminal
// of 80x24; the parent reads 64 KiB at a time and throws the bytes away. The
// floor any pane's reader stands on.

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace talvenrik::bench {

// The file's bytes per second through the drain, in MB/s; -1 when it could
// not be run.
inline double drainThroughPty(const char* path) {
  struct stat info{};
  if (::stat(path, &info) != 0) return -1;
  winsize size{};
  size.ws_col = 80;
  size.ws_row = 24;
  int master = -1;
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::forkpty(&master, nullptr, nullptr, &size);
  if (child < 0) return -1;
  if (child == 0) {
    ::execlp("cat", "cat", path, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  static char buffer[65536];
  long long total = 0;
  for (;;) {
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got > 0) {
      total += got;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;  // EIO once the child closed its side
  }
  ::close(master);
  ::waitpid(child, nullptr, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (total < info.st_size) std::fprintf(stderr, "pty-drain: %s: read %lld of %lld bytes\n", path, total,
                                         static_cast<long long>(info.st_size));
  return static_cast<double>(total) / seconds / 1e6;
}

}  // namespace talvenrik::bench
