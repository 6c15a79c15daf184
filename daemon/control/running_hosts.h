#pragma once

// The running hosts of the control directory as a newer host reaches them:
// a connection to a host socket, the process that serves it, and the hosts
// that serve the sockets of the directory.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.h"

namespace talvenrik {

// A connection to the socket at the path, made without waiting past the
// deadline (monotonic ns); none when nothing answers there.
[[nodiscard]] UniqueFd connectToRunningHost(const std::string& path, int64_t deadline);

// The process serving the far end of a unix connection made to the socket
// at `path`: the one that made its listening socket listen, once it is
// proven to serve there still (it holds that very listening socket). 0 for
// a socket adopted at a handover, whose maker has exited, and for one whose
// maker's pid names another process since.
[[nodiscard]] int32_t takeOverPeerPid(int connection, const std::string& path);

// A host answering at a host socket of the control directory.
struct ServingHost {
  std::string socketPath;
  // The process that made the socket listen, when it still serves there;
  // 0 for a socket a host took over from one that has exited.
  std::int32_t pid = 0;
};

// The hosts that answer at the sockets of the control directory other than
// `except`, newest socket first: each process once, at its own socket;
// when no answering socket names its process, the first one that answers.
[[nodiscard]] std::vector<ServingHost> servingHosts(std::string_view except);

// After a take-over that handed no sessions to this host: names each host
// of the control directory that serves (its process) once, with the one
// socket of its own that reaches it.
void nameHostsKeepingSessions(const std::string& ownSocket);

}  // namespace talvenrik
