// workspace.share: the person's app hands the host the adopted terminals of
// one of its windows, and the host gathers them into one workspace laid out
// as that window is, so that other clients can attach to it. Every check
// runs before anything changes.

#include <algorithm>
#include <string>

#include "core/sha256.h"
#include "daemon/clients/client_connections.h"
#include "daemon/daemon.h"
#include "rpc/reply_builders.h"
#include "rpc/share_plan.h"

namespace talvenrik {

namespace {

constexpr std::string_view kAlreadyShared = "A terminal already belongs to a shared workspace. Open that workspace instead.";

// Where the build put each listed session.
struct SharedPanes {
  // Borrowed from the plan, which must outlive the build. The position in `panes` matches the
  // position in this list.
  const std::vector<uint32_t>* sessions = nullptr;
  std::vector<WorkspacePane> panes;
};

// Called by the arrangement's build for each pane it makes, and pairs panes with sessions purely
// by order. With sessions 12 and 15, the first pane gets 12 and the second 15; a third would get
// 0, and the differing counts then make shareWindow refuse the build.
void noteSharedPane(void* context, uint32_t pane, const PaneLeafData& /*leaf*/) {
  auto& shared = *static_cast<SharedPanes*>(context);
  const std::size_t next = shared.panes.size();
  shared.panes.push_back({pane, next < shared.sessions->size() ? (*shared.sessions)[next] : 0});
}

// The first workspace whose pane list shows the session.
Workspace* sharingWorkspaceOf(std::vector<std::unique_ptr<Workspace>>& workspaces, uint32_t session) {
  // An entry with pane number 0 does not count as showing the session. Null means no workspace
  // shows it.
  for (const auto& held : workspaces) {
    for (const WorkspacePane& pane : held->panes) {
      if (pane.sessionID == session && pane.paneID != 0) return held.get();
    }
  }
  return nullptr;
}

}  // namespace

// Runs in three phases: check the caller, plan and sessions; build the layout in a separate
// workspace; then commit. A refusal is possible only in the first two, so code that can fail
// belongs ahead of the commit.
JsonValue& Daemon::shareWindow(JsonValue& reply, Client& client, const JsonRpcRequest& request) {
  const auto refuse = [&](int32_t code, std::string_view text) -> JsonValue& {
    makeErrorReply(reply, request, code, text);
    return reply;
  };
  const LocalStanding standing = isLocalConnection(*this, client);
  if (!standing.localOpen || !standing.trustedApp || client.peerReplaced || !clientAuthorizationLive(client) ||
      clientIsAgent(client) || tokenExpiredNow(client)) {
    return refuse(kRpcForbidden, "Only a trusted local person can share an adopted window.");
  }
  // A missing instance number reads as empty text, which equals no printed number, so leaving it
  // out is refused like a wrong one.
  if (request.params.getString("daemonInstanceID", "") != std::to_string(hostFacts.instanceId)) {
    return refuse(kRpcForbidden, "The host changed. Refresh before sharing this window.");
  }
  const SharePlan plan = parseSharePlan(request.params);
  if (!plan.valid) {
    return refuse(kRpcBadRequest, "The arrangement must contain exactly one distinct adopted session per pane.");
  }
  if (std::find(plan.sessions.begin(), plan.sessions.end(), client.boundSession) == plan.sessions.end()) {
    return refuse(kRpcForbidden, "The publishing connection must be attached to this shared window.");
  }
  // Covers all the parameters, so a repeated request is recognised only when its content is the
  // same throughout.
  const std::string digest = sha256Hex(request.params.toJson());

  std::vector<Workspace*> sources;
  bool sameWindowAgain = true;
  for (const uint32_t id : plan.sessions) {
    const Session* session = findSession(id);
    Workspace* shown = sharingWorkspaceOf(workspaceTable.workspaces, id);
    if (session == nullptr || session->adopted == 0 || session->exited != 0 || shown == nullptr ||
        shown->closing != 0) {
      return refuse(kRpcNotFound, "An adopted terminal ended before the window could be shared.");
    }
    if (const std::optional<std::string> refusal = workspaceChangeRefusal(client, *shown)) {
      return refuse(kRpcForbidden, *refusal);
    }
    // Stays true only while each session carries this digest and all lie in one workspace. The
    // first session has nothing to compare with, so its workspace is compared with itself.
    sameWindowAgain = sameWindowAgain && session->shareDigest == digest && shown == (sources.empty() ? shown : sources[0]);
    sources.push_back(shown);
  }
  const JsonValue* id = request.hasId ? &request.id : nullptr;
  const auto answer = [&](uint32_t workspace) -> JsonValue& {
    JsonValue result{.kind = JsonKind::Object};
    result.addNumber("workspace", workspace);
    reply = rpcResultReply(id, std::move(result));
    return reply;
  };
  // A repeat gets the existing workspace and changes nothing. This has to come before the
  // shareDigest test below, which would refuse sessions that were shared already.
  if (sameWindowAgain) return answer(sources[0]->id);

  Workspace* selected = nullptr;
  // A plan with workspace 0 asks for a new workspace; any other number must name one that is held
  // and not closing.
  if (plan.workspace != 0) {
    const auto found = std::find_if(workspaceTable.workspaces.begin(), workspaceTable.workspaces.end(),
                                    [&](const auto& held) { return held->id == plan.workspace && held->closing == 0; });
    if (found == workspaceTable.workspaces.end()) {
      return refuse(kRpcNotFound, "The selected workspace is no longer running. Choose another workspace.");
    }
    selected = found->get();
    if (const std::optional<std::string> refusal = workspaceChangeRefusal(client, *selected)) {
      return refuse(kRpcForbidden, *refusal);
    }
  }
  // The commit drops each source workspace whole, so it may hold nothing but the one shared pane,
  // and it cannot be the workspace that receives the window.
  for (std::size_t i = 0; i < plan.sessions.size(); ++i) {
    if (!findSession(plan.sessions[i])->shareDigest.empty() || sources[i] == selected ||
        sources[i]->panes.size() != 1) {
      return refuse(kRpcForbidden, kAlreadyShared);
    }
  }

  // Built aside: the held workspaces change only once the whole window is
  // made.
  std::unique_ptr<Workspace> fresh(new (std::nothrow) Workspace(workspaceTable.idAllocator, 0, 0, 0));
  if (!fresh || fresh->arrangement.windowCount() != 1) {
    return refuse(kRpcBusy, "The host has no memory for the shared window.");
  }
  SharedPanes built;
  built.sessions = &plan.sessions;
  // The index is unsigned in the plan and signed in the layout; the cap keeps a large value from
  // turning negative, so 4294967295 becomes 2147483647.
  const ArrangementPlan layout{.windows = plan.windows,
                               .activeWindow = static_cast<int32_t>(std::min<uint32_t>(plan.activeWindow, INT32_MAX))};
  int buildMode = kBuildFresh;
  if (selected != nullptr) {
    // The new window is appended to a copy of the selected workspace's layout, so a failed build
    // leaves the original as it was.
    fresh->id = selected->id;
    fresh->name = selected->name;
    fresh->arrangement.windows = selected->arrangement.windows;
    fresh->arrangement.activeWindow = selected->arrangement.activeWindow;
    fresh->panes = selected->panes;
    buildMode = kBuildAppend;
  } else {
    fresh->id = plan.sessions[0];
    if (const std::optional<std::string> refusal = workspaceNameRefusal(*this, *fresh, plan.name)) {
      return refuse(kRpcBadRequest, *refusal);
    }
  }
  bool sound = fresh->arrangement.build(layout, noteSharedPane, &built, buildMode) &&
               built.panes.size() == plan.sessions.size();
  // In append mode this goes over the selected workspace's earlier tabs as well as the new ones.
  for (const ArrangementWindow& window : fresh->arrangement.windows) {
    for (const ArrangementTab& tab : window.tabs) {
      LayoutTree check;
      sound = sound && check.validate(tab.tree);
    }
  }
  if (!sound) return refuse(kRpcBadRequest, "The shared window exceeds the workspace's layout limits.");

  // Commit: the adoption workspaces the sessions came from go.
  std::erase_if(workspaceTable.workspaces, [&](const std::unique_ptr<Workspace>& held) {
    // The selected workspace is spared because it receives the window. The others are destroyed
    // here, so the pointers in `sources` must not be used from now on.
    if (held.get() == selected) return false;
    return std::any_of(held->panes.begin(), held->panes.end(), [&](const WorkspacePane& pane) {
      return std::find(plan.sessions.begin(), plan.sessions.end(), pane.sessionID) != plan.sessions.end();
    });
  });
  fresh->panes.insert(fresh->panes.end(), built.panes.begin(), built.panes.end());
  Workspace* target = selected;
  if (selected != nullptr) {
    // The result is written back into the held object instead of replacing it, so `selected` and
    // the workspace's other fields stay as they are.
    selected->arrangement.windows = fresh->arrangement.windows;
    selected->arrangement.activeWindow = fresh->arrangement.activeWindow;
    selected->panes = std::move(fresh->panes);
  } else {
    workspaceTable.workspaces.push_back(std::move(fresh));
    // `fresh` is empty after the move, so the target is taken from the table.
    target = workspaceTable.workspaces.back().get();
  }

  for (const WorkspacePane& pane : built.panes) {
    Session* session = findSession(pane.sessionID);
    // Storing the digest is what lets a repeat of this request be answered early, and keeps the
    // session from being shared a second time in another window.
    session->shareDigest = digest;
    session->sharedWorkspaceName = target->name;
    session->windowId = target->arrangement.windowOfPane(pane.paneID);
    session->tabId = target->arrangement.tabOfPane(session->windowId, pane.paneID);
    session->paneId = pane.paneID;
  }
  // Clients bound to a shared session must follow it, as the workspace it came from is gone.
  for (Client& other : clientTable.clients) {
    if (std::find(plan.sessions.begin(), plan.sessions.end(), other.boundSession) != plan.sessions.end()) {
      other.boundWorkspace = target->id;
    }
  }
  workspaceTable.structureChanged = 1;
  detachClientsFromWorkspace(*target);
  if (target->transient == 0) armHostStateWriteIfKept();
  return answer(target->id);
}

}  // namespace talvenrik
