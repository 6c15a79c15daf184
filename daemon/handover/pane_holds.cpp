#include "daemon/handover/pane_holds.h"

namespace talvenrik {

const PaneHold* heldBeyondWaiting(uint32_t mask) {
  for (const PaneHold& hold : kPaneHolds) {
    if (!hold.waitingEnds && (mask & hold.features) != 0) return &hold;
  }
  return nullptr;
}

const PaneHold* heldUntilOutput(uint32_t mask) {
  for (const PaneHold& hold : kPaneHolds) {
    if (hold.waitingEnds && (mask & hold.features) != 0) return &hold;
  }
  return nullptr;
}

const PaneHold* paneHoldNamed(std::string_view key) {
  for (const PaneHold& hold : kPaneHolds) {
    if (!key.empty() && key == hold.key) return &hold;
  }
  return nullptr;
}

}  // namespace talvenrik
