// Test tooling, never part of the product: preloaded into a program
// (LD_PRELOAD), it makes every write to a file under the directory
// FULL_DISK_UNDER fail as a full file system answers it while the file
// FULL_DISK_WHILE exists: with ENOSPC, or with the errno number that file
// holds (122, EDQUOT, for a used-up quota). So a test fills and frees the
// disk of a running program. The file a descriptor writes to is found by
// its name in /proc/self/fd, also once it was unlinked. Writes elsewhere,
// and to pipes, sockets and terminals, go to the C library's.
//
// Only writes through the C library's entry points are reached: standard
// error written by stdio goes by its own way, so a log is still written.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kDeleted[] = " (deleted)";

// The errno a write to `fd` is refused with now, or 0.
int refusal(int fd) {
  const char* under = std::getenv("FULL_DISK_UNDER");
  const char* flag = std::getenv("FULL_DISK_WHILE");
  if (under == nullptr || under[0] != '/' || flag == nullptr || flag[0] == '\0') return 0;
  const int held = ::open(flag, O_RDONLY | O_CLOEXEC);
  if (held < 0) return 0;
  char number[16] = {};
  const ssize_t got = ::read(held, number, sizeof number - 1);
  ::close(held);
  const int chosen = got > 0 ? std::atoi(number) : 0;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t length = ::readlink(link, path, sizeof path - 1);
  if (length <= 0) return 0;
  path[length] = '\0';
  const std::size_t size = static_cast<std::size_t>(length);
  const std::size_t mark = sizeof kDeleted - 1;
  if (size > mark && std::strcmp(path + size - mark, kDeleted) == 0) path[size - mark] = '\0';
  std::size_t prefix = std::strlen(under);
  while (prefix > 1 && under[prefix - 1] == '/') --prefix;
  if (std::strncmp(path, under, prefix) != 0 || (path[prefix] != '/' && path[prefix] != '\0')) return 0;
  return chosen > 0 ? chosen : ENOSPC;
}

// A write that goes on to the C library's `name` unless it is refused.
template <typename Call, typename... Args>
ssize_t passOn(const char* name, int fd, bool writes, Args... args) {
  if (const int error = writes ? refusal(fd) : 0; error != 0) {
    errno = error;
    return -1;
  }
  const auto call = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, name));
  if (call == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return call(fd, args...);
}

}  // namespace

extern "C" ssize_t write(int fd, const void* bytes, size_t count) {
  return passOn<ssize_t (*)(int, const void*, size_t)>("write", fd, count > 0, bytes, count);
}

extern "C" ssize_t pwrite(int fd, const void* bytes, size_t count, off_t offset) {
  return passOn<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite", fd, count > 0, bytes, count, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* bytes, size_t count, off64_t offset) {
  return passOn<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64", fd, count > 0, bytes, count, offset);
}

extern "C" ssize_t writev(int fd, const struct iovec* parts, int count) {
  return passOn<ssize_t (*)(int, const struct iovec*, int)>("writev", fd, count > 0, parts, count);
}
