/*
 * Finds the host sockets of this user in the state directory and lets callers walk them newest
 * first. scanControlDirectory reads the directory once, keeps the entries candidateOf accepts,
 * sorts them by modification time and hands each path to a visitor with an opaque context.
 * probeHostSockets gathers those paths through such a visitor and connects briefly to each from
 * the oldest on, under one shared deadline. Failures are silent throughout: an entry that cannot
 * be checked is left out.
 */
#include "daemon/control/control_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/control_paths.h"
#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "handover/conversation/handover_routines.h"

namespace talvenrik {

namespace {

constexpr std::int64_t kProbeWindowNs = 10'000'000'000;

// The path with symlinks resolved, or empty when realpath fails. Two failures compare equal, so a
// caller must test for empty before comparing.
std::string canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

// lstat does not follow a symlink, so a link to a directory is refused. Any group or other
// permission bit fails the mask: 0700 passes, while 0750 leaves 050 and is refused.
bool privateDirectory(const char* path) {
  struct stat status {};
  return ::lstat(path, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
         (status.st_mode & 077) == 0;
}

std::optional<HostSocketCandidate> candidateOf(const char* name) {
  if (!isHostSocketName(name)) return std::nullopt;
  char directory[kStatePathBufferSize];
  if (stateDirectory(directory, sizeof directory) == 0) return std::nullopt;
  char path[kStatePathBufferSize];
  const int length = std::snprintf(path, sizeof path, "%s/%s", directory, name);
  if (length < 1 || length > 1023) return std::nullopt;
  const char* leaf = std::strrchr(path, '/');
  if (leaf == nullptr || !isHostSocketName(leaf + 1)) return std::nullopt;
  if (!privateDirectory(directory)) return std::nullopt;
  const std::string parent(path, static_cast<std::size_t>(leaf - path));
  const std::string canonicalDirectory = canonical(directory);
  // The joined path must still lie in the state directory once both are resolved; the empty test
  // keeps two failed lookups from passing as a match.
  if (canonicalDirectory.empty() || canonicalDirectory != canonical(parent)) return std::nullopt;
  struct stat status {};
  // A symlink to a socket is refused as well, since lstat reports the link itself.
  if (::lstat(path, &status) != 0 || !S_ISSOCK(status.st_mode) || status.st_uid != ::geteuid()) return std::nullopt;
  if (::lstat(path, &status) != 0 || !S_ISSOCK(status.st_mode)) return std::nullopt;
  return HostSocketCandidate{name, status.st_mtim};
}

std::int64_t monotonicNs() { return static_cast<std::int64_t>(monotonicNanoseconds()); }

// Connects without waiting past the deadline and closes again; the peer sees a
// connection of the same user come and go.
void probeOnce(const std::string& path, std::int64_t deadline) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy has no bound of its own: probeHostSockets drops paths longer than
  // kMaxSocketPathLength before calling. The zeroed address supplies the terminator.
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return;
  if (errno != EINPROGRESS && errno != EAGAIN) return;
  pollfd entry{socket.get(), POLLOUT, 0};
  // The time left is worked out anew on each turn, so signals cannot stretch the wait. Ready or
  // timed out, the probe is over.
  while (::poll(&entry, 1, msUntil(deadline)) < 0 && errno == EINTR) {
  }
}

}  // namespace

void orderNewestFirst(std::vector<HostSocketCandidate>& candidates) {
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    std::size_t best = i;
    for (std::size_t j = i + 1; j < candidates.size(); ++j) {
      // The comparison is strict, so among equal times the earliest index stays the best.
      if (laterTime(candidates[j].modified, candidates[best].modified)) best = j;
    }
    if (best != i) std::swap(candidates[i], candidates[best]);
  }
}

void scanControlDirectory(HostSocketVisitor visit, void* context) {
  char directory[kStatePathBufferSize];
  if (stateDirectory(directory, sizeof directory) == 0) return;
  std::unique_ptr<DIR, DirectoryCloser> listing(::opendir(directory));
  if (!listing) return;
  std::vector<HostSocketCandidate> candidates;
  // The bound counts accepted sockets, not entries read, so other files in the directory do not
  // use it up.
  while (candidates.size() < kMaxHostSocketCandidates) {
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) break;
    if (std::optional<HostSocketCandidate> candidate = candidateOf(entry->d_name)) {
      candidates.push_back(std::move(*candidate));
    }
  }
  // The listing is closed before any visitor runs, so a slow visitor holds no directory
  // descriptor.
  listing.reset();

  orderNewestFirst(candidates);

  for (const HostSocketCandidate& candidate : candidates) {
    // Candidates carry only a name, so the directory is asked for again and the path rebuilt for
    // each visit.
    if (stateDirectory(directory, sizeof directory) == 0) continue;
    char path[kStatePathBufferSize];
    const int length = std::snprintf(path, sizeof path, "%s/%s", directory, candidate.name.c_str());
    if (length < 1 || length >= 1024) continue;
    if (visit(path, context)) return;
  }
}

void probeHostSockets(const Daemon& daemon) {
  // Only a host that starts empty announces itself: one that took clients or
  // sessions over has them to serve, and the probe could hold it for seconds.
  if (!daemon.clientTable.clients.empty() || !daemon.sessionTable.sessions.empty()) return;
  std::vector<std::string> paths;
  scanControlDirectory(
      [](const char* path, void* context) {
        auto& list = *static_cast<std::vector<std::string>*>(context);
        // The path points into the scan's own buffer, which the next candidate overwrites, so it
        // has to be copied.
        list.emplace_back(path);
        return list.size() >= kMaxHostSocketCandidates;
      },
      &paths);
  // One deadline covers all the probes together, so a slow host takes time from those after it.
  const std::int64_t deadline = monotonicNs() + kProbeWindowNs;
  while (!paths.empty() && msUntil(deadline) > 0) {
    const std::string path = std::move(paths.back());  // the oldest first
    paths.pop_back();
    if (path == daemon.listenSockets.socketPath || path.empty() || path.front() != '/' ||
        path.size() > kMaxSocketPathLength) {
      continue;
    }
    probeOnce(path, deadline);
  }
}

bool collectHostSocketPath(const char* socketPath, void* context) {
  auto& collection = *static_cast<HostSocketPaths*>(context);
  // The 64th path is stored and returns false; only a 65th call would return true.
  if (collection.count >= kMaxHostSocketCandidates) return true;
  collection.paths[collection.count++] = socketPath;
  return false;
}

}  // namespace talvenrik
