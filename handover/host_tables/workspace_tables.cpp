// The checks of handed-over workspace tables as a whole, and the rebuilding
// of one workspace's arrangement from its entry. Both host processes run
// the same checks, so that a predecessor never offers what its successor
// would refuse for its content.

#include <algorithm>
#include <string>

#include "handover/host_tables/workspace_tables.h"

namespace talvenrik {

namespace {

constexpr uint32_t kNoneZoomed = 0;
// Window entries hold pane numbers unsigned while trees hold them as int32_t, so a tree's -1 turns
// up here as UINT32_MAX.
constexpr uint32_t kNoPane = UINT32_MAX;  // a tree's -1

// A tree as a live tab would admit it.
bool treeIsSound(const LayoutTree& tree, LayoutTree& checked) {
  // WorkspaceEntry::validate passes the same scratch tree for tab after tab, so it is reset before
  // each check.
  checked.reset(0);
  return checked.validate(tree);
}

// `tabPanes` holds the panes of the shown tab alone. With leaves 4 and 7 a zoom on 7 passes, while
// a zoom on 9, or any zoom in a tab of a single leaf, fails.
bool zoomIsSound(const WindowEntry& window, const TabEntry& tab, std::span<const int32_t> tabPanes) {
  if (window.zoomedPane == kNoneZoomed) return true;
  // kNoPane has to be refused before the cast below, which would turn it into -1, a tree's mark
  // for no pane.
  if (tab.tree.leafCount < 2 || window.zoomedPane == kNoPane) return false;
  return std::find(tabPanes.begin(), tabPanes.end(), static_cast<int32_t>(window.zoomedPane)) != tabPanes.end();
}

// The (kind, number) pairs met so far; each may be met once.
class SeenIdentities {
 public:
  // Kind and number are compared together, so window 5 and pane 5 can both be added. A refused
  // pair leaves the list as it was.
  [[nodiscard]] bool add(ObjectKind kind, uint64_t number) {
    const ObjectIdentity identity{kind, number};
    if (std::find(seen_.begin(), seen_.end(), identity) != seen_.end()) return false;
    seen_.push_back(identity);
    return true;
  }

 private:
  std::vector<ObjectIdentity> seen_;
};

// What breaks in one workspace entry's numbers, or nothing.
std::string workspaceNumbersBreach(const WorkspaceTables& tables, const WorkspaceEntry& workspace,
                                   SeenIdentities& seen) {
  // The order of the two tests matters: a number that was never issued is not recorded in `seen`.
  // Success does record it, so this may be called just once per object.
  const auto fresh = [&](ObjectKind kind, uint64_t number) {
    return tables.isIssuedId(static_cast<uint8_t>(kind), number) && seen.add(kind, number);
  };
  const std::string name = "workspace " + std::to_string(workspace.number);
  if (!fresh(ObjectKind::Workspace, workspace.number)) return name + ": its number not issued, or used twice";
  // The entry's own check comes before the loops, so the trees read slot by slot below have
  // already passed.
  if (!workspace.validate()) return name + ": its windows, tabs, layouts or panes";
  for (const WindowEntry& window : workspace.windows) {
    if (!fresh(ObjectKind::Window, window.number)) {
      return name + ": window " + std::to_string(window.number) + " not issued, or used twice";
    }
    for (const TabEntry& tab : window.tabs) {
      if (!fresh(ObjectKind::Tab, tab.number)) {
        return name + ": tab " + std::to_string(tab.number) + " not issued, or used twice";
      }
      for (int32_t slot = 0; slot < kLayoutSlots; ++slot) {
        if (!tab.tree.isUsed(slot) || !tab.tree.isLeaf(slot)) continue;
        const int32_t pane = tab.tree.nodes[static_cast<std::size_t>(slot)].paneID;
        // A negative pane number is no number at all.
        if (pane < 0 || !fresh(ObjectKind::Pane, static_cast<uint64_t>(pane))) {
          return name + ": pane " + std::to_string(pane) + " not issued, or used twice";
        }
      }
    }
  }
  // Sessions only need to be issued; they are not entered in `seen`, which here tracks workspaces,
  // windows, tabs and panes.
  for (const WorkspacePane& pair : workspace.paneSessions) {
    if (pair.paneID == 0 || !tables.isIssuedId(static_cast<uint8_t>(ObjectKind::Session), pair.sessionID)) {
      return name + ": session " + std::to_string(pair.sessionID) + " of pane " + std::to_string(pair.paneID) +
             " not issued";
    }
  }
  return {};
}

// Keeps its own list of numbers instead of sharing `seen`: a structure record names a workspace
// that may already be there as a live entry or a kept record, and that is no repeat.
std::string structureRecordsBreach(const WorkspaceTables& tables) {
  std::vector<uint32_t> numbers;
  for (const StructureRecordEntry& entry : tables.structureRecords) {
    const std::string name = "the structure record of workspace " + std::to_string(entry.workspaceID);
    if (!tables.isIssuedId(static_cast<uint8_t>(ObjectKind::Workspace), entry.workspaceID) ||
        std::find(numbers.begin(), numbers.end(), entry.workspaceID) != numbers.end()) {
      return name + ": its number not issued, or used twice";
    }
    numbers.push_back(entry.workspaceID);
    // An entry without published bytes passes on its number alone.
    if (entry.slot.published &&
        !checkPublishedStructureRecord(*entry.slot.published, entry.workspaceID, entry.slot.revision)) {
      return name + ": its published bytes";
    }
  }
  return {};
}

// The kind is printed as its numeric value, so kind 3 with number 12 reads "object 3/12".
std::string objectName(ObjectKind kind, uint64_t number) {
  return "object " + std::to_string(static_cast<unsigned>(kind)) + "/" + std::to_string(number);
}

// Replays the entries into empty registries, so the registries' own rules decide what is refused.
// A nonzero result from set() counts as a refusal.
std::string labelsAndTagsBreach(const WorkspaceTables& tables) {
  LabelRegistry labels;
  for (const LabelEntry& entry : tables.labels) {
    if (!tables.isIssuedId(static_cast<uint8_t>(entry.kind), entry.number) ||
        !labels.find(entry.kind, entry.number).empty() || entry.label.empty() ||
        labels.set(entry.kind, entry.number, entry.label) != 0) {
      return "the label of " + objectName(entry.kind, entry.number) + ": not issued, twice, empty or refused";
    }
  }
  TagRegistry tags;
  for (const TagEntry& entry : tables.tags) {
    if (!tables.isIssuedId(static_cast<uint8_t>(entry.kind), entry.number) ||
        !tags.find(entry.kind, entry.number).empty() || entry.tags.empty() ||
        tags.set(entry.kind, entry.number, entry.tags) != 0) {
      return "the tags of " + objectName(entry.kind, entry.number) + ": not issued, twice, empty or refused";
    }
    // A list the registry would shorten (a repeat differing only in case)
    // would not arrive as it left.
    const std::span<const std::string> held = tags.find(entry.kind, entry.number);
    // The four-iterator form compares lengths as well: two tags sent and one held is a mismatch,
    // not a match on the common part.
    if (!std::equal(held.begin(), held.end(), entry.tags.begin(), entry.tags.end())) {
      return "the tags of " + objectName(entry.kind, entry.number) + ": a list the registry would shorten";
    }
  }
  return {};
}

}  // namespace

// Window and tab numbers and panes are gathered across the whole workspace, not per window, so a
// tab or pane that appears in two windows is refused.
bool WorkspaceEntry::validate() const {
  if (windows.empty() || windows.size() > static_cast<std::size_t>(kMaxWindows)) return false;
  std::vector<uint32_t> windowNumbers;
  std::vector<uint32_t> tabNumbers;
  std::vector<int32_t> panes;
  bool panesSound = true;
  LayoutTree checked;
  for (const WindowEntry& window : windows) {
    if (window.number == 0 || std::find(windowNumbers.begin(), windowNumbers.end(), window.number) != windowNumbers.end() ||
        window.tabs.empty() || window.tabs.size() > static_cast<std::size_t>(kMaxTabsPerWindow)) {
      return false;
    }
    windowNumbers.push_back(window.number);
    bool activeFound = false;
    for (const TabEntry& tab : window.tabs) {
      if (tab.number == 0 || std::find(tabNumbers.begin(), tabNumbers.end(), tab.number) != tabNumbers.end() ||
          !treeIsSound(tab.tree, checked)) {
        return false;
      }
      tabNumbers.push_back(tab.number);
      // Marks where this tab's panes start in the shared list. If earlier tabs gave 3 and 4 and
      // this one adds 8 and 9, firstPane is 2 and the zoom check sees only 8 and 9.
      const std::size_t firstPane = panes.size();
      collectLeafPanes(tab.tree, tab.tree.root, panes, panesSound);
      if (!panesSound) return false;
      if (tab.number == window.activeTab) {
        activeFound = true;
        if (!zoomIsSound(window, tab, std::span(panes).subspan(firstPane))) return false;
      }
    }
    if (!activeFound) return false;
  }
  if (std::find(windowNumbers.begin(), windowNumbers.end(), activeWindow) == windowNumbers.end()) return false;
  // Equal sizes plus exactly one pair per pane leave no room for a stray pair. For panes 3 and 8,
  // the pairs 3, 8, 9 fail on size and the pairs 3, 3 fail on the count.
  if (paneSessions.size() != panes.size()) return false;
  return std::all_of(panes.begin(), panes.end(), [&](int32_t pane) {
    return std::count_if(paneSessions.begin(), paneSessions.end(), [&](const WorkspacePane& pair) {
             return pair.paneID == static_cast<uint32_t>(pane);
           }) == 1;
  });
}

// All work up to the final call goes into local tables, so an early return leaves the arrangement
// alone. The final call's own verdict is passed on.
bool WorkspaceEntry::applyTo(Arrangement& arrangement) const {
  if (!validate()) return false;
  // The checked trees the window tables point at; reserved whole first so
  // that no pointer moves.
  std::size_t tabCount = 0;
  for (const WindowEntry& window : windows) tabCount += window.tabs.size();
  std::vector<LayoutTree> trees(tabCount);
  std::vector<WindowTable> tables;
  tables.reserve(windows.size());
  std::size_t next = 0;
  for (const WindowEntry& window : windows) {
    WindowTable& table = tables.emplace_back();
    table.windowID = window.number;
    table.activeTabID = window.activeTab;
    table.zoomedPaneID = window.zoomedPane;
    for (const TabEntry& tab : window.tabs) {
      // validate() kept none of its checked trees, so each is checked again into its own element.
      // The window tables point into `trees`, which lives only until this function returns.
      LayoutTree& checked = trees[next++];
      if (!treeIsSound(tab.tree, checked)) return false;
      table.tabs.push_back(TabTable{tab.number, &checked, tab.name});
    }
  }
  return arrangement.applyLayoutRecord(tables, activeWindow);
}

bool WorkspaceTables::isIssuedId(uint8_t kind, uint64_t number) const {
  // The kind is a raw byte, so it is bounded before it is cast or used as an index into
  // idCounters.
  if (number == 0 || number > idLimit || kind > static_cast<uint8_t>(ObjectKind::Client)) return false;
  uint64_t counter = 0;
  switch (static_cast<ObjectKind>(kind)) {
    case ObjectKind::Workspace:
    case ObjectKind::Session:
      counter = nextSession;
      break;
    case ObjectKind::Client:
      counter = nextClient;
      break;
    default:
      counter = idCounters[kind];
      break;
  }
  // Unsigned on purpose: a counter of 0 bounds nothing but the limit.
  return number <= counter - 1;
}

bool WorkspaceTables::validate() const { return breach().empty(); }

// Stops at the first breach. Live workspaces and kept records share one `seen`, so a kept record
// cannot carry the number of a live workspace.
std::string WorkspaceTables::breach() const {
  SeenIdentities seen;
  for (const WorkspaceEntry& workspace : workspaces) {
    if (std::string broken = workspaceNumbersBreach(*this, workspace, seen); !broken.empty()) return broken;
  }
  for (const KeptWorkspaceRecord& kept : keptRecords) {
    if (!isIssuedId(static_cast<uint8_t>(ObjectKind::Workspace), kept.workspaceID) ||
        !seen.add(ObjectKind::Workspace, kept.workspaceID)) {
      return "kept record " + std::to_string(kept.workspaceID) + ": its number not issued, or used twice";
    }
  }
  if (std::string broken = structureRecordsBreach(*this); !broken.empty()) return broken;
  return labelsAndTagsBreach(*this);
}

}  // namespace talvenrik
