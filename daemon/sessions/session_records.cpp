/*
 * Remembers a bounded set of lost session ids, counts session starts under way, and words a busy
 * pane for people to read. A pending start raises the session table's count when built and gives
 * that place back, with its byte charge, when destroyed.
 */
#include "daemon/sessions/session_records.h"

#include <algorithm>

#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "daemon/sessions/session.h"
#include "workspace/workspace.h"

namespace talvenrik {

void LostSessions::remember(std::uint32_t sessionId) {
  // A repeated id keeps its old place, so order holds each id once and matches the set when the
  // oldest is dropped.
  if (!ids.insert(sessionId).second) return;
  order.push_back(sessionId);
  while (order.size() > kLimit) {
    ids.erase(order.front());
    order.pop_front();
  }
}

PendingSessionStart::PendingSessionStart(Daemon& owner) noexcept : daemon(owner) {
  ++daemon.sessionTable.pendingStartCount;
}

PendingSessionStart::~PendingSessionStart() {
  if (daemon.sessionTable.pendingStartCount > 0) --daemon.sessionTable.pendingStartCount;
  // With 100 used and 150 charged only 100 is taken off, so the count stops at zero.
  if (budget) budget->used -= std::min(budget->used, charged);
  charged = 0;
  budget.reset();
  workspace.reset();
  session.reset();
}

std::string busyPaneText(const Daemon& daemon, uint32_t sessionId) {
  Session* session = sessionId == 0 ? nullptr : daemon.findSession(sessionId);
  if (session == nullptr) return {};
  std::string where;
  for (const std::unique_ptr<Workspace>& workspace : daemon.workspaceTable.workspaces) {
    const auto listed = std::find_if(workspace->panes.begin(), workspace->panes.end(),
                                     [&](const WorkspacePane& entry) { return entry.sessionID == sessionId; });
    // A pane number of zero gives no place, so the search moves on; with none found the text
    // starts "the pane (session 3".
    if (listed == workspace->panes.end() || listed->paneID == 0) continue;
    where = "pane " + std::to_string(listed->paneID) + " of workspace " + std::to_string(workspace->id) +
            (workspace->name.empty() ? std::string() : " \"" + escapeLogText(workspace->name) + "\"") + " ";
    break;
  }
  const std::string program =
      session->paneProcess ? escapeLogText(session->paneProcess->foregroundProcessName()) : std::string();
  return (where.empty() ? "the pane " : where) + "(session " + std::to_string(sessionId) +
         (program.empty() ? std::string() : ", running " + program) + ")";
}

}  // namespace talvenrik
