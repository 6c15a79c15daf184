#pragma once

// Workspace tables to hand over, built as a host holds them, and the sealed
// blobs they make.

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdint>
#include <string>
#include <vector>

#include "handover/host_tables/workspace_tables.h"
#include "workspace/structure_record.h"

namespace talvenrik::hbtw_fixture {

// A tree of the given panes: the first a single leaf, each further one split
// off the one before, alternating the axis, at a ratio away from 0.5.
inline LayoutTree treeOf(std::initializer_list<int32_t> panes) {
  LayoutTree tree;
  const int32_t* pane = panes.begin();
  tree.reset(*pane);
  uint8_t axis = 0;
  for (++pane; pane != panes.end(); ++pane) {
    EXPECT_GE(tree.splitLeaf(*pane, *(pane - 1), axis, true, false, 0.3f), 0);
    axis ^= 1;
  }
  return tree;
}

// A tree of `count` panes numbered from `first`.
inline LayoutTree wideTree(int32_t first, int32_t count) {
  LayoutTree tree;
  tree.reset(first);
  for (int32_t i = 1; i < count; ++i) EXPECT_GE(tree.splitLeaf(first + i, first + i - 1, i & 1, true, false, 0.5f), 0);
  return tree;
}

inline TabEntry tabOf(uint32_t number, LayoutTree tree, std::string name = {}) {
  TabEntry tab;
  tab.number = number;
  tab.name = std::move(name);
  tab.tree = tree;
  return tab;
}

// A workspace entry with one window per list of tabs, the first tab of each
// shown, and one pair per pane with sessions numbered from `session`.
inline WorkspaceEntry workspaceOf(uint32_t number, std::vector<WindowEntry> windows, uint32_t session) {
  WorkspaceEntry workspace;
  workspace.number = number;
  workspace.windows = std::move(windows);
  workspace.activeWindow = workspace.windows.empty() ? 0 : workspace.windows.front().number;
  for (WindowEntry& window : workspace.windows) {
    if (window.activeTab == 0 && !window.tabs.empty()) window.activeTab = window.tabs.front().number;
    for (const TabEntry& tab : window.tabs) {
      std::vector<uint32_t> panes;
      tab.tree.collectPanes(tab.tree.root, panes);
      for (const uint32_t pane : panes) workspace.paneSessions.push_back(WorkspacePane{pane, session++});
    }
  }
  return workspace;
}

inline WindowEntry windowOf(uint32_t number, std::vector<TabEntry> tabs) {
  WindowEntry window;
  window.number = number;
  window.tabs = std::move(tabs);
  return window;
}

inline LayoutSpec leafSpec(std::string title, std::string directory = "/home/u") {
  LayoutSpec leaf;
  leaf.title = std::move(title);
  leaf.workingDirectory = std::move(directory);
  return leaf;
}

inline LayoutSpec splitSpec(uint8_t axis, double ratio, LayoutSpec first, LayoutSpec second) {
  LayoutSpec split;
  split.isLeaf = 0;
  split.axis = axis;
  split.ratio = ratio;
  split.children = {std::move(first), std::move(second)};
  return split;
}

// A record of two windows: three panes in a nested split (one reached over
// ssh) and a second tab of one pane; the second window one pane, zoom none.
inline WorkspaceRecord sampleRecord(uint32_t number) {
  WorkspaceRecord record;
  record.name = "build " + std::to_string(number);
  record.workspaceID = number;
  LayoutSpec remote = leafSpec("remote", "/srv");
  remote.hasSshDestination = 1;
  remote.sshDestination = "user@host";
  PlanWindow first;
  first.tabs.push_back(PlanTab{"editor", splitSpec(0, 0.25, leafSpec("vim"), splitSpec(1, 0.75, remote, leafSpec("sh"))), 2});
  first.tabs.push_back(PlanTab{"logs", leafSpec("tail"), 0});
  first.activeTab = 0;
  first.zoomedLeaf = 1;
  PlanWindow second;
  second.tabs.push_back(PlanTab{"", leafSpec("top"), 0});
  record.windows = {first, second};
  record.activeWindow = 1;
  record.label = "main";
  record.tags = {"a", "b"};
  record.daemonInstances = {9, 4};
  record.recordedUnixSeconds = 1700000000;
  record.windowLabels = {"left", "right"};
  record.tabLabels = {"t1", "", "t3"};
  record.windowTags = {{"w"}, {}};
  record.tabTags = {{"x", "y"}};
  for (uint32_t i = 0; i < 5; ++i) {
    RecordedPaneInfo pane;
    pane.size = (24u << 16) | (80u + i);
    pane.label = i == 0 ? "first" : "";
    pane.sessionLabel = i == 1 ? "shell" : "";
    pane.tags = {"p" + std::to_string(i)};
    pane.sessionTags = i == 2 ? std::vector<std::string>{"s"} : std::vector<std::string>{};
    record.panes.push_back(pane);
  }
  return record;
}

// The readers' copy of a published structure record of one pane.
inline StructureRecordEntry structureEntry(uint32_t workspace, uint64_t revision) {
  WorkspaceDescription described;
  described.workspaceID = workspace;
  described.name = "w";
  TabDescription tab;
  tab.tabID = 1;
  tab.panes.resize(1);
  tab.panes[0].paneID = 1;
  WindowDescription window;
  window.windowID = 1;
  window.tabs.push_back(tab);
  described.windows.push_back(window);
  StructureRecordEntry entry;
  entry.workspaceID = workspace;
  entry.slot.revision = revision;
  EXPECT_TRUE(encodeStructureRecord(entry.slot.body, described));
  auto published = std::make_shared<std::vector<uint8_t>>(entry.slot.body);
  for (int i = 0; i < 8; ++i) (*published)[static_cast<std::size_t>(i)] = static_cast<uint8_t>(revision >> (8 * i));
  entry.slot.published = std::move(published);
  return entry;
}

// Tables of three workspaces (splits on both axes, a zoomed pane, several
// windows and tabs, one with its record), two kept records, published
// structure records, labels and tags on objects of every kind.
inline WorkspaceTables sampleTables() {
  WorkspaceTables tables;
  tables.idCounters = {1, 1, 40, 40, 60, 1};
  tables.nextSession = 30;
  tables.nextClient = 12;
  tables.nextAdministrationRequest = 3;

  WorkspaceEntry one = workspaceOf(
      1, {windowOf(2, {tabOf(3, treeOf({1, 2, 3, 4}), "code"), tabOf(4, treeOf({5}))}), windowOf(5, {tabOf(6, treeOf({6, 7}))})}, 1);
  one.windows[0].zoomedPane = 2;
  one.windows[1].activeTab = 6;
  one.activeWindow = 5;
  one.name = "one";
  one.flags = {0, 0, 1};
  one.instances = {7, 3};
  one.value = 1700000001;
  one.record = sampleRecord(1);
  WorkspaceEntry two = workspaceOf(8, {windowOf(9, {tabOf(10, treeOf({8}))})}, 8);
  two.name = "two";
  two.instances = {7};
  WorkspaceEntry three = workspaceOf(
      12, {windowOf(13, {tabOf(14, treeOf({20, 21, 22}), "a"), tabOf(15, treeOf({23, 24}), "b")})}, 12);
  three.windows[0].activeTab = 15;
  tables.workspaces = {one, two, three};

  tables.keptRecords = {KeptWorkspaceRecord{20, sampleRecord(20)}, KeptWorkspaceRecord{21, sampleRecord(21)}};
  tables.keptRecords[1].record.daemonInstances.clear();
  tables.structureRecords = {structureEntry(1, 4), structureEntry(8, 1), StructureRecordEntry{20, {3, {}, nullptr}}};
  tables.labels = {LabelEntry{ObjectKind::Workspace, 1, "main"}, LabelEntry{ObjectKind::Session, 2, "shell"},
                   LabelEntry{ObjectKind::Window, 2, "left"},   LabelEntry{ObjectKind::Tab, 3, "code"},
                   LabelEntry{ObjectKind::Pane, 7, "abcde"},    LabelEntry{ObjectKind::Client, 11, "phone"}};
  tables.tags = {TagEntry{ObjectKind::Workspace, 8, {"x"}}, TagEntry{ObjectKind::Session, 3, {"a", "b"}},
                 TagEntry{ObjectKind::Window, 9, {"w"}},    TagEntry{ObjectKind::Tab, 14, {"t"}},
                 TagEntry{ObjectKind::Pane, 20, {"p", "q"}}, TagEntry{ObjectKind::Client, 1, {"c"}}};
  tables.layoutsPath = "/run/talvenrik/host-0123456789abcdef.sock.layouts";
  tables.hostStateDue = 5000;
  tables.hostStateLast = 4000;
  tables.hostStateBytes = {'T', 'V', 'K', 'N', 1, 0};
  tables.hostStateChanged = 1;
  tables.recordsNeedUpkeep = 0;
  return tables;
}

// The blob of the tables with its digest, as an offer writes it; empty when
// the writer failed.
inline std::vector<uint8_t> sealHbtw(const WorkspaceTables& tables, uint64_t limit = kHbtwLimit) {
  HandoverWriter sizing{.limit = limit};
  encodeHbtw(sizing, tables);
  sizing.writeU64(0);
  sizing.writeU64(0);
  if (sizing.failed) return {};
  std::vector<uint8_t> bytes(sizing.length);
  HandoverWriter writing{.limit = sizing.length, .buffer = bytes.data(), .bufferSize = bytes.size()};
  encodeHbtw(writing, tables);
  const XXH128_hash_t digest = XXH3_128bits(bytes.data(), writing.length);
  writing.writeU64(digest.low64);
  writing.writeU64(digest.high64);
  EXPECT_FALSE(writing.failed);
  return bytes;
}

// Writes the digest of everything before it again, after a change.
inline void reseal(std::vector<uint8_t>& bytes) {
  const XXH128_hash_t digest = XXH3_128bits(bytes.data(), bytes.size() - 16);
  for (int i = 0; i < 8; ++i) {
    bytes[bytes.size() - 16 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(digest.low64 >> (8 * i));
    bytes[bytes.size() - 8 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(digest.high64 >> (8 * i));
  }
}

}  // namespace talvenrik::hbtw_fixture
