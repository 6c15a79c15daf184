// Id checks and removal of the text blocks placed over the grid.

#include "terminal/parser/terminal.h"

namespace talvenrik {

namespace {
// Tells whether a block id is still free and removes blocks from the active screen, by id or all
// together. The search helper returns true when no entry carries the id, so its callers read true
// as unused.
bool listHolds(const PlacedBlockTable& blocks, uint32_t id) {
  for (const PlacedBlock& block : blocks) {
    if (block.id == id) return false;
  }
  return true;
}
}  // namespace

bool blockIdUnused(const PlacedBlockTable& first, const PlacedBlockTable& second, uint32_t id) {
  return listHolds(first, id) && listHolds(second, id);
}

bool Terminal::blockIdUnusedOnScreen(uint32_t id, int screen) const {
  if (id == 0) return false;
  if (screen != blockScreen || screen < 0 || screen > 1) return true;
  return listHolds(placedBlocks[screen], id);
}

void Terminal::removeBlocks(uint32_t id, bool byId) {
  if (byId && id == 0) return;
  const uint16_t kind = capabilityKind(TerminalCapability::DisplayTextBlocks);
  // With a hook, only the answer 1 permits the removal.
  const bool allowed = hooks.policyHook != nullptr ? hooks.policyHook->allow(kind, hooks.policyLevel, 0, nullptr) == 1
                                             : hooks.policyLevel <= 2;
  if (!allowed) return;
  const int screen = activeBuffer & 1;
  // Runs from the last entry down, so a removal leaves the indexes still to be visited valid.
  for (size_t i = placedBlocks[screen].size(); i-- > 0;) {
    if (!byId || placedBlocks[screen][i].id == id) PlacedBlock::remove(placedBlocks[screen].records, i);
  }
}

}  // namespace talvenrik
