#pragma once

#include <cstdint>
#include <optional>

namespace talvenrik {

class Daemon;
struct Client;

// What the daemon knows of a client's standing on this machine, computed
// afresh on every call.
struct LocalStanding {
  bool localOpen = false;
  bool trustedApp = false;
  bool greeted = false;
  bool holdsPassedDescriptor = false;
};

[[nodiscard]] LocalStanding isLocalConnection(const Daemon& daemon, const Client& client);

// The start time of a process in clock ticks since boot, from
// "/proc/<pid>/stat"; none when it cannot be read.
[[nodiscard]] std::optional<uint64_t> processStartTime(uint32_t pid);

}  // namespace talvenrik
