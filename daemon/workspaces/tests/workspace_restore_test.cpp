// Restoring kept workspaces with real programs: shells started in their
// recorded places and sizes, and an "ssh" on the path that only writes down
// how it was called.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/scratch_directory.h"
#include "daemon/daemon.h"
#include "daemon/sessions/session.h"

namespace talvenrik {
namespace {

using test_support::readText;
using test_support::ScratchDirectory;
using test_support::writeText;

LayoutSpec leaf(std::string directory, std::string ssh = {}) {
  LayoutSpec node;
  node.workingDirectory = std::move(directory);
  node.hasSshDestination = ssh.empty() ? 0 : 1;
  node.sshDestination = std::move(ssh);
  return node;
}

LayoutSpec split(LayoutSpec first, LayoutSpec second) {
  LayoutSpec node;
  node.isLeaf = 0;
  node.children.push_back(std::move(first));
  node.children.push_back(std::move(second));
  return node;
}

RecordedPaneInfo paneOf(uint16_t columns, uint16_t rows, std::string label = {}) {
  RecordedPaneInfo info;
  info.size = columns | (static_cast<uint32_t>(rows) << 16);
  info.label = std::move(label);
  return info;
}

struct RestoreDaemon : testing::Test {
  RestoreDaemon() {
    daemon.newSessions.shellPath = "/bin/sh";
    daemon.hostFacts.instanceId = 0x99;
    const char* path = std::getenv("PATH");
    oldPath = path != nullptr ? path : "";
    // The "ssh" found first writes down its arguments and waits.
    writeText(scratch.file("ssh"), "#!/bin/sh\necho \"$@\" > " + scratch.file("ssh-args") + "\nexec sleep 30\n");
    ::chmod(scratch.file("ssh").c_str(), 0700);
    ::setenv("PATH", (scratch.path() + ":" + oldPath).c_str(), 1);
  }
  ~RestoreDaemon() override {
    daemon.sessionTable.sessions.clear();
    ::setenv("PATH", oldPath.c_str(), 1);
  }

  // Two windows: the first holds only an SSH pane whose destination cannot
  // be started; the second splits a shell in the scratch directory beside
  // an SSH pane. Every pane is 120 × 40.
  WorkspaceRecord twoWindows() {
    WorkspaceRecord record;
    record.name = "wr";
    record.workspaceID = 12;
    record.label = "workspace label";
    record.daemonInstances = {0x44};
    record.recordedUnixSeconds = 1234;
    record.windows.push_back(PlanWindow{{PlanTab{"first", leaf("", "-oProxyCommand=x"), 0}}, 0, -1});
    record.windows.push_back(
        PlanWindow{{PlanTab{"second", split(leaf(scratch.path()), leaf("", "user@host")), 1}}, 0, -1});
    record.activeWindow = 1;
    record.windowLabels = {"one", "two"};
    record.windowTags = {{"x"}, {"y"}};
    record.tabLabels = {"t1", "t2"};
    record.tabTags = {{}, {"tt"}};
    record.panes = {paneOf(120, 40, "failing"), paneOf(120, 40, "left"), paneOf(120, 40, "remote")};
    return record;
  }

  std::string waitForSshArguments() {
    for (int i = 0; i < 250; ++i) {
      if (std::optional<std::string> text = readText(scratch.file("ssh-args")); text && !text->empty()) return *text;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "<not called>";
  }

  ScratchDirectory scratch;
  std::string oldPath;
  Daemon daemon;
};

TEST_F(RestoreDaemon, APaneThatCannotStartLeavesWithItsWindowAndTheOthersKeepTheirLabels) {
  daemon.workspaceTable.keptRecords.push_back(KeptWorkspaceRecord{12, twoWindows()});
  testing::internal::CaptureStderr();
  Session* session = daemon.restoreWorkspace(12);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(session, nullptr) << log;
  EXPECT_NE(log.find("daemon: restored workspace \"wr\" after the host restarted \u2014 2 of 3 panes\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(daemon.workspaceTable.keptRecords.empty());
  ASSERT_EQ(daemon.workspaceTable.workspaces.size(), 1u);
  const Workspace& workspace = *daemon.workspaceTable.workspaces[0];
  EXPECT_EQ(workspace.id, 12u);
  EXPECT_EQ(workspace.name, "wr");
  EXPECT_EQ(workspace.restoreState, kWorkspaceRestored);
  EXPECT_EQ(workspace.daemonInstances, std::vector<uint64_t>{0x44});
  EXPECT_EQ(workspace.recordedUnixSeconds, 1234u);
  ASSERT_EQ(workspace.panes.size(), 2u);

  // The first window went with its only pane; the second keeps its own
  // label and tags, not the first one's.
  const Arrangement& arrangement = workspace.arrangement;
  ASSERT_EQ(arrangement.windowCount(), 1);
  const ArrangementWindow& window = arrangement.windows[0];
  EXPECT_EQ(daemon.workspaceTable.labelRegistry.find(ObjectKind::Window, window.windowID), "two");
  EXPECT_EQ(daemon.workspaceTable.tagRegistry.find(ObjectKind::Window, window.windowID).size(), 1u);
  EXPECT_EQ(daemon.workspaceTable.tagRegistry.find(ObjectKind::Window, window.windowID)[0], "y");
  EXPECT_EQ(daemon.workspaceTable.labelRegistry.find(ObjectKind::Tab, window.tabs[0].tabID), "t2");
  EXPECT_EQ(daemon.workspaceTable.labelRegistry.find(ObjectKind::Workspace, 12), "workspace label");
  EXPECT_EQ(window.tabs[0].name, "second");
  EXPECT_EQ(daemon.workspaceTable.labelRegistry.find(ObjectKind::Pane, workspace.panes[0].paneID), "left");

  // The client goes to the focused pane of the active window: the SSH one,
  // which runs exactly ssh -t and its destination, at the recorded size.
  EXPECT_EQ(session->sshDestination, "user@host");
  EXPECT_EQ(session->workspaceName, "wr");
  EXPECT_EQ(session->terminal->columns, 120);
  EXPECT_EQ(session->terminal->rows, 40);
  EXPECT_EQ(waitForSshArguments(), "-t user@host\n");
  for (const WorkspacePane& pane : workspace.panes) {
    const Session* started = daemon.findSession(pane.sessionID);
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(started->terminal->columns, 120);
  }

  // The record left the kept list with the first restore.
  EXPECT_EQ(daemon.restoreWorkspace(12), nullptr);
}

TEST_F(RestoreDaemon, ARestoreWhereNoPaneStartsKeepsTheRecordInItsPlace) {
  daemon.workspaceTable.keptRecords.push_back(KeptWorkspaceRecord{5, {}});
  daemon.workspaceTable.keptRecords.push_back(KeptWorkspaceRecord{12, twoWindows()});
  daemon.workspaceTable.keptRecords.push_back(KeptWorkspaceRecord{6, {}});
  daemon.sessionTable.pendingStartCount = kSessionCapacity;  // the host holds all the sessions it may
  testing::internal::CaptureStderr();
  EXPECT_EQ(daemon.restoreWorkspace(12), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "daemon: no pane of workspace \"wr\" could be started; it stays restorable\n");
  EXPECT_TRUE(daemon.workspaceTable.workspaces.empty());
  ASSERT_EQ(daemon.workspaceTable.keptRecords.size(), 3u);
  EXPECT_EQ(daemon.workspaceTable.keptRecords[1].workspaceID, 12u);
  EXPECT_EQ(daemon.workspaceTable.keptRecords[1].record, twoWindows());

  // Once there is room, it comes back.
  daemon.sessionTable.pendingStartCount = 0;
  testing::internal::CaptureStderr();
  EXPECT_NE(daemon.restoreWorkspace(12), nullptr);
  (void)testing::internal::GetCapturedStderr();
}

TEST_F(RestoreDaemon, AnArrangementTheHostCannotHoldIsDropped) {
  WorkspaceRecord record = twoWindows();
  record.panes.pop_back();  // one pane entry fewer than leaves
  daemon.workspaceTable.keptRecords.push_back(KeptWorkspaceRecord{12, record});
  testing::internal::CaptureStderr();
  EXPECT_EQ(daemon.restoreWorkspace(12), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "daemon: the record of workspace \"wr\" does not describe an arrangement this host can hold; it is "
            "dropped\n");
  EXPECT_TRUE(daemon.workspaceTable.keptRecords.empty());
  EXPECT_TRUE(daemon.workspaceTable.workspaces.empty());
  EXPECT_TRUE(daemon.sessionTable.sessions.empty());
}

}  // namespace
}  // namespace talvenrik
