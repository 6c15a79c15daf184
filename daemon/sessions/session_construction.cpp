// Making a session whole or not at all, and entering it in the daemon.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <new>
#include <utility>

#include "clipboard/clipboard_environment.h"
#include "core/host_helpers.h"
#include "core/object_identity.h"
#include "daemon/daemon.h"
#include "daemon/sessions/session_defaults.h"
#include "daemon/sessions/session_input_sink.h"
#include "pty/pane_spawn.h"
#include "pty/process_inspection.h"

namespace talvenrik {

namespace {

// Both sides are cut to this before the terminal is sized, so a request for 5000 columns yields
// 1024.
constexpr std::int32_t kScreenSideLimit = 1024;
constexpr std::uint8_t kEventSessionAdded = 1;

// The adopted descriptor is a nonblocking terminal whose session the given
// process leads or descends from.
bool adoptableTerminal(int descriptor, std::int32_t leaderPid) {
  struct stat status {};
  // Refuses pipes, sockets and plain files. A character device that is no terminal, such as
  // /dev/null, passes here and fails the window size query below.
  if (::fstat(descriptor, &status) != 0 || !S_ISCHR(status.st_mode)) return false;
  winsize size{};
  if (::ioctl(descriptor, TIOCGWINSZ, &size) != 0) return false;
  const pid_t sessionId = ::tcgetsid(descriptor);
  if (sessionId <= 0) return false;
  if (sessionId != leaderPid && !isAncestorProcess(leaderPid, sessionId)) return false;
  const int flags = ::fcntl(descriptor, F_GETFL);
  // The sign must be tested first: a failed query gives -1, whose bits would include the
  // nonblocking flag. A blocking descriptor is refused, not switched over.
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

std::string identityEntry(const char* name, ObjectKind kind, std::uint32_t number) {
  std::string entry = name;
  entry += '=';
  entry += formatObjectIdentity(static_cast<std::uint8_t>(kind), number);
  return entry;
}

}  // namespace

// Builds the session in a local owner and returns null on any failure, so a half-made one is
// destroyed here and never reaches the session table; addSession enters it. Numbers drawn along
// the way are not given back. The order matters: the number comes first because the identity, log
// lines and environment use it, and the pane process comes last.
std::unique_ptr<Session> Daemon::makeSession(SessionRequest request) {
  // Owned from here on: every failure below closes it.
  UniqueFd adopted(request.adoptedDescriptor);
  std::unique_ptr<Terminal> adoptedTerminal = std::move(request.adoptedTerminal);
  // A ready-made terminal needs its descriptor and excludes a program to start. A descriptor
  // without a terminal is accepted and gets a fresh terminal below.
  if (adoptedTerminal && (!adopted.valid() || !request.program.empty())) return nullptr;

  std::int32_t columns = request.columns < 1 ? static_cast<std::int32_t>(this->newSessions.columns) : request.columns;
  std::int32_t rows = request.rows < 1 ? static_cast<std::int32_t>(this->newSessions.rows) : request.rows;

  // Tested before any number is drawn, so a full table uses none up.
  if (sessionTable.full()) return nullptr;

  std::unique_ptr<Session> session(new (std::nothrow) Session(newSessions.sessionDefaults));
  if (!session) return nullptr;

  // A number still held by a session, a workspace or a kept record is passed over.
  for (;;) {
    // Zero means the counter is spent. It is tested before the increment, so the counter stays at
    // 0 and later calls fail here too.
    if (sessionTable.nextSessionId == 0) return nullptr;
    // The counter moves on whether or not the candidate is free: with 7 next and held by a
    // workspace, the session gets 8 and the counter stands at 9.
    const std::uint32_t candidate = sessionTable.nextSessionId++;
    session->createdUnixSeconds = static_cast<std::int64_t>(::time(nullptr));
    const bool held = std::any_of(sessionTable.sessions.begin(), sessionTable.sessions.end(),
                                  [&](const auto& s) { return s->id == candidate; }) ||
                      std::any_of(workspaceTable.workspaces.begin(), workspaceTable.workspaces.end(),
                                  [&](const auto& w) { return w->id == candidate; }) ||
                      std::any_of(workspaceTable.keptRecords.begin(), workspaceTable.keptRecords.end(),
                                  [&](const KeptWorkspaceRecord& k) { return k.workspaceID == candidate; });
    if (!held) {
      session->id = candidate;
      break;
    }
  }

  std::uint32_t window = request.windowId;
  std::uint32_t tab = request.tabId;
  std::uint32_t pane = request.paneId;
  // Given numbers are taken as they are, zeros included. Otherwise three are drawn in order, and a
  // 0 from the allocator stops the later draws and carries down to the pane, so testing the pane
  // alone covers all three.
  if (!request.numbersGiven) {
    window = static_cast<std::uint32_t>(workspaceTable.idAllocator->take(ObjectKind::Window));
    tab = window == 0 ? 0 : static_cast<std::uint32_t>(workspaceTable.idAllocator->take(ObjectKind::Tab));
    pane = tab == 0 ? 0 : static_cast<std::uint32_t>(workspaceTable.idAllocator->take(ObjectKind::Pane));
    if (pane == 0) return nullptr;
  }
  columns = std::min(columns, kScreenSideLimit);
  rows = std::min(rows, kScreenSideLimit);
  session->windowId = window;
  session->tabId = tab;
  session->paneId = pane;
  session->settings = newSessions.settings;

  if (adoptedTerminal) {
    session->terminal = std::move(adoptedTerminal);
    // An adopted terminal keeps its state: it gets neither the session defaults nor a resize, so
    // it must already have the requested size to pass the check below.
    applyTektronixSettings(*session->terminal, session->settings);
  } else {
    session->terminal.reset(new (std::nothrow) Terminal(0));
    if (!session->terminal) return nullptr;
    const std::string diagnostic = applySessionDefaults(*session->terminal, session->settings);
    // The names in it are the settings' own, which a client may have chosen.
    if (!diagnostic.empty()) {
      std::fprintf(stderr, "daemon: session %u: %s\n", session->id, escapeLogText(diagnostic).c_str());
    }
    (void)session->terminal->resize(rows, columns, true);
  }
  const Terminal& terminal = *session->terminal;
  // The resize result is ignored above, and the outcome is checked here for both kinds of
  // terminal. A side below 2 is expected as 2: a request for 1 column and 5000 rows must have left
  // 2 columns and 1024 rows.
  if (!terminal.grid || terminal.rows != std::max(rows, 2) || terminal.columns != std::max(columns, 2)) return nullptr;

  session->paneState.reset(new (std::nothrow) PaneState());
  if (!session->paneState) return nullptr;
  // A plain pointer: the session owns the terminal and declares it before the pane state, so the
  // pane state is destroyed first.
  session->paneState->terminal = session->terminal.get();
  session->paneState->paneIdentity = {session->id, hostFacts.instanceId};
  session->paneState->effectLog.logIdentity = session->paneState->paneIdentity;
  // Must follow the identity above, since the callback formats that identity once and keeps the
  // text.
  installSessionCallback(*session);
  if (!installSessionInput(*session)) return nullptr;

  session->frameDue = 1;
  // Linked before the hook is installed, so that the terminal's first policy question already
  // finds the grants and the session number. The grants stay the daemon's; the session only points
  // at them.
  session->policyHook.capability.grants = &consentState.capabilityGrants;
  session->policyHook.capability.session = session->id;
  session->terminal->installPolicyHook(&session->policyHook);
  session->attachHooks();

  if (adopted.valid()) {
    // Checked while the local owner still holds the descriptor, so a refusal closes it.
    if (!adoptableTerminal(adopted.get(), request.leaderPid)) return nullptr;
    session->paneProcess.reset(new (std::nothrow) PaneProcess(std::move(adopted)));
    if (!session->paneProcess) return nullptr;
    session->adopted = 1;
    session->adopter = request.adopter;
  } else {
    // The span below may view this vector, so it must live until the spawn. It also makes the
    // program list non-empty, which the calls to front() rely on.
    const std::vector<std::string> shell{newSessions.shellPath};
    const std::span<const std::string> program = request.program.empty() ? std::span<const std::string>(shell) : request.program;
    // The pane's programs, its clipboard tools among them, reach their host
    // by the socket its chain of upgrades keeps serving: the environment is
    // the program's for life, and a host lets go of the other sockets it took
    // over. Where that socket's tools cannot be prepared (they lead to
    // another installed program), the host's own serve as long as it does.
    const std::string& reach = chainSocketPath();
    std::vector<std::string> environment = buildClipboardEnvironment(reach, program.front());
    // A second try with the same path would be pointless, hence the comparison. If both fail, the
    // program still starts, only without the clipboard variables.
    if (environment.empty() && reach != listenSockets.socketPath) {
      environment = buildClipboardEnvironment(listenSockets.socketPath, program.front());
    }
    if (environment.empty()) {
      std::fprintf(stderr, "talvenrik-host: clipboard command integration unavailable for this session\n");
    }
    if (!reach.empty()) environment.push_back("TALVENRIK_SOCKET=" + reach);
    environment.push_back(identityEntry("TALVENRIK_SESSION", ObjectKind::Session, session->id));
    // Window and tab are announced only together with a pane; the session is announced regardless.
    if (session->paneId != 0) {
      if (session->windowId != 0) environment.push_back(identityEntry("TALVENRIK_WINDOW", ObjectKind::Window, session->windowId));
      if (session->tabId != 0) environment.push_back(identityEntry("TALVENRIK_TAB", ObjectKind::Tab, session->tabId));
      environment.push_back(identityEntry("TALVENRIK_PANE", ObjectKind::Pane, session->paneId));
    }
    if (!newSessions.integrationDirectory.empty())
      environment.push_back("TALVENRIK_INTEGRATION_DIR=" + newSessions.integrationDirectory);

    SpawnOptions options;
    options.workingDirectory = request.workingDirectory;
    // These views point into the session's own settings, which must not change before the spawn.
    options.term = session->settings.term_identifier ? std::string_view(*session->settings.term_identifier) : std::string_view();
    options.termProgram = session->settings.term_program ? std::string_view(*session->settings.term_program) : "Talvenrik";
    // Only a version the person configured is announced: a program that
    // keys behaviour on it should not guess from the host's build number.
    options.termProgramVersion =
        session->settings.term_version ? std::string_view(*session->settings.term_version) : std::string_view();
    options.environment = environment;
    if (newSessions.sessionUmaskGiven) options.umask = static_cast<std::int32_t>(newSessions.sessionUmask);
    options.columns = static_cast<std::uint16_t>(columns);
    options.rows = static_cast<std::uint16_t>(rows);
    // Nothing after the spawn can return null, so a refused session leaves no program running.
    session->paneProcess = spawnPaneProcess(program, options);
    if (!session->paneProcess) return nullptr;
    session->paneProcess->resize(columns, rows, 0, 0);
  }
  if (request.creatorPrincipal) session->creatorPrincipal = *request.creatorPrincipal;
  return session;
}

Session& Daemon::addSession(std::unique_ptr<Session> session) {
  // The reference outlives the move because only the owning pointer changes hands. The session
  // must not be null.
  Session& added = *session;
  sessionTable.sessions.push_back(std::move(session));
  loopState.exitWhenIdle = true;
  ++sessionTable.inventoryRevision;
  recordEvent(kEventSessionAdded, added.id, added.paneId, kEventCodeNone, {});
  return added;
}

Session* Daemon::createSession(std::int32_t columns, std::int32_t rows, std::uint32_t window, std::uint32_t tab,
                               std::uint32_t pane, std::span<const std::string> program,
                               std::string_view creatorPrincipal) {
  SessionRequest request;
  request.columns = columns;
  request.rows = rows;
  request.program = program;
  // One nonzero number makes all three count as given: 0, 0, 5 makes pane 5 with no window or tab,
  // while three zeros have fresh numbers drawn.
  request.numbersGiven = window != 0 || tab != 0 || pane != 0;
  request.windowId = window;
  request.tabId = tab;
  request.paneId = pane;
  // An empty principal leaves the field unset instead of storing an empty name.
  if (!creatorPrincipal.empty()) request.creatorPrincipal = std::string(creatorPrincipal);
  std::unique_ptr<Session> made = makeSession(std::move(request));
  if (!made) return nullptr;
  return &addSession(std::move(made));
}

void Daemon::installSessionCallback(Session& session) {
  const std::string identity =
      session.paneState ? formatHexId(session.paneState->paneIdentity.high, session.paneState->paneIdentity.low)
                        : paneIdentityText(hostFacts.instanceId, session.id);
  const std::uint32_t sessionId = session.id;
  // Captures the identity and number by value, not the session, but it does hold the daemon, which
  // must outlive the queue.
  session.eventQueue.changeCallback = [this, identity, sessionId](const SessionEvent& event) {
    recordNotification(identity, sessionId, event);
  };
}

void Daemon::recordNotification(const std::string& paneIdentity, std::uint32_t sessionId, const SessionEvent& event) {
  if (event.kind != SessionEvent::Kind::Notification) return;
  timespec wall{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  // Whole milliseconds, the rest cut off: 12 s and 345678901 ns give 12345.
  const auto now = static_cast<std::uint64_t>(wall.tv_sec) * 1000 + static_cast<std::uint64_t>(wall.tv_nsec) / 1000000;
  // A notification outside these bounds is left out whole, not shortened; the deadline below is
  // armed all the same.
  if (isHexId(paneIdentity) && event.occasion <= kAttentionOccasionLast && event.tag.size() <= 32 && sessionId != 0) {
    if (!event.tag.empty()) {
      for (AttentionEvent& held : eventRecords.eventJournal.events) {
        // A repeated tag replaces within its pane: the second "build" marks the first as no longer
        // current, which stays in the journal. Untagged notifications retire nothing, and entries
        // with a status identifier are left alone.
        if (held.current && held.paneID == paneIdentity && held.statusID.empty() && held.notificationID == event.tag) {
          held.current = false;
          ++eventRecords.eventJournal.changes;
        }
      }
    }
    AttentionEvent added;
    added.createdUnixMilliseconds = now;
    added.paneID = paneIdentity;
    added.sessionID = sessionId;
    added.title = event.title;
    added.body = event.body;
    added.notificationID = event.tag;
    added.occasion = event.occasion;
    added.current = true;
    eventRecords.eventJournal.insert(std::move(added));
  }
  armJournalDeadline();
}

}  // namespace talvenrik
