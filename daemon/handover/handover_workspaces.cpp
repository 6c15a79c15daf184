// The workspace tables of a handover on the daemon's two sides: the
// predecessor copies its workspaces, records, labels and tags into the
// tables it offers; the successor rebuilds workspaces from the tables it
// took, on an allocator loaded with the predecessor's counters that the
// rebuilding must not move.

#include <algorithm>

#include "daemon/daemon.h"
#include "daemon/handover/handover_offer.h"
#include "handover/records/state_writer.h"

namespace talvenrik {

namespace {

// Copies one workspace without changing it. The running daemon's instance is added to the copied
// list only, so the successor sees this host among those that held the workspace.
WorkspaceEntry handoverEntryOf(const Workspace& workspace, uint64_t currentInstance) {
  WorkspaceEntry entry;
  entry.number = workspace.id;
  entry.name = workspace.name;
  // The order is a contract with stageHandedOverWorkspaces, which reads origin, closing and
  // restoreState back from positions 0, 1 and 2.
  entry.flags = {workspace.origin, workspace.closing, workspace.restoreState};
  entry.instances = workspace.daemonInstances;
  rememberDaemonInstance(entry.instances, currentInstance);
  entry.value = workspace.recordedUnixSeconds;
  entry.record = workspace.record;
  const Arrangement& arrangement = workspace.arrangement;
  entry.activeWindow = arrangement.activeWindow;
  for (const ArrangementWindow& window : arrangement.windows) {
    WindowEntry& copied = entry.windows.emplace_back();
    copied.number = window.windowID;
    // Turns the index of the active tab into a tab number, or 0 when the index names no tab. In a
    // window of two tabs, an index of 2 or -1 gives 0, and shownTab is not called.
    copied.activeTab = window.tabs.size() > static_cast<std::size_t>(window.activeTab) && window.activeTab >= 0
                           ? window.shownTab().tabID
                           : 0;
    copied.zoomedPane = window.zoomedPane;
    for (const ArrangementTab& tab : window.tabs) {
      TabEntry& copiedTab = copied.tabs.emplace_back();
      copiedTab.number = tab.tabID;
      copiedTab.name = tab.name;
      copiedTab.tree = tab.tree;
    }
  }
  entry.paneSessions = workspace.panes;
  return entry;
}

}  // namespace

// Gives nothing at all when a workspace slot is empty, rather than tables that silently lack one.
// The counters travel with the workspaces so that the successor numbers on from them.
std::optional<WorkspaceTables> copyWorkspaceTables(const Daemon& daemon) {
  WorkspaceTables tables;
  tables.idLimit = daemon.workspaceTable.idAllocator->limit;
  tables.idCounters = daemon.workspaceTable.idAllocator->next;
  tables.nextSession = daemon.sessionTable.nextSessionId;
  tables.nextClient = daemon.clientTable.nextConnectionId;
  tables.nextAdministrationRequest = daemon.questionTables.nextApprovalNumber;
  for (const std::unique_ptr<Workspace>& workspace : daemon.workspaceTable.workspaces) {
    if (!workspace) return std::nullopt;
    tables.workspaces.push_back(handoverEntryOf(*workspace, daemon.hostFacts.instanceId));
  }
  tables.keptRecords = daemon.workspaceTable.keptRecords;
  for (const auto& [number, slot] : daemon.workspaceTable.structureRecords) {
    tables.structureRecords.push_back(StructureRecordEntry{number, slot});
  }
  tables.labels = daemon.workspaceTable.labelRegistry.entries;
  tables.tags = daemon.workspaceTable.tagRegistry.entries;
  tables.layoutsPath = daemon.stateFile.layoutsPath;
  tables.hostStateDue = daemon.stateFile.hostStateDeadline;
  tables.hostStateLast = daemon.stateFile.hostStateHoldMark;
  tables.hostStateBytes = daemon.stateFile.hostStateBytes;
  tables.hostStateChanged = daemon.sessionTable.sessionTableChanged ? 1 : 0;
  // Only whether something changed travels: any nonzero value becomes 1.
  tables.recordsNeedUpkeep = daemon.workspaceTable.structureChanged != 0 ? 1 : 0;
  return tables;
}

// Consumes the tables, moving names, records and paths into staged. A failure can leave both half
// done, so the caller must discard them; takeHandoverTables does so by dropping its staging
// object. The rule may be null when no text is wanted.
uint16_t stageHandedOverWorkspaces(WorkspaceTables& tables, StagedWorkspaces& staged, std::string* rule) {
  const auto fail = [rule](uint16_t status, std::string what) {
    if (rule != nullptr) *rule = std::move(what);
    return status;
  };
  auto allocator = std::shared_ptr<IdAllocator>(new (std::nothrow) IdAllocator);
  if (!allocator) return fail(kStateRecordOutOfMemory, "no memory for the number counters");
  // Loaded before the first workspace is made, so that any number drawn while rebuilding shows in
  // the comparison after the loop.
  allocator->next = tables.idCounters;
  allocator->limit = tables.idLimit;
  // The staging object and all rebuilt workspaces share this one allocator, so later numbers come
  // from a single set of counters.
  staged.allocator = allocator;

  for (WorkspaceEntry& entry : tables.workspaces) {
    uint32_t window = 0;
    uint32_t tab = 0;
    uint32_t pane = 0;
    // The constructor is given numbers that were issued already. An entry whose first window is 3,
    // with first tab 5 and first pane session 8, gives 3, 5 and 8; one without windows, or whose
    // first window has no tabs, gives three zeros.
    if (!entry.windows.empty() && !entry.windows.front().tabs.empty()) {
      window = entry.windows.front().number;
      tab = entry.windows.front().tabs.front().number;
      pane = entry.paneSessions.empty() ? 0 : entry.paneSessions.front().paneID;
    }
    const std::string name = "workspace " + std::to_string(entry.number);
    std::unique_ptr<Workspace> workspace(new (std::nothrow) Workspace(allocator, window, tab, pane));
    if (!workspace) return fail(kStateRecordOutOfMemory, name + ": no memory for it");
    // Comes before the moves below, while the entry is still whole.
    if (!entry.applyTo(workspace->arrangement)) return fail(kStateRecordMalformed, name + ": its arrangement cannot be rebuilt");
    workspace->id = entry.number;
    workspace->name = std::move(entry.name);
    workspace->origin = entry.flags[0];
    workspace->closing = entry.flags[1];
    workspace->restoreState = entry.flags[2];
    workspace->daemonInstances = std::move(entry.instances);
    workspace->recordedUnixSeconds = entry.value;
    workspace->record = std::move(entry.record);
    // Cleared first, so that nothing the constructor may have put there stays beside the carried
    // panes.
    workspace->panes.clear();
    workspace->panes.insert(workspace->panes.end(), entry.paneSessions.begin(), entry.paneSessions.end());
    staged.workspaces.push_back(std::move(workspace));
  }
  // Rebuilding draws no number: every number it met was issued already.
  if (allocator->next != tables.idCounters || allocator->limit != tables.idLimit) {
    // Both the counters and the limit must equal the predecessor's. A single number drawn while
    // rebuilding would put this host's numbering ahead of the tables it took.
    return fail(kStateRecordMalformed, "the number counters: rebuilding the workspaces drew a number");
  }

  staged.nextSession = tables.nextSession;
  staged.nextClient = tables.nextClient;
  staged.nextAdministrationRequest = tables.nextAdministrationRequest;
  staged.keptRecords = std::move(tables.keptRecords);
  for (StructureRecordEntry& entry : tables.structureRecords) {
    // If a workspace number occurs twice, the first slot stays and the later one is not inserted.
    staged.structureRecords.try_emplace(entry.workspaceID, std::move(entry.slot));
  }
  for (const LabelEntry& label : tables.labels) {
    // Labels go through the registry's own set instead of being copied in, so its rules apply to
    // them; any nonzero answer ends the staging. The tags below are handled alike.
    if (staged.labelRegistry.set(label.kind, label.number, label.label) != 0) {
      return fail(kStateRecordMalformed, "the label of object " + std::to_string(static_cast<unsigned>(label.kind)) +
                                             "/" + std::to_string(label.number) + ": refused by the label registry");
    }
  }
  for (const TagEntry& tag : tables.tags) {
    if (staged.tagRegistry.set(tag.kind, tag.number, tag.tags) != 0) {
      return fail(kStateRecordMalformed, "the tags of object " + std::to_string(static_cast<unsigned>(tag.kind)) + "/" +
                                             std::to_string(tag.number) + ": refused by the tag registry");
    }
  }
  staged.layoutsPath = std::move(tables.layoutsPath);
  staged.hostStateDue = tables.hostStateDue;
  staged.hostStateLast = tables.hostStateLast;
  staged.hostStateBytes = std::move(tables.hostStateBytes);
  staged.hostStateChanged = tables.hostStateChanged;
  staged.recordsNeedUpkeep = tables.recordsNeedUpkeep;
  // The one value the caller takes as success; any other is passed on as a refusing status.
  return kHandoverStepDone;
}

}  // namespace talvenrik
