// The daemon's side of the workspace model: which objects live, labels and
// tags with their clean-up, workspace names, and the workspace of a session.

#include <algorithm>

#include "daemon/daemon.h"

namespace talvenrik {

namespace {

// Counted in bytes, not characters; a name of exactly this size is accepted.
constexpr std::size_t kWorkspaceNameLimit = 4096;

uint64_t textBytes(std::span<const std::string> texts) {
  uint64_t bytes = 0;
  for (const std::string& text : texts) bytes += text.size();
  return bytes;
}

// Drops the entries whose objects are gone, keeping the others in order.
template <typename Entries>
void dropEntriesOfGoneObjects(const Daemon& daemon, Entries& entries) {
  std::erase_if(entries, [&](const auto& entry) { return !daemon.objectExists(entry.kind, entry.number); });
}

}  // namespace

bool Daemon::objectExists(ObjectKind kind, uint64_t number) const {
  // Checked before the narrowing to 32 bits, which would turn 4294967301 into 5 and report object
  // 5 in its place.
  if (number == 0 || number > kIdentityLimit) return false;
  const auto number32 = static_cast<uint32_t>(number);
  // Windows, tabs and panes have no table of their own, so each workspace's arrangement is asked
  // until one holds the number.
  const auto anyArrangement = [&](auto holds) {
    return std::any_of(workspaceTable.workspaces.begin(), workspaceTable.workspaces.end(),
                       [&](const std::unique_ptr<Workspace>& workspace) { return holds(workspace->arrangement); });
  };
  switch (kind) {
    case ObjectKind::Workspace:
      return std::any_of(workspaceTable.workspaces.begin(), workspaceTable.workspaces.end(),
                         [&](const std::unique_ptr<Workspace>& workspace) { return workspace->id == number32; });
    case ObjectKind::Session:
      return findSession(number32) != nullptr;
    case ObjectKind::Client:
      return std::any_of(clientTable.clients.begin(), clientTable.clients.end(),
                         [&](const Client& client) { return client.clientId == number32; });
    case ObjectKind::Window:
      return anyArrangement([&](const Arrangement& a) { return a.windowIndex(number32) >= 0; });
    case ObjectKind::Tab:
      return anyArrangement([&](const Arrangement& a) { return a.holdsTab(number32); });
    case ObjectKind::Pane:
      return anyArrangement([&](const Arrangement& a) { return a.windowOfPane(number32) != 0; });
  }
  // A kind outside the enumeration counts as gone, so the clean-up drops its entries.
  return false;
}

// The new label replaces the old one, so only the difference in size counts against the shared
// limit. That limit is checked before the registry is touched. A full registry is cleared of
// entries for gone objects and tried once more, and the second result stands even if it is full
// again.
uint8_t Daemon::setLabel(ObjectKind kind, uint32_t number, std::string_view text) {
  if (!carriedTextsTake(workspaceTable.labelRegistry.find(kind, number).size(), text.size())) {
    return kLabelPastCarriedTexts;
  }
  const uint8_t result = workspaceTable.labelRegistry.set(kind, number, text);
  if (result != kLabelRegistryFull) return result;
  dropEntriesOfGoneObjects(*this, workspaceTable.labelRegistry.entries);
  return workspaceTable.labelRegistry.set(kind, number, text);
}

// Works as setLabel does, with the sizes of the old and new tag lists in place of the label's.
uint8_t Daemon::setTags(ObjectKind kind, uint32_t number, std::span<const std::string> tags) {
  // Repeats the registry drops are counted too: the refusal errs on the
  // safe side by at most one list.
  if (!carriedTextsTake(textBytes(workspaceTable.tagRegistry.find(kind, number)), textBytes(tags))) {
    return kTagsPastCarriedTexts;
  }
  const uint8_t result = workspaceTable.tagRegistry.set(kind, number, tags);
  if (result != kTagRegistryFull) return result;
  dropEntriesOfGoneObjects(*this, workspaceTable.tagRegistry.entries);
  return workspaceTable.tagRegistry.set(kind, number, tags);
}

// Summed afresh on each call, so no running total has to be kept in step with renames, closed tabs
// or dropped entries.
uint64_t Daemon::carriedTextBytes() const {
  uint64_t bytes = stateFile.layoutsPath.size();
  for (const std::unique_ptr<Workspace>& workspace : workspaceTable.workspaces) {
    bytes += workspace->name.size();
    for (const ArrangementWindow& window : workspace->arrangement.windows) {
      for (const ArrangementTab& tab : window.tabs) bytes += tab.name.size();
    }
  }
  for (const LabelEntry& entry : workspaceTable.labelRegistry.entries) bytes += entry.label.size();
  for (const TagEntry& entry : workspaceTable.tagRegistry.entries) bytes += textBytes(entry.tags);
  return bytes;
}

// Only answers whether the change fits; storing the text is left to the caller. A text that
// shrinks or keeps its size passes even when the total is over the limit, so it can still be
// shortened. The removed bytes must be part of the current total, since the subtraction is
// unsigned.
bool Daemon::carriedTextsTake(uint64_t removed, uint64_t added) {
  const auto fits = [&] { return carriedTextBytes() - removed + added <= kCarriedTextBytes; };
  if (added <= removed || fits()) return true;
  // Entries of gone objects are given up only when room is short. The last check then counts the
  // total again without them.
  dropEntriesOfGoneObjects(*this, workspaceTable.labelRegistry.entries);
  dropEntriesOfGoneObjects(*this, workspaceTable.tagRegistry.entries);
  return fits();
}

// Returns copies, so the result stays valid when the registry changes later.
std::vector<std::string> Daemon::tagsOf(ObjectKind kind, uint32_t number) const {
  const std::span<const std::string> tags = workspaceTable.tagRegistry.find(kind, number);
  return {tags.begin(), tags.end()};
}

// The id 0 stands for no session and is never looked up. The pointer is borrowed from the table
// and lasts only as long as the session does.
Session* Daemon::findSession(uint32_t id) const {
  if (id == 0) return nullptr;
  const auto found = std::find_if(sessionTable.sessions.begin(), sessionTable.sessions.end(),
                                  [&](const std::unique_ptr<Session>& session) { return session->id == id; });
  return found == sessionTable.sessions.end() ? nullptr : found->get();
}

// Points at the element in the list, not at a copy. Unnamed records cannot be found this way.
KeptWorkspaceRecord* Daemon::keptRecordNamed(std::string_view name) {
  if (name.empty()) return nullptr;
  const auto found = std::find_if(workspaceTable.keptRecords.begin(), workspaceTable.keptRecords.end(),
                                  [&](const KeptWorkspaceRecord& kept) { return kept.record.name == name; });
  return found == workspaceTable.keptRecords.end() ? nullptr : &*found;
}

// Workspace names come first, then the names sessions carry themselves. A session listed with a
// pane is skipped in the second step, because its own name may be outdated: once its workspace is
// renamed from "a" to "b", looking up "a" must not find it.
Session* Daemon::sessionByName(std::string_view name) {
  if (name.empty()) return nullptr;
  for (const std::unique_ptr<Workspace>& workspace : workspaceTable.workspaces) {
    if (workspace->name != name) continue;
    for (const WorkspacePane& entry : workspace->panes) {
      // A listed session that no longer exists is passed over, and the search goes on with the
      // next pane or the next workspace of that name.
      if (Session* session = findSession(entry.sessionID)) return session;
    }
  }
  const auto listedWithPane = [&](uint32_t id) {
    return std::any_of(workspaceTable.workspaces.begin(), workspaceTable.workspaces.end(),
                       [&](const std::unique_ptr<Workspace>& workspace) {
                         return std::any_of(
                             workspace->panes.begin(), workspace->panes.end(),
                             [&](const WorkspacePane& entry) { return entry.sessionID == id && entry.paneID != 0; });
                       });
  };
  for (const std::unique_ptr<Session>& session : sessionTable.sessions) {
    if (session->workspaceName == name && !listedWithPane(session->id)) return session.get();
  }
  return nullptr;
}

// Computes the total as carriedTextsTake does: with 1000 bytes in use, replacing a name of 10
// bytes by one of 30 reports 1020.
std::string carriedTextsRefusal(const Daemon& daemon, std::string_view before, std::string_view after) {
  return "the names, labels and tags of this host's objects come to at most " + std::to_string(kCarriedTextBytes) +
         " bytes together, so that an upgrade carries them; this name would make them " +
         std::to_string(daemon.carriedTextBytes() - before.size() + after.size());
}

// An unknown window, an unknown tab and a tab without a name all give the same empty text.
std::string tabNameOf(const Workspace& workspace, uint32_t window, uint32_t tab) {
  for (const ArrangementWindow& held : workspace.arrangement.windows) {
    if (held.windowID != window) continue;
    for (const ArrangementTab& candidate : held.tabs) {
      if (candidate.tabID == tab) return candidate.name;
    }
  }
  return {};
}

// Does more than check: when nothing stands against the name, it is assigned to the target before
// nullopt is returned. On a refusal the target keeps its old name.
std::optional<std::string> workspaceNameRefusal(Daemon& daemon, Workspace& target, std::string_view name) {
  if (name.size() > kWorkspaceNameLimit) {
    return "a workspace's name is at most " + std::to_string(kWorkspaceNameLimit) + " bytes, and this one is " +
           std::to_string(name.size());
  }
  // May drop labels and tags of gone objects to make room, even if the name is refused further
  // down.
  if (!daemon.carriedTextsTake(target.name.size(), name.size())) return carriedTextsRefusal(daemon, target.name, name);
  const std::string taken = "another workspace of this host is named \"" + std::string(name) + "\"";
  // The name is free for the target if the session found under it is shown in the target itself,
  // so giving a workspace its present name again succeeds. A session that no workspace lists with
  // a pane leaves the holder null, and the name counts as taken.
  if (const Session* carrier = daemon.sessionByName(name)) {
    const Workspace* holder = nullptr;
    for (const std::unique_ptr<Workspace>& workspace : daemon.workspaceTable.workspaces) {
      const auto entry = std::find_if(workspace->panes.begin(), workspace->panes.end(),
                                      [&](const WorkspacePane& listed) { return listed.sessionID == carrier->id; });
      if (entry != workspace->panes.end() && entry->paneID != 0) {
        holder = workspace.get();
        break;
      }
    }
    if (holder != &target) return taken;
  }
  // The host state file lists a name once, held workspaces first, so a shared name could push the
  // kept record out of the file.
  if (daemon.keptRecordNamed(name) != nullptr) return taken;
  target.name.assign(name);
  return std::nullopt;
}

// Finds the workspace that lists the session with a pane, or else makes one from the session's own
// window, tab and pane numbers. The new workspace takes over the session's id, name and origin.
Workspace& Daemon::workspaceOfSession(Session& session) {
  for (const std::unique_ptr<Workspace>& workspace : workspaceTable.workspaces) {
    const auto entry = std::find_if(workspace->panes.begin(), workspace->panes.end(),
                                    [&](const WorkspacePane& listed) { return listed.sessionID == session.id; });
    if (entry != workspace->panes.end() && entry->paneID != 0) return *workspace;
  }
  auto made = std::make_unique<Workspace>(workspaceTable.idAllocator, session.windowId, session.tabId, session.paneId);
  made->id = session.id;
  made->name = session.workspaceName;
  made->origin = session.origin;
  const Arrangement& arrangement = made->arrangement;
  // Without any window there is no first one to ask, so the session is listed with pane 0.
  const uint32_t pane = arrangement.windowCount() == 0 ? 0 : arrangement.focusedPane(arrangement.windows[0].windowID);
  made->panes.push_back(WorkspacePane{pane, session.id});
  // Ownership moves to the table, so the result is read back from there. The table holds pointers,
  // so the returned reference stays valid when it grows.
  workspaceTable.workspaces.push_back(std::move(made));
  return *workspaceTable.workspaces.back();
}

}  // namespace talvenrik
