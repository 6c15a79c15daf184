/*
 * Asks the daemons behind the sockets in the control directory to reload credentials and counts
 * which ones confirm. The broadcast lists the directory once, picks entries by socket name, and
 * hands each private socket to a step that connects, rechecks both paths, and exchanges one
 * request for one reply. The whole scan runs against one deadline, from which each candidate gets
 * a shorter one, and waits on a socket end there. What comes back is two counts and a completeness
 * flag, which the report turns into a summary line and, if needed, a warning.
 */
#include "host/credential_reload.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/control_paths.h"
#include "core/fd_stream.h"
#include "core/host_helpers.h"
#include "core/unique_fd.h"
#include "daemon/clients/local_request.h"

namespace talvenrik {

namespace {

// The time limit can end a scan well before the candidate limit: eight candidates that each stall
// for 250 ms use up the 2000 ms.
constexpr std::uint64_t kBroadcastMs = 2000;
constexpr std::uint64_t kCandidateMs = 250;
constexpr std::uint64_t kCandidateLimit = 64;
constexpr std::uint64_t kEntryLimit = 4096;

// A directory or socket of the user's that nobody else may open.
bool privateOfUser(const struct stat& status) {
  // No group or other bit may be set: 0600 passes, while 0640 leaves 040 after the mask and fails.
  return status.st_uid == ::getuid() && (status.st_mode & 077) == 0;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// One candidate: connect, check nothing was swapped in, send the request
// and wait for a confirming reply.
bool confirmCandidate(const std::string& directory, const struct stat& directoryStatus, const std::string& path,
                      const struct stat& socketStatus, std::uint64_t serial, std::uint64_t deadline) {
  // The length is checked before the copy into the fixed-size sun_path. front() needs a non-empty
  // path, which the caller ensures by building it with a slash.
  if (path.size() > kMaxSocketPathLength || path.front() != '/') return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return false;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return false;
    if (!pollFdUntil(socket.get(), POLLOUT, deadline)) return false;
    // A writable socket does not prove that the connect succeeded; a failure is held as the
    // socket's pending error and has to be fetched.
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending != 0) return false;
  }

  // The connect went by name, after the scan had looked at the entry. Comparing device and inode
  // now, without following links, shows whether either name has since come to mean another file.
  struct stat now {};
  if (::lstat(directory.c_str(), &now) != 0 || !S_ISDIR(now.st_mode) || !privateOfUser(now) ||
      !sameFile(now, directoryStatus)) {
    return false;
  }
  if (::lstat(path.c_str(), &now) != 0 || !S_ISSOCK(now.st_mode) || !privateOfUser(now) ||
      !sameFile(now, socketStatus)) {
    return false;
  }
  if (!FdStream::peerIsSameUser(socket)) return false;

  const std::array<std::uint8_t, 25> request = encodeLocalRequest({LocalRequestKind::CredentialReload, serial});
  // A send may take only part of the request, so the loop resumes at the unsent rest. MSG_NOSIGNAL
  // turns a closed peer into an error return instead of a SIGPIPE that could end the process.
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(socket.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!pollFdUntil(socket.get(), POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }

  LocalReplyCheck check(LocalRequestKind::CredentialReload, serial);
  // One byte more than a reply head, so that a surplus byte can show up in the same read.
  std::array<std::uint8_t, kLocalReplyHeadLength + 1> buffer{};
  for (;;) {
    const ssize_t got = ::read(socket.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!pollFdUntil(socket.get(), POLLIN, deadline)) return false;
      continue;
    }
    // End of file before the reply is complete counts as no confirmation.
    if (got <= 0) return false;
    for (ssize_t i = 0; i < got; ++i) {
      const LocalReplyCheck::Verdict verdict = check.feed(buffer[static_cast<std::size_t>(i)]);
      if (verdict == LocalReplyCheck::Verdict::Violation) return false;
      // The completing byte must be the last one read, and the status zero; a daemon that answers
      // with another status stays unconfirmed.
      if (verdict == LocalReplyCheck::Verdict::Complete) return i + 1 == got && check.status() == 0;
    }
  }
}

}  // namespace

void CredentialReloadReport::print(std::FILE* err) const {
  std::fprintf(err, "credential reload acknowledged by %zu daemon(s); %zu socket candidate(s) unconfirmed%s\n",
               static_cast<std::size_t>(confirmed), static_cast<std::size_t>(unconfirmed),
               scanComplete ? "" : "; socket scan incomplete");
  if (unconfirmed != 0 || !scanComplete) {
    std::fprintf(err,
                 "warning: not every owner confirmed the credential update; unconfirmed paths may be stale or lack "
                 "local-control support. Prior grants can remain active on an unconfirmed owner. No process was "
                 "signalled.\n");
  }
}

bool pollFdUntil(int fd, short events, std::uint64_t deadlineMs) {
  // poll ignores a negative descriptor and would just sleep until the timeout.
  if (fd < 0) return false;
  for (;;) {
    // The time left is worked out anew each round, so interruptions by signals cannot stretch the
    // wait.
    const std::uint64_t now = monotonicMilliseconds();
    if (now >= deadlineMs) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::uint64_t>(deadlineMs - now, INT32_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (entry.revents & POLLNVAL) != 0) return false;
    // A hang-up alone yields false, but together with a requested POLLIN it yields true, so bytes
    // already queued can still be read.
    return (entry.revents & events) != 0;
  }
}

CredentialReloadReport broadcastCredentialReload() {
  char directory[kStatePathBufferSize];
  if (controlDirectory(directory, sizeof directory) == 0) return {};
  return broadcastCredentialReloadIn(directory);
}

CredentialReloadReport broadcastCredentialReloadIn(std::string_view controlDirectoryPath) {
  const std::uint64_t started = monotonicMilliseconds();
  const std::uint64_t end = started + kBroadcastMs;
  CredentialReloadReport report;
  if (!controlDirectoryPath.starts_with('/')) return report;
  // With a trailing slash, a link as the last component would be followed despite O_NOFOLLOW.
  // "/a/b//" becomes "/a/b", and "/" stays.
  std::string directory(controlDirectoryPath);
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();

  UniqueFd opened(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened.valid()) {
    // A directory that does not exist holds no sockets, so the scan is complete; any other failure
    // leaves that unknown.
    report.scanComplete = errno == ENOENT;
    return report;
  }
  struct stat directoryStatus {};
  if (::fstat(opened.get(), &directoryStatus) != 0 || !S_ISDIR(directoryStatus.st_mode) ||
      !privateOfUser(directoryStatus)) {
    return report;
  }
  // The listing gets a descriptor of its own; the first stays for fstatat.
  DIR* listing = ::fdopendir(::dup(opened.get()));
  if (listing == nullptr) return report;

  std::uint64_t candidates = 0;
  std::uint64_t looked = 0;
  bool stopped = false;
  for (;;) {
    // Checked before the next entry is read, so reaching a limit marks the scan incomplete even if
    // nothing was left to list.
    if (monotonicMilliseconds() >= end || candidates >= kCandidateLimit || looked >= kEntryLimit) {
      stopped = true;
      break;
    }
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      stopped = errno != 0;
      break;
    }
    ++looked;
    const std::string_view name = entry->d_name;
    if (!isHostSocketName(name)) continue;
    // Serials start at 1 and differ within a broadcast; the reply check gets the same one as the
    // request.
    const std::uint64_t serial = ++candidates;

    struct stat socketStatus {};
    // Looked up relative to the opened directory. An entry that fails here is never connected to,
    // yet still counts as unconfirmed.
    const bool safe = ::fstatat(opened.get(), entry->d_name, &socketStatus, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISSOCK(socketStatus.st_mode) && privateOfUser(socketStatus);
    // With an end at 12000, a candidate begun at 11900 gets until 12000, not 12150.
    const std::uint64_t deadline = std::min(end, monotonicMilliseconds() + kCandidateMs);
    const bool confirmed =
        safe && confirmCandidate(directory, directoryStatus,
                                 directory == "/" ? "/" + std::string(name) : directory + "/" + std::string(name),
                                 socketStatus, serial, deadline);
    ++(confirmed ? report.confirmed : report.unconfirmed);
  }
  ::closedir(listing);
  report.scanComplete = !stopped;
  return report;
}

}  // namespace talvenrik
