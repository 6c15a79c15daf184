#pragma once

// Who is at the other end of a local socket: the process (pid, a handle that
// reads as ended once it exits, its executable opened and named, its start
// time) and the identity of the executable file itself. Both the daemon's
// check of a local client and the handover's check of a requesting host
// rest on these.

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/unique_fd.h"

namespace talvenrik {

struct PeerProcess {
  UniqueFd executable;     // the peer's executable, opened read-only
  UniqueFd processHandle;  // a pidfd: readable once the process has ended
  std::string executablePath;
  int32_t pid = 0;
  uint64_t startTime = 0;  // field 22 of /proc/<pid>/stat
};

// The executable's file: device, inode and size, and the SHA-256 of its
// contents. Equal records mean the same program.
struct PeerExecutable {
  std::array<uint64_t, 3> identity{};
  std::array<uint8_t, 32> digest{};
  bool operator==(const PeerExecutable&) const = default;
};

// Same device and inode, both regular, and unchanged in size, modification
// and status-change time.
[[nodiscard]] bool isSameRegularFile(const struct stat& a, const struct stat& b);

// A listening unix stream socket bound to exactly `path`.
[[nodiscard]] bool isListeningSocketAt(int fd, std::string_view path);

// A connected unix stream socket whose peer runs as this process's
// effective user.
[[nodiscard]] bool isSameUserUnixSocket(int fd);

// The peer's executable when the socket is one of the user's, else none.
[[nodiscard]] std::optional<PeerExecutable> peerOfSameUser(int fd);

// The peer process; none when any of its facts cannot be read, or when the
// process changed (its start time moved) while they were read.
[[nodiscard]] std::optional<PeerProcess> readPeerCredentials(int fd);

// The peer's executable file identity and digest; none when unreadable.
[[nodiscard]] std::optional<PeerExecutable> readPeerExecutable(int fd);

// The identity of an executable held open by `fd`.
[[nodiscard]] std::optional<PeerExecutable> executableIdentity(int fd);

}  // namespace talvenrik
