// The file handling of the host state file ("<socket path>.layouts").

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/control_paths.h"
#include "daemon/daemon.h"

namespace talvenrik {

namespace {

bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

bool syncDirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  UniqueFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return folder.valid() && ::fsync(folder.get()) == 0;
}

}  // namespace

bool Daemon::writeHostStateFile() {
  // The kept workspace records are not collected yet; with nothing to keep
  // the file goes.
  return replaceHostStateFile({});
}

bool Daemon::replaceHostStateFile(std::span<const std::uint8_t> encoded) {
  if (layoutsPath.empty()) return false;
  if (encoded.empty()) {
    if (::unlink(layoutsPath.c_str()) != 0 && errno != ENOENT) {
      std::fprintf(stderr, "daemon: could not remove %s: %s\n", layoutsPath.c_str(), std::strerror(errno));
      return false;
    }
    hostStateBytes.clear();
    return true;
  }
  if (std::equal(encoded.begin(), encoded.end(), hostStateBytes.begin(), hostStateBytes.end())) return true;

  const std::string temporary = layoutsPath + ".tmp";
  UniqueFd file = openPrivateDescriptor(temporary.c_str(), O_TRUNC);
  bool renamed = false;
  const bool written = file.valid() && writeAll(file.get(), encoded) && ::fsync(file.get()) == 0 &&
                       file.close() == 0 && (renamed = ::rename(temporary.c_str(), layoutsPath.c_str()) == 0) &&
                       // Without the directory sync a crash can bring back the old file, and with it
                       // records the host no longer keeps (or lose the new ones).
                       syncDirectoryOf(layoutsPath);
  if (!written) {
    const int failure = errno;
    std::fprintf(stderr, "daemon: could not write %s: %s\n", layoutsPath.c_str(), std::strerror(failure));
    if (!renamed) ::unlink(temporary.c_str());
    return false;
  }
  hostStateBytes.assign(encoded.begin(), encoded.end());
  return true;
}

}  // namespace talvenrik
