// drain-ratio: a whole session beside the bare pseudo-terminal drain, one run
// of each in turn per file and round, so that both see the same machine
// load. `session-run -- cat FILE` sets a daemon up, runs one pane reading the
// file and tears it all down again; the drain cats the same file into a
// pseudo-terminal and discards it. Prints per file the medians in MB/s and
// the session's share of the drain.
//
//   drain-ratio [--rounds N] FILE...
//
// The usual files are the four of the benchmark corpus (ascii.txt, sgr.txt,
// unicode.txt and tui.txt, 32 MiB each, made by gen_corpus.py).

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/pty_drain.h"

extern char** environ;

namespace talvenrik::bench {
namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// `session-run -- cat FILE` on a private control directory, standard input
// and output on /dev/null: the file's MB/s through it, or -1 on failure.
double throughSession(const char* path, const std::string& home) {
  struct stat info{};
  if (::stat(path, &info) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> settings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("TALVENRIK_HOME=", 0) != 0) settings.emplace_back(*e);
  }
  settings.push_back("TALVENRIK_HOME=" + home);
  std::vector<char*> environment;
  for (std::string& s : settings) environment.push_back(s.data());
  environment.push_back(nullptr);
  char program[] = SESSION_RUN_PATH;
  char separator[] = "--";
  char cat[] = "cat";
  std::string file = path;
  char* arguments[] = {program, separator, cat, file.data(), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, program, &actions, nullptr, arguments, environment.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return static_cast<double>(info.st_size) / seconds / 1e6;
}

int run(int rounds, const std::vector<const char*>& files) {
  char pattern[] = "/tmp/talvenrik-drain-ratio-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 2;
  const std::string home = pattern;
  std::vector<std::vector<double>> bare(files.size()), session(files.size());
  for (int round = 0; round < rounds; ++round) {
    for (size_t f = 0; f < files.size(); ++f) {
      // Which goes first alternates too, so neither always meets a warm cache.
      for (int turn = 0; turn < 2; ++turn) {
        const bool drainTurn = (turn == 0) == (round % 2 == 0);
        const double rate = drainTurn ? drainThroughPty(files[f]) : throughSession(files[f], home);
        if (rate <= 0) {
          std::fprintf(stderr, "drain-ratio: %s failed through the %s\n", files[f], drainTurn ? "drain" : "session");
          return 1;
        }
        (drainTurn ? bare : session)[f].push_back(rate);
      }
    }
  }
  const std::string remove = "rm -rf '" + home + "'";
  (void)std::system(remove.c_str());
  std::printf("%-40s %12s %12s %7s   (medians of %d rounds)\n", "file", "drain MB/s", "session MB/s", "ratio", rounds);
  for (size_t f = 0; f < files.size(); ++f) {
    const double b = median(bare[f]);
    const double s = median(session[f]);
    std::printf("%-40s %12.1f %12.1f %7.2f\n", files[f], b, s, s / b);
  }
  return 0;
}

}  // namespace
}  // namespace talvenrik::bench

int main(int argc, char** argv) {
  int rounds = 7;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      files.push_back(argv[i]);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: drain-ratio [--rounds N] FILE...\n");
    return 2;
  }
  return talvenrik::bench::run(rounds, files);
}
