// The event log (what subscribers follow) and the attention journal (what a
// waking client catches up on): recording into both and writing the journal.

#include <algorithm>
#include <utility>

#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "daemon/events/event_journal.h"

namespace talvenrik {

namespace {

// The journal is written this long after the first change of a burst.
constexpr std::uint64_t kJournalWriteDelayMs = 1000;
// At most this many commands, or command starts, are recorded at once.
constexpr std::uint32_t kRecordedCommandLimit = 8;

std::vector<AttentionStatusEntry> currentStatuses(const Terminal& terminal) {
  std::vector<AttentionStatusEntry> entries;
  const StatusList& list = terminal.statusList;
  entries.reserve(static_cast<std::size_t>(list.count));
  for (int32_t i = 0; i < list.count; ++i) {
    const StatusRecordView record = list.records[i].view();
    entries.push_back(AttentionStatusEntry{std::string(record.id), std::string(record.app), std::string(record.title),
                                           std::string(record.message), record.state, record.reason});
  }
  return entries;
}

// A status entry that appeared or changed (its state), or went (state 0).
EventLogEntry statusEvent(std::uint32_t session, std::uint32_t pane, std::uint8_t state, std::string_view body,
                          std::string_view identity) {
  EventLogEntry entry;
  entry.kind = eventKindByte(EventKind::Status);
  entry.session = session;
  entry.pane = pane;
  entry.state = state;
  entry.text = std::string(body);
  entry.detail = std::string(identity);
  return entry;
}

std::string originOf(const Session& session) {
  return formatHexId(session.paneState->paneIdentity.high, session.paneState->paneIdentity.low);
}

}  // namespace

void Daemon::recordEvent(EventLogEntry entry) {
  if (entry.kind == eventKindByte(EventKind::SessionEnded) && entry.session != 0) {
    // The session's questions and notifications stop standing with it.
    const Session* ended = findSession(entry.session);
    if (ended != nullptr && ended->paneState) {
      eventRecords.eventJournal.add(originOf(*ended), ended->id, {}, {}, loopState.wallClock());
      armJournalDeadline();
    }
  }
  appendEventEntry(eventRecords.eventLog, std::move(entry));
}

void Daemon::recordEvent(std::uint8_t kind, std::uint32_t session, std::uint32_t pane, std::int32_t code,
                         std::string_view text) {
  EventLogEntry entry;
  entry.kind = kind;
  entry.session = session;
  entry.pane = pane;
  entry.code = code;
  entry.text = std::string(text);
  recordEvent(std::move(entry));
}

std::uint32_t Daemon::paneOfSession(const Session& session) const {
  for (const std::unique_ptr<Workspace>& workspace : workspaceTable.workspaces) {
    const auto listed = std::find_if(workspace->panes.begin(), workspace->panes.end(),
                                     [&](const WorkspacePane& entry) { return entry.sessionID == session.id; });
    if (listed != workspace->panes.end() && listed->paneID != 0) return listed->paneID;
  }
  return session.paneId;
}

void Daemon::armJournalDeadline() {
  // A deadline already armed stays: a burst is written once, a second after
  // its first change.
  if (!eventRecords.journalPath.empty() && eventRecords.journalPersistEnabled &&
      eventRecords.journalPersistDeadline == 0 &&
      eventRecords.eventJournal.changes != eventRecords.journalPersistedRevision) {
    eventRecords.journalPersistDeadline = monotonicMilliseconds() + kJournalWriteDelayMs;
  }
}

bool Daemon::persistJournalIfDue() {
  if (!eventRecords.journalPersistEnabled) return false;
  if (!eventRecords.journalPath.empty() && eventRecords.eventJournal.changes != eventRecords.journalPersistedRevision)
    return EventJournal::toJson(*this);
  eventRecords.journalPersistDeadline = 0;
  return true;
}

void Daemon::recordSessionEvents(Session& session) {
  if (!session.terminal) return;
  const Terminal& terminal = *session.terminal;
  if (terminal.statusList.revision == session.recordedStatusGeneration) return;
  session.recordedStatusGeneration = terminal.statusList.revision;
  std::vector<AttentionStatusEntry> current = currentStatuses(terminal);
  if (session.paneState) {
    eventRecords.eventJournal.add(originOf(session), session.id, session.recordedStatuses, current,
                                  loopState.wallClock());
    armJournalDeadline();
  }
  const std::uint32_t pane = paneOfSession(session);
  for (const AttentionStatusEntry& before : session.recordedStatuses) {
    const bool remains = std::any_of(current.begin(), current.end(), [&](const AttentionStatusEntry& now) {
      return now.identity == before.identity;
    });
    if (!remains) recordEvent(statusEvent(session.id, pane, 0, {}, before.identity));
  }
  for (const AttentionStatusEntry& now : current) {
    const bool known =
        std::any_of(session.recordedStatuses.begin(), session.recordedStatuses.end(),
                    [&](const AttentionStatusEntry& before) {
                      return before.identity == now.identity && before.state == now.state && before.body == now.body;
                    });
    if (!known) recordEvent(statusEvent(session.id, pane, now.state, now.body, now.identity));
  }
  session.recordedStatuses = std::move(current);
}

void Daemon::recordCommandStarts(Session& session, std::uint32_t target) {
  if (session.recordedCommandStarts >= target) return;
  const std::uint32_t count = std::min(target - session.recordedCommandStarts, kRecordedCommandLimit);
  const std::uint32_t pane = paneOfSession(session);
  for (std::uint32_t i = 0; i < count; ++i) {
    EventLogEntry started;
    started.kind = eventKindByte(EventKind::CommandStarted);
    started.session = session.id;
    started.pane = pane;
    recordEvent(std::move(started));
  }
  // Starts beyond the last eight are skipped, not owed.
  session.recordedCommandStarts = target;
}

void Daemon::recordSessionState(Session& session) {
  if (!session.terminal) return;
  const ShellIntegrationState& shell = session.terminal->shellIntegrationState;
  const std::uint32_t finished = shell.exitCount;
  const std::uint32_t finishedBefore = session.recordedCommandsFinished;
  const std::uint32_t startsBefore = session.recordedCommandStarts;
  const std::uint32_t statusBefore = session.recordedStatusGeneration;
  // What runs in the pane is brought up to date before a change is
  // recorded, so that what the change publishes names the program after it.
  // A pass with nothing to record lists nothing.
  if (finished != finishedBefore || shell.commandsStarted > startsBefore ||
      session.terminal->statusList.revision != statusBefore) {
    session.refreshProcessSummary(*this);
  }
  if (finished == session.recordedCommandsFinished) {
    recordCommandStarts(session, shell.commandsStarted);
  } else {
    const std::uint32_t recorded = session.recordedCommandsFinished;
    const std::uint32_t first =
        finished - recorded <= kRecordedCommandLimit ? recorded : finished - kRecordedCommandLimit;
    const std::uint32_t pane = paneOfSession(session);
    // Effects are made only for a client attached to take them.
    const bool attached = session.paneState && drivingClientIdentity(session).has_value();
    for (std::uint32_t command = first; command < finished; ++command) {
      const CommandExit& exit = shell.exits[command % std::size(shell.exits)];
      const bool newest = command + 1 == finished;
      const bool lineChanged = newest && shell.commandLinesReported != session.recordedCommandLineChanges;
      if (attached) {
        (void)queueCommandEffect(*session.terminal, exit, shell.workingDirectory.text(),
                                 lineChanged ? shell.commandLine.text() : std::string_view());
      }
      recordCommandStarts(session, exit.commandsStarted);
      EventLogEntry ended;
      ended.kind = eventKindByte(EventKind::CommandFinished);
      ended.session = session.id;
      ended.pane = pane;
      ended.code = exit.status < 0 ? kEventCodeNone : exit.status;
      ended.detail = std::string(shell.workingDirectory.text());
      if (lineChanged) ended.text = std::string(shell.commandLine.text());
      recordEvent(std::move(ended));
      session.recordedCommandsFinished = command + 1;
      if (newest) session.recordedCommandLineChanges = shell.commandLinesReported;
    }
    if (session.recordedCommandsFinished == finished) recordCommandStarts(session, shell.commandsStarted);
  }
  recordSessionEvents(session);
  // What a listing or a bound client reads of the pane (its directory, its
  // status generation) follows the commands and statuses just recorded. The
  // loop asks every pass; a pass that recorded nothing rebuilds nothing.
  if (session.recordedCommandsFinished == finishedBefore && session.recordedCommandStarts == startsBefore &&
      session.recordedStatusGeneration == statusBefore) {
    return;
  }
  const bool followed = std::any_of(clientTable.clients.begin(), clientTable.clients.end(),
                                    [&](const Client& client) { return client.subscribed || client.boundTo(session.id); });
  if (followed && updatePublishedState(session)) workspaceTable.structureChanged = 1;
}

bool Daemon::sendEventNotice(EventNoticeSink& sink, const EventLogEntry& entry) {
  const std::vector<std::uint8_t> payload = encodeEventNotice(entry);
  if (payload.empty()) {
    sink.failed = true;
    return false;
  }
  Attachment* attachment = sink.client.attachment.get();
  if (attachment != nullptr && attachment->sendNotice(payload)) return true;
  // Refused with nothing queued and room to spare: the client can never take
  // it. A refusal under back-pressure is only a later try.
  if (attachment != nullptr && attachment->state == AttachmentState::Attached && attachment->queuedBytes() == 0 &&
      attachment->hasOutboundRoom(payload.size())) {
    sink.failed = true;
  }
  return false;
}

}  // namespace talvenrik
