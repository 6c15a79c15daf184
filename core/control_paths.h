#pragma once

// How every process of the system finds its daemon: the per-binary socket
// name, the paths of the files beside the socket, and the small descriptor
// helpers the command-line modes use.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "core/private_files.h"
#include "core/unique_fd.h"

namespace talvenrik {

// A unix socket address holds at most this many bytes of path before its NUL.
inline constexpr std::size_t kMaxSocketPathLength = 107;

// "host-", 16 lowercase hexadecimal digits, ".sock": exactly 26 bytes.
[[nodiscard]] bool isHostSocketName(std::string_view name) noexcept;

// "host-" + hex of the first 8 bytes of the SHA-256 of the executable's whole
// contents + ".sock"; empty when the file cannot be read, is empty or cannot
// be hashed.  Two builds of the program therefore never share a daemon.
[[nodiscard]] std::string hostSocketName(std::string_view executablePath);

// The SHA-256 of a whole regular file read through `fd` from its start
// (positional reads: the descriptor's offset is left alone). False for an
// empty or unreadable file.
[[nodiscard]] bool sha256OfDescriptor(int fd, std::array<std::uint8_t, 32>& digest);

// The control directory, as stateDirectory resolves it.
[[nodiscard]] inline std::size_t controlDirectory(char* buffer, std::size_t size) {
  return stateDirectory(buffer, size);
}

// "<control directory>/<name>" for a host socket name; 0 with an empty buffer
// for any other name or a path that does not fit.  The 108-byte limit of a
// socket address is left to the helpers that connect or bind.
[[nodiscard]] std::size_t controlSocketPath(std::string_view name, char* buffer, std::size_t size);

// The file beside the socket: the name's first 21 characters and a
// four-character suffix (".log", ".pid"), in the control directory.
[[nodiscard]] std::size_t controlSiblingPath(std::string_view name, std::string_view suffix, char* buffer,
                                             std::size_t size);

// The target of /proc/self/exe (at most 4095 bytes); empty when unreadable.
[[nodiscard]] std::string readSelfExePath();

// Opens a file of the user's for writing without following a symbolic link:
// the path must name a regular file owned by the effective user that neither
// group nor others may write (or nothing, when it is created).  Returns the
// descriptor with mode 0600 set on it, or an invalid one.  `flags` adds
// O_APPEND or O_TRUNC and the like.
[[nodiscard]] UniqueFd openPrivateDescriptor(const char* path, int flags);

// Opens a directory of the user's that nobody else may enter or list,
// without following a symbolic link: the control directory, which holds
// files only the host and its newer builds may read. Returns the
// descriptor, or an invalid one when the path names anything else.
[[nodiscard]] UniqueFd openPrivateDirectory(const char* path);

// What a daemon wrote to its log, read through `fd` (a regular file) from
// byte `from` on, at most its last `most` bytes, with control characters
// other than line ends and tabs, C1 and bytes that are not well-formed UTF-8
// among them, shown as '?' (appendMaskedText, Replaced); empty when there is
// nothing to read.
[[nodiscard]] std::string readLogText(int fd, std::int64_t from, std::size_t most);

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FileStream = std::unique_ptr<std::FILE, FileCloser>;

// A standard-I/O stream over openPrivateDescriptor: mode "a" appends, any
// other mode truncates.  None on failure.
[[nodiscard]] FileStream openPrivateFile(const char* path, const char* mode);

// A blocking, close-on-exec unix stream socket connected to the path; invalid
// when the path is 108 bytes or longer or the connection fails.
[[nodiscard]] UniqueFd connectUnixSocket(std::string_view path);

// Lets a live daemon on the path see a connection of the same user come and
// go; does nothing unless the path is a socket of the user closed to group
// and others.
void probeDaemonSocket(std::string_view path);

// A control-directory walk's visitor: probes the entry as another host's
// socket and never asks the walk to stop, so every host is probed.
bool probeEachDaemonSocket(const char* socketPath, void* context);

}  // namespace talvenrik
