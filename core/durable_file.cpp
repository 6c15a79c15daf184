#include "core/durable_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string_view>
#include <utility>

#include "core/unique_fd.h"

namespace talvenrik {

namespace {

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool syncDirectory(const std::string& directory) {
  UniqueFd handle(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!handle.valid()) return false;
  int result;
  do {
    result = ::fsync(handle.get());
  } while (result != 0 && errno == EINTR);
  const int failure = errno;
  handle.close();
  errno = failure;  // the sync's error, for the caller's message
  return result == 0;
}

constexpr std::string_view kTemporaryMark = ".writing.";
constexpr std::size_t kTemporaryRandom = 6;  // mkostemp's XXXXXX
constexpr int kTemporaryAttempts = 16;

// Removes the temporaries that killed writes of the path left beside it.
// Every writer holds a lock on its temporary from just after its creation
// to its rename, so one whose lock can be taken has no live writer; a name
// that came to stand for another file meanwhile is left alone.
void removeAbandonedTemporaries(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = directoryOf(path);
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + std::string(kTemporaryMark);
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return;
  const int directoryFd = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.size() != prefix.size() + kTemporaryRandom || name.substr(0, prefix.size()) != prefix) continue;
    UniqueFd leftover(::openat(directoryFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!leftover.valid() || ::fstat(leftover.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_uid != ::geteuid() || ::flock(leftover.get(), LOCK_EX | LOCK_NB) != 0) {
      continue;
    }
    struct stat named {};
    if (::fstatat(directoryFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino) {
      (void)::unlinkat(directoryFd, entry->d_name, 0);
    }
  }
  ::closedir(listing);
}

// A new temporary for the path, created exclusively and locked (see
// removeAbandonedTemporaries); its name is left in `temporary`. A later
// write's clean-up may take a temporary between its creation and its lock:
// one found taken (EWOULDBLOCK) or already unlinked is given up for another,
// the taker removing it. Where the file system takes no locks the
// temporary goes on unlocked: no clean-up can take it either, as it locks
// before it removes. Any other failure removes the temporary again and
// leaves its errno.
UniqueFd lockedTemporary(const std::string& path, std::string& temporary) {
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    temporary = path + std::string(kTemporaryMark) + std::string(kTemporaryRandom, 'X');
    UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.valid()) return file;
    int locked;
    do {
      locked = ::flock(file.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0 && errno == EWOULDBLOCK) continue;
    if (locked != 0 && !locksUnsupported(errno)) {
      const int failure = errno;
      // Unlocked, the name may already stand for a file of a later write:
      // only this write's own file is removed.
      struct stat opened {};
      struct stat named {};
      if (::fstat(file.get(), &opened) == 0 && ::lstat(temporary.c_str(), &named) == 0 &&
          opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
        (void)::unlink(temporary.c_str());
      }
      errno = failure;
      return UniqueFd();
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
      // Locked, or where no one locks: no clean-up took the name.
      const int failure = errno;
      (void)::unlink(temporary.c_str());
      errno = failure;
      return UniqueFd();
    }
    if (status.st_nlink > 0) return file;
  }
  errno = EAGAIN;
  return UniqueFd();
}

}  // namespace

bool locksUnsupported(int error) { return error == ENOLCK || error == EOPNOTSUPP || error == ENOTSUP; }

DurableFile::DurableFile(std::string path) : path_(std::move(path)), directory_(directoryOf(path_)) {}

DurableFile::DurableFile(std::string path, std::string directory)
    : path_(std::move(path)), directory_(std::move(directory)) {}

DurableFile::~DurableFile() = default;

DurableWrite DurableFile::write(const std::uint8_t* bytes, std::size_t count) {
  if (path_.empty() || (bytes == nullptr && count > 0)) {
    errno = EINVAL;
    return DurableWrite::Failed;
  }

  // The one temporary name earlier writers shared: what a crash left under
  // it goes, as nothing writes that name any more.
  ::unlink((path_ + ".writing").c_str());
  // Each write has a temporary of its own beside the record, created
  // exclusively (never through a planted link), so that writers of one path
  // at the same time each rename a whole file over it and the last one
  // stays, instead of taking one another's temporary away. What killed
  // writers left goes first; live writers' temporaries are held.
  removeAbandonedTemporaries(path_);
  std::string temporary;
  UniqueFd file = lockedTemporary(path_, temporary);
  if (!file.valid()) return DurableWrite::Failed;

  auto abandon = [&] {
    const int failure = errno;  // left for the caller's message
    // Unlinked while still locked, so that the name is never another's.
    ::unlink(temporary.c_str());
    file.close();
    errno = failure;
    return DurableWrite::Failed;
  };

  while (count > 0) {
    const ssize_t written = ::write(file.get(), bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written == 0) errno = EIO;  // a regular file that takes nothing
    if (written <= 0) return abandon();
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
  if (::fsync(file.get()) != 0) return abandon();
  if (::rename(temporary.c_str(), path_.c_str()) != 0) return abandon();
  file.close();

  // From here the new contents are in place under the final name.
  return syncDirectory(directory_) ? DurableWrite::Durable : DurableWrite::SavedUnconfirmed;
}

std::optional<std::vector<std::uint8_t>> DurableFile::read(std::size_t maximum) {
  // Without blocking: opening a FIFO planted at the path would otherwise
  // wait for a writer that never comes. Only a regular file is read.
  UniqueFd file(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  if (status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) > maximum) return std::nullopt;

  const auto size = static_cast<std::size_t>(status.st_size);
  std::vector<std::uint8_t> contents;
  try {
    contents.resize(size);
  } catch (const std::bad_alloc&) {
    return std::nullopt;  // memory refused: nothing, as for any other failure
  }
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::read(file.get(), contents.data() + filled, size - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;  // an error, or the file shrank under us
    filled += static_cast<std::size_t>(got);
  }
  return contents;
}

std::optional<std::vector<std::uint8_t>> readRecordFileAtMost(const std::string& path) {
  constexpr std::size_t kLargestRecordFile = 1048576;
  return DurableFile(path).read(kLargestRecordFile);
}

bool DurableFile::remove() {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return false;
  return syncDirectory(directory_);
}

}  // namespace talvenrik
