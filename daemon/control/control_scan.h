#pragma once

// The other host sockets of the shared control directory.

#include <dirent.h>

#include <ctime>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace talvenrik {

class Daemon;

// Closes a directory listing of the control directory.
struct DirectoryCloser {
  void operator()(DIR* directory) const noexcept { ::closedir(directory); }
};

// Whether modification time `a` comes after `b`.
[[nodiscard]] inline bool laterTime(const timespec& a, const timespec& b) noexcept {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// At most this many sockets are looked at in one scan.
inline constexpr std::size_t kMaxHostSocketCandidates = 64;

// A host socket of the control directory and its modification time.
struct HostSocketCandidate {
  std::string name;
  timespec modified{};
};

// Newest first, by a selection sort: of equal times the first in directory
// order is swapped forward, so A, C, B with times 1, 1, 2 become B, C, A.
void orderNewestFirst(std::vector<HostSocketCandidate>& candidates);

// Called with each socket path, newest first; returns true to stop the walk.
using HostSocketVisitor = bool (*)(const char* socketPath, void* context);

// Hands the host sockets of the control directory to the visitor, newest
// first, after checking that the directory and each socket are the user's.
void scanControlDirectory(HostSocketVisitor visit, void* context);

// Up to 64 host socket paths gathered by a scan.
struct HostSocketPaths {
  std::array<std::string, kMaxHostSocketCandidates> paths;
  std::size_t count = 0;
};

// A scan visitor that stores each path in a `HostSocketPaths`; asks the scan
// to stop, storing nothing, once 64 are held.
bool collectHostSocketPath(const char* socketPath, void* context);

// Start-up only: opens and closes a connection to every other host socket,
// oldest first, all within 10 seconds.
void probeHostSockets(const Daemon& daemon);

}  // namespace talvenrik
