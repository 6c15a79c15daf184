// session-drain: 64 MiB of program output through one session in the
// daemon's service loop (read passes, the terminal's parser, frames, the
// reap), beside the same bytes through the bare read loop that pane-run
// uses. Prints MB/s and the daemon's CPU time per MB for each.
//
//   session-drain [MIB]

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "daemon/sessions/pane_output.h"
#include "pty/pane_spawn.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::vector<std::string> producer(long mebibytes) {
  // Printable lines, so that the parser does real work on every byte.
  return {"/bin/sh", "-c",
          "yes 'the quick brown fox jumps over the lazy dog 0123456789' | head -c " +
              std::to_string(mebibytes * 1048576)};
}

struct Figure {
  double seconds = 0;
  double cpu = 0;
};

void print(const char* what, long mebibytes, const Figure& figure) {
  const double megabytes = static_cast<double>(mebibytes) * 1.048576;
  std::printf("%-28s %8.1f MB/s  %8.3f ms CPU per MB\n", what, megabytes / figure.seconds,
              figure.cpu * 1000 / megabytes);
}

Figure throughDaemon(long mebibytes) {
  Daemon daemon;
  daemon.newSessions.shellPath = "/bin/sh";
  const std::vector<std::string> program = producer(mebibytes);
  const double cpu = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  if (daemon.createSession(80, 24, 0, 0, 0, program, {}) == nullptr) std::exit(1);
  (void)daemon.runServiceLoop();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return {took.count(), cpuSeconds() - cpu};
}

// The read loop alone, as pane-run drives it.
class BareContext final : public PtyReadContext {
 public:
  explicit BareContext(PaneProcess& pane) : pane_(pane) {}
  std::uint64_t clock() override { return monotonicMicroseconds(); }
  void setOutputTick(std::uint32_t) override {}
  void expireCredentials() override {}
  void fireDueTimers(std::uint64_t) override {}
  bool ptyGone() override { return false; }
  void flushReplies(Terminal& terminal) override { (void)writeTerminalReplies(terminal, pane_); }

 private:
  PaneProcess& pane_;
};

Figure throughReadLoop(long mebibytes) {
  const std::vector<std::string> program = producer(mebibytes);
  const double cpu = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  SpawnOptions options;
  options.columns = 80;
  options.rows = 24;
  std::unique_ptr<PaneProcess> pane = spawnPaneProcess(program, options);
  if (!pane) std::exit(1);
  Terminal terminal;
  (void)terminal.resize(24, 80, true);
  BareContext context(*pane);
  for (;;) {
    pollfd entry{pane->masterFd(), POLLIN, 0};
    (void)::poll(&entry, 1, -1);
    if (readFromPty(terminal, *pane, context, PtyReadLimits{4096, 1 << 20, 0}).ended()) break;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return {took.count(), cpuSeconds() - cpu};
}

}  // namespace
}  // namespace talvenrik

int main(int argc, char** argv) {
  const long mebibytes = argc > 1 ? std::max(1L, std::atol(argv[1])) : 64;
  talvenrik::print("service loop (session)", mebibytes, talvenrik::throughDaemon(mebibytes));
  talvenrik::print("read loop (pane-run)", mebibytes, talvenrik::throughReadLoop(mebibytes));
  return 0;
}
