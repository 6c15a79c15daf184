#pragma once

#include <cstddef>
#include <cstdint>

#include "core/unique_fd.h"

namespace talvenrik {

// Children of the host that did not end when their pane closed are reaped
// by detached threads, which kill them after a grace period of about 50 ms.
// The pids being reaped are registered so that the host kills them when it
// exits.

// Registers the pid and starts its reaper thread.
void startChildReaper(std::int32_t pid);

// The reaper thread's body: waits up to 50 x 1 ms, then kills the child and
// its process group and waits for it.
void reapChildInBackground(std::int32_t pid);

// The keep-running waiter's body: waits for the child, blocking.
void waitForChild(std::int32_t pid);

// The exit handler: SIGKILL to every registered child and its group.
void killRegisteredChildren();

// For a spawned child whose pane process cannot be built: closes the
// master, sends SIGHUP, and reaps the child now or through a reaper thread.
void abandonSpawnedChild(std::int32_t pid, UniqueFd& master);

// The pids whose reaper threads still run (for tests and diagnostics).
[[nodiscard]] std::size_t registeredChildCount();

}  // namespace talvenrik
