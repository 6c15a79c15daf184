/*
 * Holds two lists searched by pane identity: the range each pane last stood at, and the PaneState
 * the registry owns for each restored pane. adoptTerminal and borrowTerminal both make their entry
 * through add and differ only in whether the state also takes ownership of the terminal.
 */
#include "resume/replay_registry.h"

#include <algorithm>

namespace talvenrik {

bool ReplayRangeTable::record(U128 paneIdentity, uint64_t start, uint64_t end) {
  if (paneIdentity.isZero() || end < start) return false;
  for (Entry& entry : entries_) {
    if (entry.paneIdentity != paneIdentity) continue;
    // Equal ends pass: after 10 to 20, 10 to 25 is stored and 8 to 30 refused. A known pane can
    // still move on when the table is full.
    if (start < entry.start || end < entry.end) return false;
    entry.start = start;
    entry.end = end;
    return true;
  }
  if (entries_.size() >= kMaxEntries) return false;
  entries_.push_back({paneIdentity, start, end});
  return true;
}

const ReplayRangeTable::Entry* ReplayRangeTable::find(U128 paneIdentity) const {
  for (const Entry& entry : entries_) {
    if (entry.paneIdentity == paneIdentity) return &entry;
  }
  return nullptr;
}

PaneState& ReplayRegistry::add(U128 paneIdentity) {
  // Destroys the old state, so references to it from earlier calls dangle; other states keep their
  // address because each sits behind its own pointer.
  std::erase_if(directory_, [&](const auto& entry) { return entry.first == paneIdentity; });
  auto& added = directory_.emplace_back(paneIdentity, std::make_unique<PaneState>());
  added.second->paneIdentity = paneIdentity;
  return *added.second;
}

PaneState& ReplayRegistry::adoptTerminal(U128 paneIdentity, OwnedTerminal terminal) {
  PaneState& state = add(paneIdentity);
  // The plain pointer is taken before ownership moves into the state.
  state.terminal = terminal.get();
  state.ownedTerminal = std::move(terminal);
  return state;
}

PaneState& ReplayRegistry::borrowTerminal(U128 paneIdentity, Terminal* terminal) {
  PaneState& state = add(paneIdentity);
  state.terminal = terminal;
  return state;
}

PaneState* ReplayRegistry::find(U128 paneIdentity) const {
  for (const auto& entry : directory_) {
    if (entry.first == paneIdentity) return entry.second.get();
  }
  return nullptr;
}

std::vector<const Terminal*> ReplayRegistry::terminals() const {
  std::vector<const Terminal*> out;
  for (const auto& entry : directory_) {
    const Terminal* terminal = entry.second->terminal;
    if (terminal != nullptr && std::find(out.begin(), out.end(), terminal) == out.end()) out.push_back(terminal);
  }
  return out;
}

}  // namespace talvenrik
