/*
 * These tests state what makes a workspace entry, and a whole set of workspace tables, acceptable
 * to validate. Each table-driven case takes a fresh sample, makes one change and compares the
 * verdict, and where a change would break a second rule as well, several cases adjust the
 * neighbouring fields so that only the intended rule decides. Another test applies a valid entry
 * to a live arrangement and checks that a refused entry leaves the arrangement alone. The last one
 * covers how an issued number relates to its counter, the rule that ties the numbers in the tables
 * to the counters sent with them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "handover/host_tables/tests/hbtw_fixture.h"
#include "handover/host_tables/workspace_tables.h"
#include "workspace/arrangement.h"

namespace talvenrik {
namespace {

using namespace hbtw_fixture;

// change is a plain function pointer, so the lambdas in the case list cannot capture anything;
// each works only on the entry it is handed.
struct EntryCase {
  const char* name;
  void (*change)(WorkspaceEntry&);
  bool valid;
};

// Two windows: window 2 with tabs 3 (panes 1 to 4) and 4 (pane 5), window 5
// with tab 6 (panes 6 and 7).
WorkspaceEntry sampleEntry() { return sampleTables().workspaces[0]; }

TEST(WorkspaceEntry, ValidateHoldsAnEntryTogether) {
  const EntryCase cases[] = {
      {"as built", [](WorkspaceEntry&) {}, true},
      {"no window", [](WorkspaceEntry& w) { w.windows.clear(); }, false},
      {"17 windows",
       [](WorkspaceEntry& w) {
         // Cut down to one window with one tab and pane 1, so that the entry can grow to 17
         // windows without breaking another rule.
         w.windows.resize(1);
         w.windows[0].tabs.resize(1);
         w.windows[0].tabs[0].tree = treeOf({1});
         // The remaining tab has a single pane, and a zoom there is refused by itself, which would
         // hide the window count.
         w.windows[0].zoomedPane = 0;
         // The first pair is the one for pane 1. Every pane in the trees needs exactly one pair,
         // so the others must go.
         w.paneSessions.resize(1);
         // Adds 16 windows to the one kept. Windows count from 101, tabs from 201 and panes from
         // 301, so no number repeats.
         for (uint32_t i = 1; i < 17; ++i) {
           w.windows.push_back(windowOf(100 + i, {tabOf(200 + i, treeOf({static_cast<int32_t>(300 + i)}))}));
           w.windows.back().activeTab = 200 + i;
           w.paneSessions.push_back(WorkspacePane{300 + i, 1});
         }
         w.activeWindow = 101;
       },
       false},
      {"16 windows of 32 tabs",
       [](WorkspaceEntry& w) {
         w.windows.clear();
         w.paneSessions.clear();
         for (uint32_t i = 0; i < 16; ++i) {
           std::vector<TabEntry> tabs;
           for (uint32_t t = 0; t < 32; ++t) {
             // Panes run from 1 to 512 without a gap: the first tab of the second window (i = 1, t
             // = 0) gets pane 33. Tab numbers run from 100 to 611 in the same way.
             const auto pane = static_cast<int32_t>(1 + i * 32 + t);
             tabs.push_back(tabOf(100 + i * 32 + t, treeOf({pane})));
             // All 512 panes name session 9, which is allowed, since panes may share a session.
             w.paneSessions.push_back(WorkspacePane{static_cast<uint32_t>(pane), 9});
           }
           w.windows.push_back(windowOf(1 + i, std::move(tabs)));
           // The last tab is made the active one, number 131 in the first window and 611 in the
           // last, so the lookup has to reach the end of a full list.
           w.windows.back().activeTab = 100 + i * 32 + 31;
         }
         w.activeWindow = 16;
       },
       true},
      {"33 tabs",
       [](WorkspaceEntry& w) {
         // Window 5 already has tab 6, so 32 more make 33. Each new tab brings its own pane and
         // pair, which leaves the tab count as the only fault.
         for (uint32_t t = 0; t < 32; ++t) {
           w.windows[1].tabs.push_back(tabOf(100 + t, treeOf({static_cast<int32_t>(100 + t)})));
           w.paneSessions.push_back(WorkspacePane{100 + t, 9});
         }
       },
       false},
      {"two windows numbered alike", [](WorkspaceEntry& w) { w.windows[1].number = 2; }, false},
      {"window number 0", [](WorkspaceEntry& w) { w.windows[1].number = 0; }, false},
      {"a tab number in two windows", [](WorkspaceEntry& w) {
         w.windows[1].tabs[0].number = 4;
         // The active tab follows the renumbered tab; otherwise the window would point at a tab it
         // no longer has and be refused for that instead.
         w.windows[1].activeTab = 4;
       }, false},
      {"tab number 0", [](WorkspaceEntry& w) { w.windows[0].tabs[1].number = 0; }, false},
      {"a pane in two tabs", [](WorkspaceEntry& w) { w.windows[1].tabs[0].tree = treeOf({6, 5}); }, false},
      {"a tree that fails its check", [](WorkspaceEntry& w) { w.windows[1].tabs[0].tree.nodeCount = 2; }, false},
      {"zoom 0", [](WorkspaceEntry& w) { w.windows[0].zoomedPane = 0; }, true},
      {"zoom on a single-pane tab",
       [](WorkspaceEntry& w) {
         // Tab 4 becomes the shown tab and pane 5 is in it, so the zoom is refused only because
         // the tab has no other pane.
         w.windows[0].activeTab = 4;
         w.windows[0].zoomedPane = 5;
       },
       false},
      {"zoom on a pane of another tab", [](WorkspaceEntry& w) { w.windows[0].zoomedPane = 5; }, false},
      {"zoom on pane -1", [](WorkspaceEntry& w) { w.windows[0].zoomedPane = UINT32_MAX; }, false},
      {"zoom on a pane of the shown tab", [](WorkspaceEntry& w) { w.windows[0].zoomedPane = 4; }, true},
      {"an active tab of no tab of its window", [](WorkspaceEntry& w) { w.windows[0].activeTab = 6; }, false},
      {"an active window that is none", [](WorkspaceEntry& w) { w.activeWindow = 3; }, false},
      {"a pair too many", [](WorkspaceEntry& w) { w.paneSessions.push_back(WorkspacePane{99, 1}); }, false},
      {"a pair too few", [](WorkspaceEntry& w) { w.paneSessions.pop_back(); }, false},
      {"a pane listed twice", [](WorkspaceEntry& w) { w.paneSessions.back().paneID = 1; }, false},
      {"two panes of one session", [](WorkspaceEntry& w) { w.paneSessions[1].sessionID = 1; }, true},
  };
  for (const EntryCase& c : cases) {
    // The sample is built anew for each row, so one row's damage cannot reach the next.
    WorkspaceEntry entry = sampleEntry();
    c.change(entry);
    EXPECT_EQ(entry.validate(), c.valid) << c.name;
  }
}

// A successful applyTo replaces the arrangement's windows with those of the entry and keeps the
// entry's own numbers. A refused entry must leave the single starting window in place.
TEST(WorkspaceEntry, ApplyToRebuildsTheArrangementOrLeavesIt) {
  const WorkspaceEntry entry = sampleEntry();
  auto allocator = std::make_shared<IdAllocator>();
  allocator->next = {1, 1, 40, 40, 60, 1};
  // Copied before the workspace is built, so the comparison below shows that neither the
  // construction nor applyTo draws a number from the allocator.
  const IdAllocator before = *allocator;
  Workspace workspace(allocator, 2, 3, 1);
  ASSERT_TRUE(entry.applyTo(workspace.arrangement));
  EXPECT_EQ(allocator->next, before.next);
  const Arrangement& a = workspace.arrangement;
  ASSERT_EQ(a.windowCount(), 2);
  EXPECT_EQ(a.activeWindow, 5u);
  EXPECT_EQ(a.windows[0].windowID, 2u);
  EXPECT_EQ(a.windows[0].tabCount(), 2);
  EXPECT_EQ(a.windows[0].tabs[0].name, "code");
  EXPECT_EQ(a.zoomedPane(2), 2u);
  EXPECT_EQ(a.activeTabID(5), 6u);
  const LayoutTree& tree = a.windows[0].tabs[0].tree;
  const LayoutTree& sent = entry.windows[0].tabs[0].tree;
  // The tree must come back slot for slot, not merely with the same shape: the same slots in use
  // and the same root and focus.
  EXPECT_EQ(tree.used, sent.used);
  EXPECT_EQ(std::tie(tree.root, tree.focus, tree.leafCount), std::tie(sent.root, sent.focus, sent.leafCount));
  for (int32_t slot = 0; slot < kLayoutSlots; ++slot) {
    // What an unused slot contains carries no meaning, so it is not compared.
    if (!sent.isUsed(slot)) continue;
    EXPECT_EQ(tree.nodes[static_cast<std::size_t>(slot)].paneID, sent.nodes[static_cast<std::size_t>(slot)].paneID);
    // The ratios are compared exactly, as they are to be copied and not recomputed.
    EXPECT_EQ(tree.nodes[static_cast<std::size_t>(slot)].ratio, sent.nodes[static_cast<std::size_t>(slot)].ratio);
  }

  WorkspaceEntry broken = entry;
  // The entry's windows are 2 and 5, so 3 names none of them. The count and window number checked
  // afterwards show that nothing was replaced before the refusal.
  broken.activeWindow = 3;
  Workspace untouched(allocator, 2, 3, 1);
  EXPECT_FALSE(broken.applyTo(untouched.arrangement));
  ASSERT_EQ(untouched.arrangement.windowCount(), 1);
  EXPECT_EQ(untouched.arrangement.windows[0].windowID, 2u);
}

struct TablesCase {
  const char* name;
  void (*change)(WorkspaceTables&);
  bool valid;
};

// A counter holds the next number to issue, so each number in use must lie below it: with a
// highest window number of 13, a counter of 13 is refused and 14 accepted. A counter of 0 sets no
// such bound. Windows, tabs and panes must be unique across workspaces, and workspaces and kept
// records share one set of numbers.
TEST(WorkspaceTables, ValidateChecksNumbersRecordsLabelsAndTags) {
  const TablesCase cases[] = {
      {"as built", [](WorkspaceTables&) {}, true},
      {"window counter at a window's number", [](WorkspaceTables& t) { t.idCounters[2] = 13; }, false},
      {"window counter just past the numbers", [](WorkspaceTables& t) { t.idCounters[2] = 14; }, true},
      {"tab counter at a tab's number", [](WorkspaceTables& t) { t.idCounters[3] = 15; }, false},
      {"pane counter at a pane's number", [](WorkspaceTables& t) { t.idCounters[4] = 24; }, false},
      {"counters of 0 bound nothing", [](WorkspaceTables& t) { t.idCounters = {0, 0, 0, 0, 0, 0}; }, true},
      {"session counter at a workspace's number", [](WorkspaceTables& t) { t.nextSession = 21; }, false},
      {"a window number in two workspaces", [](WorkspaceTables& t) { t.workspaces[1].windows[0].number = 13; t.workspaces[1].activeWindow = 13; }, false},
      {"a tab number in two workspaces", [](WorkspaceTables& t) { t.workspaces[1].windows[0].tabs[0].number = 14; t.workspaces[1].windows[0].activeTab = 14; }, false},
      {"a pane in two workspaces",
       [](WorkspaceTables& t) {
         t.workspaces[1].windows[0].tabs[0].tree = treeOf({20});
         // The pair is changed along with the tree, so the entry still passes its own check and
         // only the comparison between workspaces can refuse it.
         t.workspaces[1].paneSessions[0].paneID = 20;
       },
       false},
      {"two workspaces numbered alike", [](WorkspaceTables& t) { t.workspaces[1].number = 1; }, false},
      {"a kept record numbered as a workspace", [](WorkspaceTables& t) { t.keptRecords[0].workspaceID = 12; }, false},
      {"two kept records numbered alike", [](WorkspaceTables& t) { t.keptRecords[1].workspaceID = 20; }, false},
      {"a kept record numbered past the counter", [](WorkspaceTables& t) { t.keptRecords[1].workspaceID = 30; }, false},
      {"a pair of session 0", [](WorkspaceTables& t) { t.workspaces[1].paneSessions[0].sessionID = 0; }, false},
      {"a pair of a session not yet issued", [](WorkspaceTables& t) { t.workspaces[1].paneSessions[0].sessionID = 30; }, false},
      {"an entry that fails its own check", [](WorkspaceTables& t) { t.workspaces[2].activeWindow = 1; }, false},
      {"a structure record without copy holds anything",
       [](WorkspaceTables& t) { t.structureRecords[2].slot.body = {1, 2, 3}; }, true},
      {"two structure records of one workspace", [](WorkspaceTables& t) { t.structureRecords[1].workspaceID = 1; }, false},
      {"a structure record of an unissued number", [](WorkspaceTables& t) { t.structureRecords[2].workspaceID = 31; }, false},
      {"a structure record a revision behind", [](WorkspaceTables& t) { t.structureRecords[0].slot.revision = 3; }, false},
      {"a structure record of another workspace", [](WorkspaceTables& t) { t.structureRecords[0].workspaceID = 8; t.structureRecords[1].workspaceID = 1; }, false},
      {"a structure record with a trailing byte",
       [](WorkspaceTables& t) {
         // The bytes are copied, lengthened and put back as a new published buffer. The record
         // before the extra byte is intact, so the refusal shows that a reader must reach the
         // exact end.
         auto copy = std::make_shared<std::vector<uint8_t>>(*t.structureRecords[0].slot.published);
         copy->push_back(0);
         t.structureRecords[0].slot.published = copy;
       },
       false},
      {"the label here", [](WorkspaceTables& t) { t.labels[1].label = "here"; }, false},
      {"a label of 65 bytes", [](WorkspaceTables& t) { t.labels[1].label.assign(65, 'x'); }, false},
      {"an empty label", [](WorkspaceTables& t) { t.labels[1].label.clear(); }, false},
      {"two labels of one object", [](WorkspaceTables& t) { t.labels[1] = LabelEntry{ObjectKind::Workspace, 1, "other"}; }, false},
      {"a label of a client at the counter", [](WorkspaceTables& t) { t.labels[5].number = 12; }, false},
      {"a label of a client below the counter", [](WorkspaceTables& t) { t.labels[5].number = 11; }, true},
      {"a label of kind 6", [](WorkspaceTables& t) { t.labels[5].kind = static_cast<ObjectKind>(6); }, false},
      {"tags differing only in case", [](WorkspaceTables& t) { t.tags[1].tags = {"Build", "build"}; }, false},
      {"an empty tag list", [](WorkspaceTables& t) { t.tags[1].tags.clear(); }, false},
      {"two tag entries of one object", [](WorkspaceTables& t) { t.tags[1] = TagEntry{ObjectKind::Workspace, 8, {"y"}}; }, false},
      {"an empty tag", [](WorkspaceTables& t) { t.tags[1].tags = {""}; }, false},
      {"a tag of a window not yet issued", [](WorkspaceTables& t) { t.tags[2].number = 40; }, false},
  };
  for (const TablesCase& c : cases) {
    WorkspaceTables tables = sampleTables();
    c.change(tables);
    EXPECT_EQ(tables.validate(), c.valid) << c.name;
  }
}

// Kinds 0 and 1 are both measured against nextSession, which is why 2 is issued and 3 is not for
// either. Number 0 is never issued, and a kind of 6 has no numbers at all.
TEST(WorkspaceTables, IssuedNumbersFollowTheirCounters) {
  WorkspaceTables tables;
  // A window counter of 5 means 4 was issued and 5 was not. The zero for kind 3 lifts the bound up
  // to 0xFFFFFFFF, but 0x100000000 is still refused because it does not fit in 32 bits.
  tables.idCounters = {0, 0, 5, 0, 7, 0};
  tables.nextSession = 3;
  tables.nextClient = 0;
  struct Case {
    uint8_t kind;
    uint64_t number;
    bool issued;
  };
  const Case cases[] = {
      {2, 4, true},          {2, 5, false},         {3, 0xFFFFFFFF, true}, {3, 0x100000000, false},
      {4, 6, true},          {4, 7, false},         {0, 2, true},          {0, 3, false},
      {1, 2, true},          {1, 3, false},         {5, 0xFFFFFFFF, true}, {2, 0, false},
      {6, 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tables.isIssuedId(c.kind, c.number), c.issued) << int(c.kind) << ":" << c.number;
  }
}

}  // namespace
}  // namespace talvenrik
