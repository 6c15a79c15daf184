#pragma once

// Ends the detached daemons of a test's control directory when the test
// process ends without stopping them: killed by its time limit (ctest kills
// the test and every process under it with SIGKILL, and a detached daemon
// is under nothing of the test's any more) or by a person. A watcher in a
// session of its own reads a pipe that only the test process holds; once
// the pipe closes, however the test ended, it stops every process that runs
// with that very directory as its control directory, with SIGTERM and,
// after ten seconds, SIGKILL. After a teardown that stopped them it finds
// none.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/unique_fd.h"

namespace talvenrik::test_support {

class DetachedDaemonGuard {
 public:
  explicit DetachedDaemonGuard(const std::string& home) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    std::fflush(nullptr);
    const pid_t starter = ::fork();
    if (starter == 0) {
      ::dup2(ends[0], STDIN_FILENO);
      if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
      }
      ::execlp("setsid", "setsid", "-f", "/bin/sh", "-c", kWatcher, "guard", home.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ends[0]);
    held_ = UniqueFd(ends[1]);
    if (starter > 0) ::waitpid(starter, nullptr, 0);
  }

 private:
  // Every process started with the directory as its control directory
  // (found by its environment, so a reused pid is never taken for one):
  // daemons, their panes, and a start of one still under way when the test
  // ended, whose daemon comes later; looked for until none came for five
  // seconds.
  static constexpr const char* kWatcher = R"sh(
cat >/dev/null
ours() { grep -lzxF "TALVENRIK_HOME=$1" /proc/[0-9]*/environ 2>/dev/null | sed 's|^/proc/||; s|/environ$||'; }
quiet=0
while [ "$quiet" -lt 25 ]; do
  pids=$(ours "$1")
  if [ -z "$pids" ]; then quiet=$((quiet + 1)); sleep 0.2; continue; fi
  quiet=0
  kill -TERM $pids 2>/dev/null
  for i in $(seq 100); do [ -z "$(ours "$1")" ] && break; sleep 0.1; done
  pids=$(ours "$1")
  [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
done
)sh";

  UniqueFd held_;
};

}  // namespace talvenrik::test_support
