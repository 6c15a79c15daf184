// The workspace model: pane lookups on full arrangements (16 windows of 32
// tabs of 64 panes), object lookups through the daemon, and the memory a
// one-pane workspace keeps resident. Its arrangement reserves fixed slots for
// every window, tab and tree node, but only the slots in use are written, so
// the pages of the rest are never touched.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "daemon/daemon.h"
#include "workspace/arrangement.h"
#include "workspace/workspace.h"

namespace talvenrik {
namespace {

// Fills every window and tab to its limit; answers the last pane made.
uint32_t fill(Arrangement& arrangement) {
  IdAllocator& numbers = arrangement.allocator();
  uint32_t last = 0;
  while (arrangement.addWindow() != 0) {
  }
  for (ArrangementWindow& window : arrangement.windows) {
    while (arrangement.addTab(window.windowID) != 0) {
    }
    for (ArrangementTab& tab : window.tabs) {
      while (tab.tree.leafCount < kMaxLayoutLeaves) {
        last = static_cast<uint32_t>(numbers.take(ObjectKind::Pane));
        (void)tab.tree.splitLeaf(static_cast<int32_t>(last), tab.tree.focusedPane(), kAxisSideBySide, true, false,
                                 0.5f);
      }
    }
  }
  return last;
}

std::unique_ptr<Workspace> fullWorkspace(const std::shared_ptr<IdAllocator>& numbers, uint32_t& lastPane) {
  auto workspace = std::make_unique<Workspace>(numbers, 0, 0, 0);
  lastPane = fill(workspace->arrangement);
  return workspace;
}

void BM_WindowOfPane(benchmark::State& state) {
  uint32_t last = 0;
  auto workspace = fullWorkspace(std::make_shared<IdAllocator>(), last);
  const uint32_t pane = state.range(0) == 0 ? last : 999999999;  // the last pane found, or none
  for (auto _ : state) benchmark::DoNotOptimize(workspace->arrangement.windowOfPane(pane));
  state.counters["panes"] = 16 * 32 * 64;
}
BENCHMARK(BM_WindowOfPane)->Arg(0)->Arg(1);

void BM_ObjectExists(benchmark::State& state) {
  Daemon daemon;
  uint32_t last = 0;
  for (int i = 0; i < 2; ++i) {
    auto workspace = fullWorkspace(daemon.workspaceTable.idAllocator, last);
    workspace->id = static_cast<uint32_t>(i + 1);
    daemon.workspaceTable.workspaces.push_back(std::move(workspace));
  }
  const auto kind = static_cast<ObjectKind>(state.range(0));
  const uint32_t number = kind == ObjectKind::Pane ? last : 999999;
  for (auto _ : state) benchmark::DoNotOptimize(daemon.objectExists(kind, number));
}
BENCHMARK(BM_ObjectExists)
    ->Arg(static_cast<int>(ObjectKind::Window))
    ->Arg(static_cast<int>(ObjectKind::Tab))
    ->Arg(static_cast<int>(ObjectKind::Pane));

long residentBytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

void BM_OnePaneWorkspaceResident(benchmark::State& state) {
  constexpr int kWorkspaces = 64;
  auto numbers = std::make_shared<IdAllocator>();
  double perWorkspace = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<Workspace>> held;
    const long before = residentBytes();
    for (int i = 0; i < kWorkspaces; ++i) held.push_back(std::make_unique<Workspace>(numbers, 0, 0, 0));
    perWorkspace = static_cast<double>(residentBytes() - before) / kWorkspaces;
  }
  state.counters["residentBytes"] = perWorkspace;
  state.counters["reservedBytes"] = static_cast<double>(sizeof(Workspace));
}
BENCHMARK(BM_OnePaneWorkspaceResident)->Iterations(1);

}  // namespace
}  // namespace talvenrik
