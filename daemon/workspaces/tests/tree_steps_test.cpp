// The steps that create and close panes, tabs and windows, applied directly:
// what a refused or undone step leaves, and what a new pane inherits.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "daemon/daemon.h"
#include "daemon/sessions/session.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;

// Applies tree steps straight to a daemon in memory, with no request in between. The fixture
// registers one local client whose binary identity matches the trusted entry, then creates a
// source session, and the tests split or close panes in that session's workspace. A step answers
// twice: the returned flag says whether it was done, and the result carries the pane and session
// numbers that are then looked up in the daemon.
constexpr BinaryIdentity kStepsAppBinary{11, 22};

struct StepDaemon : testing::Test {
  StepDaemon() {
    daemon.newSessions.shellPath = "/bin/sh";
    daemon.clientTable.trustedAppBinaries.push_back(kStepsAppBinary);
    Client client;
    client.clientId = 1;
    client.isLocal = 1;
    client.peerExecutablePath = "/usr/bin/talvenrik-host";
    client.peerBinary = kStepsAppBinary;
    client.peerBinaryKnown = true;
    // The client is moved into the table, so a test that changes it has to go through clients[0].
    daemon.clientTable.clients.push_back(std::move(client));
    source = daemon.createSession(100, 30, 0, 0, 0, program, {});
    EXPECT_NE(source, nullptr);
    workspace = &daemon.workspaceOfSession(*source);
  }
  // Members are destroyed only after this body, so both tables are emptied while the rest of the
  // daemon is still alive.
  ~StepDaemon() override {
    daemon.workspaceTable.workspaces.clear();
    daemon.sessionTable.sessions.clear();
  }

  // Names only the window, not a pane to split. The ratio of 0.5 gives each side half.
  TreeStep split() const {
    TreeStep step;
    step.kind = TreeStepKind::split;
    step.window = source->windowId;
    step.ratio = 0.5f;
    return step;
  }

  Daemon daemon;
  std::vector<std::string> program{"/bin/sh", "-c", "sleep 30"};
  Session* source = nullptr;
  Workspace* workspace = nullptr;
};

TEST_F(StepDaemon, ANewPaneStartsInTheSourcesConfiguredColoursAndSize) {
  Terminal& from = *source->terminal;
  from.defaultColours.palette[2] = RgbColour{1, 2, 3};
  // Read before the escape sequence below, which sets entry 1 to other values in the source's
  // current palette. Entry 1 then tells the configured colours from the current ones.
  const RgbColour configured = from.defaultColours.palette[1];
  feed(from, "\x1b]4;1;rgb:10/20/30\x07");
  ASSERT_NE(from.colours.palette[1], configured);

  TreeStepResult result;
  ASSERT_TRUE(daemon.applyTreeStep(0, *workspace, nullptr, split(), result));
  EXPECT_EQ(result.ok, 1);
  Session* made = daemon.findSession(result.session);
  ASSERT_NE(made, nullptr);
  // A pane that copied the source's current palette would show the escape sequence's colour here.
  // Entry 2 covers the other half: a changed default does reach the new pane, both as its default
  // and as its current colour.
  EXPECT_EQ(made->terminal->colours.palette[1], configured);
  EXPECT_EQ(made->terminal->colours.palette[2], (RgbColour{1, 2, 3}));
  EXPECT_EQ(made->terminal->defaultColours.palette[2], (RgbColour{1, 2, 3}));
  EXPECT_EQ(made->terminal->columns, 100);
  EXPECT_EQ(made->terminal->rows, 30);
  EXPECT_EQ(made->paneId, result.pane);
  EXPECT_EQ(made->windowId, source->windowId);
  EXPECT_EQ(workspace->sessionOfPane(result.pane), made->id);
}

TEST_F(StepDaemon, ARefusedStepLeavesTheLayoutAsItWas) {
  LayoutTree& tree = workspace->arrangement.windows[0].shownTab().tree;
  const int32_t focus = tree.focus;

  // No Drive or New scope: the split is undone.
  daemon.clientTable.clients[0].peerBinaryKnown = false;
  TreeStepResult result;
  EXPECT_FALSE(daemon.applyTreeStep(0, *workspace, nullptr, split(), result));
  // A split that went through would leave two leaves and two sessions.
  EXPECT_EQ(tree.leafCount, 1);
  EXPECT_EQ(tree.focus, focus);
  EXPECT_EQ(daemon.sessionTable.sessions.size(), 1u);
  // Given back so that the next refusal comes from the full tab and not from the unknown binary.
  daemon.clientTable.clients[0].peerBinaryKnown = true;

  // A tab of 64 panes takes no further one, nor a pane number for it.
  for (int32_t pane = 1000; tree.leafCount < kMaxLayoutLeaves; ++pane) {
    // The leaves go straight into the tree under numbers picked by hand, so neither sessions nor
    // allocated pane numbers are used up on the way to the limit.
    ASSERT_GE(tree.splitLeaf(pane, tree.focusedPane(), kAxisSideBySide, true, false, 0.5f), 0);
  }
  const uint64_t next = daemon.workspaceTable.idAllocator->next[static_cast<std::size_t>(ObjectKind::Pane)];
  EXPECT_FALSE(daemon.applyTreeStep(0, *workspace, nullptr, split(), result));
  EXPECT_EQ(daemon.workspaceTable.idAllocator->next[static_cast<std::size_t>(ObjectKind::Pane)], next);

  // A pane is closed only in the window that holds it.
  TreeStep close;
  close.kind = TreeStepKind::closePane;
  // The pane is real and only the window number is wrong, so the mismatch alone has to refuse the
  // step.
  close.window = source->windowId + 100;
  close.pane = source->paneId;
  EXPECT_FALSE(daemon.applyTreeStep(0, *workspace, nullptr, close, result));
  EXPECT_EQ(tree.leafCount, kMaxLayoutLeaves);
}

TEST_F(StepDaemon, AnUnchangedStructureKeepsItsRevision) {
  const uint32_t other = daemon.createSession(0, 0, 0, 0, 0, program, {})->id;
  Workspace& second = daemon.workspaceOfSession(*daemon.findSession(other));
  daemon.workspaceRecordUpkeep();
  // The second run finds nothing changed, so both revisions must still be 1 and not 2.
  daemon.workspaceRecordUpkeep();
  const uint64_t first = daemon.workspaceTable.structureRecords[workspace->id].revision;
  const uint64_t untouched = daemon.workspaceTable.structureRecords[second.id].revision;
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(untouched, 1u);
  // The rename touches the first workspace only. The second is the control: its revision stays at
  // 1 while the first goes to 2.
  ASSERT_TRUE(workspace->arrangement.renameTab(source->windowId, source->tabId, "logs"));
  daemon.workspaceRecordUpkeep();
  EXPECT_EQ(daemon.workspaceTable.structureRecords[workspace->id].revision, 2u);
  EXPECT_EQ(daemon.workspaceTable.structureRecords[second.id].revision, 1u);
  // The published bytes carry the revision in front.
  EXPECT_EQ((*daemon.workspaceTable.structureRecords[workspace->id].published)[0], 2u);

  // A workspace that closes keeps its revision but publishes nothing.
  second.closing = 1;
  daemon.workspaceRecordUpkeep();
  EXPECT_EQ(daemon.workspaceTable.structureRecords[second.id].revision, 1u);
  EXPECT_EQ(daemon.workspaceTable.structureRecords[second.id].published, nullptr);
}

}  // namespace
}  // namespace talvenrik
