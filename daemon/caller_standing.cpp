// A client's standing for the tree operations, from what the client table
// records of its connection, token and attachment.

#include "daemon/caller_standing.h"

#include <algorithm>

#include "daemon/client_connections.h"
#include "core/object_identity.h"
#include "daemon/daemon.h"

namespace talvenrik {

namespace {

constexpr ScopeMask kEveryScope = 0x7F;
constexpr ScopeMask kFirstTokenOnlyScope = kScopeFile;

std::string workspaceWord(uint32_t id) { return formatObjectIdentity(static_cast<uint8_t>(ObjectKind::Workspace), id); }

bool attached(const Client& client) {
  return client.greeted && !client.closing && client.drainDeadline == 0 && client.attachment &&
         client.attachment->state == AttachmentState::Attached;
}

// A person whose own window shows the session.
bool personWatches(const Daemon& daemon, const Client& client, uint32_t session) {
  return attached(client) && !callerStanding(daemon, client).agent &&
         standingHoldsScopes(daemon, client, kScopeObserve) && client.boundTo(session);
}

bool agentMayChangeSession(const Client& client, const Session& session) {
  const std::string principal = standingPrincipalText(client);
  return !principal.empty() && session.creatorPrincipal && *session.creatorPrincipal == principal;
}

// The workspace a remote person's connection follows: that of its first
// bound session.
uint32_t boundWorkspace(const Daemon& daemon, const Client& client) {
  for (const uint32_t session : client.sessionBindings) {
    for (const std::unique_ptr<Workspace>& workspace : daemon.workspaces) {
      const auto entry = std::find_if(workspace->panes.begin(), workspace->panes.end(),
                                      [&](const WorkspacePane& listed) { return listed.sessionID == session; });
      if (entry != workspace->panes.end() && entry->paneID != 0) return workspace->id;
    }
  }
  return 0;
}

}  // namespace

std::string standingPrincipalText(const Client& client) {
  return client.hasToken ? "token:" + client.tokenFingerprint : client.peerExecutablePath;
}

CallerStanding callerStanding(const Daemon& daemon, const Client& client) {
  CallerStanding standing;
  const bool declaredAgent = client.attachment && client.attachment->isAgent != 0;
  standing.personsOwnApp = isLocalConnection(daemon, client).trustedApp && !declaredAgent;
  standing.agent = !standing.personsOwnApp && !(client.hasToken && client.attachment && !declaredAgent);
  standing.caller.role = client.attachment ? client.attachment->role : kRoleViewer;
  const bool knownPeer = client.isLocal != 0 && !client.peerExecutablePath.empty();
  standing.caller.remote = !knownPeer                ? kCallerRemote
                           : standing.personsOwnApp ? kCallerOnHostAsUser
                                                    : kCallerLocalOther;
  ScopeMask scopes = 0;
  for (ScopeMask bit = 1; bit <= kScopeManage; bit = static_cast<ScopeMask>(bit << 1)) {
    if (standingHoldsScopes(daemon, client, bit)) scopes |= bit;
  }
  standing.caller.scopes = scopes;
  return standing;
}

bool standingHoldsScopes(const Daemon& daemon, const Client& client, ScopeMask scopes) {
  const bool declaredAgent = client.attachment && client.attachment->isAgent != 0;
  if (isLocalConnection(daemon, client).trustedApp && !declaredAgent) return (scopes & ~kEveryScope) == 0;
  // A token's own scope bits are not kept per client yet: a token holder
  // is granted nothing it would have to show them for.
  if (client.hasToken) return scopes == 0;
  return scopes < kFirstTokenOnlyScope && !daemon.requireToken && client.isLocal != 0 &&
         !client.peerExecutablePath.empty();
}

std::optional<std::string> standingChangeRefusal(const Daemon& daemon, const Client& client,
                                                 const Workspace& workspace) {
  const CallerStanding standing = callerStanding(daemon, client);
  const std::string named = workspaceWord(workspace.id);
  if (standing.agent) {
    for (const WorkspacePane& entry : workspace.panes) {
      const bool watched = std::any_of(daemon.clients.begin(), daemon.clients.end(), [&](const Client& other) {
        return personWatches(daemon, other, entry.sessionID);
      });
      if (watched) {
        return "a person is attached to session:" + std::to_string(entry.sessionID) + " of " + named +
               ", and no grant or consent lets an agent change a workspace a person is using: the person changes it "
               "from their own window";
      }
    }
    if (workspace.panes.empty()) return named + " holds no session";
    for (const WorkspacePane& entry : workspace.panes) {
      const Session* session = daemon.findSession(entry.sessionID);
      if (session == nullptr || !agentMayChangeSession(client, *session)) {
        return "this agent holds no grant for session:" + std::to_string(session != nullptr ? entry.sessionID : 0) +
               " of " + named +
               ": it changes a workspace only when it made every session in it or a person allowed its attach to "
               "each, for the session or always";
      }
    }
    return std::nullopt;
  }
  if (standing.personsOwnApp) return std::nullopt;
  const uint32_t bound = boundWorkspace(daemon, client);
  if (bound == workspace.id) return std::nullopt;
  return "a person on another machine changes only the workspace their connection is attached to, and this one is "
         "attached to " +
         (bound == 0 ? std::string("none") : workspaceWord(bound)) + ", not " + named;
}

bool approverStillMayChange(const Daemon& daemon, const Client& client, const Workspace& workspace) {
  if (workspace.closing != 0 || !attached(client)) return false;
  if (callerStanding(daemon, client).agent || !standingHoldsScopes(daemon, client, kScopeDrive)) return false;
  const uint8_t role = client.attachment->role;
  if (role != kRoleOwner && role != kRoleDriver) return false;
  return std::any_of(client.sessionBindings.begin(), client.sessionBindings.end(), [&](uint32_t session) {
    const auto entry = std::find_if(workspace.panes.begin(), workspace.panes.end(),
                                    [&](const WorkspacePane& listed) { return listed.sessionID == session; });
    return entry != workspace.panes.end() && entry->paneID != 0;
  });
}

}  // namespace talvenrik
