// A workspace record and its layout descriptions inside the workspace blob,
// and a tab's slot tree as the blob carries it. The writers say what the
// fields can hold; every limit of an arrangement is the readers', so that a
// successor refuses a blob describing what it could not hold.

#include <algorithm>
#include <bit>
#include <cmath>

#include "handover/host_tables/workspace_tables.h"

namespace talvenrik {

namespace {

// The first count that no longer fits a u32: 4294967295 can be written, 4294967296 cannot.
constexpr uint64_t kU32Span = uint64_t{1} << 32;
// Zoom is stored as a leaf's index within the active tab, so 0 is a real leaf and "none" needs a
// negative value.
constexpr int32_t kNoZoom = -1;
// A window starts with three u32 fields, the active tab, the zoomed leaf and the tab count, so it
// takes at least 4 + 4 + 4 bytes.
constexpr uint64_t kRecordWindowBytes = 12;
// A floor and not the real size: the layout that follows each tab's name and focused leaf is left
// out.
constexpr uint64_t kRecordTabBytes = 8;
constexpr uint64_t kRecordPaneBytes = 12;

// On overflow nothing is written and only the failed flag tells of it. writeWorkspaceRecord
// carries on regardless, so the bytes are usable only if the flag is still clear at the end.
void writeRecordCount(HandoverWriter& writer, std::size_t count) {
  if (count >= kU32Span) {
    writer.failed = true;
    return;
  }
  writer.writeU32(static_cast<uint32_t>(count));
}

void writeRecordTextLists(HandoverWriter& writer, const std::vector<std::vector<std::string>>& lists) {
  writeRecordCount(writer, lists.size());
  for (const std::vector<std::string>& list : lists) writer.writeStringList(list);
}

// The field order is the format. The pane loop at the end of readWorkspaceRecord reads the same
// sequence and has to change together with this.
void writePaneEntry(HandoverWriter& writer, const RecordedPaneInfo& pane) {
  writer.writeU16(pane.columns());
  writer.writeU16(pane.rows());
  writer.writeString(pane.label);
  writer.writeString(pane.sessionLabel);
  writer.writeStringList(pane.tags);
  writer.writeStringList(pane.sessionTags);
}


// Undoes the writers' cast to u32, so 0xFFFFFFFF comes back as -1. No range is checked here; that
// is left to each caller.
int32_t readSigned(ByteReader& reader) { return static_cast<int32_t>(reader.readU32()); }

// A null target means a pass that only checks. The text has already been read by then, so the
// reader advances equally in both passes.
void assignText(std::string* target, std::string_view text) {
  if (target != nullptr) target->assign(text);
}

}  // namespace

// Writes a node before its children, first child first. The root is depth 0, and a node at the
// depth limit fails the writer, matching the test in readLayoutNode. Once the writer has failed,
// each further call returns at once, which ends the recursion early.
void writeLayoutNode(HandoverWriter& writer, const LayoutSpec& node, int32_t depth) {
  if (depth >= kLayoutSpecDepthLimit || writer.failed) {
    writer.failed = true;
    return;
  }
  writer.writeBytes(node.isLeaf);
  writer.writeBytes(node.hasSshDestination);
  writer.writeString(node.sshDestination);
  writer.writeString(node.title);
  writer.writeString(node.workingDirectory);
  writer.writeBytes(node.axis);
  // The bit pattern is sent rather than a rounded form, so the ratio arrives exactly as it was.
  writer.writeU64(std::bit_cast<uint64_t>(node.ratio));
  writeRecordCount(writer, node.children.size());
  for (const LayoutSpec& child : node.children) writeLayoutNode(writer, child, depth + 1);
}

// Writes the record in the fixed order in which readWorkspaceRecord consumes it. There are no
// field tags, so a field added, dropped or moved on one side alone would make everything after it
// be misread.
void writeWorkspaceRecord(HandoverWriter& writer, const WorkspaceRecord& record) {
  writer.writeString(record.name);
  writer.writeU32(static_cast<uint32_t>(record.activeWindow));
  writeRecordCount(writer, record.windows.size());
  for (const PlanWindow& window : record.windows) {
    writer.writeU32(static_cast<uint32_t>(window.activeTab));
    writer.writeU32(static_cast<uint32_t>(window.zoomedLeaf));
    writeRecordCount(writer, window.tabs.size());
    for (const PlanTab& tab : window.tabs) {
      writer.writeString(tab.name);
      writer.writeU32(static_cast<uint32_t>(tab.focusedLeaf));
      writeLayoutNode(writer, tab.layout, 0);
    }
  }
  writer.writeString(record.label);
  writer.writeStringList(record.tags);
  writer.writeU32(record.workspaceID);
  writeRecordCount(writer, record.daemonInstances.size());
  for (const uint64_t instance : record.daemonInstances) writer.writeU64(instance);
  writer.writeU64(record.recordedUnixSeconds);
  writer.writeStringList(record.windowLabels);
  writer.writeStringList(record.tabLabels);
  writeRecordTextLists(writer, record.windowTags);
  writeRecordTextLists(writer, record.tabTags);
  writeRecordCount(writer, record.panes.size());
  for (const RecordedPaneInfo& pane : record.panes) writePaneEntry(writer, pane);
}

// Returns the number of leaves under the node, or 0 for failure, which is unambiguous because a
// leaf counts as 1. A split holding a leaf and another split of two leaves gives 1 + 2 = 3. With a
// null node the same checks and budget charges are made but nothing is stored; otherwise the node
// must come in without children, since they are appended.
int32_t readLayoutNode(ByteReader& reader, HbtwReadBudget& budget, LayoutSpec* node, int32_t depth) {
  if (depth >= kLayoutSpecDepthLimit || !reader.ok) {
    reader.ok = false;
    return 0;
  }
  const auto refuse = [&reader] {
    reader.ok = false;
    return 0;
  };
  const uint8_t leaf = reader.readU8();
  if (leaf > 1) return refuse();
  const uint8_t hostKind = reader.readU8();
  if (hostKind > 2) return refuse();
  const std::string_view remoteHost = reader.readBudgetedString(budget);
  const std::string_view title = reader.readBudgetedString(budget);
  const std::string_view directory = reader.readBudgetedString(budget);
  const uint8_t axis = reader.readU8();
  if (axis > 1) return refuse();
  const double ratio = std::bit_cast<double>(reader.readU64());
  const uint32_t children = reader.readU32();
  // A cut-off blob has to stop here, before its child count is judged, or it could be marked as
  // over the limit when it is merely malformed.
  if (!reader.ok) return 0;
  // Three or more children count as exceeding a limit, while a split with one child falls to the
  // next test and is only malformed.
  if (children > 2) {
    budget.overLimit = true;
    return refuse();
  }
  // A leaf has no children and may carry any finite ratio. A split has exactly two and a ratio
  // strictly between 0 and 1. Each child needs at least one byte, so a count above the bytes left
  // cannot be honest.
  if (children > reader.remaining() || !std::isfinite(ratio) || (leaf == 1 && children != 0) ||
      (leaf == 0 && (children != 2 || !(ratio > 0.0 && ratio < 1.0)))) {
    return refuse();
  }
  if (node != nullptr) {
    node->isLeaf = leaf;
    node->hasSshDestination = hostKind;
    node->sshDestination.assign(remoteHost);
    node->title.assign(title);
    node->workingDirectory.assign(directory);
    node->axis = axis;
    node->ratio = ratio;
  }
  if (leaf == 1) return 1;
  int32_t leaves = 0;
  for (uint32_t i = 0; i < children; ++i) {
    LayoutSpec* child = nullptr;
    // Adding the second child may move the first in memory. That is harmless because the first
    // one's pointer is no longer used by then.
    if (node != nullptr) child = &node->children.emplace_back();
    const int32_t below = readLayoutNode(reader, budget, child, depth + 1);
    if (below == 0) return 0;
    leaves += below;
  }
  // Each subtree has passed this test already, so the sum of two stays small and cannot overflow.
  if (leaves > kLayoutSpecLeafLimit) {
    reader.ok = false;
    return 0;
  }
  return leaves;
}

// Reads one record, or only checks it when record is null; both passes make the same tests and
// charges. Failure shows in reader.ok alone, and the record may then be partly filled, so the
// caller must discard it.
void readWorkspaceRecord(ByteReader& reader, HbtwReadBudget& budget, WorkspaceRecord* record) {
  const std::string_view name = reader.readBudgetedString(budget);
  // Kept for the test after the workspace number, which comes much later in the record.
  const bool unnamed = name.empty();
  assignText(record != nullptr ? &record->name : nullptr, name);
  const int32_t activeWindow = readSigned(reader);
  const uint32_t windows =
      readHbtwCount(reader, budget, std::min<uint64_t>(kMaxWindows, budget.windowsLeft), kRecordWindowBytes);
  if (!reader.ok) return;
  // Windows come out of an allowance that outlasts this call, so records read earlier reduce what
  // is left. The limit passed above also keeps this unsigned subtraction from wrapping.
  budget.windowsLeft -= windows;
  // The active window is an index, not a window number: with two windows only 0 and 1 pass. The
  // sign is tested before the cast, which would turn a negative index into a huge one.
  if (windows == 0 || activeWindow < 0 || static_cast<uint32_t>(activeWindow) >= windows) {
    reader.ok = false;
    return;
  }
  if (record != nullptr) record->activeWindow = activeWindow;
  uint32_t totalTabs = 0;
  int32_t totalLeaves = 0;
  for (uint32_t w = 0; w < windows; ++w) {
    const int32_t activeTab = readSigned(reader);
    const int32_t zoomedLeaf = readSigned(reader);
    const uint32_t tabs =
        readHbtwCount(reader, budget, std::min<uint64_t>(kMaxTabsPerWindow, budget.tabsLeft), kRecordTabBytes);
    if (!reader.ok) return;
    budget.tabsLeft -= tabs;
    totalTabs += tabs;
    // A window without tabs is refused here too, as no index is below 0. The zoomed leaf gets only
    // its lower bound now, because its upper bound depends on a tree not yet read.
    if (activeTab < 0 || static_cast<uint32_t>(activeTab) >= tabs || zoomedLeaf < kNoZoom) {
      reader.ok = false;
      return;
    }
    PlanWindow* window = nullptr;
    if (record != nullptr) {
      window = &record->windows.emplace_back();
      window->activeTab = activeTab;
      window->zoomedLeaf = zoomedLeaf;
    }
    for (uint32_t t = 0; t < tabs; ++t) {
      const std::string_view name = reader.readBudgetedString(budget);
      const int32_t focused = readSigned(reader);
      PlanTab* tab = nullptr;
      if (window != nullptr) {
        tab = &window->tabs.emplace_back();
        tab->name.assign(name);
        tab->focusedLeaf = focused;
      }
      const int32_t leaves = readLayoutNode(reader, budget, tab != nullptr ? &tab->layout : nullptr, 0);
      // Three leaves allow a focus of 0 to 2. The zoom is measured against the active tab alone:
      // with active tab 1 and zoomed leaf 2, tab 0 may have a single leaf but tab 1 needs three.
      if (leaves == 0 || focused < 0 || focused >= leaves ||
          (t == static_cast<uint32_t>(activeTab) && zoomedLeaf != kNoZoom && zoomedLeaf >= leaves)) {
        reader.ok = false;
        return;
      }
      totalLeaves += leaves;
    }
  }

  assignText(record != nullptr ? &record->label : nullptr, reader.readBudgetedString(budget));
  (void)reader.readShortStringList(budget, record != nullptr ? &record->tags : nullptr);
  const uint32_t number = reader.readU32();
  if (!reader.ok) return;
  // A record may go without a workspace number only if it has a name, so that something identifies
  // it.
  if (number == 0 && unnamed) {
    reader.ok = false;
    return;
  }
  if (record != nullptr) record->workspaceID = number;
  // The host identities are always collected, so that a repeat is refused
  // by the check-only pass as well as by the reading one: a predecessor must
  // never send what its successor refuses.
  std::vector<uint64_t> instances;
  (void)reader.readSmallU64Vector(budget, &instances);
  const uint64_t recorded = reader.readU64();
  if (!reader.ok) return;
  if (record != nullptr) {
    record->daemonInstances = std::move(instances);
    record->recordedUnixSeconds = recorded;
  }
  (void)reader.readStringList(budget, record != nullptr ? &record->windowLabels : nullptr, windows);
  (void)reader.readStringList(budget, record != nullptr ? &record->tabLabels : nullptr, totalTabs);
  (void)reader.readStringLists(budget, record != nullptr ? &record->windowTags : nullptr, windows);
  (void)reader.readStringLists(budget, record != nullptr ? &record->tabTags : nullptr, totalTabs);
  // The leaves counted in the layouts serve as the limit for the pane entries, so the layouts must
  // have been read first.
  const uint32_t panes = readHbtwCount(reader, budget, static_cast<uint64_t>(totalLeaves), kRecordPaneBytes);
  for (uint32_t i = 0; i < panes && reader.ok; ++i) {
    const uint16_t columns = reader.readU16();
    const uint16_t rows = reader.readU16();
    const std::string_view label = reader.readBudgetedString(budget);
    const std::string_view sessionLabel = reader.readBudgetedString(budget);
    RecordedPaneInfo* pane = nullptr;
    if (record != nullptr) {
      pane = &record->panes.emplace_back();
      // Columns take the low 16 bits and rows the high ones: 80 by 24 becomes 80 + 24 * 65536 =
      // 1572944.
      pane->size = static_cast<uint32_t>(columns) | (static_cast<uint32_t>(rows) << 16);
      pane->label.assign(label);
      pane->sessionLabel.assign(sessionLabel);
    }
    (void)reader.readShortStringList(budget, pane != nullptr ? &pane->tags : nullptr);
    (void)reader.readShortStringList(budget, pane != nullptr ? &pane->sessionTags : nullptr);
  }
}

// Reads four header values and then one byte per slot, followed by the node only where the slot is
// used: 22 bytes for a used slot and 1 for an empty one. The target is written only when
// everything has passed and is otherwise left as it was.
void readTabLayoutTree(ByteReader& reader, HbtwReadBudget& budget, LayoutTree* tree) {
  LayoutTree candidate;
  // Empty slots send no node, so they need known contents before the tree is checked.
  candidate.nodes.fill(LayoutNode{});
  candidate.root = readSigned(reader);
  candidate.focus = readSigned(reader);
  candidate.leafCount = readSigned(reader);
  candidate.nodeCount = readSigned(reader);
  for (int32_t slot = 0; slot < kLayoutSlots && reader.ok; ++slot) {
    const uint8_t used = reader.readU8();
    if (!reader.ok) break;
    if (used > 1) {
      reader.ok = false;
      break;
    }
    candidate.used[static_cast<std::size_t>(slot)] = used;
    if (used == 0) continue;
    LayoutNode& node = candidate.nodes[static_cast<std::size_t>(slot)];
    node.parent = readSigned(reader);
    node.first = readSigned(reader);
    node.second = readSigned(reader);
    node.paneID = readSigned(reader);
    node.axis = reader.readU8();
    node.ratio = std::bit_cast<float>(reader.readU32());
    // A first child of -1 marks a leaf, and a leaf must show a pane numbered 1 or higher.
    if (reader.ok && node.first == -1 && node.paneID < 1) reader.ok = false;
  }
  LayoutTree checked;
  checked.reset(0);
  if (reader.ok && !checked.validate(candidate)) reader.ok = false;
  // The leaves are charged whatever the tree's fate, so that a blob over its
  // allowance is told from a malformed one.
  if (candidate.leafCount < 0 || static_cast<uint64_t>(candidate.leafCount) > budget.layoutLeavesLeft) {
    budget.overLimit = true;
    reader.ok = false;
    return;
  }
  budget.layoutLeavesLeft -= static_cast<uint64_t>(candidate.leafCount);
  if (reader.ok && tree != nullptr) *tree = checked;
}

// Appends the panes under start to the list and clears sound if one is below 1 or already present.
// Passing the same list for several trees therefore finds repeats between them: {1, 2} followed by
// a tree of 2 and 3 gives {1, 2, 2, 3} and an unsound result. sound is never set to true here, so
// the caller has to start it that way.
void collectLeafPanes(const LayoutTree& tree, int32_t start, std::vector<int32_t>& panes, bool& sound) {
  std::vector<uint32_t> found;
  tree.collectPanes(start, found);
  for (const uint32_t pane : found) {
    // A pane number of 2^31 or more turns negative in this cast and is caught by the test for
    // values below 1.
    const auto id = static_cast<int32_t>(pane);
    if (id < 1 || std::find(panes.begin(), panes.end(), id) != panes.end()) sound = false;
    panes.push_back(id);
  }
}

}  // namespace talvenrik
