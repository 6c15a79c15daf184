#pragma once

// Keeps the control directory from growing with every build: each build has
// its own socket name, and with it its own lock file and log, which stay
// when the build's host is gone (handed over, stopped). A host starting up
// removes those of hosts that no longer run.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvenrik {

// The logs kept of the hosts that are gone: the newest ones, so that what
// the last few upgrades said can still be read.
inline constexpr std::size_t kKeptHostLogs = 4;

// Removes from the control directory, leaving everything of the host whose
// socket is `ownSocketPath` alone:
//  - the ".sock.lock" of every socket name no host serves: no socket there
//    and its lock free (taken here without waiting, and removed while held,
//    so a host starting on that name at the same moment finds it gone and
//    makes it anew);
//  - the ".log" and ".log.1" of every host that is gone (no live process in
//    its ".pid", its lock free), except the kKeptHostLogs newest logs.
void tidyControlDirectory(std::string_view ownSocketPath);

// A host answering at a host socket of the control directory.
struct ServingHost {
  std::string socketPath;
  // The process that made the socket listen, when it still runs; 0 for a
  // socket a host took over from one that has exited.
  std::int32_t pid = 0;
};

// The hosts that answer at the sockets of the control directory other than
// `except`, newest socket first: each process once, at its own socket;
// when no answering socket names its process, the first one that answers.
[[nodiscard]] std::vector<ServingHost> servingHosts(std::string_view except);

}  // namespace talvenrik
