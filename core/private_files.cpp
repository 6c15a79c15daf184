/*
 * Resolves the control directory, keeps it private to its user, and reads and replaces files
 * through POSIX calls. The path functions fill a caller's buffer and signal failure by length 0,
 * so the functions built on stateDirectory test that length before using the text. Checks on a
 * directory or pid file are made on the opened descriptor, so the object examined is the one then
 * used. No state is kept between calls: the environment is consulted anew each time. Interrupted
 * reads, writes and syncs are repeated rather than reported.
 */
#include "core/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/home_directory.h"
#include "core/host_helpers.h"
#include "core/unique_fd.h"

namespace talvenrik {

namespace {

constexpr mode_t kPrivateDirectoryMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

// fsync may stop with EINTR when a signal arrives, which says nothing about the disk, so only
// other errors reach the caller.
int fsyncRetrying(int fd) {
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result;
}

void clearText(char* buffer, std::size_t size) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
}

}  // namespace

std::size_t stateDirectory(char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';

  if (const char* home = std::getenv("TALVENRIK_HOME"); home != nullptr && home[0] != '\0') {
    const std::size_t length = std::strlen(home);
    // The extra 1 is the terminator: "/srv/tvk" has 8 characters and needs a buffer of 9. An
    // oversized TALVENRIK_HOME fails outright and does not fall back to the home directory.
    if (length + 1 > size) return 0;
    std::memcpy(buffer, home, length + 1);
    return length;
  }

  char home[kHomeDirectoryBufferSize];
  const int homeLength = homeDirectory(home);
  if (homeLength < 1) return 0;
  const int written = std::snprintf(buffer, size, "%s/.talvenrik", home);
  // snprintf returns the length it wanted without the terminator, so a result equal to size
  // already means one character was cut. The cut text is erased because it would name a different
  // directory.
  if (written < 0 || static_cast<std::size_t>(written) >= size) {
    buffer[0] = '\0';
    return 0;
  }
  return static_cast<std::size_t>(written);
}

std::size_t stateFilePath(std::string_view name, char* buffer, std::size_t size) {
  clearText(buffer, size);
  // An embedded zero byte would end the path early for the system calls, which would then act on a
  // shorter name than the one asked for.
  if (name.empty() || name.find('\0') != std::string_view::npos) return 0;
  const std::size_t directoryLength = stateDirectory(buffer, size);
  if (directoryLength == 0) return 0;
  // For directory "/srv/tvk" (8) and name "pid" (3) the length is 8 + 1 + 3 = 12, and 13 bytes
  // must fit. The directory already stands in the buffer, so only the slash, name and terminator
  // are added.
  const std::size_t length = directoryLength + 1 + name.size();
  if (length + 1 > size) {
    buffer[0] = '\0';
    return 0;
  }
  buffer[directoryLength] = '/';
  std::memcpy(buffer + directoryLength + 1, name.data(), name.size());
  buffer[length] = '\0';
  return length;
}

bool ensureStateDirectory() {
  char path[kStatePathBufferSize];
  if (stateDirectory(path, sizeof path) == 0) return false;
  // The daemon works from the root directory: a relative path would name
  // another directory there than the one its clients look in.
  if (path[0] != '/') return false;
  return ensurePrivateDirectory(path);
}

// Goes through the steps of ensureStateDirectory again in the same order to find the one that
// refused. It looks at the file system as it is now, so call it right after the refusal.
std::string stateDirectoryFailureText() {
  char path[kStatePathBufferSize];
  if (stateDirectory(path, sizeof path) == 0) {
    return "talvenrik-host: cannot create control directory: TALVENRIK_HOME is not set and no home directory is "
           "known, or the path is too long";
  }
  const std::string shown = escapeLogText(path);
  const std::string prefix = "talvenrik-host: cannot create control directory " + shown + ": ";
  if (path[0] != '/') return prefix + "TALVENRIK_HOME must be an absolute path";
  struct stat status {};
  // lstat examines the name itself, so a link is reported as a link even when its target is gone.
  if (::lstat(path, &status) == 0) {
    if (S_ISLNK(status.st_mode)) {
      char target[kStatePathBufferSize];
      // readlink adds no terminator, hence the spared byte. A failure returns -1 and is shown as
      // an empty target.
      const ssize_t length = ::readlink(path, target, sizeof target - 1);
      target[length > 0 ? length : 0] = '\0';
      return "talvenrik-host: cannot use the control directory " + shown + ": it is a symbolic link (to " +
             escapeLogText(target) + "), which the host does not follow; set TALVENRIK_HOME to the directory itself";
    }
    return "talvenrik-host: cannot use the control directory " + shown +
           ": it exists but is not a private directory of yours";
  }
  // Nothing exists under the name at this point, so mkdir is tried once more purely to obtain a
  // fresh errno.
  if (::mkdir(path, kPrivateDirectoryMode) == 0) {
    ::rmdir(path);  // only asked why it failed before: leave nothing behind
    return prefix + "it could not be made private";
  }
  if (errno == ENOENT) return prefix + "a directory above it does not exist";
  return prefix + std::strerror(errno);
}

// Creates first and inspects afterwards, so a directory that was already there passes the same
// checks as a new one. Type, owner and mode are read and changed through one descriptor; working
// by path would let the name be exchanged between the check and the fchmod.
bool ensurePrivateDirectory(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  if (::mkdir(path, kPrivateDirectoryMode) != 0 && errno != EEXIST) return false;

  // O_NOFOLLOW refuses a symbolic link planted in place of the directory.
  UniqueFd directory(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory.valid()) return false;
  struct stat status {};
  if (::fstat(directory.get(), &status) != 0) return false;
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) return false;
  // The mask 07777 includes the setuid, setgid and sticky bits, so 02700 does not count as private
  // and is reset to 0700, just like 0755.
  if ((status.st_mode & 07777) == kPrivateDirectoryMode) return true;
  return ::fchmod(directory.get(), kPrivateDirectoryMode) == 0;
}

// Checks the path, opens and vets the parent, fills a temporary file there, then renames it over
// the target. Later steps name files relative to the parent's descriptor, so they stay in the
// vetted directory even if its path is changed meanwhile. A null pointer with count 0 is accepted
// and produces an empty file.
int writeSealedFile(std::string_view path, const std::uint8_t* bytes, std::size_t count) {
  constexpr std::size_t kMaxPathLength = 4095;
  if (path.empty() || path.size() > kMaxPathLength || path.front() != '/') return kSealedWriteFailed;
  if (path.find('\0') != std::string_view::npos) return kSealedWriteFailed;
  if (bytes == nullptr && count > 0) return kSealedWriteFailed;

  const std::size_t slash = path.rfind('/');
  const std::string_view leaf = path.substr(slash + 1);
  if (leaf.empty() || leaf == "." || leaf == "..") return kSealedWriteFailed;

  char parent[kMaxPathLength + 1];
  char leafName[kMaxPathLength + 1];
  // "/etc/x.conf" has its last slash at 4 and splits into "/etc" and "x.conf". For "/x.conf" the
  // slash is at 0, and one character is kept so that the parent is "/" and not empty.
  const std::size_t parentLength = slash == 0 ? 1 : slash;
  std::memcpy(parent, path.data(), parentLength);
  parent[parentLength] = '\0';
  std::memcpy(leafName, leaf.data(), leaf.size());
  leafName[leaf.size()] = '\0';

  UniqueFd directory(::open(parent, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory.valid()) return kSealedWriteFailed;
  struct stat status {};
  if (::fstat(directory.get(), &status) != 0) return kSealedWriteFailed;
  // Anyone else who may write the directory could swap the file under us.
  if (status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return kSealedWriteFailed;

  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const unsigned long nanoseconds =
      static_cast<unsigned long>(now.tv_sec) * 1000000000UL + static_cast<unsigned long>(now.tv_nsec);

  char temporary[64];
  UniqueFd file;
  // O_EXCL makes an existing name fail with EEXIST, and only that error leads to another attempt
  // with the next suffix. The name has at most 47 characters with 64-bit values, so it fits the
  // array.
  for (unsigned attempt = 0; attempt < 8 && !file.valid(); ++attempt) {
    std::snprintf(temporary, sizeof temporary, ".tvk-sealed-%lx-%lx-%x", static_cast<unsigned long>(::getpid()),
                  nanoseconds, attempt);
    file = UniqueFd(::openat(directory.get(), temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             kPrivateFileMode));
    if (!file.valid() && errno != EEXIST) return kSealedWriteFailed;
  }
  if (!file.valid()) return kSealedWriteFailed;

  // The umask may have narrowed the mode further; the result is exactly 0600.
  const bool written = ::fchmod(file.get(), kPrivateFileMode) == 0 && writeAllBytes(file.get(), {bytes, count}) &&
                       fsyncRetrying(file.get()) == 0;
  file.close();
  // The content was synced before this rename; in the other order a crash could leave the target
  // name on incomplete data. Both names lie in the same directory, so the replacement is atomic
  // and readers find either the old file or the new one.
  if (!written || ::renameat(directory.get(), temporary, directory.get(), leafName) != 0) {
    const int failure = errno;  // left for the caller's message
    ::unlinkat(directory.get(), temporary, 0);
    errno = failure;
    return kSealedWriteFailed;
  }
  // The rename is an entry in the directory and needs a sync of its own to survive a crash. By now
  // the file is replaced, so a failure here is reported as unsynced, not as failed.
  return fsyncRetrying(directory.get()) == 0 ? kSealedWriteSynced : kSealedWriteUnsynced;
}

bool writeAllBytes(int fd, std::span<const std::uint8_t> bytes) {
  // A zero-length write counts as a failure: it would otherwise loop for ever.
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    // write may take fewer bytes than offered: if 4 of 10 are accepted, the next round offers the
    // remaining 6.
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

bool syncDirectoryOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string_view::npos ? "."
                                : slash == 0                    ? "/"
                                                                : std::string(path.substr(0, slash));
  UniqueFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return folder.valid() && fsyncRetrying(folder.get()) == 0;
}

std::int64_t readFileInto(const char* path, std::uint8_t* buffer, std::size_t size) {
  if (path == nullptr || path[0] == '\0') return -1;
  UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return -1;
  return readDescriptorInto(file.get(), buffer, size);
}

// With a buffer, a result equal to size does not tell whether more data follows. Both branches
// advance the descriptor's offset, so a second call continues where this one stopped.
std::int64_t readDescriptorInto(int fd, std::uint8_t* buffer, std::size_t size) {
  std::int64_t total = 0;
  if (buffer != nullptr && size > 0) {
    std::size_t filled = 0;
    while (filled < size) {
      const ssize_t got = ::read(fd, buffer + filled, size - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return -1;
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    total = static_cast<std::int64_t>(filled);
  } else {
    // The length is found by reading to the end, not from fstat, so it also works where no size is
    // recorded, such as a pipe.
    std::uint8_t piece[4096];
    for (;;) {
      const ssize_t got = ::read(fd, piece, sizeof piece);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return -1;
      if (got == 0) break;
      total += got;
    }
  }
  return total;
}

std::string_view fileKindName(unsigned mode) {
  const auto kind = static_cast<mode_t>(mode);
  if (S_ISDIR(kind)) return "a directory";
  if (S_ISFIFO(kind)) return "a FIFO";
  if (S_ISCHR(kind)) return "a character device";
  if (S_ISBLK(kind)) return "a block device";
  if (S_ISSOCK(kind)) return "a socket";
  if (S_ISLNK(kind)) return "a symbolic link";
  // A regular file's mode would also end here; nonRegularFileKind filters those out before
  // calling.
  return "no regular file";
}

std::string_view nonRegularFileKind(const char* path) {
  struct stat status {};
  // Empty covers a null path, a failed lstat and a regular file alike, so it does not prove that
  // the file exists.
  if (path == nullptr || ::lstat(path, &status) != 0 || S_ISREG(status.st_mode)) return {};
  return fileKindName(status.st_mode);
}

std::optional<long> readPidFile(const char* path) {
  if (path == nullptr || path[0] == '\0') return std::nullopt;
  // O_NONBLOCK lets the open of a FIFO without a writer return at once; the S_ISREG test then
  // turns it away.
  const UniqueFd file(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  char text[24];
  ssize_t got;
  while ((got = ::read(file.get(), text, sizeof text)) < 0 && errno == EINTR) {
  }
  long pid = 0;
  ssize_t digits = 0;
  // "1234\n" yields 1234, stopping at the line feed. A failed read leaves got at -1, so no digit
  // is taken and the result is none.
  while (digits < got && text[digits] >= '0' && text[digits] <= '9') {
    pid = pid * 10 + (text[digits++] - '0');
    // The bound is tested after each digit, so 2147483647 passes and 2147483648 is refused before
    // another digit can enlarge it.
    if (pid > INT32_MAX) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  return pid;
}

}  // namespace talvenrik
