// The end of a session: reaping it once its program is gone, and taking
// every trace of it out of the clients and the daemon's tables.

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/host_helpers.h"
#include "daemon/daemon.h"

namespace talvenrik {

namespace {

constexpr std::uint8_t kEventSessionEnded = 2;
constexpr std::uint64_t kReapGraceMs = 200;
constexpr std::uint64_t kLostStreamDrainMs = 5000;

// Settles the exit record from the pane process and says what became of the
// child.
std::string settleExit(Session& session) {
  ExitRecord& record = session.exitRecord;
  record = ExitRecord{};
  record.exited = true;
  const ExitStatus status = session.paneProcess ? session.paneProcess->exitStatus() : ExitStatus{};
  if (status.known) {
    record.statusKnown = true;
    record.bySignal = status.bySignal;
    record.code = status.code;
    return (status.bySignal ? "killed by signal " : "exited ") + std::to_string(status.code);
  }
  // A program taken over from an earlier host is not this host's child: its
  // end is known by the hang-up of its terminal, and its exit status goes to
  // its own parent. That is the ordinary end of such a pane, not a fault.
  const bool running = session.paneProcess && session.paneProcess->isChildRunning();
  return running ? "still running"
                 : "ended (taken over from an earlier host, it is not this host's child: its exit status went to its "
                   "own parent)";
}

}  // namespace

std::uint32_t Daemon::sessionPaneNumber(const Session& session) const { return paneOfSession(session); }

void Daemon::endLingeringSessions(std::uint64_t nowMs) {
  std::vector<std::uint32_t> ended;
  for (const std::unique_ptr<Session>& session : sessionTable.sessions) {
    if (session->lingerDeadline == 0) continue;
    // Following every session's state keeps none of them.
    const std::vector<AttachedClient> attached = attendingClients(session->id);
    const bool kept = session->lingerForPersons != 0
                          ? std::any_of(attached.begin(), attached.end(), [](const AttachedClient& c) { return c.isAgent == 0; })
                          : !attached.empty();
    if (kept) {
      session->lingerDeadline = 0;
    } else if (nowMs >= session->lingerDeadline) {
      ended.push_back(session->id);
    }
  }
  // Ended after the walk: ending a session changes the table walked above.
  for (const std::uint32_t id : ended) onSessionTerminated(id);
}

std::optional<std::uint64_t> Daemon::nextLingerDeadline() const {
  std::optional<std::uint64_t> earliest;
  for (const std::unique_ptr<Session>& session : sessionTable.sessions) {
    if (session->lingerDeadline != 0 && (!earliest || session->lingerDeadline < *earliest)) {
      earliest = session->lingerDeadline;
    }
  }
  return earliest;
}

void Daemon::reapSessions() {
  const std::uint64_t now = monotonicMilliseconds();
  std::vector<std::uint32_t> reaped;
  for (const std::unique_ptr<Session>& held : sessionTable.sessions) {
    Session& session = *held;
    if (!session.exited) continue;
    // A child that closed its terminal is given a moment to exit, so that
    // its status can be told.
    if (session.paneProcess && session.paneProcess->isChildRunning()) {
      if (session.reapGraceDeadline == 0) session.reapGraceDeadline = now + kReapGraceMs;
      if (now < session.reapGraceDeadline) continue;
    }
    reaped.push_back(session.id);
    const std::string child = settleExit(session);
    sessionTable.lastReapedExit = session.exitRecord;
    std::fprintf(stderr, "daemon: session %u reaped \u2014 %s, child %s; every client on it is sent an exit\n",
                 session.id, session.endReason.empty() ? "no reason recorded" : session.endReason.c_str(),
                 child.c_str());
    const FrameStats& stats = session.frameStats;
    std::fprintf(stderr,
                 "daemon: session %u published %llu boundary, %llu settled, %llu flood, %llu forced and %llu "
                 "structural frames; %llu inside a cursor-hidden redraw; longest hold %llu us; %llu geometry changes "
                 "applied\n",
                 session.id, static_cast<unsigned long long>(stats.classes[0]),
                 static_cast<unsigned long long>(stats.classes[1]), static_cast<unsigned long long>(stats.classes[2]),
                 static_cast<unsigned long long>(stats.classes[3]), static_cast<unsigned long long>(stats.classes[4]),
                 static_cast<unsigned long long>(stats.insideRedraw), static_cast<unsigned long long>(stats.longestHold),
                 static_cast<unsigned long long>(stats.geometryChanges));
  }
  for (const std::uint32_t id : reaped) {
    if (Session* session = findSession(id); session != nullptr && session->terminal) {
      // The program's end reaches the pane's metadata before its clients
      // are told.
      session->catchUpDeferredTo = 0;
      session->catchUpAt = monotonicMilliseconds();
      screenCatchUp(*session, session->catchUpAt);
      publishFrame(*session, 4);
      for (std::size_t i = 0; i < clientTable.clients.size(); ++i) {
        if (std::find(clientTable.clients[i].sessionBindings.begin(), clientTable.clients[i].sessionBindings.end(),
                      id) != clientTable.clients[i].sessionBindings.end()) {
          serviceClient(i, monotonicMicroseconds());
        }
      }
    }
    onSessionTerminated(id);
  }
}

std::optional<std::uint64_t> Daemon::nextReapTime() const {
  std::optional<std::uint64_t> earliest;
  for (const std::unique_ptr<Session>& session : sessionTable.sessions) {
    if (!session->exited) continue;
    const std::uint64_t at = session->reapGraceDeadline;
    if (!earliest || at < *earliest) earliest = at;
  }
  return earliest;
}

void Daemon::refusePendingTerminations(std::uint32_t sessionId) {
  for (std::size_t i = 0; i < clientTable.clients.size(); ++i) {
    const std::optional<PendingAdministration>& pending = clientTable.clients[i].pendingAdministration;
    if (pending && pending->session == sessionId) deliverAdministrationOutcome(i, "refused");
  }
}

void Daemon::loseLastBinding(std::size_t index) {
  Client& client = clientTable.clients[index];
  if (client.attachment && client.attachment->state != AttachmentState::Closing) client.attachment->fail(0, {});
  if (client.closing) return;
  const std::uint64_t now = monotonicMilliseconds();
  const std::uint64_t deadline = now + kLostStreamDrainMs;
  client.stallSince = now;
  client.stallDeadline = client.stallDeadline == 0 ? deadline : std::min(client.stallDeadline, deadline);
  client.stallPending = clientQueuedBytes(index);
}

std::unique_ptr<Session> Daemon::takeSessionOut(std::uint32_t sessionId) {
  const auto found = std::find_if(sessionTable.sessions.begin(), sessionTable.sessions.end(),
                                  [&](const std::unique_ptr<Session>& s) { return s->id == sessionId; });
  if (found == sessionTable.sessions.end()) return nullptr;
  releaseSessionPane(**found);
  std::unique_ptr<Session> taken = std::move(*found);
  sessionTable.sessions.erase(found);
  ++sessionTable.inventoryRevision;
  sessionTable.sessionTableChanged = true;
  return taken;
}

void Daemon::onSessionTerminated(std::uint32_t sessionId) {
  // A termination waiting on the session is answered first: the session
  // ended before its outcome.
  refusePendingTerminations(sessionId);
  sessionTable.sessionTableChanged = true;

  const auto found = std::find_if(sessionTable.sessions.begin(), sessionTable.sessions.end(),
                                  [&](const std::unique_ptr<Session>& s) { return s->id == sessionId; });
  bool bySignal = false;
  if (found != sessionTable.sessions.end() && sessionId != 0) {
    const Session& session = **found;
    bySignal = session.exitRecord.bySignal;
    recordEvent(kEventSessionEnded, sessionId, sessionPaneNumber(session), kEventCodeNone,
                session.endReason.empty() ? std::string_view("terminated") : std::string_view(session.endReason));
  }

  for (std::size_t i = clientTable.clients.size(); i-- > 0;) {
    Client& client = clientTable.clients[i];
    auto& bindings = client.sessionBindings;
    if (std::find(bindings.begin(), bindings.end(), sessionId) == bindings.end()) continue;
    // A stalled or closing client keeps its binding until it is removed.
    if (client.stallDeadline != 0 || client.closing) continue;
    client.rememberSession(sessionId);
    std::erase(bindings, sessionId);
    if (bindings.empty()) loseLastBinding(i);
    const std::uint32_t clientId = clientTable.clients[i].clientId;
    drainAttachmentFrames(i);
    if (i < clientTable.clients.size() && clientTable.clients[i].clientId == clientId) flushClientOutput(i);
  }

  releaseAgentAttachmentsOnSession(sessionId);
  (void)takeSessionOut(sessionId);
  // Status entries of the session go here once the daemon keeps them.
  dropSessionCapabilityState(sessionId);
  onLastPaneLost(sessionId, bySignal);
}

}  // namespace talvenrik
