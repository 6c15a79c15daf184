// The steps that create or close windows, tabs and panes, and the start of
// a session for each pane a step creates. A step whose session cannot
// start is undone; the numbers it took stay used.

#include <algorithm>

#include "daemon/daemon.h"
#include "rpc/operation_catalogue.h"

namespace talvenrik {

namespace {

constexpr int32_t kMostLeavesBeforeSplit = kMaxLayoutLeaves - 1;

// The session listed for the pane when it is live.
Session* liveSessionOfPane(Daemon& daemon, const Workspace& workspace, uint32_t pane) {
  if (pane == 0) return nullptr;
  return daemon.findSession(workspace.sessionOfPane(pane));
}

struct SpawnContext {
  Daemon& daemon;
  std::size_t clientIndex;
  Workspace& workspace;
  Session* source;
  TreeStepResult& result;
};

// Starts the session of a created pane and lists it in the workspace.
bool spawnForPane(SpawnContext& context, uint32_t pane) {
  Daemon& daemon = context.daemon;
  if (context.clientIndex >= daemon.clientTable.clients.size()) return false;
  const Client& client = daemon.clientTable.clients[context.clientIndex];
  if (!daemon.clientHoldsScopes(client, kScopeNew)) return false;
  const Arrangement& arrangement = context.workspace.arrangement;
  const uint32_t window = arrangement.windowOfPane(pane);
  const uint32_t tab = arrangement.tabOfPane(window, pane);
  const std::string creator = daemon.clientIsAgent(client) ? clientPrincipalText(client) : std::string();
  const Terminal* sourceTerminal = context.source != nullptr ? context.source->terminal.get() : nullptr;
  const int32_t columns = sourceTerminal != nullptr ? sourceTerminal->columns : 0;
  const int32_t rows = sourceTerminal != nullptr ? sourceTerminal->rows : 0;
  const uint32_t creatorId = client.clientId;
  Session* made = daemon.createSession(columns, rows, window, tab, pane, {}, creator);
  if (made == nullptr) return false;
  made->creatorClientId = creatorId;
  // A pane split from another starts in its colours as configured, not as
  // its program changed them.
  if (made->terminal && sourceTerminal != nullptr) {
    Terminal& terminal = *made->terminal;
    terminal.defaultColours = sourceTerminal->defaultColours;
    terminal.colours = sourceTerminal->defaultColours;
    ++terminal.colourRevision;
    if (terminal.grid) terminal.grid->markRowsDirty(0, terminal.rows - 1);
    if (terminal.modes.paletteNotifications != 0) terminal.reportColorScheme();
  }
  made->origin = context.workspace.origin;
  context.workspace.panes.push_back(WorkspacePane{pane, made->id});
  context.result.pane = pane;
  context.result.session = made->id;
  return true;
}

// Closes the window's tab: the tab alone, or its window with it, or, for
// the workspace's last window, the whole workspace once the loop settles it.
bool closeTabOf(Workspace& workspace, uint32_t window, uint32_t tab) {
  Arrangement& arrangement = workspace.arrangement;
  const ArrangementWindow* held = arrangement.findWindow(window);
  if (window == 0 || held == nullptr || held->tabIndex(tab) < 0) return false;
  if (held->tabCount() > 1) return arrangement.removeTab(window, tab);
  if (held->tabCount() == 0) return false;
  if (arrangement.windowCount() == 1) {
    workspace.closing = 1;
    return true;
  }
  return arrangement.removeWindow(window);
}

}  // namespace

bool Daemon::applyTreeStep(std::size_t clientIndex, Workspace& workspace, Session* fallbackSource,
                           const TreeStep& step, TreeStepResult& result) {
  Arrangement& arrangement = workspace.arrangement;
  Session* source = liveSessionOfPane(*this, workspace, step.pane);
  if (source == nullptr) source = liveSessionOfPane(*this, workspace, arrangement.focusedPane(step.window));
  if (source == nullptr) source = fallbackSource;
  SpawnContext spawn{*this, clientIndex, workspace, source, result};

  switch (step.kind) {
    case TreeStepKind::addWindow: {
      const uint32_t window = arrangement.addWindow();
      if (window == 0) return false;
      const uint32_t tab = arrangement.activeTabID(window);
      const LayoutTree* layout = arrangement.findTabLayout(window, tab);
      if (layout == nullptr || !spawnForPane(spawn, static_cast<uint32_t>(layout->focusedPane()))) {
        (void)arrangement.removeWindow(window);
        return false;
      }
      result.ok = 1;
      result.window = window;
      result.tab = tab;
      return true;
    }
    case TreeStepKind::addTab: {
      const uint32_t tab = arrangement.addTab(step.window);
      if (tab == 0) return false;
      const LayoutTree* layout = arrangement.findTabLayout(step.window, tab);
      if (layout == nullptr || !spawnForPane(spawn, static_cast<uint32_t>(layout->focusedPane()))) {
        (void)arrangement.removeTab(step.window, tab);
        return false;
      }
      result.ok = 1;
      result.tab = tab;
      return true;
    }
    case TreeStepKind::closeTab:
      return closeTabOf(workspace, step.window, step.tab);
    case TreeStepKind::split: {
      ArrangementWindow* window = arrangement.findWindow(step.window);
      if (window == nullptr || window->tabCount() < 1) return false;
      LayoutTree& tree = window->shownTab().tree;
      if (tree.leafCount > kMostLeavesBeforeSplit) return false;
      const uint64_t pane = arrangement.allocator().take(ObjectKind::Pane);
      // A pane number is an i32 in the tree, where the last u32 reads as none.
      if (pane == 0 || pane >= kIdentityLimit) return false;
      const auto newPane = static_cast<int32_t>(pane);
      const uint8_t axis = step.horizontal != 0 ? kAxisStacked : kAxisSideBySide;
      if (tree.splitLeaf(newPane, tree.focusedPane(), axis, true, false, step.ratio) < 0) return false;
      if (!spawnForPane(spawn, static_cast<uint32_t>(pane))) {
        (void)tree.removeLeaf(newPane);
        if (window->zoomedPane != 0) {
          if (window->tabCount() == 0) {
            window->zoomedPane = 0;
          } else {
            window->dropStaleZoom();
          }
        }
        return false;
      }
      result.ok = 1;
      return true;
    }
    case TreeStepKind::closePane: {
      if (arrangement.windowOfPane(step.pane) != step.window) return false;
      const uint32_t tab = arrangement.tabOfPane(step.window, step.pane);
      const LayoutTree* layout = arrangement.findTabLayout(step.window, tab);
      if (tab == 0 || layout == nullptr) return false;
      if (layout->leafCount > 1) return arrangement.removePane(step.pane);
      return closeTabOf(workspace, step.window, tab);
    }
  }
  return false;
}

}  // namespace talvenrik
