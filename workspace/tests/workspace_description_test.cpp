/*
 * Checks the published workspace descriptions at each stage of their making. The first tests feed
 * recorded layouts to describeRecordedWorkspace, then build a live arrangement and merge it with
 * kept records through buildWorkspaceDescriptions. The later ones take the parts that work on
 * panes: the status text, the activity code, the merging of summaries and the finishing pass that
 * carries counts upwards. Small builders make layouts, pane sizes, status records and summaries,
 * so a case states only the values it is about.
 */
#include "workspace/workspace_description.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvenrik {
namespace {

// With no children the node is read as a leaf by describeRecordedLayout, whatever its isLeaf says.
LayoutSpec leaf(std::string title = {}) {
  LayoutSpec node;
  node.title = std::move(title);
  return node;
}

// Both isLeaf 0 and two children are needed for the node to be described as a split. Axis 1 stacks
// the children as rows; 0 sets them side by side as columns.
LayoutSpec split(uint8_t axis, LayoutSpec first, LayoutSpec second) {
  LayoutSpec node;
  node.isLeaf = 0;
  node.axis = axis;
  node.children.push_back(std::move(first));
  node.children.push_back(std::move(second));
  return node;
}

// Packs a size the way the record holds it, columns in the low 16 bits and rows in the high 16: 80
// × 24 is 24 * 65536 + 80 = 1572944. The cast comes before the shift because a uint16_t would be
// promoted to a signed int, which large row counts would overflow.
RecordedPaneInfo paneOf(uint16_t columns, uint16_t rows) {
  RecordedPaneInfo info;
  info.size = columns | (static_cast<uint32_t>(rows) << 16);
  return info;
}

// ASSERT_EQ can only be used in a function returning void, so this stands apart from status(),
// which returns a record. A failure leaves this helper alone; the calling test runs on.
void setText(TextBuffer& buffer, std::string_view text) { ASSERT_EQ(buffer.assign(text.size(), text.data()).ok, 1); }

// A progress of -1 means no percentage, while 0 is a real one and is shown. The kind is stored as
// the record's reason and tells apart the ways of being blocked (state 4).
StatusRecord status(std::string_view id, std::string_view app, uint8_t state, uint8_t kind = 0, int32_t progress = -1,
                    std::string_view title = {}, std::string_view message = {}) {
  StatusRecord record;
  setText(record.id, id);
  setText(record.app, app);
  setText(record.title, title);
  setText(record.message, message);
  record.state = state;
  record.reason = kind;
  record.progress = progress;
  return record;
}

// ---- Layouts and the recorded workspaces ----

TEST(WorkspaceDescription, RecordedLayoutsAreSizedAndPlacedAlongTheirAxis) {
  WorkspaceRecord record;
  record.name = "kept";
  // The tab's focused leaf is 5 though it has two leaves; the window's active tab is 0 and its
  // zoomed leaf -1, for none.
  record.windows.push_back(PlanWindow{{PlanTab{"t", split(0, leaf("a"), leaf("b")), 5}}, 0, -1});
  // Entries are matched to leaves in depth-first order, so "a" gets 80 × 24 and "b" 40 × 24.
  record.panes = {paneOf(80, 24), paneOf(40, 24)};
  const WorkspaceDescription described = describeRecordedWorkspace(9, record);
  EXPECT_EQ(described.state, kDescribedKept);
  ASSERT_EQ(described.windows.size(), 1u);
  const TabDescription& tab = described.windows[0].tabs[0];
  // Along axis 0 the columns add up, 80 + 40, while the rows take the larger of 24 and 24.
  EXPECT_EQ(tab.root.columns, 120);
  EXPECT_EQ(tab.root.rows, 24);
  ASSERT_EQ(tab.root.children.size(), 2u);
  EXPECT_EQ(tab.root.children[1].column, 80);
  EXPECT_EQ(tab.root.children[1].row, 0);
  EXPECT_EQ(tab.focusedPaneIndex, 1u);  // 5 clamped to the last pane
  ASSERT_EQ(tab.panes.size(), 2u);
  EXPECT_EQ(tab.panes[1].metadata.title, "b");
  EXPECT_EQ(tab.panes[1].metadata.columns, 40);

  // A third leaf without an entry is 1 × 1 with empty texts.
  record.windows[0].tabs[0].layout = split(1, split(0, leaf(), leaf()), leaf());
  const WorkspaceDescription short_ = describeRecordedWorkspace(9, record);
  const TabDescription& three = short_.windows[0].tabs[0];
  ASSERT_EQ(three.panes.size(), 3u);
  EXPECT_EQ(three.root.children[1].rows, 1);
  EXPECT_EQ(three.root.children[1].columns, 1);
  // The upper split is 120 × 24 and the leaf below it 1 × 1: rows add to 25 along axis 1, and
  // columns stay at the larger, 120.
  EXPECT_EQ(three.root.rows, 25);
  EXPECT_EQ(three.root.columns, 120);
}

TEST(WorkspaceDescription, RecordedIndicesAreClampedOrIgnored) {
  WorkspaceRecord record;
  record.windows.push_back(PlanWindow{});  // no tabs: left out, but counted
  // The first tab's focused leaf is below zero. The window's active tab is 1, and its zoomed leaf
  // 2 is one past that tab's two leaves.
  record.windows.push_back(PlanWindow{{PlanTab{"a", leaf(), -3}, PlanTab{"b", split(0, leaf(), leaf()), 0}}, 1, 2});
  record.windows.push_back(PlanWindow{{PlanTab{"c", leaf(), 0}, PlanTab{"d", leaf(), 0}}, 0, 0});
  // This counts the window without tabs, so it names the third recorded window, which is at index
  // 1 once the first is left out.
  record.activeWindow = 2;
  record.windowLabels = {"zero", "one", "two"};
  // Tab labels run on across windows: "ta" and "tb" go to the second window, "tc" to the first tab
  // of the third, and the last tab finds none.
  record.tabLabels = {"ta", "tb", "tc"};
  // Four entries for five leaves, also counted across tabs and windows. Tab "a" takes the first,
  // "b" the next two, "c" the 24 × 80 one, and "d" is left without.
  record.panes = {paneOf(80, 24), paneOf(80, 24), paneOf(80, 24), paneOf(24, 80)};
  const WorkspaceDescription described = describeRecordedWorkspace(3, record);
  ASSERT_EQ(described.windows.size(), 2u);
  EXPECT_EQ(described.activeWindowIndex, 1u);
  EXPECT_EQ(described.windows[0].label, "one");
  EXPECT_EQ(described.windows[0].hasZoom, 0);  // zoom 2 = the active tab's pane count
  // The recorded -3 is raised to 0.
  EXPECT_EQ(described.windows[0].tabs[0].focusedPaneIndex, 0u);
  EXPECT_EQ(described.windows[0].tabs[1].active, 1);
  EXPECT_EQ(described.windows[1].hasZoom, 1);
  EXPECT_EQ(described.windows[1].tabs[0].label, "tc");
  EXPECT_EQ(described.windows[1].tabs[1].label, "");  // running tab index 3 has none
  EXPECT_EQ(described.windows[1].tabs[0].panes[0].metadata.rows, 80);
  EXPECT_EQ(described.windows[1].tabs[0].panes[0].metadata.columns, 24);
  // The metadata of a pane without an entry keeps 0 rows; the minimum of one cell applies to its
  // layout node only.
  EXPECT_EQ(described.windows[1].tabs[1].panes[0].metadata.rows, 0);

  // A record whose only window has no tabs still gives a workspace, with no windows and the active
  // index at 0.
  WorkspaceRecord empty;
  empty.windows.push_back(PlanWindow{});
  const WorkspaceDescription none = describeRecordedWorkspace(4, empty);
  EXPECT_TRUE(none.windows.empty());
  EXPECT_EQ(none.activeWindowIndex, 0u);
}

TEST(WorkspaceDescription, OpenWorkspacesComeFromTheirArrangementsBeforeKeptOnesOfTheSameNumber) {
  auto allocator = std::make_shared<IdAllocator>();
  Arrangement arrangement;
  arrangement.construct(allocator, 1, 1, 1);
  ASSERT_TRUE(arrangement.makeWindow());  // window 2, tab 2, pane 2
  const uint32_t tab = arrangement.addTab(2);
  ASSERT_NE(tab, 0u);
  LayoutTree& tree = arrangement.findWindow(1)->shownTab().tree;
  // Pane 7 joins pane 1 in window 1's tab, so that focus and zoom can point at a pane that is not
  // the first.
  ASSERT_GE(tree.splitLeaf(7, 1, 0, true, false, 0.5f), 0);
  ASSERT_TRUE(arrangement.focusPane(1, 7));
  ASSERT_TRUE(arrangement.toggleZoom(1, 7));
  // Window 1 keeps its zoom while window 2 is the active one: the zoom has to be described for a
  // window that is not active.
  ASSERT_TRUE(arrangement.activateWindow(2));
  LabelRegistry labels;
  ASSERT_EQ(labels.set(ObjectKind::Window, 2, "second"), 0);
  // Every leaf is 80 × 24.
  const DescribeTabLayout describe = [](const LayoutTree& layout, int32_t node, uint32_t,
                                        std::vector<PaneDescription>& out) {
    // Panes are appended to out in the same order as the children. The focus and zoom indices are
    // positions in out, so the two orders have to agree.
    std::vector<uint32_t> panes;
    layout.collectPanes(node, panes);
    LayoutNodeDescription root;
    for (const uint32_t pane : panes) {
      PaneDescription described;
      described.paneID = pane;
      out.push_back(described);
      LayoutNodeDescription child;
      child.rows = 24;
      child.columns = 80;
      root.children.push_back(child);
    }
    // A tab with one pane has that leaf as its root, without a split around it.
    if (root.children.size() == 1) return root.children[0];
    root.sizeFromChildren();
    return root;
  };
  WorkspaceRecord record;
  record.windows.push_back(PlanWindow{{PlanTab{"k", leaf(), 0}}, 0, -1});
  record.panes = {paneOf(80, 24)};
  // Given as 8 then 2, to show the sorting by number. Workspace 2 has no arrangement and is
  // described without windows.
  const OpenWorkspaceInput open[] = {{8, "open", &arrangement, 0, 1}, {2, "two", nullptr, 0, 0}};
  // Number 8 is both open and kept, and both are described. The entry without a record is skipped,
  // which makes three workspaces, not four.
  const KeptWorkspaceInput kept[] = {{8, &record}, {1, nullptr}};
  const published::HostDescription host = buildWorkspaceDescriptions(open, kept, labels, nullptr, describe);
  ASSERT_EQ(host.workspaces.size(), 3u);
  EXPECT_EQ(host.workspaces[0].workspaceID, 2u);
  EXPECT_TRUE(host.workspaces[0].windows.empty());
  const WorkspaceDescription& live = host.workspaces[1];
  EXPECT_EQ(live.state, kDescribedRestored);
  // Equal numbers keep the order they were added in, and open workspaces are added first.
  EXPECT_EQ(host.workspaces[2].state, kDescribedKept);
  ASSERT_EQ(live.windows.size(), 2u);
  EXPECT_EQ(live.activeWindowIndex, 1u);
  EXPECT_EQ(live.windows[1].label, "second");
  EXPECT_EQ(live.windows[1].tabs.size(), 2u);
  const WindowDescription& first = live.windows[0];
  EXPECT_EQ(first.hasZoom, 1);
  EXPECT_EQ(first.zoomPaneIndex, 1u);
  EXPECT_EQ(first.tabs[0].focusedPaneIndex, 1u);
  EXPECT_EQ(first.tabs[0].root.columns, 160);
  EXPECT_EQ(first.tabs[0].root.children[1].column, 80);
  // The describer above sets neither flag, and the arrangement step stores only indices, so the
  // flags on the pane come from the finishing pass.
  EXPECT_EQ(first.tabs[0].panes[1].zoomed, 1);
  EXPECT_EQ(first.tabs[0].panes[1].focused, 1);
  // A kept workspace's panes are neutral: code 0, counted.
  EXPECT_EQ(host.workspaces[2].activity.code, ActivityCode::None);
  EXPECT_EQ(host.workspaces[2].activity.paneCount, 1);
  // Window 1 has panes 1 and 7, window 2 has one pane in each of its two tabs, and the kept
  // workspace adds one: 2 + 2 + 1.
  EXPECT_EQ(host.activity.paneCount, 5);
}

// ---- Status texts and activity ----

TEST(WorkspaceDescription, StatusTextsSayAppStateProgressAndDetails) {
  struct Case {
    const char* name;
    std::vector<StatusRecord> records;
    std::string text;
  };
  std::vector<Case> cases;
  // The full form: app, state, percentage, then title and message, each after a dash.
  cases.push_back({"one record", {}, "build: Working 40% \u2014 compiling \u2014 step 3"});
  cases.back().records.push_back(status("", "build", 2, 0, 40, "compiling", "step 3"));
  cases.push_back({"app of a prefix", {}, "tool: Done"});
  cases.back().records.push_back(status("a", "tool", 1));
  // This record wins over the idle one but names no app, so the text takes "tool" from record "a",
  // whose id is a leading part of "a/b/c".
  cases.back().records.push_back(status("a/b/c", "", 3));
  cases.push_back({"the later of equals", {}, "second: Idle"});
  cases.back().records.push_back(status("x", "first", 1));
  cases.back().records.push_back(status("y", "second", 1));
  cases.push_back({"question", {}, "Waiting for input"});
  cases.back().records.push_back(status("q", "", 4, 2));
  cases.push_back({"authentication", {}, "Authentication needed"});
  cases.back().records.push_back(status("q", "", 4, 3));
  cases.push_back({"approval", {}, "Approval needed 0%"});
  // Kind 1 is an approval, 2 a question and 3 an authentication. The progress of 0 still prints as
  // "0%".
  cases.back().records.push_back(status("q", "", 4, 1, 0));
  cases.push_back({"invisible title", {}, "Failed \u2014 "});
  // Two zero-width spaces: the title is not empty, so the dash is written, but nothing visible
  // follows it.
  cases.back().records.push_back(status("f", "", 5, 0, -1, "\u200b\u200b"));
  cases.push_back({"controls dropped", {}, "Done \u2014 ab"});
  // The tab character is dropped without a space in its place.
  cases.back().records.push_back(status("d", "", 3, 0, -1, "a\tb"));
  for (Case& c : cases) {
    StatusRecordList list;
    // Moving the records out is why the loop takes its cases by non-const reference; name and text
    // are still intact for the check below.
    list.records = std::move(c.records);
    EXPECT_EQ(paneStatusText(list, PaneMetadata{}), c.text) << c.name;
  }
  // With no records at all, the text comes from the pane's indicator.
  PaneMetadata indicated;
  indicated.indicator = MetadataIndicator{1, 2, 3, "busy"};
  EXPECT_EQ(paneStatusText(StatusRecordList{}, indicated), "busy");
}

TEST(WorkspaceDescription, ActivityCodesFollowTheirPrecedence) {
  struct Case {
    const char* name;
    uint8_t state;  // of the only record, 0 for none
    uint8_t kind;
    bool shell;
    std::optional<int32_t> exit;
    uint8_t progress;
    bool bell;
    ActivityCode code;
  };
  // Each row sets a signal against a weaker one or against none. A progress state of 2 turns an
  // idle record into Failed, a bell raises a done one to Attention, and a shell in the foreground
  // is Idle unless its last command exited with non-zero status.
  const Case cases[] = {
      {"failed command", 0, 0, true, 1, 0, false, ActivityCode::Failed},
      {"shell, no status", 0, 0, true, std::nullopt, 0, false, ActivityCode::Idle},
      {"progress error", 1, 0, false, std::nullopt, 2, false, ActivityCode::Failed},
      {"bell over done", 3, 0, false, std::nullopt, 0, true, ActivityCode::Attention},
      {"blocked", 4, 2, false, std::nullopt, 0, false, ActivityCode::Blocked},
      {"progress only", 0, 0, false, std::nullopt, 3, false, ActivityCode::Working},
      {"nothing known", 0, 0, false, std::nullopt, 0, false, ActivityCode::Running},
  };
  for (const Case& c : cases) {
    StatusRecordList list;
    // State 0 adds no record, so the metadata alone decides the code.
    if (c.state != 0) list.records.push_back(status("s", "", c.state, c.kind));
    PaneMetadata metadata;
    metadata.shellInForeground = c.shell;
    metadata.lastExitStatus = c.exit;
    metadata.progressState = c.progress;
    metadata.bell = c.bell;
    const ActivitySummary summary = paneActivity(list, metadata);
    EXPECT_EQ(summary.code, c.code) << c.name;
    // The kind is reported for Blocked only; under another code it has to be 0.
    EXPECT_EQ(summary.blockedKind, c.code == ActivityCode::Blocked ? c.kind : 0) << c.name;
  }
}

// The summary of a single pane. Code None still counts the pane but adds nothing to codeCount.
ActivitySummary summaryOf(ActivityCode code, uint8_t progressState = 0, uint8_t percent = 0, uint8_t kind = 0) {
  ActivitySummary summary;
  summary.code = code;
  summary.codeCount = code == ActivityCode::None ? 0 : 1;
  summary.paneCount = 1;
  summary.progressState = progressState;
  summary.progressPercent = percent;
  summary.blockedKind = kind;
  return summary;
}

TEST(WorkspaceDescription, SummariesMergeByCodeCountsAndProgress) {
  // Blocked outranks Working and Idle, so codeCount is the two blocked entries while paneCount
  // covers the four.
  const ActivitySummary codes[] = {summaryOf(ActivityCode::Working), summaryOf(ActivityCode::Blocked, 0, 0, 0),
                                   summaryOf(ActivityCode::Blocked, 0, 0, 2), summaryOf(ActivityCode::Idle)};
  const ActivitySummary merged = mergeActivitySummaries(codes);
  EXPECT_EQ(merged.code, ActivityCode::Blocked);
  EXPECT_EQ(merged.codeCount, 2);
  EXPECT_EQ(merged.paneCount, 4);
  EXPECT_EQ(merged.blockedKind, 2);  // the first non-zero kind at the winning code

  struct Progress {
    const char* name;
    std::vector<ActivitySummary> entries;
    uint8_t state;
    uint8_t percent;
  };
  // Normal progress (1) beats paused (4) and keeps the lowest percentage, 30 of 70 and 30.
  // Indeterminate (3) beats normal and has no percentage. A percentage of 120 is capped at 100,
  // even when there is just one entry to merge.
  const Progress cases[] = {
      {"normal 70, normal 30, paused",
       {summaryOf(ActivityCode::Working, 1, 70), summaryOf(ActivityCode::Working, 1, 30),
        summaryOf(ActivityCode::Working, 4, 0)},
       1, 30},
      {"normal 50, indeterminate",
       {summaryOf(ActivityCode::Working, 1, 50), summaryOf(ActivityCode::Working, 3, 0)},
       3, 0},
      {"paused, normal 120", {summaryOf(ActivityCode::Working, 4, 0), summaryOf(ActivityCode::Working, 1, 120)}, 1, 100},
      {"single normal 120", {summaryOf(ActivityCode::Working, 1, 120)}, 1, 100},
      {"none", {}, 0, 0},
  };
  for (const Progress& c : cases) {
    const ActivitySummary result = mergeActivitySummaries(c.entries);
    EXPECT_EQ(result.progressState, c.state) << c.name;
    EXPECT_EQ(result.progressPercent, c.percent) << c.name;
  }
  EXPECT_EQ(mergeActivitySummaries({}), ActivitySummary{});
}

TEST(WorkspaceDescription, TheFinishingPassRepairsCountsAndSummarisesUpwards) {
  published::HostDescription host;
  // The references taken here stay valid because each of these vectors gets one element; only
  // tab.panes grows, and pane is not used past its own round.
  WorkspaceDescription& workspace = host.workspaces.emplace_back();
  // E0 cannot be followed by 80 in UTF-8, so each byte becomes its own replacement character. The
  // literal is split because "A" would otherwise be read as another hex digit.
  workspace.name = "\xE0\x80" "A";
  // The start of a four-byte sequence that is cut off: its two bytes together become one
  // replacement character.
  workspace.label = "end\xF0\x9F";
  WindowDescription& window = workspace.windows.emplace_back();
  TabDescription& tab = window.tabs.emplace_back();
  // A stamp of 0 means none, so the earliest is 300, not 0.
  const uint64_t thirds[] = {0, 500, 300};
  for (int i = 0; i < 3; ++i) {
    PaneDescription& pane = tab.panes.emplace_back();
    pane.metadata.sessionStamp3 = thirds[i];
    pane.metadata.activityStamp = 10u * static_cast<uint64_t>(i);
    // Client 7 is listed twice on each pane; 20, 21 and 22 are on one pane each, and only 22 has
    // the flag that counts it as an agent. The tab therefore has three persons (7, 20, 21) and one
    // agent.
    pane.attachedClients = {{7, 0}, {7, 0}, {static_cast<uint32_t>(20 + i), static_cast<uint8_t>(i == 2 ? 1 : 0)}};
  }
  finishHostDescription(host);
  EXPECT_EQ(workspace.name, "\xEF\xBF\xBD\xEF\xBF\xBD" "A");
  EXPECT_EQ(workspace.label, "end\xEF\xBF\xBD");
  EXPECT_EQ(tab.earliestSessionStamp3, 300u);
  EXPECT_EQ(tab.latestActivityStamp, 20u);
  // The repeated client 7 is removed from the pane's own list, leaving two of three entries.
  EXPECT_EQ(tab.panes[0].attachedClients.size(), 2u);
  EXPECT_EQ(tab.personCount, 3);  // 7 once, 20, 21
  EXPECT_EQ(tab.agentCount, 1);
  EXPECT_EQ(workspace.personCount, 3);
  // Client 7 counts once here too; adding up the panes' persons would give 5.
  EXPECT_EQ(host.personCount, 3);
  EXPECT_EQ(host.agentCount, 1);
  EXPECT_EQ(host.earliestSessionStamp3, 300u);
  EXPECT_EQ(host.activity.code, ActivityCode::Running);
  // Three panes about which nothing is known, each counted as Running.
  EXPECT_EQ(host.activity.codeCount, 3);

  published::HostDescription empty;
  finishHostDescription(empty);
  EXPECT_EQ(empty.activity, ActivitySummary{});
  EXPECT_EQ(empty.personCount, 0);
}

}  // namespace
}  // namespace talvenrik
