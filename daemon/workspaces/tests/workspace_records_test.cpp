// Workspace records on a daemon in memory: what a held workspace's record
// says, the kept list and its trim, a workspace's end, the host state file,
// the set-aside of an unreadable file and the take-in of other hosts' files,
// all with files in a temporary directory.

#include "daemon/workspaces/workspace_records.h"

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/tests/scratch_directory.h"
#include "core/unique_fd.h"
#include "daemon/daemon.h"
#include "daemon/sessions/session.h"

namespace talvenrik {
namespace {

using test_support::readText;
using test_support::ScratchDirectory;
using test_support::writeText;

// Runs the record functions of a daemon with a fixed clock and a state file in a scratch
// directory. Sessions are made by hand without a program, and workspaces grow out of them. A held
// workspace is turned into a record; when it ends, that record may move to the kept list; the host
// state file stores both kinds, and take-in reads such files back into the kept list. The tests
// compare records, files on disk and the exact lines written to stderr.
uint64_t fixedNowSeconds = 1'700'000'000;
// The daemon's wall clock counts in milliseconds while records hold seconds, so 1,700,000,000 is
// returned as 1,700,000,000,000.
int64_t fixedClock() { return static_cast<int64_t>(fixedNowSeconds * 1000); }

// Sets up the parts of the daemon that records depend on: its instance number, clock, file path
// and the switch that allows recording. Sessions and workspaces are left to each test, which adds
// them through the helpers below.
struct RecordsDaemon : testing::Test {
  RecordsDaemon() {
    daemon.hostFacts.instanceId = 0x77;
    daemon.loopState.wallClock = fixedClock;
    // The other hosts' files in the take-in test follow the same pattern in the same directory,
    // which is how they come to lie beside this one.
    daemon.stateFile.layoutsPath = scratch.file("host-a.sock.layouts");
    daemon.stateFile.recordsEnabled = true;
  }
  ~RecordsDaemon() override { daemon.sessionTable.sessions.clear(); }

  // A session without a program, with a terminal of the given size.
  Session& addSession(uint32_t id, int32_t columns = 80, int32_t rows = 24) {
    // The session goes into the table by pointer, so the returned reference outlives later
    // additions. Note the order of the sizes: this helper takes columns first, while resize takes
    // rows first.
    auto session = std::make_unique<Session>();
    session->id = id;
    session->terminal = std::make_unique<Terminal>(0);
    (void)session->terminal->resize(rows, columns, true);
    daemon.sessionTable.sessions.push_back(std::move(session));
    return *daemon.sessionTable.sessions.back();
  }

  // A workspace of one pane shown by a new session of that number.
  Workspace& addWorkspace(uint32_t id, std::string name = {}) {
    Session& session = addSession(id);
    // The session brings no pane number of its own, so tests read the pane's number from the
    // workspace's first pane. The name has to be set before the call below, which builds the
    // workspace from the session.
    session.paneId = 0;
    session.workspaceName = std::move(name);
    return daemon.workspaceOfSession(session);
  }

  // Splits the workspace's focused pane for a new session `id`; the new pane.
  uint32_t split(Workspace& workspace, uint32_t id, uint8_t axis = 0) {
    // Does by hand what a split needs: takes a pane number, puts the leaf into the shown tab's
    // tree, adds a session and pairs the two in the workspace's pane list. An axis of 0 sets the
    // panes side by side and 1 stacks them.
    Arrangement& arrangement = workspace.arrangement;
    const uint32_t window = arrangement.activeWindow;
    const uint32_t pane = static_cast<uint32_t>(arrangement.allocator().take(ObjectKind::Pane));
    LayoutTree& tree = arrangement.findWindow(window)->shownTab().tree;
    EXPECT_GE(tree.splitLeaf(static_cast<int32_t>(pane), tree.focusedPane(), axis, true, false, 0.5f), 0);
    addSession(id);
    // The tree knows only pane numbers. Without this pair the new leaf would have no session to
    // take its facts from.
    workspace.panes.push_back(WorkspacePane{pane, id});
    return pane;
  }

  ScratchDirectory scratch;
  Daemon daemon;
};

// Returns void because ASSERT_EQ leaves the function with a plain return. A failure therefore ends
// this helper and not the test that called it.
void setText(TextBuffer& buffer, const std::string& text) { ASSERT_EQ(buffer.assign(text.size(), text.data()).ok, 1); }

// ---- Pane records ----

TEST_F(RecordsDaemon, APaneRecordTakesItsSessionsFactsOrDefaults) {
  // This size differs from the session's 120 by 40, so the checks below show which of the two a
  // pane was given.
  daemon.newSessions.columns = 100;
  daemon.newSessions.rows = 30;
  Session& session = addSession(3, 120, 40);
  session.sshDestination = "user@host";
  std::string title;
  // 666 signs of three bytes make 1998 bytes, more than a record keeps of a title.
  for (int i = 0; i < 2000 / 3; ++i) title += "\u20ac";  // three bytes each
  setText(session.terminal->windowTitle, title);
  setText(session.terminal->shellIntegrationState.workingDirectory, "/reported");
  (void)daemon.setLabel(ObjectKind::Pane, 5, "left");
  (void)daemon.setLabel(ObjectKind::Session, 3, "shell");
  const std::vector<std::string> tags = {"a", "b"};
  (void)daemon.setTags(ObjectKind::Session, 3, tags);
  std::vector<RecordedPaneInfo> out;
  // Pane 5 has the live session 3, and pane 6 names session 99, which does not exist.
  const std::vector<WorkspacePane> panes = {{5, 3}, {6, 99}};
  // The context carries the list to append to. Each buildPaneRecord call returns the layout part
  // of a pane and adds its size, labels and tags to that list, so the entries stand in call order.
  PaneRecordContext context{daemon, panes, out};

  const PaneLayoutRecord live = buildPaneRecord(context, 5);
  EXPECT_EQ(live.hasSshDestination, 1);
  EXPECT_EQ(live.sshDestination, "user@host");
  // 1023 bytes are 341 whole signs, so the cut does not split a character.
  EXPECT_EQ(live.title.size(), 1023u);
  EXPECT_EQ(live.workingDirectory, "/reported");
  // A session that is gone: empty texts, the daemon's size.
  const PaneLayoutRecord gone = buildPaneRecord(context, 6);
  EXPECT_EQ(gone.hasSshDestination, 0);
  EXPECT_TRUE(gone.title.empty());
  EXPECT_TRUE(gone.workingDirectory.empty());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].columns(), 120);
  // The terminal's own size wins over the daemon's 100 by 30, which is used only for the pane
  // whose session is gone.
  EXPECT_EQ(out[0].rows(), 40);
  EXPECT_EQ(out[0].label, "left");
  EXPECT_EQ(out[0].sessionLabel, "shell");
  EXPECT_EQ(out[0].sessionTags, tags);
  EXPECT_EQ(out[1].columns(), 100);
  EXPECT_EQ(out[1].rows(), 30);

  // A directory longer than a record keeps is dropped, not cut.
  setText(session.terminal->shellIntegrationState.workingDirectory, "/" + std::string(4999, 'd'));
  // The path is 5000 bytes long. Cutting a path would name a different directory, whereas a cut
  // title is still a usable title.
  EXPECT_TRUE(buildPaneRecord(context, 5).workingDirectory.empty());
}

TEST_F(RecordsDaemon, PaneEntriesFollowTheLeavesDepthFirst) {
  Workspace& workspace = addWorkspace(1, "w");
  const uint32_t first = workspace.panes[0].paneID;
  const uint32_t second = split(workspace, 2);
  // Split the first pane again, stacked: leaves are first, third, second.
  Arrangement& arrangement = workspace.arrangement;
  LayoutTree& tree = arrangement.findWindow(arrangement.activeWindow)->shownTab().tree;
  // The helper splits whichever pane has the focus, so the focus has to be on the first pane
  // before the third is made.
  ASSERT_TRUE(arrangement.focusPane(arrangement.activeWindow, first));
  const uint32_t third = split(workspace, 3, 1);
  (void)daemon.setLabel(ObjectKind::Pane, first, "p1");
  (void)daemon.setLabel(ObjectKind::Pane, second, "p2");
  (void)daemon.setLabel(ObjectKind::Pane, third, "p3");
  std::vector<RecordedPaneInfo> out;
  PaneRecordContext context{daemon, workspace.panes, out};
  // The tree is now a side-by-side split whose first child is a stacked pair, first over third,
  // and whose second child is the second pane. The walk appends to the list as it meets the
  // leaves, so the list order is the leaf order and not the order of creation.
  const LayoutSpec spec = layoutSpecFromPanes(tree, tree.root, context);
  ASSERT_EQ(spec.countLeaves(0), 3);
  EXPECT_EQ(spec.axis, 0);
  EXPECT_EQ(spec.children[0].axis, 1);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].label, "p1");
  // The third pane was made last but comes second, because it shares a branch with the first.
  EXPECT_EQ(out[1].label, "p3");
  EXPECT_EQ(out[2].label, "p2");

  struct Case {
    uint32_t pane;
    int32_t position;
  };
  // The last case is a pane the tree does not hold, which leaves the position at -1.
  for (const Case& c : {Case{first, 0}, Case{third, 1}, Case{second, 2}, Case{999, -1}}) {
    LeafPosition state{.target = static_cast<int32_t>(c.pane)};
    leafPositionOfPane(tree, tree.root, state);
    EXPECT_EQ(state.position, c.position) << c.pane;
    // The counter reaches 3 in each case, even when the first leaf is the target, so the walk goes
    // on counting after it has found its pane.
    EXPECT_EQ(state.counter, 3);
  }
}

// ---- Records of held workspaces ----

TEST_F(RecordsDaemon, AWorkspaceRecordSaysWindowsTabsLabelsAndTags) {
  Workspace& workspace = addWorkspace(1, "wr");
  const uint32_t first = workspace.panes[0].paneID;
  const uint32_t second = split(workspace, 2);
  Arrangement& arrangement = workspace.arrangement;
  const uint32_t window = arrangement.activeWindow;
  const uint32_t tab = arrangement.activeTabID(window);
  ASSERT_TRUE(arrangement.renameTab(window, tab, "main"));
  // Focus and zoom are set on the second pane, so both have to be recorded as 1. A record uses the
  // leaf's position from zero, since pane numbers would mean nothing to a later host.
  ASSERT_TRUE(arrangement.focusPane(window, second));
  ASSERT_TRUE(arrangement.toggleZoom(window, second));
  (void)daemon.setLabel(ObjectKind::Pane, first, "left");
  const std::vector<std::string> tags = {"alpha", "beta"};
  (void)daemon.setTags(ObjectKind::Window, window, tags);
  // The list holds another instance, this daemon's own 0x77 and a zero. The record is expected to
  // put the own number first, keep 0x55 once and leave the zero out.
  daemon.workspaceTable.workspaces[0]->daemonInstances = {0x55, 0x77, 0};

  const std::optional<WorkspaceRecord> record = daemon.recordWorkspaces(workspace);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->name, "wr");
  EXPECT_EQ(record->workspaceID, 1u);
  EXPECT_EQ(record->daemonInstances, (std::vector<uint64_t>{0x77, 0x55}));
  EXPECT_EQ(record->recordedUnixSeconds, fixedNowSeconds);
  ASSERT_EQ(record->windows.size(), 1u);
  EXPECT_EQ(record->windows[0].zoomedLeaf, 1);
  ASSERT_EQ(record->windows[0].tabs.size(), 1u);
  EXPECT_EQ(record->windows[0].tabs[0].name, "main");
  EXPECT_EQ(record->windows[0].tabs[0].focusedLeaf, 1);
  // Window tags and labels are lists with one entry per window, so a window without a label still
  // takes a place, as an empty string.
  EXPECT_EQ(record->windowTags, std::vector<std::vector<std::string>>{tags});
  EXPECT_EQ(record->windowLabels, std::vector<std::string>{""});
  EXPECT_EQ(record->tabLabels.size(), 1u);
  ASSERT_EQ(record->panes.size(), 2u);
  EXPECT_EQ(record->panes[0].label, "left");
  // The helper passes the ratio as a float and the record compares it as a double. The check can
  // be exact because 0.5 has the same value in both.
  EXPECT_EQ(record->windows[0].tabs[0].layout.ratio, 0.5);
}

TEST_F(RecordsDaemon, LimitsOfARecord) {
  // 64 panes are recorded; 65 are not, with a line naming the count.
  Workspace& many = addWorkspace(1, "many");
  // 63 splits on top of the first pane make 64. The axis alternates with the number, so the
  // recorded tree is a deep one with both kinds of split.
  for (uint32_t id = 2; id <= 64; ++id) {
    Arrangement& arrangement = many.arrangement;
    ASSERT_TRUE(arrangement.focusPane(arrangement.activeWindow, many.panes[0].paneID));
    (void)split(many, id, static_cast<uint8_t>(id % 2));
  }
  EXPECT_TRUE(daemon.recordWorkspaces(many));
  // A new tab comes with a pane of its own, which is the 65th. No session is added for it.
  const uint32_t extra = static_cast<uint32_t>(many.arrangement.addTab(many.arrangement.activeWindow));
  ASSERT_NE(extra, 0u);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(daemon.recordWorkspaces(many));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "daemon: workspace \"many\" holds 65 panes, more than a record keeps; it is not recorded\n");

  Workspace& named = addWorkspace(100);
  // 4096 bytes is the longest name that is still recorded. One byte more gives no record, and
  // unlike the pane limit it does so without a line on stderr.
  named.name.assign(4096, 'n');
  EXPECT_TRUE(daemon.recordWorkspaces(named));
  named.name.push_back('n');
  testing::internal::CaptureStderr();
  EXPECT_FALSE(daemon.recordWorkspaces(named));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // A tab name of 1030 bytes whose bytes 1023..1025 are one character.
  Workspace& tabbed = addWorkspace(200);
  const uint32_t window = tabbed.arrangement.activeWindow;
  tabbed.arrangement.findWindow(window)->shownTab().name = std::string(1023, 't') + "\u20ac" + "tttt";
  const std::optional<WorkspaceRecord> record = daemon.recordWorkspaces(tabbed);
  ASSERT_TRUE(record);
  // The character that straddles the limit is dropped whole together with the letters behind it,
  // because keeping part of it would leave broken UTF-8.
  EXPECT_EQ(record->windows[0].tabs[0].name, std::string(1023, 't'));
}

TEST_F(RecordsDaemon, TheHeldTimeMovesAtMostOnceAnHour) {
  Workspace& workspace = addWorkspace(1);
  struct Case {
    uint64_t held;
    uint64_t recorded;
  };
  const uint64_t now = fixedNowSeconds;
  // A held time less than 3600 seconds old is left alone, and at exactly 3600 it moves to now.
  // Zero, meaning no time yet, and a time five seconds in the future both become now as well.
  const Case cases[] = {{now - 3599, now - 3599}, {now - 3600, now}, {0, now}, {now + 5, now}, {now, now}};
  for (const Case& c : cases) {
    workspace.recordedUnixSeconds = c.held;
    const std::optional<WorkspaceRecord> record = daemon.recordWorkspaces(workspace);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->recordedUnixSeconds, c.recorded) << c.held;
    // The workspace's own time has to move with the record's. Otherwise the next record would
    // start from the old time again.
    EXPECT_EQ(workspace.recordedUnixSeconds, c.recorded) << c.held;
  }
}

// Makes an entry whose outer number and record number agree, as take-in leaves them. It has no
// windows or panes, which is enough for the ordering tests; the state file test adds them itself.
KeptWorkspaceRecord kept(uint32_t id, uint64_t held, std::string name = {}) {
  KeptWorkspaceRecord entry{id, {}};
  entry.record.workspaceID = id;
  entry.record.recordedUnixSeconds = held;
  entry.record.name = std::move(name);
  return entry;
}

TEST_F(RecordsDaemon, KeptRecordsAreNewestFirstAndTrimmedToTheRoomLeft) {
  daemon.workspaceTable.keptRecords = {kept(1, 5), kept(2, 9), kept(3, 9), kept(4, 2)};
  daemon.trimKeptRecords();
  std::vector<uint32_t> order;
  for (const KeptWorkspaceRecord& entry : daemon.workspaceTable.keptRecords) order.push_back(entry.workspaceID);
  // Entries 2 and 3 were both held at 9 and keep the order they came in, so the sort has to be
  // stable.
  EXPECT_EQ(order, (std::vector<uint32_t>{2, 3, 1, 4}));

  // 60 held workspaces leave room for 4 of the 64 places. Of the six kept records the two held
  // longest ago, at 5 and 6, have to go.
  for (uint32_t id = 100; id < 160; ++id) (void)addWorkspace(id);
  daemon.workspaceTable.keptRecords = {kept(1, 5, "a"), kept(2, 6), kept(3, 7), kept(4, 8), kept(5, 9), kept(6, 10)};
  testing::internal::CaptureStderr();
  daemon.trimKeptRecords();
  // A record with a name is reported by it, in quotes, and one without a name by its number.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "daemon: workspace \"a\" is no longer kept restorable: the host keeps the 64 most recently held\n"
            "daemon: workspace 2 is no longer kept restorable: the host keeps the 64 most recently held\n");
  EXPECT_EQ(daemon.workspaceTable.keptRecords.size(), 4u);
}

// ---- The end of a workspace's panes ----

TEST_F(RecordsDaemon, ALastPaneKilledBySignalKeepsTheWorkspaceRestorable) {
  struct Case {
    const char* name;
    bool bySignal;
    uint8_t origin;
    bool recorded;
    bool keptAfter;
    std::string log;
  };
  // A workspace stays restorable only when three things meet: the last pane died by a signal, the
  // origin is 0 and a record had already been made. Each later case breaks one of them.
  const Case cases[] = {
      {"signal", true, 0, true, true, "daemon: workspace \"w\" lost its last pane to a signal; it stays restorable\n"},
      {"exit", false, 0, true, false, ""},
      {"signal, origin 1", true, 1, true, false, ""},
      {"signal, never recorded", true, 0, false, false, ""},
  };
  for (const Case& c : cases) {
    daemon.workspaceTable.workspaces.clear();
    daemon.workspaceTable.keptRecords.clear();
    // Set to zero so that any other value after the call shows that a write of the state file was
    // scheduled.
    daemon.stateFile.hostStateDeadline = 0;
    Workspace& workspace = addWorkspace(7, "w");
    workspace.origin = c.origin;
    // The record has to be made while the pane still exists, since it is this stored record that
    // moves to the kept list.
    if (c.recorded) workspace.record = daemon.recordWorkspaces(workspace);
    testing::internal::CaptureStderr();
    // The argument is the session's number. It equals the workspace's number here because the
    // helper gives both the same one; the two-pane case below passes 21, a session in workspace
    // 20.
    daemon.onLastPaneLost(7, c.bySignal);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log) << c.name;
    EXPECT_TRUE(daemon.workspaceTable.workspaces.empty()) << c.name;
    ASSERT_EQ(daemon.workspaceTable.keptRecords.size(), c.keptAfter ? 1u : 0u) << c.name;
    if (c.keptAfter) {
      EXPECT_EQ(daemon.workspaceTable.keptRecords[0].workspaceID, 7u);
      EXPECT_EQ(daemon.workspaceTable.keptRecords[0].record.name, "w");
    }
    // A write is due when the file's contents may change: a record was kept, or an exit ended the
    // workspace for good. Origin 1 schedules nothing, and neither does a signal that found no
    // record.
    EXPECT_EQ(daemon.stateFile.hostStateDeadline != 0, c.origin == 0 && (c.keptAfter || !c.bySignal)) << c.name;
  }

  // One of two panes killed: the workspace runs on with the other.
  daemon.workspaceTable.workspaces.clear();
  daemon.workspaceTable.keptRecords.clear();
  Workspace& two = addWorkspace(20, "two");
  const uint32_t second = split(two, 21);
  two.record = daemon.recordWorkspaces(two);
  daemon.onLastPaneLost(21, true);
  ASSERT_EQ(daemon.workspaceTable.workspaces.size(), 1u);
  EXPECT_EQ(two.panes.size(), 1u);
  // Zero means that no window holds the pane, so it has left the layout as well as the pane list.
  EXPECT_EQ(two.arrangement.windowOfPane(second), 0u);
  EXPECT_TRUE(daemon.workspaceTable.keptRecords.empty());
}

// ---- The host state file ----

TEST_F(RecordsDaemon, TheHostStateFileHoldsHeldThenKeptRecordsAndIsRemovedWhenEmpty) {
  Workspace& workspace = addWorkspace(1, "wr");
  Workspace& transient = addWorkspace(2, "t");
  // A transient workspace and one of origin 1 are held like any other, but neither may appear in
  // the file.
  transient.transient = 1;
  Workspace& other = addWorkspace(3, "o");
  other.origin = 1;
  // The second kept record shares its name with the held workspace "wr". The held one is written
  // and the kept one is left out.
  daemon.workspaceTable.keptRecords = {kept(10, 5, "old"), kept(11, 4, "wr")};
  daemon.workspaceTable.keptRecords[0].record.windows.push_back(PlanWindow{{PlanTab{"t", LayoutSpec{}, 0}}, 0, -1});
  // Columns sit in the low 16 bits and rows in the high ones: 80 and 24 give 1,572,944.
  daemon.workspaceTable.keptRecords[0].record.panes.push_back(RecordedPaneInfo{80 | (24u << 16), {}, {}, {}, {}});
  ASSERT_TRUE(daemon.writeHostStateFile());
  const std::optional<std::string> written = readText(daemon.stateFile.layoutsPath);
  ASSERT_TRUE(written);
  const LayoutRecordFileResult read =
      readLayoutRecordFile({reinterpret_cast<const uint8_t*>(written->data()), written->size()});
  ASSERT_EQ(read.verdict, LayoutFileVerdict::Read);
  // Three held workspaces and two kept records come down to two entries, the held one first.
  ASSERT_EQ(read.records.size(), 2u);
  EXPECT_EQ(read.records[0].name, "wr");
  EXPECT_EQ(read.records[1].name, "old");
  ASSERT_TRUE(workspace.record);
  // Writing also stores the fresh record in the workspace, which is what onLastPaneLost later
  // relies on.
  EXPECT_EQ(*workspace.record, read.records[0]);
  struct stat status {};
  ASSERT_EQ(::stat(daemon.stateFile.layoutsPath.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // Unchanged records leave the file alone.
  writeText(daemon.stateFile.layoutsPath, "touched");
  // The comparison is made with what the daemon last wrote and not with the file on disk, so the
  // foreign text survives.
  ASSERT_TRUE(daemon.writeHostStateFile());
  EXPECT_EQ(readText(daemon.stateFile.layoutsPath), "touched");

  daemon.workspaceTable.workspaces.clear();
  daemon.workspaceTable.keptRecords.clear();
  ASSERT_TRUE(daemon.writeHostStateFile());
  EXPECT_FALSE(readText(daemon.stateFile.layoutsPath));
}

// ---- Unreadable files set aside ----

TEST_F(RecordsDaemon, AnUnreadableFileIsSetAsideKeepingFour) {
  // This is a reference to the daemon's own path and changes with it. Once the path is pointed
  // elsewhere near the end of the test, it no longer names the first file.
  const std::string& path = daemon.stateFile.layoutsPath;
  writeText(path, "garbage");
  testing::internal::CaptureStderr();
  daemon.setRecordFileAside("it is not a layout record file");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "daemon: " + path + " is not read because it is not a layout record file; it is kept as " + path +
                ".unread and nothing is restored from it\n");
  EXPECT_EQ(readText(path + ".unread"), "garbage");
  EXPECT_FALSE(readText(path));
  EXPECT_TRUE(daemon.stateFile.recordsEnabled);

  // The first file set aside already holds the plain .unread name, so these three fill the four
  // places.
  for (int n = 1; n <= 3; ++n) writeText(unreadRecordPath(path, n), "old" + std::to_string(n));
  writeText(path, "newest");
  testing::internal::CaptureStderr();
  daemon.setRecordFileAside("its records do not read whole");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("daemon: " + path + ".unread.3 is removed: it is the oldest of the 4 record files kept unread, "
                     "and another is set aside\n"),
            std::string::npos)
      << log;
  // Each file moves one place back: the newest takes .unread, garbage goes to .1, old1 to .2 and
  // old2 to .3, while old3, which was in .3, is the one removed.
  EXPECT_EQ(readText(path + ".unread"), "newest");
  EXPECT_EQ(readText(path + ".unread.1"), "garbage");
  EXPECT_EQ(readText(path + ".unread.2"), "old1");
  EXPECT_EQ(readText(path + ".unread.3"), "old2");

  // A file that cannot be moved: recording goes off and it stays.
  daemon.stateFile.layoutsPath = scratch.file("missing/host.layouts");
  testing::internal::CaptureStderr();
  daemon.setRecordFileAside("it is not a layout record file");
  // The directory "missing" does not exist, so the move has to fail.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("could not be set aside"), std::string::npos);
  EXPECT_FALSE(daemon.stateFile.recordsEnabled);
}

// ---- Taking in records files ----

std::string fileOf(std::vector<WorkspaceRecord> records) {
  // Encodes records as a host would store them and returns the bytes as a string, the form
  // writeText takes.
  const std::vector<uint8_t> bytes = encodeLayoutRecordFile(records);
  return std::string(bytes.begin(), bytes.end());
}

// Makes a record of one window, one tab and one pane of 80 by 24. Two records made with the same
// name hold the same arrangement whatever their number and held time, and the tests on duplicates
// depend on that.
WorkspaceRecord simpleRecord(std::string name, uint32_t id, uint64_t held = 100) {
  WorkspaceRecord record;
  record.name = std::move(name);
  record.workspaceID = id;
  record.recordedUnixSeconds = held;
  record.windows.push_back(PlanWindow{{PlanTab{"t", LayoutSpec{}, 0}}, 0, -1});
  record.panes.push_back(RecordedPaneInfo{80 | (24u << 16), {}, {}, {}, {}});
  return record;
}

TEST_F(RecordsDaemon, OtherHostsFilesUnderAFreeLockAreTakenInThenRemoved) {
  const std::string own = daemon.stateFile.layoutsPath;
  writeText(own, fileOf({simpleRecord("mine", 1, 300)}));
  // The second "mine" has another number and an older time than the own file's, yet its
  // arrangement is the same, so it is not kept twice.
  writeText(scratch.file("host-b.sock.layouts"), fileOf({simpleRecord("b", 2, 200), simpleRecord("mine", 9)}));
  // Host c runs: it holds its lock.
  writeText(scratch.file("host-c.sock.layouts"), fileOf({simpleRecord("c", 3)}));
  UniqueFd held(::open(scratch.file("host-c.sock.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // A flock belongs to the open file description, so this one also blocks a second open of the
  // same file within this process. It lasts until the descriptor is closed at the end of the test.
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  // Host d's lock is a link planted elsewhere; host e's file is a link,
  // host f's a directory and host g's too large; ".layouts" alone is no file.
  writeText(scratch.file("host-d.sock.layouts"), fileOf({simpleRecord("d", 4)}));
  // The link's target does not exist. Opening the lock through the link with permission to create
  // would bring it into being, which a check at the end looks for.
  ASSERT_EQ(::symlink(scratch.file("planted").c_str(), scratch.file("host-d.sock.lock").c_str()), 0);
  writeText(scratch.file("target"), fileOf({simpleRecord("e", 5)}));
  ASSERT_EQ(::symlink(scratch.file("target").c_str(), scratch.file("host-e.sock.layouts").c_str()), 0);
  ASSERT_EQ(::mkdir(scratch.file("host-f.sock.layouts").c_str(), 0700), 0);
  // One byte more than 1,048,576.
  writeText(scratch.file("host-g.sock.layouts"), std::string(1048577, 'g'));
  writeText(scratch.file(".layouts"), fileOf({simpleRecord("dot", 6)}));
  writeText(scratch.file("host-h.sock.layouts"), "garbage");
  // Host i's lock is free, but a host serves its socket: a host that took
  // over i's sessions uses i's stores without holding i's lock.
  writeText(scratch.file("host-i.sock.layouts"), fileOf({simpleRecord("i", 7)}));
  const UniqueFd serving(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string servedPath = scratch.file("host-i.sock");
  // The path must leave room for a closing zero, which the zeroed address already provides.
  ASSERT_LT(servedPath.size(), sizeof address.sun_path);
  std::copy(servedPath.begin(), servedPath.end(), address.sun_path);
  ASSERT_EQ(::bind(serving.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // A bound socket that does not listen refuses connections, so without this call nobody could
  // tell that the host is being served.
  ASSERT_EQ(::listen(serving.get(), 4), 0);
  // A live session holds number 2: b's record takes another.
  addSession(2);

  testing::internal::CaptureStderr();
  daemon.takeInWorkspaceRecords();
  const std::string log = testing::internal::GetCapturedStderr();
  // The count is that of the records read from the file, including the "mine" that is then dropped
  // as a duplicate.
  EXPECT_NE(log.find("daemon: taking in 2 workspace record(s) from " + scratch.file("host-b.sock.layouts") +
                     ", whose host is not running\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("daemon: " + scratch.file("host-h.sock.layouts") +
                     " is not read because it is not a layout record file; it is left as it is\n"),
            std::string::npos)
      << log;
  // Only the own file and host b's contribute. The order is by held time, 300 before 200.
  ASSERT_EQ(daemon.workspaceTable.keptRecords.size(), 2u);
  EXPECT_EQ(daemon.workspaceTable.keptRecords[0].record.name, "mine");
  EXPECT_EQ(daemon.workspaceTable.keptRecords[0].workspaceID, 1u);
  EXPECT_EQ(daemon.workspaceTable.keptRecords[1].record.name, "b");
  EXPECT_NE(daemon.workspaceTable.keptRecords[1].workspaceID, 2u);
  // The new number has to be written into the record as well as the entry, or the file would go on
  // naming the number that session 2 holds.
  EXPECT_EQ(daemon.workspaceTable.keptRecords[1].record.workspaceID, daemon.workspaceTable.keptRecords[1].workspaceID);

  // The own file now holds both; b's is gone, the others stay.
  const std::optional<std::string> written = readText(own);
  ASSERT_TRUE(written);
  EXPECT_EQ(readLayoutRecordFile({reinterpret_cast<const uint8_t*>(written->data()), written->size()}).records.size(),
            2u);
  EXPECT_FALSE(readText(scratch.file("host-b.sock.layouts")));
  for (const char* left : {"host-c.sock.layouts", "host-d.sock.layouts", "host-g.sock.layouts", ".layouts",
                           "host-h.sock.layouts", "host-i.sock.layouts"}) {
    EXPECT_TRUE(readText(scratch.file(left))) << left;
  }
  // The planted target was not created, so the lock was not opened through the link.
  EXPECT_FALSE(readText(scratch.file("planted")));
  EXPECT_TRUE(readText(scratch.file("target")));
  struct stat status {};
  // lstat looks at the link itself. Reading the path would follow it and show only that the target
  // is still there.
  EXPECT_EQ(::lstat(scratch.file("host-e.sock.layouts").c_str(), &status), 0);
}

TEST_F(RecordsDaemon, GarbageInTheOwnFileIsSetAsideAndNothingIsKept) {
  writeText(daemon.stateFile.layoutsPath, "garbage");
  testing::internal::CaptureStderr();
  daemon.takeInWorkspaceRecords();
  // The own file is moved away, while the unreadable file of another host is left where it is.
  // Recording stays on because the move worked.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "daemon: " + daemon.stateFile.layoutsPath +
                " is not read because it is not a layout record file; it is kept as " + daemon.stateFile.layoutsPath +
                ".unread and nothing is restored from it\n");
  EXPECT_EQ(readText(daemon.stateFile.layoutsPath + ".unread"), "garbage");
  EXPECT_TRUE(daemon.workspaceTable.keptRecords.empty());
  EXPECT_TRUE(daemon.stateFile.recordsEnabled);
}

TEST_F(RecordsDaemon, TakenRecordsKeepTheirNamesOnceAndFreeNumbers) {
  Workspace& live = addWorkspace(40, "live");
  (void)live;
  daemon.sessionTable.nextSessionId = 41;
  // All four have the same held time, so they stay in the order given here. The second "a" repeats
  // the first and is dropped.
  std::vector<WorkspaceRecord> records = {simpleRecord("a", 40), simpleRecord("a", 50), simpleRecord("", 0),
                                          simpleRecord("c", 41)};
  daemon.addKeptRecords(std::move(records));
  ASSERT_EQ(daemon.workspaceTable.keptRecords.size(), 3u);
  std::vector<uint32_t> numbers;
  for (const KeptWorkspaceRecord& entry : daemon.workspaceTable.keptRecords) numbers.push_back(entry.workspaceID);
  // The first record asks for 40, which is in use, and gets 41. The nameless one brings no number
  // and gets 42. The last asks for 41, by now given away, and gets 43.
  EXPECT_EQ(numbers, (std::vector<uint32_t>{41, 42, 43}));
  EXPECT_EQ(daemon.workspaceTable.keptRecords[2].record.name, "c");

  daemon.sessionTable.nextSessionId = 0;  // numbers spent: nothing more is kept
  daemon.addKeptRecords({simpleRecord("d", 0)});
  EXPECT_EQ(daemon.workspaceTable.keptRecords.size(), 3u);
}

TEST_F(RecordsDaemon, ARecordMeetingAWorkspaceOfItsNameIsKeptBesideItAsTheEarlier) {
  // The live dev holds number 40: it keeps both.
  addWorkspace(40, "dev");
  daemon.sessionTable.nextSessionId = 41;
  // A different label makes the record differ from others of its name, so it cannot be passed over
  // as a duplicate.
  const auto labelled = [](WorkspaceRecord record, std::string label) {
    record.label = std::move(label);
    return record;
  };
  struct Case {
    WorkspaceRecord record;
    std::string keptAs;  // empty: not kept again
  };
  // The cases build on each other, since nothing is cleared between them. The first meets the live
  // "dev"; the second finds "(earlier)" taken and gets the number 2; the next two match what the
  // first left behind. In the last case the suffix is 10 bytes long, so the name gives up its last
  // 10 to stay within the limit.
  const std::vector<Case> cases = {
      {simpleRecord("dev", 40), "dev (earlier)"},
      {labelled(simpleRecord("dev", 7), "other"), "dev (earlier 2)"},
      // The very same arrangement as one kept, under its name or as its
      // earlier: nothing to keep twice.
      {simpleRecord("dev", 50), ""},
      {simpleRecord("dev (earlier)", 51), ""},
      {simpleRecord(std::string(kRecordNameLimit, 'n'), 52), std::string(kRecordNameLimit, 'n')},
      {labelled(simpleRecord(std::string(kRecordNameLimit, 'n'), 53), "long"),
       std::string(kRecordNameLimit - 10, 'n') + " (earlier)"},
  };
  for (const Case& c : cases) {
    const std::size_t before = daemon.workspaceTable.keptRecords.size();
    testing::internal::CaptureStderr();
    daemon.addKeptRecords({c.record});
    const std::string log = testing::internal::GetCapturedStderr();
    if (c.keptAs.empty()) {
      EXPECT_EQ(daemon.workspaceTable.keptRecords.size(), before) << c.record.name.substr(0, 20);
      continue;
    }
    ASSERT_EQ(daemon.workspaceTable.keptRecords.size(), before + 1) << c.keptAs.substr(0, 20);
    // This local name hides the helper function of the same name for the rest of the loop body.
    const KeptWorkspaceRecord* kept = daemon.keptRecordNamed(c.keptAs);
    ASSERT_NE(kept, nullptr) << c.keptAs.substr(0, 20);
    EXPECT_NE(kept->workspaceID, 40u);
    EXPECT_EQ(kept->record.workspaceID, kept->workspaceID);
    // A record that kept its own name met nobody, so no line about a meeting is expected for it.
    if (c.keptAs != c.record.name) {
      EXPECT_NE(log.find("met another workspace of that name; it is kept beside it as " +
                         WorkspaceRecord::describe(c.keptAs, kept->workspaceID)),
                std::string::npos)
          << log.substr(0, 200);
    }
  }
  // The live workspace kept its name and number.
  EXPECT_EQ(daemon.workspaceTable.workspaces.front()->name, "dev");
  EXPECT_EQ(daemon.workspaceTable.workspaces.front()->id, 40u);
}

}  // namespace
}  // namespace talvenrik
