// Test tooling, never part of the product: preloaded into a program
// (LD_PRELOAD), it makes every flock call fail as a file system that takes
// no locks answers it (an NFS home without a lock daemon: ENOLCK), or with
// the errno number that FLOCK_REFUSAL_ERRNO gives.

#include <sys/file.h>

#include <cerrno>
#include <cstdlib>

extern "C" int flock(int, int) noexcept {
  const char* chosen = std::getenv("FLOCK_REFUSAL_ERRNO");
  const int error = chosen != nullptr ? std::atoi(chosen) : 0;
  errno = error > 0 ? error : ENOLCK;
  return -1;
}
