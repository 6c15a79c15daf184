// Test tooling, never part of the product: preloaded into a host
// (LD_PRELOAD), it moves CLOCK_MONOTONIC forward by the whole seconds written
// in the file that CLOCK_SHIFT_FILE names, read at every call, so that a test
// sees what a host does minutes later without waiting for them. The test
// rewrites the digits in place. It takes itself out of the environment, so
// that the programs the host starts run on the machine's clock.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace {

int shiftFile = -1;

__attribute__((constructor)) void openShiftFile() {
  if (const char* path = std::getenv("CLOCK_SHIFT_FILE")) shiftFile = ::open(path, O_RDONLY | O_CLOEXEC);
  ::unsetenv("CLOCK_SHIFT_FILE");
  ::unsetenv("LD_PRELOAD");
}

long shiftSeconds() {
  char text[24];
  const ssize_t got = shiftFile >= 0 ? ::pread(shiftFile, text, sizeof text, 0) : -1;
  long seconds = 0;
  for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i) seconds = seconds * 10 + (text[i] - '0');
  return seconds;
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* now) noexcept {
  const long result = ::syscall(SYS_clock_gettime, clock, now);
  if (result == 0 && (clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_COARSE || clock == CLOCK_MONOTONIC_RAW)) {
    now->tv_sec += shiftSeconds();
  }
  return static_cast<int>(result);
}
