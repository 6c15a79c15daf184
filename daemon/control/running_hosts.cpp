// The running hosts of the control directory: reaching one at a socket,
// telling which process serves there, and naming those that keep their
// sessions when a take-over got none. A process is named only once it is
// proven to serve; a socket is named otherwise.

#include "daemon/control/running_hosts.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "core/control_paths.h"
#include "daemon/control/control_scan.h"
#include "daemon/control/listener_file.h"
#include "handover/conversation/handover_routines.h"
#include "handover/conversation/peer_identity.h"
#include "pty/process_inspection.h"

namespace talvenrik {

UniqueFd connectToRunningHost(const std::string& path, int64_t deadline) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return {};
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return socket;
  if (errno != EINPROGRESS && errno != EAGAIN) return {};
  if (!waitWritableUntil(socket.get(), deadline)) return {};
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return {};
  return socket;
}

// The peer a unix connection reports is the process that made the listening
// socket listen, as it was then. A socket a host adopted at a handover
// reports its maker, which has exited: 0 then, and the host serving it is
// asked at its own socket instead. The pid alone proves nothing: an exited
// maker that nobody has reaped yet is a zombie, which signals still reach,
// and the pid of one reaped long ago may be any program's now. The process
// is named only while it holds the listening socket bound to the path.
int32_t takeOverPeerPid(int connection, const std::string& path) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return 0;
  }
  if (credentials.pid <= 1) return credentials.pid;
  const ProcessLink process = readProcEntry(credentials.pid);
  if (!process.ok || process.state == 'Z' || process.state == 'X') return 0;
  const std::optional<SocketFile> file = fileAtPath(path);
  if (!file || !processHoldsFile(credentials.pid, *file)) return 0;
  return credentials.pid;
}

std::vector<ServingHost> servingHosts(std::string_view except) {
  HostSocketPaths found;
  scanControlDirectory(collectHostSocketPath, &found);
  std::vector<ServingHost> named;
  std::optional<ServingHost> unnamed;
  for (std::size_t i = 0; i < found.count; ++i) {
    const std::string& path = found.paths[i];
    if (path == except) continue;
    const UniqueFd connection = connectUnixSocket(path);
    if (!connection.valid()) continue;
    // A host answers at each socket it took over too; it is named once, at
    // its own socket, whose maker is the process serving.
    const int32_t pid = isSameUserUnixSocket(connection.get()) ? takeOverPeerPid(connection.get(), path) : 0;
    if (pid <= 1) {
      if (!unnamed) unnamed = ServingHost{path, 0};
      continue;
    }
    if (std::none_of(named.begin(), named.end(), [pid](const ServingHost& host) { return host.pid == pid; })) {
      named.push_back({path, pid});
    }
  }
  // A host that serves no socket of its own any more is reached at one it
  // took over.
  if (named.empty() && unnamed) named.push_back(std::move(*unnamed));
  return named;
}

void nameHostsKeepingSessions(const std::string& ownSocket) {
  for (const ServingHost& host : servingHosts(ownSocket)) {
    const std::string name = host.socketPath.substr(host.socketPath.rfind('/') + 1);
    if (host.pid > 0) {
      std::fprintf(stderr,
                   "talvenrik-host: the host at %s (process %d) keeps its sessions; reach it with --attach --socket %s\n",
                   host.socketPath.c_str(), static_cast<int>(host.pid), name.c_str());
    } else {
      std::fprintf(stderr, "talvenrik-host: the host at %s keeps its sessions; reach it with --attach --socket %s\n",
                   host.socketPath.c_str(), name.c_str());
    }
  }
}

}  // namespace talvenrik
