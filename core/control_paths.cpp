/*
 * Derives a daemon's socket name from the contents of an executable, builds paths from such names,
 * and opens the files, directories and sockets behind paths. A name from hostSocketName has
 * exactly the form that controlSocketPath and controlSiblingPath insist on before they build a
 * path. The file and directory openers open first and then check the descriptor, so the checks and
 * the later use concern the same object. The functions share only constants, no mutable state.
 */
#include "core/control_paths.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/fd_stream.h"
#include "core/host_helpers.h"
#include "core/sha256.h"

namespace talvenrik {

namespace {

constexpr std::string_view kSocketPrefix = "host-";
constexpr std::string_view kSocketSuffix = ".sock";
constexpr std::size_t kSocketNameLength = 26;
constexpr std::size_t kSiblingStemLength = 21;  // "host-" and the 16 digits
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::size_t kHashPiece = 65536;
// SHA-256 records the message length as a 64-bit count of bits, so the input must stay below 2^61
// bytes.
constexpr std::uint64_t kSha256InputLimit = std::uint64_t{1} << 61;

// The length limit leaves at least one zero byte after the path in the cleared structure, so
// sun_path can also be used as a C string. An embedded NUL is refused because it would cut the
// path short, and a leading one would name an abstract socket on Linux.
bool fillSocketAddress(std::string_view path, sockaddr_un& address) {
  if (path.empty() || path.size() > kMaxSocketPathLength || path.find('\0') != std::string_view::npos) return false;
  address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

}  // namespace

// The fixed length is 5 + 16 + 5. As only lowercase hexadecimal digits may stand in the middle, an
// accepted name holds no slash and cannot lead out of the directory it is joined to.
bool isHostSocketName(std::string_view name) noexcept {
  if (name.size() != kSocketNameLength || !name.starts_with(kSocketPrefix) || !name.ends_with(kSocketSuffix)) {
    return false;
  }
  for (const char c : name.substr(kSocketPrefix.size(), 16)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool sha256OfDescriptor(int fd, std::array<std::uint8_t, 32>& digest) {
  Sha256Stream stream;
  std::vector<std::uint8_t> piece(kHashPiece);
  std::uint64_t total = 0;
  for (;;) {
    // Reading at the running total makes short reads harmless: the next read goes on where the
    // last one ended.
    const ssize_t got = ::pread(fd, piece.data(), piece.size(), static_cast<off_t>(total));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    if (total >= kSha256InputLimit) return false;
    stream.update({piece.data(), static_cast<std::size_t>(got)});
  }
  // An empty file is refused, so that all empty files do not share one digest.
  return total > 0 && stream.finish(digest);
}

std::string hostSocketName(std::string_view executablePath) {
  // An embedded NUL would make open see a shorter path than the caller gave.
  if (executablePath.empty() || executablePath.find('\0') != std::string_view::npos) return {};
  const std::string path(executablePath);
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return {};
  std::array<std::uint8_t, 32> bytes{};
  if (!sha256OfDescriptor(file.get(), bytes)) return {};

  std::string name(kSocketPrefix);
  // High half first: a byte 0x3F becomes "3f", and eight bytes give the 16 digits.
  for (std::size_t i = 0; i < 8; ++i) {
    name += kHexDigits[bytes[i] >> 4];
    name += kHexDigits[bytes[i] & 0xF];
  }
  name += kSocketSuffix;
  return name;
}

std::size_t controlSocketPath(std::string_view name, char* buffer, std::size_t size) {
  // Cleared before the name is checked, so a refused name leaves an empty string and not old
  // contents.
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  if (!isHostSocketName(name)) return 0;
  return stateFilePath(name, buffer, size);
}

std::size_t controlSiblingPath(std::string_view name, std::string_view suffix, char* buffer, std::size_t size) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  if (!isHostSocketName(name) || suffix.size() != 4) return 0;
  // Holds 21 + 4 bytes and is passed on with its length, so it needs no NUL.
  // "host-0123456789abcdef.sock" with ".log" gives "host-0123456789abcdef.log".
  char leaf[kSiblingStemLength + 5];
  std::memcpy(leaf, name.data(), kSiblingStemLength);
  std::memcpy(leaf + kSiblingStemLength, suffix.data(), suffix.size());
  return stateFilePath({leaf, kSiblingStemLength + suffix.size()}, buffer, size);
}

std::string readSelfExePath() {
  char target[4096];
  // readlink writes no NUL, so the string is built from the returned length.
  const ssize_t length = ::readlink("/proc/self/exe", target, sizeof target - 1);
  if (length <= 0) return {};
  return std::string(target, static_cast<std::size_t>(length));
}

std::string readLogText(int fd, std::int64_t from, std::size_t most) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= from) return {};
  // Takes the latest of the three starts, and a negative `from` counts as 0. With a size of 1000,
  // `from` 200 and `most` 300, reading starts at 700.
  const std::int64_t start = std::max<std::int64_t>({from, 0, status.st_size - static_cast<std::int64_t>(most)});
  std::string text(static_cast<std::size_t>(status.st_size - start), '\0');
  const ssize_t got = ::pread(fd, text.data(), text.size(), static_cast<off_t>(start));
  if (got <= 0) return {};
  // The file may have shrunk since fstat, so the text is cut to what was really read.
  text.resize(static_cast<std::size_t>(got));
  std::string shown;
  shown.reserve(text.size());
  appendMaskedText(shown, text, ControlMask::Replaced);
  return shown;
}

UniqueFd openPrivateDescriptor(const char* path, int flags) {
  if (path == nullptr || path[0] == '\0') return {};
  // O_NOFOLLOW and the checks on the descriptor itself: a link or a foreign
  // file planted under the name cannot redirect the write or widen its mode.
  // Truncation waits for the checks: a file that fails them keeps its bytes.
  // Opened without waiting: a FIFO under the name would hold the open until
  // some reader came (and without one it fails at once), a device would be
  // written to; neither is a file, and the checks below refuse it.
  const bool truncate = (flags & O_TRUNC) != 0;
  // The mode counts only when the file is created, and the umask can still reduce it; the fchmod
  // below settles it.
  UniqueFd file(::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (flags & ~O_TRUNC), 0600));
  if (!file.valid()) return {};
  struct stat status {};
  // Write permission for group or others is refused, not repaired: 0664 fails, while 0644 passes
  // and is narrowed to 0600.
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
      (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return {};
  }
  if ((status.st_mode & 07777) != 0600 && ::fchmod(file.get(), 0600) != 0) return {};
  if (truncate && ::ftruncate(file.get(), 0) != 0) return {};
  // O_NONBLOCK was needed only for the open. Clearing just that bit keeps the others, such as
  // O_APPEND.
  if ((flags & O_NONBLOCK) == 0) {
    const int open = ::fcntl(file.get(), F_GETFL);
    if (open < 0 || ::fcntl(file.get(), F_SETFL, open & ~O_NONBLOCK) != 0) return {};
  }
  return file;
}

// Stricter than the file opener: any permission for group or others is refused and the mode is
// never changed, so 0755 fails and 0700 passes.
UniqueFd openPrivateDirectory(const char* path) {
  if (path == nullptr || path[0] == '\0') return {};
  UniqueFd directory(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!directory.valid() || ::fstat(directory.get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
    return {};
  }
  return directory;
}

// Only the first letter of the mode counts, and a null mode truncates. The descriptor opener does
// the truncating, since fdopen with "w" does not.
FileStream openPrivateFile(const char* path, const char* mode) {
  const bool append = mode != nullptr && mode[0] == 'a';
  UniqueFd file = openPrivateDescriptor(path, append ? O_APPEND : O_TRUNC);
  if (!file.valid()) return nullptr;
  // The stream takes over the descriptor only on success, so `file` gives it up after the null
  // check; otherwise both would close it.
  std::FILE* stream = ::fdopen(file.get(), append ? "a" : "w");
  if (stream == nullptr) return nullptr;
  (void)file.release();
  return FileStream(stream);
}

UniqueFd connectUnixSocket(std::string_view path) {
  sockaddr_un address{};
  if (!fillSocketAddress(path, address)) return {};
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return {};
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return socket;
}

void probeDaemonSocket(std::string_view path) {
  sockaddr_un address{};
  if (!fillSocketAddress(path, address)) return;
  struct stat status {};
  // lstat does not follow a symbolic link, so a link to a socket is passed over too.
  if (::lstat(address.sun_path, &status) != 0 || !S_ISSOCK(status.st_mode) || status.st_uid != ::getuid() ||
      (status.st_mode & 077) != 0) {
    return;
  }
  // Non-blocking, so a daemon whose connection queue is full cannot hold up the probe.
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    (void)FdStream::peerIsSameUser(socket);
  }
}

bool probeEachDaemonSocket(const char* socketPath, void* /*context*/) {
  if (socketPath != nullptr) probeDaemonSocket(socketPath);
  return false;
}

}  // namespace talvenrik
