/*
 * Turns a workspace description into its record and checks such records from the outside in:
 * header, windows, tabs, then each tab's layout tree. A tab's panes lie in a flat list, and the
 * tree's leaves match them in pre-order, by a cursor when writing and a countdown of declared
 * panes when reading. Writers append as they go and can return false part-way, so their output
 * counts only after success. The readers follow the writers' field order, so a change to one side
 * needs the same change to the other.
 */
#include "workspace/structure_record.h"

#include <bit>
#include <cmath>

namespace talvenrik {

namespace {

constexpr std::size_t kNameCap = 4096;
constexpr std::size_t kLabelCap = 64;
constexpr std::size_t kTitleCap = 1024;
constexpr std::size_t kDirectoryCap = 4096;
constexpr std::size_t kHostNameCap = 255;
constexpr std::size_t kTagCap = 64;
constexpr std::size_t kTagsPerList = 16;
constexpr std::size_t kWindowLimit = 16;
constexpr std::size_t kTabLimit = 32;
constexpr uint8_t kLeafKind = 0;
constexpr uint8_t kSplitKind = 1;

// text[end] is the first byte left out; while it is a continuation byte the cut moves back towards
// that character's lead. With cap 4, three ASCII letters and a two-byte character give 3 bytes,
// not 4.
std::string_view cutToCharacters(std::string_view text, std::size_t cap) {
  if (text.size() <= cap) return text;
  std::size_t end = cap;
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool finiteUnitRatio(double ratio) { return std::isfinite(ratio) && ratio >= 0.0 && ratio <= 1.0; }

void putCells(ByteWriter& writer, const LayoutNodeDescription& node) {
  writer.putU16(node.rows);
  writer.putU16(node.columns);
  writer.putU16(node.row);
  writer.putU16(node.column);
}

void readCells(ByteReader& reader, LayoutNodeDescription& node) {
  node.rows = reader.readU16();
  node.columns = reader.readU16();
  node.row = reader.readU16();
  node.column = reader.readU16();
}

bool encodeTab(std::vector<uint8_t>& bytes, const TabDescription& tab, bool withMetadata) {
  const std::size_t panes = tab.panes.size();
  // Leaves are counted up front because each one takes the pane at the cursor; a mismatch would
  // leave panes over or leaves without one.
  if (panes == 0 || panes > kStructurePaneLimit || countDescriptionLeaves(tab.root) != panes ||
      tab.focusedPaneIndex >= panes) {
    return false;
  }
  ByteWriter writer{bytes};
  writer.putU32(tab.tabID);
  writeRecordString(bytes, tab.label, kLabelCap);
  if (!writeRecordTags(bytes, tab.tags)) return false;
  writeRecordString(bytes, tab.name, kNameCap);
  writer.putVarint(panes);
  writer.putVarint(tab.focusedPaneIndex);
  // The cursor is shared by the whole recursion and starts anew for each tab, as each tab has its
  // own pane list.
  std::size_t cursor = 0;
  return encodeStructureNode(bytes, tab.root, tab.panes, cursor, 0, withMetadata) && cursor == panes;
}

bool encodeWindow(std::vector<uint8_t>& bytes, const WindowDescription& window, bool withMetadata) {
  const std::size_t tabs = window.tabs.size();
  if (tabs == 0 || tabs > kTabLimit || window.activeTabIndex >= tabs) return false;
  // The tab index is tested first, as the pane index is then looked up in that tab.
  if (window.hasZoom == 1 &&
      (window.zoomTabIndex >= tabs || window.zoomPaneIndex >= window.tabs[window.zoomTabIndex].panes.size())) {
    return false;
  }
  ByteWriter writer{bytes};
  writer.putU32(window.windowID);
  writeRecordString(bytes, window.label, kLabelCap);
  if (!writeRecordTags(bytes, window.tags)) return false;
  writer.putU8(window.hasZoom);
  writer.putVarint(tabs);
  writer.putVarint(window.activeTabIndex);
  // The zoom indices are present only when the flag is 1, so a reader must consult the flag to
  // know where the tabs begin.
  if (window.hasZoom == 1) {
    writer.putVarint(window.zoomTabIndex);
    writer.putVarint(window.zoomPaneIndex);
  }
  for (const TabDescription& tab : window.tabs) {
    if (!encodeTab(bytes, tab, withMetadata)) return false;
  }
  return true;
}

}  // namespace

void writeRecordString(std::vector<uint8_t>& bytes, std::string_view text, std::size_t limit) {
  ByteWriter{bytes}.putString(cutToCharacters(text, limit));
}

bool writeRecordTags(std::vector<uint8_t>& bytes, std::span<const std::string> tags) {
  if (tags.size() > kTagsPerList) return false;
  ByteWriter writer{bytes};
  writer.putVarint(tags.size());
  for (const std::string& tag : tags) {
    const std::string_view cut = cutToCharacters(tag, kTagCap);
    writer.putU8(static_cast<uint8_t>(cut.size()));
    writer.putRaw({reinterpret_cast<const uint8_t*>(cut.data()), cut.size()});
  }
  return true;
}

std::size_t countDescriptionLeaves(const LayoutNodeDescription& node) {
  if (node.children.empty()) return 1;
  std::size_t leaves = 0;
  for (const LayoutNodeDescription& child : node.children) leaves += countDescriptionLeaves(child);
  return leaves;
}

bool encodeStructureNode(std::vector<uint8_t>& bytes, const LayoutNodeDescription& node,
                         std::span<const PaneDescription> panes, std::size_t& cursor, int32_t depth,
                         bool withMetadata) {
  // Depths 0 to 64 are written, the same range readStructureNode accepts.
  if (depth >= kStructureDepthLimit) return false;
  ByteWriter writer{bytes};
  if (node.children.empty()) {
    if (cursor >= panes.size()) return false;
    // Advancing the cursor here is what ties pre-order leaf n to panes[n].
    const PaneDescription& pane = panes[cursor++];
    if (pane.attachedClients.size() > kStructureClientLimit) return false;
    writer.putU8(kLeafKind);
    writer.putU128(node.paneIdentity);
    writer.putU32(pane.paneID);
    writer.putU32(pane.sessionID);
    putCells(writer, node);
    writer.putU64(node.paneRevision);
    writeRecordString(bytes, pane.label, kLabelCap);
    if (!writeRecordTags(bytes, pane.tags)) return false;
    writeRecordString(bytes, pane.sessionLabel, kLabelCap);
    if (!writeRecordTags(bytes, pane.sessionTags)) return false;
    writer.putVarint(pane.attachedClients.size());
    for (const AttachedClient& client : pane.attachedClients) {
      writer.putU32(client.clientId);
      writer.putU8(client.isAgent);
    }
    if (withMetadata) {
      writeRecordString(bytes, pane.metadata.title, kTitleCap);
      writeRecordString(bytes, pane.metadata.directory, kDirectoryCap);
      writeRecordString(bytes, pane.metadata.hostName, kHostNameCap);
    }
    return true;
  }
  // The reader refuses a split of fewer than two children or a ratio outside 0 to 1, so none is
  // written.
  if (node.children.size() < 2 || !finiteUnitRatio(node.ratio)) return false;
  writer.putU8(kSplitKind);
  writer.putU8(node.axis);
  writer.putU64(std::bit_cast<uint64_t>(node.ratio));
  putCells(writer, node);
  writer.putVarint(node.children.size());
  for (const LayoutNodeDescription& child : node.children) {
    if (!encodeStructureNode(bytes, child, panes, cursor, depth + 1, withMetadata)) return false;
  }
  return true;
}

bool encodeStructureRecord(std::vector<uint8_t>& bytes, const WorkspaceDescription& workspace) {
  const std::size_t windows = workspace.windows.size();
  // A workspace name over the cap is refused here rather than cut, unlike the label, so the name
  // written below is whole. With no windows the active index must be 0.
  if (workspace.name.size() > kNameCap || windows > kWindowLimit ||
      (windows == 0 ? workspace.activeWindowIndex != 0 : workspace.activeWindowIndex >= windows)) {
    return false;
  }
  std::size_t panes = 0;
  for (const WindowDescription& window : workspace.windows) {
    for (const TabDescription& tab : window.tabs) panes += tab.panes.size();
  }
  // The 64 panes are a total for the workspace, on top of the limit on each tab: two tabs of 40
  // pass singly but not together.
  if (panes > kStructurePaneLimit) return false;
  ByteWriter writer{bytes};
  writer.putU64(0);  // the revision, written when published
  writer.putU8(workspace.state);
  writer.putU8(workspace.originFlag);
  writer.putU32(workspace.workspaceID);
  writeRecordString(bytes, workspace.name, kNameCap);
  writeRecordString(bytes, workspace.label, kLabelCap);
  if (!writeRecordTags(bytes, workspace.tags)) return false;
  writer.putVarint(windows);
  writer.putVarint(workspace.activeWindowIndex);
  // Only in this state do leaves carry the metadata texts; the checker reads the state byte to
  // decide the same way.
  const bool withMetadata = workspace.state == kDescribedKept;
  for (const WindowDescription& window : workspace.windows) {
    if (!encodeWindow(bytes, window, withMetadata)) return false;
  }
  // The whole vector is measured, so bytes already in it before the call count against the limit.
  return bytes.size() <= kStructureRecordLimit;
}

// Failure is reported only through reader.ok. The node returned and the panes appended can then be
// partial, since a leaf's pane is appended even when its fields failed to read.
LayoutNodeDescription readStructureNode(ByteReader& reader, std::vector<PaneDescription>& panes, int32_t depth,
                                        uint64_t& remainingLeaves, bool withMetadata) {
  LayoutNodeDescription node;
  if (depth >= kStructureDepthLimit) {
    reader.ok = false;
    return node;
  }
  const uint8_t kind = reader.readU8();
  if (reader.ok && kind == kSplitKind) {
    const uint8_t axis = reader.readU8();
    node.ratio = std::bit_cast<double>(reader.readU64());
    readCells(reader, node);
    const uint64_t count = reader.readVarint();
    // Every child holds at least one leaf and takes at least one byte, so a larger count cannot be
    // met: with 3 leaves left, a split of 4 fails before any child is read.
    if (!reader.ok || count > remainingLeaves || count > reader.remaining() || axis >= 2 ||
        !finiteUnitRatio(node.ratio) || count < 2) {
      reader.ok = false;
      return node;
    }
    node.axis = axis;
    for (uint64_t i = 0; i < count && reader.ok; ++i) {
      node.children.push_back(readStructureNode(reader, panes, depth + 1, remainingLeaves, withMetadata));
    }
    return node;
  }
  if (reader.ok && kind != kLeafKind) {
    reader.ok = false;
    return node;
  }
  // A leaf, or a missing kind byte read on as one over zeros.
  if (remainingLeaves == 0) {
    reader.ok = false;
    return node;
  }
  // The counter is shared across the recursion, so the tree as a whole cannot hold more leaves
  // than declared.
  --remainingLeaves;
  PaneDescription pane;
  node.paneIdentity = reader.readU128();
  pane.paneID = reader.readU32();
  pane.sessionID = reader.readU32();
  readCells(reader, node);
  node.paneRevision = reader.readU64();
  pane.label = reader.readBoundedString(kLabelCap);
  pane.tags = reader.readVarintTagList();
  pane.sessionLabel = reader.readBoundedString(kLabelCap);
  pane.sessionTags = reader.readVarintTagList();
  const uint64_t clients = reader.readVarint();
  // A client takes 5 bytes, a 32-bit number and a flag, so 12 bytes left allow at most 2.
  if (!reader.ok || clients > kStructureClientLimit || clients > reader.remaining() / 5) {
    reader.ok = false;
  } else {
    for (uint64_t i = 0; i < clients; ++i) {
      AttachedClient client;
      client.clientId = reader.readU32();
      client.isAgent = reader.readU8();
      if (!reader.ok || client.isAgent > 1) {
        reader.ok = false;
        break;
      }
      pane.attachedClients.push_back(client);
    }
  }
  // The record holds the cells once, in the node; they are copied so that the pane's metadata
  // agrees with its layout.
  pane.metadata.rows = node.rows;
  pane.metadata.columns = node.columns;
  if (withMetadata) {
    pane.metadata.title = reader.readBoundedString(kTitleCap);
    pane.metadata.directory = reader.readBoundedString(kDirectoryCap);
    pane.metadata.hostName = reader.readBoundedString(kHostNameCap);
  }
  panes.push_back(std::move(pane));
  return node;
}

namespace {

// One window of a published record and its tabs, as checkPublishedStructureRecord
// reads them; `panesLeft` is what the record has left of its 64 panes.
bool readPublishedWindow(ByteReader& reader, uint64_t& panesLeft, bool withMetadata) {
  (void)reader.readU32();
  (void)reader.readBoundedString(kLabelCap);
  (void)reader.readVarintTagList();
  const uint8_t hasZoom = reader.readU8();
  const uint64_t tabs = reader.readVarint();
  // Each tab takes at least a byte, so more tabs than bytes left are refused before the loop.
  if (!reader.ok || hasZoom > 1 || tabs == 0 || tabs > kTabLimit || tabs > reader.remaining()) return false;
  if (reader.readVarint() >= tabs) return false;
  uint64_t zoomTab = 0;
  uint64_t zoomPane = 0;
  if (hasZoom == 1) {
    zoomTab = reader.readVarint();
    zoomPane = reader.readVarint();
    // The zoomed tab's pane count is not known yet, so the pane index gets only the general bound
    // here and the exact one in the loop.
    if (!reader.ok || zoomTab >= tabs || zoomPane >= kStructurePaneLimit) return false;
  }
  for (uint64_t tab = 0; tab < tabs; ++tab) {
    (void)reader.readU32();
    (void)reader.readBoundedString(kLabelCap);
    (void)reader.readVarintTagList();
    (void)reader.readBoundedString(kNameCap);
    const uint64_t panes = reader.readVarint();
    // The allowance runs across all windows: after a tab of 40 panes, 24 are left and a tab of 30
    // is refused.
    if (!reader.ok || panes == 0 || panes > kStructurePaneLimit || panes > panesLeft || panes > reader.remaining()) {
      return false;
    }
    panesLeft -= panes;
    if (reader.readVarint() >= panes) return false;
    if (hasZoom == 1 && tab == zoomTab && zoomPane >= panes) return false;
    std::vector<PaneDescription> described;
    uint64_t leavesLeft = panes;
    (void)readStructureNode(reader, described, 0, leavesLeft, withMetadata);
    // Leaves left over mean the tree is smaller than declared, such as 2 leaves for 3 panes.
    if (!reader.ok || leavesLeft != 0) return false;
  }
  return reader.ok;
}

}  // namespace

bool checkPublishedStructureRecord(std::span<const uint8_t> bytes, uint32_t workspaceID, uint64_t revision) {
  if (bytes.size() > kStructureRecordLimit) return false;
  ByteReader reader(bytes);
  if (reader.readU64() != revision) return false;
  const uint8_t state = reader.readU8();
  const uint8_t originFlag = reader.readU8();
  // The last test also consumes the workspace number, so it must stay for the name to be read from
  // the right place.
  if (!reader.ok || state > kDescribedKept || originFlag > 1 || reader.readU32() != workspaceID) return false;
  (void)reader.readBoundedString(kNameCap);
  (void)reader.readBoundedString(kLabelCap);
  (void)reader.readVarintTagList();
  const uint64_t windows = reader.readVarint();
  if (!reader.ok || windows > kWindowLimit || windows > reader.remaining()) return false;
  const uint64_t activeWindow = reader.readVarint();
  if (!reader.ok || (windows == 0 ? activeWindow != 0 : activeWindow >= windows)) return false;
  uint64_t panesLeft = kStructurePaneLimit;
  for (uint64_t window = 0; window < windows; ++window) {
    if (!readPublishedWindow(reader, panesLeft, state == kDescribedKept)) return false;
  }
  return reader.ok && reader.remaining() == 0;
}

}  // namespace talvenrik
