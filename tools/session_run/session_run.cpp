// session-run: one session in a daemon set up as start-up sets it up.
//
//   session-run [--cols N] [--rows N] [-- PROGRAM ARGS...]
//
// Sets a daemon up on the control directory of the environment (no QUIC, no
// probe of other hosts, no readiness byte), reads standard input to its end
// (at most 1 MiB), makes one session running PROGRAM (or the default shell),
// writes the input, if any, to it as the host's own input followed by the
// end-of-file character (Ctrl-D), and runs the service loop until the
// program has exited. After tear-down it reports on standard error
//
//   session-run: descriptors open before N, after M; children left K
//
// and exits with the program's status (128 and the signal's number for a
// program a signal ended), or 1 when the session could not be made. The
// daemon's log goes to standard error.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/control_paths.h"
#include "daemon/daemon.h"
#include "daemon/loop/start_daemon.h"

namespace talvenrik {
namespace {

constexpr std::size_t kInputLimit = 1 << 20;
constexpr std::int32_t kSideLimit = 65535;

struct Options {
  std::int32_t columns = 0;
  std::int32_t rows = 0;
  std::vector<std::string> program;
};

bool parseSide(std::string_view text, std::int32_t& out) {
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < 0 || value > kSideLimit) return false;
  out = value;
  return true;
}

bool parseOptions(int argc, char** argv, Options& options) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if ((arg == "--cols" || arg == "--rows") && i + 1 < argc) {
      if (!parseSide(argv[++i], arg == "--cols" ? options.columns : options.rows)) return false;
    } else {
      return false;
    }
  }
  for (; i < argc; ++i) options.program.emplace_back(argv[i]);
  return true;
}

// Entries of a /proc directory, without "." and "..".
std::vector<std::string> listDirectory(const char* path) {
  std::vector<std::string> names;
  DIR* directory = ::opendir(path);
  if (directory == nullptr) return names;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(directory);
  return names;
}

// The descriptors open now (the listing's own is not among them).
std::size_t openDescriptors() {
  const std::size_t listed = listDirectory("/proc/self/fd").size();
  return listed > 0 ? listed - 1 : 0;
}

// Child processes of this process, zombies included.
std::size_t childProcesses() {
  std::size_t children = 0;
  for (const std::string& task : listDirectory("/proc/self/task")) {
    const std::string path = "/proc/self/task/" + task + "/children";
    if (std::FILE* file = std::fopen(path.c_str(), "r")) {
      char pid[32];
      while (std::fscanf(file, "%31s", pid) == 1) ++children;
      std::fclose(file);
    }
  }
  return children;
}

std::string readInput() {
  std::string input;
  char buffer[65536];
  while (input.size() < kInputLimit) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, std::min(sizeof buffer, kInputLimit - input.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    input.append(buffer, static_cast<std::size_t>(n));
  }
  return input;
}

int run(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: session-run [--cols N] [--rows N] [-- PROGRAM ARGS...]\n");
    return 2;
  }
  const std::size_t before = openDescriptors();
  const std::string input = readInput();
  int status = 0;
  {
    const std::string executable = readSelfExePath();
    const std::string socketName = hostSocketName(executable);
    DaemonStart start;
    start.executablePath = executable;
    start.columns = 80;
    start.rows = 24;
    start.socketName = socketName;
    std::unique_ptr<Daemon> daemon = setUpDaemon(start);
    if (!daemon) return 1;
    Session* session = daemon->createSession(options.columns, options.rows, 0, 0, 0, options.program, {});
    if (session == nullptr) {
      std::fprintf(stderr, "session-run: the session could not be made\n");
      status = 1;
    } else {
      // Input ends as a person ends a terminal's input: with the end-of-file
      // character at the start of a line (a second one after a last line
      // without its line feed), so that a shell reading it exits.
      if (!input.empty()) {
        std::string typed = input;
        typed += input.back() == '\n' ? "\x04" : "\x04\x04";
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(typed.data()), typed.size());
        (void)daemon->writeRemoteInput(*session, InputKey{}, ClientIdentity{}, bytes);
      }
      (void)daemon->runServiceLoop();
      // The program's own status, as a shell gives it: 128 and the signal
      // for a program a signal ended.
      const ExitRecord& exit = daemon->sessionTable.lastReapedExit;
      if (exit.statusKnown) status = exit.bySignal ? 128 + exit.code : exit.code;
    }
    daemon->tearDown();
  }
  std::fprintf(stderr, "session-run: descriptors open before %zu, after %zu; children left %zu\n", before,
               openDescriptors(), childProcesses());
  return status;
}

}  // namespace
}  // namespace talvenrik

int main(int argc, char** argv) { return talvenrik::run(argc, argv); }
