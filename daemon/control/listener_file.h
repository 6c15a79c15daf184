#pragma once

// Whether a socket path still leads to a listening socket this host holds,
// told by the file itself: the kernel names the file a unix socket was
// bound to, and the path must name that very file. Nothing is connected to
// the socket to find out, so no client waiting there is taken or dropped.
// The same tells whether another process holds a host's socket or lock
// file, which is how a process is known to be the host a file names.

#include <cstdint>
#include <optional>
#include <string>

namespace talvenrik {

// The file a unix socket was bound to: the device (as stat gives it) and
// the inode.
struct SocketFile {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const SocketFile&) const = default;
};

// The file the socket was bound to, as the kernel's socket diagnostics
// report it; none when it is bound to no file or the kernel does not say.
[[nodiscard]] std::optional<SocketFile> boundSocketFile(int socket);

// True only when the path names a socket file that is the one the socket
// was bound to. A path another program bound since, or one that cannot be
// told, is not this socket's.
[[nodiscard]] bool pathLeadsToSocket(const std::string& path, int socket);

// The file the path names, not followed; none when there is none.
[[nodiscard]] std::optional<SocketFile> fileAtPath(const std::string& path);

// True only when the process holds open the file itself or a unix socket
// bound to it, as its descriptors show. A process that ended, one whose
// descriptors cannot be read, or another that has its pid since, does not.
[[nodiscard]] bool processHoldsFile(int32_t pid, const SocketFile& file);

}  // namespace talvenrik
