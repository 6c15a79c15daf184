// host.sessions.subscribe and host.sessions.unsubscribe: a client that shows
// the host's sessions follows their state, and learns where it stands.

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdint>
#include <optional>

#include "core/control_paths.h"
#include "core/host_helpers.h"
#include "core/private_files.h"
#include "daemon/control/control_scan.h"
#include "daemon/control/listener_file.h"
#include "daemon/daemon.h"
#include "rpc/result_members.h"

namespace talvenrik {

namespace {

// The executable of the process named in a socket's pid file, as the kernel
// reports it; empty when it cannot be read, and when that process does not
// hold the socket listening there (a pid file a killed host left names
// whatever program has the pid by now).
std::string executableOfSocket(const std::string& socketPath) {
  const std::size_t dot = socketPath.rfind(".sock");
  if (dot == std::string::npos) return {};
  const long pid = readPidFile((socketPath.substr(0, dot) + ".pid").c_str()).value_or(0);
  if (pid <= 0) return {};
  const std::optional<SocketFile> socketFile = fileAtPath(socketPath);
  if (!socketFile || !processHoldsFile(static_cast<std::int32_t>(pid), *socketFile)) return {};
  char target[PATH_MAX];
  const ssize_t length = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

bool addInstance(const char* socketPath, void* context) {
  JsonValue& instances = *static_cast<JsonValue*>(context);
  struct stat status {};
  if (::lstat(socketPath, &status) != 0) return false;
  JsonValue instance{.kind = JsonKind::Object};
  (void)instance.addString("socket", socketPath);
  (void)instance.addString("executable", executableOfSocket(socketPath));
  addMember(instance, "startedUnixSeconds", jsonNumber(static_cast<double>(status.st_mtim.tv_sec)));
  instances.elements.push_back(std::move(instance));
  return false;
}

// The host instances of the control directory; none when the directory is
// not the user's alone.
JsonValue hostInstances() {
  JsonValue instances{.kind = JsonKind::Array};
  char directory[kStatePathBufferSize];
  if (stateDirectory(directory, sizeof directory) == 0) return instances;
  struct stat status {};
  if (::stat(directory, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
      (status.st_mode & 077) != 0) {
    return instances;
  }
  scanControlDirectory(addInstance, &instances);
  return instances;
}

}  // namespace

void Daemon::syncSubscriptionPanes(std::size_t index) {
  if (index >= clientTable.clients.size()) return;
  Client& client = clientTable.clients[index];
  if (!client.subscribed) {
    for (const uint32_t session : client.subscriptionPanes) std::erase(client.sessionBindings, session);
    client.subscriptionPanes.clear();
  } else {
    for (const std::unique_ptr<Session>& session : sessionTable.sessions) {
      if (!session->paneState || client.boundTo(session->id)) continue;
      client.sessionBindings.push_back(session->id);
      client.subscriptionPanes.push_back(session->id);
    }
  }
  syncPaneBindings(index);
}

JsonValue& Daemon::subscribeSessions(JsonValue& result, std::size_t index, bool unsubscribe) {
  result = JsonValue{.kind = JsonKind::Object};
  if (index >= clientTable.clients.size()) return result;
  if (unsubscribe) {
    clientTable.clients[index].subscribed = false;
    syncSubscriptionPanes(index);
    return result;
  }
  clientTable.clients[index].subscribed = true;
  for (const std::unique_ptr<Session>& session : sessionTable.sessions) {
    if (!session->paneState) continue;
    refreshForeground(*session);
    (void)updatePublishedState(*session);
    // The new subscriber is caught up at once, whatever the interval left.
    const uint64_t now = monotonicMilliseconds();
    session->catchUpDeferredTo = 0;
    session->catchUpAt = now;
    if (session->terminal) screenCatchUp(*session, now);
  }
  // Bound first: the records list this client among each pane's clients,
  // and the revisions it is given must already say so.
  syncSubscriptionPanes(index);
  workspaceTable.structureChanged = 1;
  refreshAttachedClients();
  if (index >= clientTable.clients.size()) return result;
  const Client& client = clientTable.clients[index];

  JsonValue workspaceNumbers{.kind = JsonKind::Array};
  JsonValue revisions{.kind = JsonKind::Array};
  for (const auto& [number, slot] : workspaceTable.structureRecords) {
    if (slot.body.empty()) continue;
    workspaceNumbers.elements.push_back(jsonNumber(number));
    revisions.elements.push_back(JsonValue{.kind = JsonKind::String, .string = std::to_string(slot.revision)});
  }
  JsonValue paneRevisions{.kind = JsonKind::Array};
  for (const std::unique_ptr<Session>& session : sessionTable.sessions) {
    if (!session->paneState) continue;
    JsonValue entry{.kind = JsonKind::Object};
    entry.addNumber("session", session->id);
    entry.addNumber("revision", static_cast<uint32_t>(session->paneState->publishedRevision));
    paneRevisions.elements.push_back(std::move(entry));
  }
  addMember(result, "workspaces", std::move(workspaceNumbers));
  addMember(result, "structureRevisions", std::move(revisions));
  addMember(result, "paneRevisions", std::move(paneRevisions));
  addMember(result, "panes", jsonNumber(static_cast<double>(client.subscriptionPanes.size())));
  addMember(result, "hostNowUnixMilliseconds", jsonNumber(static_cast<double>(loopState.wallClock())));
  if (!clientIsAgent(client)) addMember(result, "instances", hostInstances());
  return result;
}

}  // namespace talvenrik
