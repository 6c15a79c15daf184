// The file a unix socket is bound to, asked of the kernel's socket
// diagnostics (one request over a netlink socket, answered at once).

#include "daemon/control/listener_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/unique_fd.h"

namespace talvenrik {

namespace {

// The kernel reports a device in its own form: the major number above 20
// bits of minor.
constexpr unsigned kKernelMinorBits = 20;
constexpr int kDiagnosticsWaitMs = 1000;
// Room for one reply datagram; recv cuts off whatever exceeds it.
constexpr std::size_t kReplyBytes = 8192;

// A process of many clients and panes is looked at no further than this.
constexpr std::size_t kMostDescriptorsLooked = 4096;

// Netlink pads messages and attributes to 4 bytes: 13 becomes 16, and 16 stays 16. Lengths taken
// from a reply are checked against the bytes received first, so the addition cannot wrap.
uint32_t align4(uint32_t length) { return (length + 3U) & ~3U; }

struct ListingCloser {
  void operator()(DIR* listing) const noexcept { ::closedir(listing); }
};

// The file the unix socket of the inode was bound to, asked over `link`,
// a socket diagnostics socket: one request, answered at once.
std::optional<SocketFile> boundFileOfSocket(int link, uint64_t socketInode) {
  // The request has only 32 bits for the inode; a larger number would be cut and could name a
  // different socket.
  if (socketInode > UINT32_MAX) return std::nullopt;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without the dump flag this asks for a single socket, not a list of them all.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = AF_UNIX;
  message.request.udiag_states = UINT32_MAX;
  message.request.udiag_ino = static_cast<uint32_t>(socketInode);
  message.request.udiag_show = UDIAG_SHOW_VFS;
  message.request.udiag_cookie[0] = UINT32_MAX;  // no cookie: found by its inode alone
  message.request.udiag_cookie[1] = UINT32_MAX;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(link, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    return std::nullopt;
  }
  pollfd ready{link, POLLIN, 0};
  int waited = 0;
  // A signal restarts the wait with the full second; a timeout or an error means the file is
  // unknown.
  do {
    waited = ::poll(&ready, 1, kDiagnosticsWaitMs);
  } while (waited < 0 && errno == EINTR);
  if (waited <= 0) return std::nullopt;
  alignas(nlmsghdr) unsigned char reply[kReplyBytes];
  const ssize_t got = ::recv(link, reply, sizeof reply, MSG_DONTWAIT);
  if (got <= 0) return std::nullopt;

  auto left = static_cast<uint32_t>(got);
  const unsigned char* at = reply;
  while (left >= sizeof(nlmsghdr)) {
    nlmsghdr header{};
    std::memcpy(&header, at, sizeof header);
    // A length shorter than the header or beyond the received bytes ends the walk, which keeps the
    // reads below inside the buffer.
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > left) break;
    if (header.nlmsg_type == NLMSG_ERROR || header.nlmsg_type == NLMSG_DONE) break;
    const uint32_t bodyAt = align4(sizeof header);
    if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && header.nlmsg_len >= bodyAt + sizeof(unix_diag_msg)) {
      unix_diag_msg found{};
      std::memcpy(&found, at + bodyAt, sizeof found);
      if (found.udiag_ino == socketInode) {
        // Attributes follow the padded header and body, 16 + 16 bytes, so the first is at offset
        // 32 from the start of the message.
        uint32_t offset = bodyAt + align4(sizeof found);
        while (offset + sizeof(rtattr) <= header.nlmsg_len) {
          rtattr attribute{};
          std::memcpy(&attribute, at + offset, sizeof attribute);
          // A zero length would leave the offset where it is and loop forever; one past the
          // message would read outside it.
          if (attribute.rta_len < sizeof attribute || offset + attribute.rta_len > header.nlmsg_len) break;
          if (attribute.rta_type == UNIX_DIAG_VFS && attribute.rta_len >= align4(sizeof attribute) + sizeof(unix_diag_vfs)) {
            unix_diag_vfs file{};
            std::memcpy(&file, at + offset + align4(sizeof attribute), sizeof file);
            // The device is rebuilt with makedev so that it compares equal to a stat's st_dev. For
            // example 8388609 is 8 * 1048576 + 1, so major 8 and minor 1.
            const unsigned major = file.udiag_vfs_dev >> kKernelMinorBits;
            const unsigned minor = file.udiag_vfs_dev & ((1U << kKernelMinorBits) - 1);
            return SocketFile{static_cast<uint64_t>(makedev(major, minor)), file.udiag_vfs_ino};
          }
          offset += align4(attribute.rta_len);
        }
        // The socket was found but has no file attribute, as when it is unbound or has an abstract
        // name.
        return std::nullopt;
      }
    }
    const uint32_t step = align4(header.nlmsg_len);
    // The last message may come without its padding, so the step can exceed what is left; testing
    // first keeps the unsigned subtraction from wrapping.
    if (step >= left) break;
    left -= step;
    at += step;
  }
  return std::nullopt;
}

UniqueFd diagnosticsLink() { return UniqueFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)); }

}  // namespace

// fstat on a socket descriptor gives the socket's own inode, not that of the file it is bound to.
// That inode is the key the diagnostics look up.
std::optional<SocketFile> boundSocketFile(int socket) {
  struct stat own {};
  if (::fstat(socket, &own) != 0 || !S_ISSOCK(own.st_mode)) return std::nullopt;
  const UniqueFd link = diagnosticsLink();
  if (!link.valid()) return std::nullopt;
  return boundFileOfSocket(link.get(), static_cast<uint64_t>(own.st_ino));
}

// Takes a file of any type, and a symlink as itself; pathLeadsToSocket is the one that insists on
// a socket.
std::optional<SocketFile> fileAtPath(const std::string& path) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return std::nullopt;
  return SocketFile{static_cast<uint64_t>(named.st_dev), static_cast<uint64_t>(named.st_ino)};
}

// Walks the process's open descriptors in /proc until one leads to the file. False also covers a
// process that is gone or whose descriptors may not be read, so it does not prove that the file is
// not held.
bool processHoldsFile(int32_t pid, const SocketFile& file) {
  if (pid <= 0) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
  UniqueFd opened(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.valid()) return false;
  std::unique_ptr<DIR, ListingCloser> listing(::fdopendir(opened.get()));
  if (!listing) return false;
  (void)opened.release();  // the listing closes it
  const int descriptors = ::dirfd(listing.get());
  UniqueFd link;
  for (std::size_t seen = 0; seen < kMostDescriptorsLooked; ++seen) {
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.') continue;
    // The descriptor's own file, as the link in /proc leads to it.
    struct stat held {};
    // Flags of 0 follow the link to the open file itself. A descriptor closed since it was listed
    // is skipped.
    if (::fstatat(descriptors, entry->d_name, &held, 0) != 0) continue;
    // Anything but a socket, such as a lock file, is compared directly by device and inode. A
    // socket's stat never shows its path's file, so that one is asked of the kernel.
    if (!S_ISSOCK(held.st_mode)) {
      if (SocketFile{static_cast<uint64_t>(held.st_dev), static_cast<uint64_t>(held.st_ino)} == file) return true;
      continue;
    }
    // The link is opened at the first socket met and reused for the rest.
    if (!link.valid() && !(link = diagnosticsLink()).valid()) return false;
    const std::optional<SocketFile> bound = boundFileOfSocket(link.get(), static_cast<uint64_t>(held.st_ino));
    if (bound && *bound == file) return true;
  }
  return false;
}

// Tells whether the path still names the file this socket was bound to. If that file was removed
// and another host bound a new one there, the inodes differ while the old file is still referenced
// by its socket, and the answer is false.
bool pathLeadsToSocket(const std::string& path, int socket) {
  const std::optional<SocketFile> bound = boundSocketFile(socket);
  if (!bound) return false;
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || !S_ISSOCK(named.st_mode)) return false;
  return SocketFile{static_cast<uint64_t>(named.st_dev), static_cast<uint64_t>(named.st_ino)} == *bound;
}

}  // namespace talvenrik
