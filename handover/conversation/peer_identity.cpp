/*
 * Finds out which process and which program are behind a local socket. The kernel's peer
 * credentials give a pid, /proc gives the executable for it, and the open descriptor of that
 * executable is then described by device, inode, size and SHA-256. peerOfSameUser puts a check of
 * the peer's user before this path. Optional results are empty as soon as one step fails.
 */
#include "handover/conversation/peer_identity.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "core/control_paths.h"
#include "pty/process_inspection.h"

namespace talvenrik {

namespace {

std::optional<int32_t> peerPid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return std::nullopt;
  }
  // Linux reports pid 0 for a peer that has no pid in this process's namespace, and there is
  // nothing to look up in /proc then.
  if (credentials.pid <= 0) return std::nullopt;
  return credentials.pid;
}

bool isStreamSocket(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && length == sizeof type && type == SOCK_STREAM;
}

std::string procExePath(int32_t pid) { return "/proc/" + std::to_string(pid) + "/exe"; }

}  // namespace

bool isSameRegularFile(const struct stat& a, const struct stat& b) {
  // The status-change time also moves when contents are rewritten and the modification time is set
  // back.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && S_ISREG(a.st_mode) && S_ISREG(b.st_mode) &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool isListeningSocketAt(int fd, std::string_view path) {
  int listening = 0;
  socklen_t length = sizeof listening;
  if (!isStreamSocket(fd)) return false;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || length != sizeof listening ||
      listening == 0) {
    return false;
  }
  sockaddr_un address{};
  socklen_t addressLength = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0) return false;
  // The length counts the two family bytes: an unbound socket reports 2, and 110 is a full address
  // with 108 path bytes.
  if (address.sun_family != AF_UNIX || addressLength < 3 || addressLength > 110) return false;
  const std::size_t pathRoom = addressLength - offsetof(sockaddr_un, sun_path);
  const void* nul = std::memchr(address.sun_path, '\0', pathRoom);
  if (nul == nullptr) return false;
  const std::size_t bound = static_cast<const char*>(nul) - address.sun_path;
  // An abstract name starts with a nul, giving a bound of 0, and is refused. For "/run/a" the
  // reported length is 9, the room 7 and the bound 6.
  return bound > 0 && std::string_view(address.sun_path, bound) == path;
}

bool isSameUserUnixSocket(int fd) {
  sockaddr_storage address{};
  socklen_t addressLength = sizeof address;
  ucred credentials{};
  socklen_t credentialsLength = sizeof credentials;
  // getpeername fails on a socket that is not connected, so a listening socket ends here.
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) == 0 &&
         address.ss_family == AF_UNIX && isStreamSocket(fd) &&
         ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &credentialsLength) == 0 &&
         credentialsLength == sizeof credentials && credentials.uid == ::geteuid();
}

std::optional<PeerExecutable> peerOfSameUser(int fd) {
  if (!isSameUserUnixSocket(fd)) return std::nullopt;
  return readPeerExecutable(fd);
}

std::optional<PeerProcess> readPeerCredentials(int fd) {
  const std::optional<int32_t> pid = peerPid(fd);
  if (!pid) return std::nullopt;
  PeerProcess peer;
  peer.pid = *pid;
  // The handle first: from here on the pid cannot be reused under us
  // without the start time showing it.
  const long handle = ::syscall(SYS_pidfd_open, static_cast<pid_t>(peer.pid), 0);
  if (handle < 0) return std::nullopt;
  peer.processHandle = UniqueFd(static_cast<int>(handle));
  // The start time is read before and after the executable is opened and named. If the pid passed
  // to another process in between, the two differ and the result is dropped.
  const ProcStat before = readProcStat(peer.pid);
  if (!before.ok) return std::nullopt;
  const std::string exe = procExePath(peer.pid);
  // Opening the /proc link reaches the file the process runs, even if its path has since been
  // deleted or replaced.
  peer.executable = UniqueFd(::open(exe.c_str(), O_RDONLY | O_CLOEXEC));
  if (!peer.executable.valid()) return std::nullopt;
  char target[4096];
  const ssize_t got = ::readlink(exe.c_str(), target, sizeof target);
  // readlink adds no nul and cuts silently, so a result that fills the buffer may be incomplete
  // and is refused.
  if (got <= 0 || got >= static_cast<ssize_t>(sizeof target)) return std::nullopt;
  peer.executablePath.assign(target, static_cast<std::size_t>(got));
  const ProcStat after = readProcStat(peer.pid);
  if (!after.ok || after.startTime != before.startTime) return std::nullopt;
  peer.startTime = before.startTime;
  return peer;
}

std::optional<PeerExecutable> executableIdentity(int fd) {
  struct stat status{};
  // Refuses pipes, devices and directories before their contents would be read for the digest.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  PeerExecutable result;
  result.identity = {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
                     static_cast<uint64_t>(status.st_size)};
  if (!sha256OfDescriptor(fd, result.digest)) return std::nullopt;
  return result;
}

std::optional<PeerExecutable> readPeerExecutable(int fd) {
  const std::optional<PeerProcess> peer = readPeerCredentials(fd);
  if (!peer) return std::nullopt;
  // `peer` keeps the executable open until the digest is done; its descriptors close on return,
  // and the result holds none.
  return executableIdentity(peer->executable.get());
}

}  // namespace talvenrik
