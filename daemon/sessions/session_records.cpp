#include "daemon/sessions/session_records.h"

#include <algorithm>

#include "daemon/daemon.h"
#include "daemon/sessions/session.h"
#include "workspace/workspace.h"

namespace talvenrik {

void LostSessions::remember(std::uint32_t sessionId) {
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
  if (budget) budget->used -= std::min(budget->used, charged);
  charged = 0;
  budget.reset();
  workspace.reset();
  session.reset();
}

}  // namespace talvenrik
