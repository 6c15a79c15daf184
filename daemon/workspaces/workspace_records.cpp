// Keeping workspaces restorable: the record of a held workspace, the list
// of kept records and its trim, what a pane's end does to its workspace,
// and the set-aside of a records file the host cannot read.

#include "daemon/workspaces/workspace_records.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/utf8.h"
#include "daemon/daemon.h"
#include "handover/host_tables/workspace_tables.h"

namespace talvenrik {

namespace {

// Turns a live workspace into a WorkspaceRecord, keeps the list of restorable records within its
// limit and moves an unreadable records file out of the way. For each tab in turn,
// recordWorkspaces has leafPositionOfPane find the focus, then layoutSpecFromPanes copies the tree
// while buildPaneRecord appends an entry per leaf, so entries and leaves share one order.
// onLastPaneLost can hand an emptied workspace's stored record to keptRecords, which
// trimKeptRecords sorts and cuts. A failure in setRecordFileAside clears stateFile.recordsEnabled,
// after which onLastPaneLost arms no more writes.
constexpr std::size_t kRecordedInstanceLimit = 4;
constexpr uint64_t kHeldTimeStep = 3600;  // seconds a held stamp may lag
constexpr int kSetAsideFiles = 4;

// The range lets two sides share one 32-bit size, 16 bits each, and keeps a packed size from being
// 0, which buildPaneRecord reads as not yet set.
uint32_t cellSide(int32_t value) { return static_cast<uint32_t>(std::clamp(value, 1, 65535)); }

bool recordable(const Workspace& workspace) { return workspace.transient == 0 && !workspace.panes.empty(); }

}  // namespace

// Appends one entry on each call, even for a pane with no session. A restore pairs entries with
// the panes it builds by index and drops the record when the counts differ, so no leaf may go
// without its entry.
PaneLayoutRecord buildPaneRecord(PaneRecordContext& context, uint32_t pane) {
  const Daemon& daemon = context.daemon;
  PaneLayoutRecord record;
  RecordedPaneInfo info;
  info.label = std::string(daemon.workspaceTable.labelRegistry.find(ObjectKind::Pane, pane));
  info.tags = daemon.tagsOf(ObjectKind::Pane, pane);
  const auto entry = std::find_if(context.panes.begin(), context.panes.end(),
                                  [&](const WorkspacePane& listed) { return listed.paneID == pane; });
  const uint32_t sessionId = entry != context.panes.end() ? entry->sessionID : 0;
  if (Session* session = daemon.findSession(sessionId)) {
    info.sessionLabel = std::string(daemon.workspaceTable.labelRegistry.find(ObjectKind::Session, sessionId));
    info.sessionTags = daemon.tagsOf(ObjectKind::Session, sessionId);
    if (!session->sshDestination.empty()) {
      record.hasSshDestination = 1;
      record.sshDestination = session->sshDestination;
    }
    if (session->terminal) {
      const Terminal& terminal = *session->terminal;
      record.title = terminal.windowTitle.text();
      clampText(record.title, kRecordTitleLimit);
      record.workingDirectory = terminal.shellIntegrationState.workingDirectory.text();
      // Columns take the low half and rows the high half: 80 by 24 becomes 80 + 24 * 65536 =
      // 1572944.
      info.size = cellSide(terminal.columns) | (cellSide(terminal.rows) << 16);
    }
    // No directory reported: the shell's own, as its process shows it.
    if (record.workingDirectory.empty() && session->paneProcess) {
      record.workingDirectory = session->paneProcess->foregroundWorkingDirectory();
    }
    // A longer directory is dropped rather than cut: a cut one names
    // another place.
    if (record.workingDirectory.size() > kRecordDirectoryLimit) record.workingDirectory.clear();
  }
  // Still 0 when no session was found or it has no terminal; the size for new sessions stands in.
  if (info.size == 0) {
    info.size = cellSide(static_cast<int32_t>(daemon.newSessions.columns)) |
                (cellSide(static_cast<int32_t>(daemon.newSessions.rows)) << 16);
  }
  context.out.push_back(std::move(info));
  return record;
}

// Copies the tree depth first, with a side effect: each leaf reached adds its pane entry to the
// context. An unused node gives a default layout and adds no entry.
LayoutSpec layoutSpecFromPanes(const LayoutTree& tree, int32_t node, PaneRecordContext& context) {
  LayoutSpec spec;
  if (!tree.isUsed(node)) return spec;
  const LayoutNode& slot = tree.nodes[static_cast<std::size_t>(node)];
  if (tree.isLeaf(node)) {
    PaneLayoutRecord leaf = buildPaneRecord(context, static_cast<uint32_t>(slot.paneID));
    spec.hasSshDestination = leaf.hasSshDestination;
    spec.sshDestination = std::move(leaf.sshDestination);
    spec.title = std::move(leaf.title);
    spec.workingDirectory = std::move(leaf.workingDirectory);
    return spec;
  }
  spec.isLeaf = 0;
  spec.axis = slot.axis == kAxisStacked ? 1 : 0;
  spec.ratio = static_cast<double>(slot.ratio);
  // The first child must be walked before the second. leafPositionOfPane counts in the same order,
  // and the pane entries are matched to leaves by it.
  spec.children.push_back(layoutSpecFromPanes(tree, slot.first, context));
  spec.children.push_back(layoutSpecFromPanes(tree, slot.second, context));
  return spec;
}

// Recurses into the first child and loops on to the second, counting leaves from left to right.
// With A beside a split of B and C and C as the target, A and B raise the counter to 2, and C
// stores position 2. A target that is not in the tree leaves the position at -1.
void leafPositionOfPane(const LayoutTree& tree, int32_t node, LeafPosition& state) {
  while (node >= 0 && node < kLayoutSlots) {
    const LayoutNode& slot = tree.nodes[static_cast<std::size_t>(node)];
    if (tree.isUsed(node) && tree.isLeaf(node)) {
      if (slot.paneID == state.target) state.position = state.counter;
      ++state.counter;
      return;
    }
    if (!tree.isUsed(node)) return;
    leafPositionOfPane(tree, slot.first, state);
    node = slot.second;
  }
}

// Returns nothing when the workspace has too many panes or too long a name. Otherwise it also
// writes to the workspace, whose stamp is brought up to date for the next recording.
std::optional<WorkspaceRecord> Daemon::recordWorkspaces(Workspace& workspace) {
  WorkspaceRecord record;
  const Arrangement& arrangement = workspace.arrangement;
  PaneRecordContext context{*this, workspace.panes, record.panes};
  for (const ArrangementWindow& window : arrangement.windows) {
    // The record names the active window by index, not by number. The size is read before the
    // window is added, so for the third window it is 2.
    if (window.windowID == arrangement.activeWindow) record.activeWindow = static_cast<int32_t>(record.windows.size());
    PlanWindow& planned = record.windows.emplace_back();
    planned.activeTab = window.activeTab;
    for (int32_t index = 0; index < window.tabCount(); ++index) {
      const ArrangementTab& tab = window.tabs[static_cast<std::size_t>(index)];
      const LayoutTree& tree = tab.tree;
      PlanTab& plannedTab = planned.tabs.emplace_back();
      plannedTab.name = tab.name;
      clampText(plannedTab.name, kRecordTabNameLimit);
      // Focus and zoom are kept as leaf positions because a restore builds the panes again from
      // the leaves.
      LeafPosition focus{.target = tree.focusedPane()};
      leafPositionOfPane(tree, tree.root, focus);
      plannedTab.focusedLeaf = focus.position;
      // The zoomed pane is kept per window, so it is looked up in the active tab's tree alone; 0
      // means no zoom.
      if (index == window.activeTab && window.zoomedPane != 0) {
        LeafPosition zoom{.target = static_cast<int32_t>(window.zoomedPane)};
        leafPositionOfPane(tree, tree.root, zoom);
        planned.zoomedLeaf = zoom.position;
      }
      plannedTab.layout = layoutSpecFromPanes(tree, tree.root, context);
    }
  }
  // The limit covers the panes of all tabs together, so it can be checked only after the walk.
  if (record.panes.size() > static_cast<std::size_t>(kLayoutSpecLeafLimit)) {
    std::fprintf(stderr, "daemon: %s holds %zu panes, more than a record keeps; it is not recorded\n",
                 WorkspaceRecord::describe(workspace.name, workspace.id).c_str(), record.panes.size());
    return std::nullopt;
  }
  // Unlike a tab's name, a workspace's name is not cut to fit: the workspace goes unrecorded, here
  // without a message.
  if (workspace.name.size() > kRecordNameLimit) return std::nullopt;
  record.name = workspace.name;
  record.workspaceID = workspace.id;
  // This host's instance comes first, then the earlier ones in their order, without zeros or
  // repeats. With own instance 7 and earlier 7, 3, 0, 5, 9, 2, the record keeps 7, 3, 5, 9.
  if (hostFacts.instanceId != 0) record.daemonInstances.push_back(hostFacts.instanceId);
  for (const uint64_t instance : workspace.daemonInstances) {
    if (record.daemonInstances.size() >= kRecordedInstanceLimit) break;
    if (instance == 0 || std::find(record.daemonInstances.begin(), record.daemonInstances.end(), instance) !=
                             record.daemonInstances.end()) {
      continue;
    }
    record.daemonInstances.push_back(instance);
  }
  // The stamp of a workspace held without a break moves at most once an
  // hour, so that an unchanged workspace writes unchanged bytes.
  const auto now = static_cast<uint64_t>(loopState.wallClock() / 1000);
  const uint64_t held = workspace.recordedUnixSeconds;
  // The test against now comes before the subtraction, which is unsigned and would wrap for a
  // stamp in the future. A stamp of 10000 is kept at 13599 and replaced at 13600; a zero or future
  // stamp is replaced at once.
  const uint64_t stamp = held >= 1 && held <= now && now - held < kHeldTimeStep ? held : now;
  workspace.recordedUnixSeconds = stamp;
  record.recordedUnixSeconds = stamp;
  record.label = std::string(workspaceTable.labelRegistry.find(ObjectKind::Workspace, workspace.id));
  record.tags = tagsOf(ObjectKind::Workspace, workspace.id);
  // Empty labels and tags are added too, since a restore finds them by place. Tabs form one list
  // across windows: after a window with two tabs, the next window's first tab has index 2.
  for (const ArrangementWindow& window : arrangement.windows) {
    record.windowLabels.emplace_back(workspaceTable.labelRegistry.find(ObjectKind::Window, window.windowID));
    record.windowTags.push_back(tagsOf(ObjectKind::Window, window.windowID));
    for (const ArrangementTab& tab : window.tabs) {
      record.tabLabels.emplace_back(workspaceTable.labelRegistry.find(ObjectKind::Tab, tab.tabID));
      record.tabTags.push_back(tagsOf(ObjectKind::Tab, tab.tabID));
    }
  }
  return record;
}

void Daemon::trimKeptRecords() {
  // Newest first, so that the trim below takes the oldest from the back. Records with equal stamps
  // keep their order.
  std::stable_sort(workspaceTable.keptRecords.begin(), workspaceTable.keptRecords.end(),
                   [](const KeptWorkspaceRecord& a, const KeptWorkspaceRecord& b) {
                     return a.record.recordedUnixSeconds > b.record.recordedUnixSeconds;
                   });
  const auto held =
      static_cast<std::size_t>(std::count_if(workspaceTable.workspaces.begin(), workspaceTable.workspaces.end(),
                                             [](const std::unique_ptr<Workspace>& w) { return recordable(*w); }));
  // Live workspaces that can be recorded use up the room first. Once they reach the limit no kept
  // record stays, and the test keeps the unsigned subtraction from wrapping.
  const std::size_t room = held >= HbtwLimits::kKeptRecords ? 0 : HbtwLimits::kKeptRecords - held;
  while (workspaceTable.keptRecords.size() > room) {
    std::fprintf(stderr, "daemon: %s is no longer kept restorable: the host keeps the %zu most recently held\n",
                 workspaceTable.keptRecords.back().record.describe().c_str(), HbtwLimits::kKeptRecords);
    workspaceTable.keptRecords.pop_back();
  }
}

// Runs for the loss of any pane, not just the last. How the session ended matters only once the
// workspace has no panes left.
void Daemon::onLastPaneLost(std::uint32_t sessionId, bool bySignal) {
  const auto found = std::find_if(
      workspaceTable.workspaces.begin(), workspaceTable.workspaces.end(), [&](const std::unique_ptr<Workspace>& w) {
        const auto entry = std::find_if(w->panes.begin(), w->panes.end(),
                                        [&](const WorkspacePane& listed) { return listed.sessionID == sessionId; });
        return entry != w->panes.end() && entry->paneID != 0;
      });
  if (found == workspaceTable.workspaces.end()) return;
  Workspace& workspace = **found;
  // The search above matched an entry for this session, so the result is used unchecked. The
  // number must be read before the entry is erased, as removePane needs it.
  const uint32_t pane = std::find_if(workspace.panes.begin(), workspace.panes.end(), [&](const WorkspacePane& listed) {
                          return listed.sessionID == sessionId;
                        })->paneID;
  std::erase_if(workspace.panes, [&](const WorkspacePane& listed) { return listed.sessionID == sessionId; });
  (void)workspace.arrangement.removePane(pane);
  const bool recording = !stateFile.layoutsPath.empty() && stateFile.recordsEnabled;
  // A workspace that keeps panes is recorded again without the lost one,
  // whatever ended it: a restore must not bring back a pane that is gone.
  if (!workspace.panes.empty()) {
    if (workspace.origin == 0 && recording) armHostStateWrite();
    detachClientsFromWorkspace(workspace);
    return;
  }
  std::optional<WorkspaceRecord> kept;
  // The stored record is used as it stands: the lost pane has already left the workspace, so a new
  // recording would lack it. It must be moved out before the workspace is erased.
  if (bySignal && workspace.origin == 0 && workspace.record) {
    std::fprintf(stderr, "daemon: %s lost its last pane to a signal; it stays restorable\n",
                 WorkspaceRecord::describe(workspace.name, workspace.id).c_str());
    kept = std::move(workspace.record);
  } else if (!bySignal && workspace.origin == 0 && recording) {
    armHostStateWrite();
  }
  const uint32_t id = workspace.id;
  workspaceTable.workspaces.erase(found);
  workspaceTable.structureChanged = 1;
  if (kept) {
    // The new record gets no preference: the trim may drop it at once if the others are as recent
    // or newer.
    workspaceTable.keptRecords.push_back(KeptWorkspaceRecord{id, std::move(*kept)});
    trimKeptRecords();
    if (recording) armHostStateWrite();
  }
}

std::string unreadRecordPath(std::string_view recordsPath, int number) {
  std::string path(recordsPath);
  path += ".unread";
  if (number > 0) path += "." + std::to_string(number);
  return path;
}

void Daemon::setRecordFileAside(std::string_view reason) {
  const std::string& path = stateFile.layoutsPath;
  // The reason is a view that need not end in a null byte, which the %s of the messages requires.
  const std::string because(reason);
  // Goes from the oldest copy to the newest, so that each rename finds its target name free. With
  // all four present, ".unread.3" is deleted, ".2" becomes ".3", ".1" becomes ".2" and ".unread"
  // becomes ".unread.1".
  for (int n = kSetAsideFiles - 1; n >= 0; --n) {
    const std::string aside = unreadRecordPath(path, n);
    struct stat status {};
    // lstat looks at the name itself, so a link whose target is gone still counts as a copy to
    // move.
    if (::lstat(aside.c_str(), &status) != 0) continue;
    const bool moved = n == kSetAsideFiles - 1 ? ::unlink(aside.c_str()) == 0
                                                : ::rename(aside.c_str(), unreadRecordPath(path, n + 1).c_str()) == 0;
    if (!moved) {
      // Saved first, because later calls may overwrite errno.
      const int failure = errno;
      std::fprintf(stderr,
                   "daemon: %s is not read because %s, and %s could not make room for it (%s); this host records no "
                   "workspace, so both files stay as they are\n",
                   path.c_str(), because.c_str(), aside.c_str(), std::strerror(failure));
      // Stops here with the records file still under its own name; copies moved in earlier rounds
      // keep their new names.
      stateFile.recordsEnabled = false;
      return;
    }
    if (n == kSetAsideFiles - 1) {
      std::fprintf(stderr,
                   "daemon: %s is removed: it is the oldest of the %d record files kept unread, and another is set "
                   "aside\n",
                   aside.c_str(), kSetAsideFiles);
    }
  }
  const std::string aside = unreadRecordPath(path, 0);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    const int failure = errno;
    std::fprintf(stderr,
                 "daemon: %s is not read because %s, and could not be set aside (%s); this host records no "
                 "workspace, so the file stays as it is\n",
                 path.c_str(), because.c_str(), std::strerror(failure));
    stateFile.recordsEnabled = false;
    return;
  }
  std::fprintf(stderr, "daemon: %s is not read because %s; it is kept as %s and nothing is restored from it\n",
               path.c_str(), because.c_str(), aside.c_str());
}

}  // namespace talvenrik
