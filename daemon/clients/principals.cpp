// Who a client is to the host: the person at this machine through their own
// app, a person on another machine, or an agent; which scopes it holds; the
// principal its consent and grants are kept under; and whether it may change
// a session or a workspace. None of these change any state.

#include <unistd.h>

#include <algorithm>
#include <string>

#include "daemon/daemon.h"
#include "rpc/operation_catalogue.h"

namespace talvenrik {

namespace {

constexpr uint8_t kPersonsApp = 0;
constexpr uint8_t kRemoteOrUnknown = 2;

// Only the accept path marks a connection local; every other one came over
// QUIC.
bool overQuic(const Client& client) { return client.isLocal == 0; }

// A connection that carries an agent text fails even when its binary is on the trusted list.
// Scopes, principals and workspace changes all build on this answer, so loosening it widens them
// together.
bool isPersonsApp(const Daemon& daemon, const Client& client) {
  return !overQuic(client) && !client.peerExecutablePath.empty() && client.agentText.empty() &&
         client.peerBinaryKnown &&
         std::find(daemon.clientTable.trustedAppBinaries.begin(), daemon.clientTable.trustedAppBinaries.end(),
                   client.peerBinary) != daemon.clientTable.trustedAppBinaries.end();
}

std::string workspaceText(uint32_t id) { return "workspace:" + std::to_string(id); }

}  // namespace

// Unlike Daemon::principalOf, this can return an empty string: a client with neither a token
// fingerprint nor an executable path has no principal, and callers must not match on it.
std::string clientPrincipalText(const Client& client) {
  if (client.hasToken && !client.tokenFingerprint.empty()) return "token:" + client.tokenFingerprint;
  return client.peerExecutablePath;
}

// The token comes first, so the person's app is filed under its token when it has one. The last
// form holds for one clientId only, so nothing kept under it follows the client to a connection
// with another id.
std::string Daemon::principalOf(const Client& client) const {
  if (client.hasToken && !client.tokenFingerprint.empty()) return "token:" + client.tokenFingerprint;
  if (isPersonsApp(*this, client)) return "uid:" + std::to_string(::getuid());
  return "connection:" + std::to_string(client.clientId);
}

uint8_t Daemon::clientPersonKind(const Client& client) const {
  if (overQuic(client) || client.peerExecutablePath.empty()) return kRemoteOrUnknown;
  return isPersonsApp(*this, client) ? kPersonsApp : 1;
}

// Agent is the default: a remote client without a token counts as one, and so does a token client
// with an agent text.
bool Daemon::clientIsAgent(const Client& client) const {
  if (client.hasToken && client.actsForPerson && client.agentText.empty()) return false;
  return !isPersonsApp(*this, client);
}

// Apart from the person's app, a client with a token is measured by that token alone. It must
// cover every requested bit: asking 0b011 of a token with 0b001 fails, and being local does not
// make up the rest.
bool Daemon::clientHoldsScopes(const Client& client, uint8_t scopes) const {
  if (isPersonsApp(*this, client)) return true;
  if (client.hasToken) return (client.tokenScopes & scopes) == scopes;
  // A host that asks no token still keeps files and management to tokens.
  return scopes < kScopeFile && !tokenState.requireToken && !overQuic(client) && !client.peerExecutablePath.empty();
}

bool Daemon::clientIsAttachedPerson(const Client& client) const {
  return clientAuthorizationLive(client) && !clientIsAgent(client) && !tokenExpiredNow(client) &&
         clientHoldsScopes(client, kScopeObserve);
}

bool Daemon::personAttachedToSession(const Client& client, uint32_t sessionId) const {
  return clientIsAttachedPerson(client) && client.boundTo(sessionId);
}

// True also when no client has this number any more, so a stale number counts as unable to act.
// The session tested is the one in the asking client's consentSessionId.
bool Daemon::clientCannotActFor(const Client& asking, uint32_t clientNumber) const {
  const auto found = std::find_if(clientTable.clients.begin(), clientTable.clients.end(),
                                  [&](const Client& each) { return each.clientId == clientNumber; });
  return found == clientTable.clients.end() || !personAttachedToSession(*found, asking.consentSessionId);
}

bool Daemon::agentMayChangeSession(const Client& client, const Session& session) const {
  const std::string principal = clientPrincipalText(client);
  // An empty principal must stop here, or it would equal an empty creatorPrincipal and pass as the
  // session's maker.
  if (principal.empty()) return false;
  if (session.creatorPrincipal && *session.creatorPrincipal == principal) return true;
  return std::find(consentState.consentEntries.begin(), consentState.consentEntries.end(), principal) !=
         consentState.consentEntries.end();
}

bool Daemon::sessionWatchedByPerson(uint32_t sessionId) const {
  return std::any_of(clientTable.clients.begin(), clientTable.clients.end(),
                     [&](const Client& each) { return personAttachedToSession(each, sessionId); });
}

std::optional<std::string> Daemon::workspaceChangeRefusal(const Client& client, const Workspace& workspace) const {
  const std::string named = workspaceText(workspace.id);
  // Every pane is tested for an attached person before any grant is weighed, so an agent that made
  // all the sessions is still refused while a person is attached to one.
  if (clientIsAgent(client)) {
    for (const WorkspacePane& entry : workspace.panes) {
      if (sessionWatchedByPerson(entry.sessionID)) {
        return "a person is attached to session:" + std::to_string(entry.sessionID) + " of " + named +
               ", and no grant or consent lets an agent change a workspace a person is using: the person changes "
               "it from their own window";
      }
    }
    // Without this the loop below would have nothing to object to, and any agent could change an
    // empty workspace.
    if (workspace.panes.empty()) return named + " holds no session";
    for (const WorkspacePane& entry : workspace.panes) {
      // A pane whose session cannot be found refuses the change as well, and is reported as
      // session:0.
      const Session* session = findSession(entry.sessionID);
      if (session == nullptr || !agentMayChangeSession(client, *session)) {
        return "this agent holds no grant for session:" + std::to_string(session == nullptr ? 0 : entry.sessionID) +
               " of " + named +
               ": it changes a workspace only when it made every session in it or a person allowed its attach to "
               "each, for the session or always";
      }
    }
    return std::nullopt;
  }
  // The person's own app may change any workspace. Others who act as a person, including through a
  // token on this machine, must be bound to this one.
  if (clientPersonKind(client) != kPersonsApp && client.boundWorkspace != workspace.id) {
    return "a person on another machine changes only the workspace their connection is attached to, and this one "
           "is attached to " +
           (client.boundWorkspace == 0 ? std::string("none") : workspaceText(client.boundWorkspace)) + ", not " +
           named;
  }
  return std::nullopt;
}

}  // namespace talvenrik
