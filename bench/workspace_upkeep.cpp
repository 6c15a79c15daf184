// The record upkeep of a large workspace: 64 panes over 16 windows (four
// tabs of one pane each, plus splits) described, encoded and compared with
// the last record, once unchanged and once after a tab rename; and one
// encoding of the host state file for the same workspace.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "daemon/daemon.h"
#include "daemon/sessions/session.h"
#include "workspace/layout_record.h"
#include "workspace/workspace.h"

namespace talvenrik {
namespace {

constexpr uint32_t kWorkspace = 1;

// A daemon holding one workspace of 16 windows with 64 panes in all, each
// pane shown by a session with a terminal (no program), and one attached
// client so that the upkeep has someone to queue records for.
struct LargeWorkspace {
  LargeWorkspace() {
    auto made = std::make_unique<Workspace>(daemon.workspaceTable.idAllocator, 0, 0, 0);
    made->id = kWorkspace;
    made->name = "large";
    Arrangement& arrangement = made->arrangement;
    while (arrangement.windowCount() < 16) (void)arrangement.addWindow();
    uint32_t sessionId = 100;
    for (ArrangementWindow& window : arrangement.windows) {
      const uint32_t first = arrangement.focusedPane(window.windowID);
      (void)arrangement.addTab(window.windowID);
      LayoutTree& tree = window.shownTab().tree;
      const auto extra = static_cast<uint32_t>(arrangement.allocator().take(ObjectKind::Pane));
      (void)tree.splitLeaf(static_cast<int32_t>(extra), tree.focusedPane(), kAxisStacked, true, false, 0.3f);
      (void)arrangement.addTab(window.windowID);
      (void)first;
    }
    for (const ArrangementWindow& window : arrangement.windows) {
      for (const ArrangementTab& tab : window.tabs) {
        std::vector<uint32_t> panes;
        tab.tree.collectPanes(tab.tree.root, panes);
        for (const uint32_t pane : panes) {
          auto session = std::make_unique<Session>();
          session->id = ++sessionId;
          session->terminal = std::make_unique<Terminal>(0);
          (void)session->terminal->resize(24, 80, true);
          made->panes.push_back(WorkspacePane{pane, session->id});
          (void)daemon.setLabel(ObjectKind::Pane, pane, "pane " + std::to_string(pane));
          daemon.sessionTable.sessions.push_back(std::move(session));
        }
      }
    }
    daemon.workspaceTable.workspaces.push_back(std::move(made));
    daemon.workspaceRecordUpkeep();
  }
  ~LargeWorkspace() { daemon.sessionTable.sessions.clear(); }

  Daemon daemon;
};

void BM_UpkeepUnchanged(benchmark::State& state) {
  LargeWorkspace large;
  for (auto _ : state) {
    large.daemon.workspaceRecordUpkeep();
    benchmark::DoNotOptimize(large.daemon.workspaceTable.structureRecords);
  }
  state.counters["panes"] = static_cast<double>(large.daemon.workspaceTable.workspaces[0]->panes.size());
}
BENCHMARK(BM_UpkeepUnchanged)->Unit(benchmark::kMicrosecond);

void BM_UpkeepAfterTabRename(benchmark::State& state) {
  LargeWorkspace large;
  Arrangement& arrangement = large.daemon.workspaceTable.workspaces[0]->arrangement;
  ArrangementTab& tab = arrangement.windows[0].shownTab();
  uint64_t round = 0;
  for (auto _ : state) {
    tab.name = "tab " + std::to_string(++round);
    large.daemon.workspaceRecordUpkeep();
    benchmark::DoNotOptimize(large.daemon.workspaceTable.structureRecords);
  }
}
BENCHMARK(BM_UpkeepAfterTabRename)->Unit(benchmark::kMicrosecond);

void BM_HostStateEncoding(benchmark::State& state) {
  LargeWorkspace large;
  const std::optional<WorkspaceRecord> record =
      large.daemon.recordWorkspaces(*large.daemon.workspaceTable.workspaces[0]);
  if (!record) {
    state.SkipWithError("the workspace was not recorded");
    return;
  }
  for (auto _ : state) {
    std::vector<uint8_t> bytes = encodeLayoutRecordFile({&*record, 1});
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_HostStateEncoding)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talvenrik
