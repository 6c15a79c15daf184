#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/arrangement.h"

namespace talvenrik {

// One entry of a workspace's pane-to-session list; pane 0 lists a session
// that has no pane in this workspace.
struct WorkspacePane {
  uint32_t paneID = 0;
  uint32_t sessionID = 0;
};

// Where a workspace came from in this run.
inline constexpr uint8_t kWorkspaceMadeNow = 0;
inline constexpr uint8_t kWorkspaceRestored = 1;

// A workspace: its windows, tabs and layouts, and which session runs in which
// pane. Large (its arrangement holds fixed slots for 16 × 32 tabs), so it
// lives on the heap; only the slots in use are ever written.
class Workspace {
 public:
  // The workspace a session opens. With the session's window, tab and pane
  // numbers its one window holds them; a session without a pane (0) gets a
  // window with fresh numbers instead.
  Workspace(std::shared_ptr<IdAllocator> shared, uint32_t window, uint32_t tab, uint32_t pane);
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // The session listed for a pane (first entry), 0 when none.
  [[nodiscard]] uint32_t sessionOfPane(uint32_t pane) const;

  uint32_t id = 0;
  std::string name;
  uint8_t origin = 0;  // copied from the session that made it; only 0 is kept restorable
  uint8_t closing = 0;  // its last window or tab closed; it is no longer described
  uint8_t restoreState = kWorkspaceMadeNow;
  uint8_t excluded = 0;  // its sessions' input does not hold back the record upkeep
  uint8_t transient = 0;  // never recorded: left out of the host state file
  Arrangement arrangement;
  std::vector<WorkspacePane> panes;  // at most one entry per pane
  // The record the host state file last held of it, the hosts that held it
  // (this one first once recorded) and when it was last held (unix seconds),
  // carried over from a restored record.
  std::optional<WorkspaceRecord> record;
  std::vector<uint64_t> daemonInstances;
  uint64_t recordedUnixSeconds = 0;
};

// Checks and applies a tab's new name: the refusal text, or none when the
// name was set.
[[nodiscard]] std::optional<std::string> checkTabName(Workspace& workspace, uint32_t window, uint32_t tab,
                                                      std::string_view text);

// Whether `candidate`, another workspace than `target`, already lists one of
// the sessions of a request.
[[nodiscard]] bool workspaceHoldsListedSession(const Workspace& target, std::span<const uint32_t> sessions,
                                               const Workspace& candidate);

}  // namespace talvenrik
