#pragma once

// Keeps the control directory from growing with every build: each build has
// its own socket name, and with it its own lock file and log, which stay
// when the build's host is gone (handed over, stopped, refused, killed). A
// host starting up removes those of hosts that no longer run.

#include <cstddef>
#include <string_view>

namespace talvenrik {

// The logs kept of the hosts that are gone: the newest ones, so that what
// the last few upgrades said can still be read.
inline constexpr std::size_t kKeptHostLogs = 4;

// Removes from the control directory, leaving everything of the host whose
// socket is `ownSocketPath` alone:
//  - the ".sock.lock" of every socket name no host serves: no socket there
//    that answers and its lock free (taken here without waiting, and removed
//    while held, so a host starting on that name at the same moment finds it
//    gone and makes it anew), with the ".sock" no host listens at and the
//    ".pid" a host that was killed left;
//  - the ".log" and ".log.1" of every host that is gone (its ".pid" names no
//    process that holds its lock file or socket, its lock free), except the
//    kKeptHostLogs newest logs.
void tidyControlDirectory(std::string_view ownSocketPath);

}  // namespace talvenrik
