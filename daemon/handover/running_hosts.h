#pragma once

// The running hosts of the control directory as a newer host reaches them:
// a connection to a host socket, and the process that serves it.

#include <cstdint>
#include <string>

#include "core/unique_fd.h"

namespace talvenrik {

// A connection to the socket at the path, made without waiting past the
// deadline (monotonic ns); none when nothing answers there.
[[nodiscard]] UniqueFd connectToRunningHost(const std::string& path, int64_t deadline);

// The process serving the far end of a unix connection: the one that made
// its listening socket listen, while it runs. 0 for a socket adopted at a
// handover, whose maker has exited (a zombie counts as exited).
[[nodiscard]] int32_t takeOverPeerPid(int connection);

}  // namespace talvenrik
