/*
 * Gives a new workspace its first window and answers questions about its panes and names. The
 * constructor either takes over the numbers of a session's pane or draws fresh ones from the
 * shared allocator, and the other functions work on the arrangement and pane list that result.
 */
#include "workspace/workspace.h"

#include <algorithm>
#include <utility>

namespace talvenrik {

Workspace::Workspace(std::shared_ptr<IdAllocator> shared, uint32_t window, uint32_t tab, uint32_t pane) {
  if (pane != 0) {
    arrangement.construct(std::move(shared), window, tab, pane);
    return;
  }
  arrangement.clear();
  arrangement.ownAllocator = IdAllocator{};
  arrangement.sharedAllocator = std::move(shared);
  // When makeWindow fails, for instance because the numbers are spent, the workspace is left with
  // no window and none active.
  if (arrangement.makeWindow()) arrangement.activeWindow = arrangement.windows[0].windowID;
}

uint32_t Workspace::sessionOfPane(uint32_t pane) const {
  const auto entry =
      std::find_if(panes.begin(), panes.end(), [&](const WorkspacePane& listed) { return listed.paneID == pane; });
  return entry == panes.end() ? 0 : entry->sessionID;
}

std::optional<std::string> checkTabName(Workspace& workspace, uint32_t window, uint32_t tab, std::string_view text) {
  // The length is checked first, so a name that is too long is refused before the arrangement is
  // touched.
  if (text.size() > kTabNameLimit) {
    return "a tab's name is at most " + std::to_string(kTabNameLimit) + " bytes, and this one is " +
           std::to_string(text.size());
  }
  if (!workspace.arrangement.renameTab(window, tab, text)) return std::string("the window holds no such tab");
  return std::nullopt;
}

bool workspaceHoldsListedSession(const Workspace& target, std::span<const uint32_t> sessions,
                                 const Workspace& candidate) {
  // Compared by address: the same object is meant, not an equal number or name.
  if (&candidate == &target) return false;
  return std::any_of(candidate.panes.begin(), candidate.panes.end(), [&](const WorkspacePane& entry) {
    return std::find(sessions.begin(), sessions.end(), entry.sessionID) != sessions.end();
  });
}

}  // namespace talvenrik
