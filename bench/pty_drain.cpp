// pty-drain: the floor any pane's reader stands on. A child cats a file
// into a pseudo-terminal of 80×24; the parent reads 64 KiB at a time and
// throws the bytes away. Prints MB/s per file.
//
//   pty-drain FILE...

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace {

double drain(const char* path) {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pty-drain FILE...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) std::printf("%-40s %8.1f MB/s\n", argv[i], drain(argv[i]));
  return 0;
}
