// Building the published description: open workspaces through their
// arrangements, kept records through their recorded layouts, then placed,
// sorted and finished.

#include "workspace/workspace_description.h"

#include <algorithm>

namespace talvenrik {

namespace {

// Values outside 16 bits stop at the ends instead of wrapping: 70000 becomes 65535 and -5 becomes
// 0.
uint16_t cellClamp(int64_t value) { return static_cast<uint16_t>(std::clamp<int64_t>(value, 0, 65535)); }

// The tags are copied, so the description does not depend on the registry afterwards. Without a
// registry the list is empty.
std::vector<std::string> tagsOf(const TagRegistry* tags, ObjectKind kind, uint32_t number) {
  if (tags == nullptr) return {};
  const std::span<const std::string> found = tags->find(kind, number);
  return {found.begin(), found.end()};
}

// Label and tag lists may be shorter than what they describe; an index past the end gives an empty
// entry.
template <typename Entry>
Entry entryAt(const std::vector<Entry>& entries, std::size_t index) {
  return index < entries.size() ? entries[index] : Entry{};
}

// The root stays at (0, 0); its children are placed from there along its
// axis.
void placeLayout(LayoutNodeDescription& root) {
  // The offsets are kept in 64 bits, so a long row of children cannot wrap; place() clamps what it
  // stores. Children 80 and 40 columns wide start at columns 0 and 80.
  int64_t row = 0;
  int64_t column = 0;
  for (LayoutNodeDescription& child : root.children) {
    child.place(row, column);
    if (root.axis == 1) {
      row += child.rows;
    } else {
      column += child.columns;
    }
  }
}

// Brings an index into the range of a list: of two entries, 5 gives 1 and -3 gives 0. The empty
// list is handled first because std::clamp is undefined when its upper bound, here -1, lies below
// the lower.
uint64_t clampedIndex(int64_t index, std::size_t count) {
  return count == 0 ? 0 : static_cast<uint64_t>(std::clamp<int64_t>(index, 0, static_cast<int64_t>(count) - 1));
}

// Reads a live arrangement window by window, taking labels and tags from the registries by number
// and leaving each tab's layout to the describeTabLayout callback. Focus and zoom are stored in
// the arrangement as pane numbers and are turned into positions here.
WorkspaceDescription describeOpenWorkspace(const OpenWorkspaceInput& input, const LabelRegistry& labels,
                                           const TagRegistry* tags, const DescribeTabLayout& describeTabLayout) {
  WorkspaceDescription workspace;
  workspace.state = input.restoredFlag != 0 ? kDescribedRestored : kDescribedOpen;
  workspace.originFlag = input.originFlag;
  workspace.workspaceID = input.workspaceID;
  workspace.name = std::string(input.name);
  workspace.label = std::string(labels.find(ObjectKind::Workspace, input.workspaceID));
  workspace.tags = tagsOf(tags, ObjectKind::Workspace, input.workspaceID);
  if (input.arrangement == nullptr) return workspace;
  const Arrangement& arrangement = *input.arrangement;
  for (const ArrangementWindow& window : arrangement.windows) {
    // Unused slots have window number 0; they and windows without tabs are left out.
    if (window.windowID == 0 || window.tabCount() <= 0) continue;
    WindowDescription described;
    described.windowID = window.windowID;
    described.label = std::string(labels.find(ObjectKind::Window, window.windowID));
    described.tags = tagsOf(tags, ObjectKind::Window, window.windowID);
    described.activeTabIndex = clampedIndex(window.activeTab, window.tabs.size());
    if (window.windowID == arrangement.activeWindow) {
      described.active = 1;
      // Taken before the window is added, so it is the window's position in the description, not
      // its slot. With slot 0 unused, an active window in slot 1 gets index 0.
      workspace.activeWindowIndex = workspace.windows.size();
    }
    for (std::size_t slot = 0; slot < window.tabs.size(); ++slot) {
      const ArrangementTab& tab = window.tabs[slot];
      TabDescription tabDescription;
      tabDescription.tabID = tab.tabID;
      tabDescription.label = std::string(labels.find(ObjectKind::Tab, tab.tabID));
      tabDescription.tags = tagsOf(tags, ObjectKind::Tab, tab.tabID);
      tabDescription.name = tab.name;
      tabDescription.active = slot == described.activeTabIndex ? 1 : 0;
      // The callback also appends the tab's panes to the list, in the order that the indices found
      // below refer to.
      tabDescription.root = describeTabLayout(tab.tree, tab.tree.root, input.workspaceID, tabDescription.panes);
      placeLayout(tabDescription.root);
      const int32_t focused = tab.tree.focusedPane();
      for (std::size_t i = 0; i < tabDescription.panes.size(); ++i) {
        // A negative focused pane means none. It is tested before the cast, which would turn -1
        // into 4294967295.
        if (focused >= 0 && tabDescription.panes[i].paneID == static_cast<uint32_t>(focused)) {
          tabDescription.focusedPaneIndex = i;
        }
        // The zoom belongs to the window and names a pane, so it is looked for in each tab; 0
        // means no zoom.
        if (window.zoomedPane != 0 && tabDescription.panes[i].paneID == window.zoomedPane) {
          // The tab is added only after this loop, so the present size is the index it will get.
          described.zoomTabIndex = described.tabs.size();
          described.zoomPaneIndex = i;
          described.hasZoom = 1;
        }
      }
      described.tabs.push_back(std::move(tabDescription));
    }
    workspace.windows.push_back(std::move(described));
  }
  return workspace;
}

}  // namespace

// Puts the node at a position and its children one after another from the same corner, each moved
// on by the size of those before it along the axis. Sizes must be set first. For a node at column
// 80 with children 30 and 20 wide, they start at columns 80 and 110.
void LayoutNodeDescription::place(int64_t atRow, int64_t atColumn) {
  row = cellClamp(atRow);
  column = cellClamp(atColumn);
  // The children start from the unclamped position; only the stored row and column are limited to
  // 16 bits.
  int64_t r = atRow;
  int64_t c = atColumn;
  for (LayoutNodeDescription& child : children) {
    child.place(r, c);
    if (axis == 1) {
      r += child.rows;
    } else {
      c += child.columns;
    }
  }
}

// Sizes add up along the axis and take the largest across it: 80 × 24 beside 40 × 24 on axis 0
// gives 120 × 24. Only direct children are read, so they must have their sizes already. Without
// children the result is 0 × 0.
void LayoutNodeDescription::sizeFromChildren() {
  int64_t along = 0;
  int64_t across = 0;
  for (const LayoutNodeDescription& child : children) {
    along += axis == 1 ? child.rows : child.columns;
    across = std::max<int64_t>(across, axis == 1 ? child.columns : child.rows);
  }
  rows = cellClamp(axis == 1 ? along : across);
  columns = cellClamp(axis == 1 ? across : along);
}

// Walks the layout depth first and hands each leaf the next recorded pane entry. paneIndex belongs
// to the caller and carries on from tab to tab, so a leaf uses up its place even when the entries
// have run out; out receives one pane per leaf.
LayoutNodeDescription describeRecordedLayout(const LayoutSpec& node, std::span<const RecordedPaneInfo> panes,
                                             std::size_t& paneIndex, std::vector<PaneDescription>& out) {
  LayoutNodeDescription described;
  // A node marked as a split but with fewer than two children is described as a leaf.
  if (node.isLeaf == 0 && node.children.size() >= 2) {
    described.axis = node.axis;
    described.ratio = node.ratio;
    // The first child must be described before the second, since the order of the calls decides
    // which pane entry each leaf gets.
    described.children.push_back(describeRecordedLayout(node.children[0], panes, paneIndex, out));
    described.children.push_back(describeRecordedLayout(node.children[1], panes, paneIndex, out));
    described.sizeFromChildren();
    return described;
  }
  const RecordedPaneInfo info = paneIndex < panes.size() ? panes[paneIndex] : RecordedPaneInfo{};
  ++paneIndex;
  PaneDescription pane;
  pane.label = info.label;
  pane.tags = info.tags;
  pane.sessionLabel = info.sessionLabel;
  pane.sessionTags = info.sessionTags;
  PaneMetadata metadata;
  metadata.title = node.title;
  metadata.directory = node.workingDirectory;
  if (node.hasSshDestination != 0) metadata.hostName = node.sshDestination;
  metadata.rows = info.rows();
  metadata.columns = info.columns();
  // Clamped before the sizes are read below, so the layout is built from the same numbers the pane
  // publishes.
  pane.metadata = PaneMetadata::clamp(std::move(metadata));
  // A leaf takes up at least one cell, so a pane of unknown size still has a place in the layout;
  // its metadata keeps the 0.
  described.rows = std::max<uint16_t>(pane.metadata.rows, 1);
  described.columns = std::max<uint16_t>(pane.metadata.columns, 1);
  out.push_back(std::move(pane));
  return described;
}

// Describes a workspace that exists only as a record. The record has no numbers for windows, tabs
// or panes, so the parts are matched by position, and indices that may be out of range are clamped
// or dropped.
WorkspaceDescription describeRecordedWorkspace(uint32_t workspaceID, const WorkspaceRecord& record) {
  WorkspaceDescription workspace;
  workspace.state = kDescribedKept;
  workspace.workspaceID = workspaceID;
  workspace.name = record.name;
  workspace.label = record.label;
  workspace.tags = record.tags;
  // Both counters run through the whole workspace and are not reset per window. If the first
  // window has two tabs, the first tab of the next reads label 2.
  std::size_t tabIndex = 0;
  std::size_t paneIndex = 0;
  for (std::size_t i = 0; i < record.windows.size(); ++i) {
    const PlanWindow& window = record.windows[i];
    // A window without tabs is left out but still counts in i, so the labels and the active window
    // of those after it stay matched.
    if (window.tabs.empty()) continue;
    WindowDescription described;
    described.label = entryAt(record.windowLabels, i);
    described.tags = entryAt(record.windowTags, i);
    // The recorded number counts skipped windows, and the index set below does not: recorded 2
    // becomes 1 when one window before it has no tabs.
    if (static_cast<int64_t>(i) == record.activeWindow) {
      described.active = 1;
      workspace.activeWindowIndex = workspace.windows.size();
    }
    described.activeTabIndex = clampedIndex(window.activeTab, window.tabs.size());
    for (std::size_t m = 0; m < window.tabs.size(); ++m, ++tabIndex) {
      const PlanTab& tab = window.tabs[m];
      TabDescription tabDescription;
      tabDescription.name = tab.name;
      tabDescription.label = entryAt(record.tabLabels, tabIndex);
      tabDescription.tags = entryAt(record.tabTags, tabIndex);
      tabDescription.active = m == described.activeTabIndex ? 1 : 0;
      // Has to run for each tab in order, the hidden ones too, because it moves paneIndex on for
      // the tabs that follow.
      tabDescription.root = describeRecordedLayout(tab.layout, record.panes, paneIndex, tabDescription.panes);
      placeLayout(tabDescription.root);
      tabDescription.focusedPaneIndex = clampedIndex(tab.focusedLeaf, tabDescription.panes.size());
      // The zoomed leaf counts within the active tab only. A negative value means none and is
      // ruled out before the cast; one past the tab's panes is ignored, not clamped, so no other
      // pane appears zoomed.
      if (m == described.activeTabIndex && window.zoomedLeaf >= 0 &&
          static_cast<std::size_t>(window.zoomedLeaf) < tabDescription.panes.size()) {
        described.zoomTabIndex = m;
        described.zoomPaneIndex = static_cast<uint64_t>(window.zoomedLeaf);
        described.hasZoom = 1;
      }
      described.tabs.push_back(std::move(tabDescription));
    }
    workspace.windows.push_back(std::move(described));
  }
  return workspace;
}

// Open workspaces are added first, then kept ones, and the whole is sorted by number and finished.
published::HostDescription buildWorkspaceDescriptions(std::span<const OpenWorkspaceInput> open,
                                                      std::span<const KeptWorkspaceInput> kept,
                                                      const LabelRegistry& labels, const TagRegistry* tags,
                                                      const DescribeTabLayout& describeTabLayout) {
  published::HostDescription host;
  host.workspaces.reserve(open.size() + kept.size());
  for (const OpenWorkspaceInput& input : open) {
    host.workspaces.push_back(describeOpenWorkspace(input, labels, tags, describeTabLayout));
  }
  for (const KeptWorkspaceInput& input : kept) {
    if (input.record != nullptr) host.workspaces.push_back(describeRecordedWorkspace(input.workspaceID, *input.record));
  }
  // The sort must be stable: when a number is both open and kept, the open workspace stays ahead
  // of the kept one.
  std::stable_sort(host.workspaces.begin(), host.workspaces.end(),
                   [](const WorkspaceDescription& a, const WorkspaceDescription& b) {
                     return a.workspaceID < b.workspaceID;
                   });
  // Comes last because it sums the panes up to tabs, workspaces and the host, which needs the full
  // list in place.
  finishHostDescription(host);
  return host;
}

}  // namespace talvenrik
