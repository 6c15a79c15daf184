#include "core/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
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
  return result == 0;
}

}  // namespace

DurableFile::DurableFile(std::string path) : path_(std::move(path)), directory_(directoryOf(path_)) {}

DurableFile::DurableFile(std::string path, std::string directory)
    : path_(std::move(path)), directory_(std::move(directory)) {}

DurableFile::~DurableFile() = default;

DurableWrite DurableFile::write(const std::uint8_t* bytes, std::size_t count) {
  if (path_.empty() || (bytes == nullptr && count > 0)) return DurableWrite::Failed;

  // The one temporary name earlier writers shared: what a crash left under
  // it goes, as nothing writes that name any more.
  ::unlink((path_ + ".writing").c_str());
  // Each write has a temporary of its own beside the record, created
  // exclusively (never through a planted link), so that writers of one path
  // at the same time each rename a whole file over it and the last one
  // stays, instead of taking one another's temporary away.
  std::string temporary = path_ + ".writing.XXXXXX";
  UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!file.valid()) return DurableWrite::Failed;

  auto abandon = [&] {
    const int failure = errno;  // left for the caller's message
    file.close();
    ::unlink(temporary.c_str());
    errno = failure;
    return DurableWrite::Failed;
  };

  while (count > 0) {
    const ssize_t written = ::write(file.get(), bytes, count);
    if (written < 0 && errno == EINTR) continue;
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
