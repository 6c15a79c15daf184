// Test tooling, never part of the product: preloaded into a program
// (LD_PRELOAD), it makes every flock call and every fcntl lock request fail
// as a file system that takes no locks answers them (an NFS home without a
// lock daemon: ENOLCK), or with the errno number that FLOCK_REFUSAL_ERRNO
// gives. Every other fcntl request goes to the C library's.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

namespace {

int refusal() {
  const char* chosen = std::getenv("FLOCK_REFUSAL_ERRNO");
  const int error = chosen != nullptr ? std::atoi(chosen) : 0;
  return error > 0 ? error : ENOLCK;
}

bool isLockRequest(int command) {
  switch (command) {
    case F_GETLK:
    case F_SETLK:
    case F_SETLKW:
    case F_OFD_GETLK:
    case F_OFD_SETLK:
    case F_OFD_SETLKW:
      return true;
    default:
      return false;
  }
}

using FcntlCall = int (*)(int, int, ...);

// Every fcntl request carries at most one argument, an int or a pointer,
// which is passed on as the pointer-sized value it came as.
int forward(const char* name, int fd, int command, void* argument) {
  if (isLockRequest(command)) {
    errno = refusal();
    return -1;
  }
  const auto call = reinterpret_cast<FcntlCall>(::dlsym(RTLD_NEXT, name));
  if (call == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return call(fd, command, argument);
}

}  // namespace

extern "C" int flock(int, int) noexcept {
  errno = refusal();
  return -1;
}

extern "C" int fcntl(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  return forward("fcntl", fd, command, argument);
}

extern "C" int fcntl64(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  return forward("fcntl64", fd, command, argument);
}
