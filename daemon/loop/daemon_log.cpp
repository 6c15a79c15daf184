// The detached daemon's log: standard output and error append to the
// ".log" file beside the socket, which is moved aside to ".log.1" once it
// passed its size, so that a busy host cannot fill the disk with it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/control_paths.h"
#include "daemon/daemon.h"

namespace talvenrik {

namespace {

constexpr std::uint64_t kLogCheckGapMs = 1000;

}  // namespace

void Daemon::keepLogBounded(std::uint64_t nowMs) {
  if (loopState.logPath.empty() || nowMs < loopState.logCheckDueMs) return;
  loopState.logCheckDueMs = nowMs + kLogCheckGapMs;
  struct stat written {};
  struct stat named {};
  // Only the file standard error still writes to: a log someone moved or
  // replaced is theirs.
  if (::fstat(STDERR_FILENO, &written) != 0 || !S_ISREG(written.st_mode) ||
      ::lstat(loopState.logPath.c_str(), &named) != 0 || named.st_dev != written.st_dev ||
      named.st_ino != written.st_ino || static_cast<std::uint64_t>(written.st_size) < kLogSizeLimit) {
    return;
  }
  const std::string previous = loopState.logPath + ".1";
  std::fflush(stdout);
  std::fflush(stderr);
  if (::rename(loopState.logPath.c_str(), previous.c_str()) != 0) return;
  UniqueFd fresh = openPrivateDescriptor(loopState.logPath.c_str(), O_APPEND);
  if (!fresh.valid()) return;  // the lines go on into the file moved aside
  ::dup2(fresh.get(), STDOUT_FILENO);
  ::dup2(fresh.get(), STDERR_FILENO);
  std::fprintf(stderr, "daemon: the log passed %llu bytes; the lines before these are in %s\n",
               static_cast<unsigned long long>(kLogSizeLimit), previous.c_str());
}

}  // namespace talvenrik
