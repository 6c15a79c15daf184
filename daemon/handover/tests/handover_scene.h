/*
 * Builds a predecessor daemon with filled tables in memory and compares tables staged from it with
 * the originals. The scene's constructor makes the workspaces, then a kept record, labels and
 * tags, and last runs the record upkeep, so that the structure records describe the finished
 * shape. Workspaces, sessions and the kept record draw their numbers from the predecessor's one
 * session counter, and split panes draw theirs from its id allocator, so the order of the steps
 * decides the numbers. The comparison walks counters, workspaces, layout trees, records, labels,
 * tags and host state, and expects trees to match slot by slot.
 */
#pragma once

// A host to hand over: three workspaces made as tree steps make them
// (splits on both axes, a zoomed pane, several windows and tabs, one with its
// record), a kept record, published structure records, and labels and tags
// on objects of every kind; and a fresh host beside it on the same control
// directory.

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <tuple>
#include <vector>

#include "core/tests/scratch_directory.h"
#include "daemon/daemon.h"

namespace talvenrik::handover_scene {

using test_support::ScratchDirectory;

inline constexpr uint64_t kNowMicros = 9000000000;
inline constexpr uint64_t kWallSeconds = 1800000000;
inline const U128 kOldHost{5, 5};
inline const U128 kNewHost{9, 9};

// A host with three workspaces (splits on both axes, a zoomed pane, several
// windows and tabs), a kept record, published structure records, and labels
// and tags on objects of every kind.
struct OfferScene {
  // With the session counter starting at 1, workspace "one" gets number 1 and its panes sessions 2
  // to 7, "two" gets 8 with session 9, the unnamed one gets 10 with sessions 11 and 12, and the
  // kept record gets 13. A pane or workspace inserted in between shifts the numbers after it.
  OfferScene() {
    socket = scratch.path() + "/host-0123456789abcdef.sock";
    for (Daemon* daemon : {&predecessor, &successor}) {
      daemon->listenSockets.socketPath = socket;
      daemon->stateFile.layoutsPath = socket + ".layouts";
      daemon->eventRecords.journalPath = socket + ".background-events";
      daemon->tokenState.tokenStorePath = scratch.path() + "/tokens";
    }
    // This instance is not in the lists given to the workspaces below; expectSameWorkspaces
    // expects it to be added to them on the way over.
    predecessor.hostFacts.instanceId = 77;
    predecessor.attachmentBook.attachmentTable.hostIdentity = kOldHost;
    successor.hostFacts.instanceId = 88;
    successor.attachmentBook.attachmentTable.hostIdentity = kNewHost;
    predecessor.sessionTable.nextSessionId = 1;
    // Start-up gives the inbox its epoch.
    predecessor.eventRecords.eventJournal.epoch = 42;

    // The reference stays good while more workspaces are added, because the table holds pointers
    // and the workspace itself does not move.
    Workspace& one = makeWorkspace("one");
    const uint32_t w1 = one.arrangement.activeWindow;
    const uint32_t firstTab = one.arrangement.activeTabID(w1);
    const uint32_t first = one.arrangement.focusedPane(w1);
    // 0.3 and 0.7 have no exact float form, so a ratio that is rounded on the way shows up in the
    // bitwise comparison of expectSameTree.
    const uint32_t second = split(one, w1, first, kAxisSideBySide, 0.3f);
    split(one, w1, second, kAxisStacked, 0.7f);
    const uint32_t tab = one.arrangement.addTab(w1);
    EXPECT_NE(tab, 0u);
    listPane(one, one.arrangement.focusedPane(w1));
    EXPECT_TRUE(one.arrangement.renameTab(w1, tab, "logs"));
    // The pane `second` lies in the first tab, so that tab is made active again before its pane is
    // zoomed.
    EXPECT_TRUE(one.arrangement.activateTab(w1, firstTab));
    EXPECT_TRUE(one.arrangement.toggleZoom(w1, second));
    const uint32_t w2 = one.arrangement.addWindow();
    listPane(one, one.arrangement.focusedPane(w2));
    split(one, w2, one.arrangement.focusedPane(w2), kAxisStacked, 0.5f);
    one.daemonInstances = {12, 13};
    one.recordedUnixSeconds = 1700000000;
    WorkspaceRecord record;
    record.name = "one";
    record.workspaceID = one.id;
    record.windows.push_back(PlanWindow{{PlanTab{"t", LayoutSpec{}, 0}}, 0, -1});
    record.daemonInstances = {12};
    record.panes.resize(1);
    one.record = record;

    Workspace& two = makeWorkspace("two");
    two.restoreState = kWorkspaceRestored;
    Workspace& three = makeWorkspace("");
    const uint32_t w3 = three.arrangement.activeWindow;
    split(three, w3, three.arrangement.focusedPane(w3), kAxisStacked, 0.25f);

    // A second copy of the same record, told apart by its name and its own number from the session
    // counter.
    WorkspaceRecord kept = record;
    kept.name = "kept";
    kept.workspaceID = predecessor.sessionTable.nextSessionId++;
    predecessor.workspaceTable.keptRecords.push_back(KeptWorkspaceRecord{kept.workspaceID, kept});

    EXPECT_EQ(predecessor.workspaceTable.labelRegistry.set(ObjectKind::Workspace, one.id, "main"), 0);
    EXPECT_EQ(predecessor.workspaceTable.labelRegistry.set(ObjectKind::Session, one.panes[0].sessionID, "shell"), 0);
    EXPECT_EQ(predecessor.workspaceTable.labelRegistry.set(ObjectKind::Window, w2, "right"), 0);
    EXPECT_EQ(predecessor.workspaceTable.labelRegistry.set(ObjectKind::Tab, tab, "logs"), 0);
    EXPECT_EQ(predecessor.workspaceTable.labelRegistry.set(ObjectKind::Pane, second, "abcde"), 0);
    // With 9 as the next connection number, client 8 counts as one already issued, so the label
    // below names a number the counter covers.
    predecessor.clientTable.nextConnectionId = 9;
    EXPECT_EQ(predecessor.workspaceTable.labelRegistry.set(ObjectKind::Client, 8, "phone"), 0);
    const std::vector<std::string> tags = {"x", "y"};
    for (const ObjectKind kind : {ObjectKind::Workspace, ObjectKind::Session, ObjectKind::Window, ObjectKind::Tab,
                                  ObjectKind::Pane, ObjectKind::Client}) {
      // The same number and tags under six kinds: only the kind tells these entries apart, so a
      // copy that mixed up kinds would be noticed.
      EXPECT_EQ(predecessor.workspaceTable.tagRegistry.set(kind, 2, tags), 0);
    }
    // Runs last, when the tables have their final content. The expectation after it keeps the
    // comparison of structure records from passing merely because there are none.
    predecessor.workspaceRecordUpkeep();
    EXPECT_FALSE(predecessor.workspaceTable.structureRecords.empty());
  }

  // Takes the workspace's number before its first pane's session number. The new arrangement
  // already has an active window with a focused pane, and that pane is listed at once, so callers
  // list only the panes they add.
  Workspace& makeWorkspace(std::string name) {
    auto made = std::make_unique<Workspace>(predecessor.workspaceTable.idAllocator, 0, 0, 0);
    made->id = predecessor.sessionTable.nextSessionId++;
    made->name = std::move(name);
    const uint32_t window = made->arrangement.activeWindow;
    predecessor.workspaceTable.workspaces.push_back(std::move(made));
    Workspace& workspace = *predecessor.workspaceTable.workspaces.back();
    listPane(workspace, workspace.arrangement.focusedPane(window));
    return workspace;
  }

  // Only a number is taken for the session; no session or program is started. Nothing checks for a
  // pane listed before, so each pane is to be passed once.
  void listPane(Workspace& workspace, uint32_t pane) {
    workspace.panes.push_back(WorkspacePane{pane, predecessor.sessionTable.nextSessionId++});
  }

  // Splits in the window's active tab, so `target` must be a leaf there. The new pane's id comes
  // from the shared allocator, and the pane is listed after the tree has taken it in. A negative
  // result of splitLeaf means failure.
  uint32_t split(Workspace& workspace, uint32_t window, uint32_t target, uint8_t axis, float ratio) {
    const auto pane = static_cast<uint32_t>(predecessor.workspaceTable.idAllocator->take(ObjectKind::Pane));
    LayoutTree* tree = workspace.arrangement.findTabLayout(window, workspace.arrangement.activeTabID(window));
    EXPECT_NE(tree, nullptr);
    EXPECT_GE(tree->splitLeaf(asTreePane(pane), asTreePane(target), axis, true, false, ratio), 0);
    listPane(workspace, pane);
    return pane;
  }

  // Declared before the daemons and therefore destroyed after them, so the directory outlives
  // both.
  ScratchDirectory scratch;
  std::string socket;
  Daemon predecessor;
  Daemon successor;
};


// Equal shape is not enough: the nodes must sit in the same slots, since parent and child links
// are compared as stored.
inline void expectSameTree(const LayoutTree& a, const LayoutTree& b) {
  EXPECT_EQ(a.used, b.used);
  EXPECT_EQ(std::tie(a.root, a.focus, a.leafCount, a.nodeCount), std::tie(b.root, b.focus, b.leafCount, b.nodeCount));
  for (int32_t slot = 0; slot < kLayoutSlots; ++slot) {
    // The used slots were compared above, so asking `b` alone is enough. What lies in a free slot
    // does not count.
    if (!b.isUsed(slot)) continue;
    const LayoutNode& x = a.nodes[static_cast<std::size_t>(slot)];
    const LayoutNode& y = b.nodes[static_cast<std::size_t>(slot)];
    EXPECT_EQ(std::tie(x.parent, x.first, x.second, x.paneID, x.axis), std::tie(y.parent, y.first, y.second, y.paneID, y.axis));
    // Comparing bits demands an exact copy; a float comparison would take 0.0 and -0.0 for equal.
    EXPECT_EQ(std::bit_cast<uint32_t>(x.ratio), std::bit_cast<uint32_t>(y.ratio));
  }
}

// The staged workspaces equal the predecessor's, field by field.
inline void expectSameWorkspaces(const StagedWorkspaces& staged, const Daemon& predecessor) {
  // The counters must come over unchanged, or the successor could issue a number that an object
  // already bears.
  EXPECT_EQ(staged.allocator->next, predecessor.workspaceTable.idAllocator->next);
  EXPECT_EQ(staged.allocator->limit, predecessor.workspaceTable.idAllocator->limit);
  EXPECT_EQ(staged.nextSession, predecessor.sessionTable.nextSessionId);
  EXPECT_EQ(staged.nextClient, predecessor.clientTable.nextConnectionId);
  EXPECT_EQ(staged.nextAdministrationRequest, predecessor.questionTables.nextApprovalNumber);
  // The sizes are asserted, not just expected, because the loop indexes both lists. A failed
  // assertion leaves this function only, and the calling test goes on.
  ASSERT_EQ(staged.workspaces.size(), predecessor.workspaceTable.workspaces.size());
  for (std::size_t i = 0; i < staged.workspaces.size(); ++i) {
    const Workspace& got = *staged.workspaces[i];
    const Workspace& sent = *predecessor.workspaceTable.workspaces[i];
    EXPECT_EQ(got.id, sent.id);
    EXPECT_EQ(got.name, sent.name);
    EXPECT_EQ(std::tie(got.origin, got.closing, got.restoreState), std::tie(sent.origin, sent.closing, sent.restoreState));
    // The one intended difference: the staged list also remembers the predecessor's own instance.
    // The same helper is run on a copy of the sent list to get the expected value.
    std::vector<uint64_t> instances = sent.daemonInstances;
    rememberDaemonInstance(instances, predecessor.hostFacts.instanceId);
    EXPECT_EQ(got.daemonInstances, instances);
    EXPECT_EQ(got.recordedUnixSeconds, sent.recordedUnixSeconds);
    EXPECT_EQ(got.record, sent.record);
    ASSERT_EQ(got.panes.size(), sent.panes.size());
    for (std::size_t p = 0; p < got.panes.size(); ++p) {
      EXPECT_EQ(std::tie(got.panes[p].paneID, got.panes[p].sessionID), std::tie(sent.panes[p].paneID, sent.panes[p].sessionID));
    }
    const Arrangement& a = got.arrangement;
    const Arrangement& b = sent.arrangement;
    EXPECT_EQ(a.activeWindow, b.activeWindow);
    ASSERT_EQ(a.windowCount(), b.windowCount());
    for (std::size_t w = 0; w < a.windows.size(); ++w) {
      EXPECT_EQ(a.windows[w].windowID, b.windows[w].windowID);
      EXPECT_EQ(a.windows[w].activeTab, b.windows[w].activeTab);
      EXPECT_EQ(a.windows[w].zoomedPane, b.windows[w].zoomedPane);
      ASSERT_EQ(a.windows[w].tabCount(), b.windows[w].tabCount());
      for (std::size_t t = 0; t < a.windows[w].tabs.size(); ++t) {
        EXPECT_EQ(a.windows[w].tabs[t].tabID, b.windows[w].tabs[t].tabID);
        EXPECT_EQ(a.windows[w].tabs[t].name, b.windows[w].tabs[t].name);
        expectSameTree(a.windows[w].tabs[t].tree, b.windows[w].tabs[t].tree);
      }
    }
  }
  EXPECT_EQ(staged.keptRecords, predecessor.workspaceTable.keptRecords);
  ASSERT_EQ(staged.structureRecords.size(), predecessor.workspaceTable.structureRecords.size());
  // Equal sizes, together with each of the predecessor's numbers being found, mean that both maps
  // have the same keys.
  for (const auto& [number, slot] : predecessor.workspaceTable.structureRecords) {
    const auto found = staged.structureRecords.find(number);
    ASSERT_NE(found, staged.structureRecords.end());
    EXPECT_EQ(found->second.revision, slot.revision);
    EXPECT_EQ(found->second.body, slot.body);
    // Either both records are published or neither is; the contents are compared through the
    // pointers, since the two sides own separate objects.
    ASSERT_EQ(found->second.published != nullptr, slot.published != nullptr);
    if (slot.published) {
      EXPECT_EQ(*found->second.published, *slot.published);
    }
  }
  // Entries are compared by index, so their order must survive as well.
  ASSERT_EQ(staged.labelRegistry.entries.size(), predecessor.workspaceTable.labelRegistry.entries.size());
  for (std::size_t i = 0; i < staged.labelRegistry.entries.size(); ++i) {
    const LabelEntry& a = staged.labelRegistry.entries[i];
    const LabelEntry& b = predecessor.workspaceTable.labelRegistry.entries[i];
    EXPECT_EQ(std::tie(a.kind, a.number, a.label), std::tie(b.kind, b.number, b.label));
  }
  ASSERT_EQ(staged.tagRegistry.entries.size(), predecessor.workspaceTable.tagRegistry.entries.size());
  for (std::size_t i = 0; i < staged.tagRegistry.entries.size(); ++i) {
    const TagEntry& a = staged.tagRegistry.entries[i];
    const TagEntry& b = predecessor.workspaceTable.tagRegistry.entries[i];
    EXPECT_EQ(std::tie(a.kind, a.number, a.tags), std::tie(b.kind, b.number, b.tags));
  }
  EXPECT_EQ(staged.layoutsPath, predecessor.stateFile.layoutsPath);
  EXPECT_EQ(staged.hostStateBytes, predecessor.stateFile.hostStateBytes);
  // The two sides name these fields differently: the due time is matched with the deadline, and
  // the last mark with the hold mark.
  EXPECT_EQ(staged.hostStateDue, predecessor.stateFile.hostStateDeadline);
  EXPECT_EQ(staged.hostStateLast, predecessor.stateFile.hostStateHoldMark);
}

}  // namespace talvenrik::handover_scene
