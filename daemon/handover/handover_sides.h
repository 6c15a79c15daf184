#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/unique_fd.h"

namespace talvenrik {

class Daemon;

// What follows "talvenrik-host: handover to process N" in the running
// host's log when a pane kept it from coming to rest: the pane as a person
// finds it. The newer host N learns it from a note (busy_pane_note.h), as
// the refusal it gets carries only a code.
inline constexpr std::string_view kBusyPaneLogText = ": the busy pane is ";

// The two halves of moving every session of a running host into a newer
// host process without ending the programs in its panes.
namespace Host {

// The running host's half. The service loop offers it each new client
// before reading that client's input: true means an ordinary client whose
// input is to be read now; false means the client is not to be read (its
// request is still arriving, or the handover took or closed it). A complete
// request runs the whole handover on this thread, bounded by its deadline,
// and ends with the daemon's stop flag set or with the host serving on.
[[nodiscard]] bool handOverSessions(Daemon& daemon, std::size_t clientIndex, uint64_t nowMs,
                                    uint64_t intakeDeadlineMs);

// What taking over yields: the number of sessions taken, or the refusal
// code of whichever side gave up.
struct TakeOverResult {
  uint32_t value = 0;
  bool taken = false;
  // A stop signal came before the commit: this host gave up, and the
  // running host keeps everything.
  bool stopped = false;
};

// The newer host's half, on a connection that already carries the request;
// the daemon has its own listening socket and no session or client yet.
// Nothing of the daemon changes unless the sessions are taken.
[[nodiscard]] TakeOverResult takeOverSessions(Daemon& daemon, UniqueFd connection, std::string_view storePath,
                                              int32_t predecessorPid, uint64_t deadlineNs);

}  // namespace Host
}  // namespace talvenrik
