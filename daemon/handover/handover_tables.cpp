#include "daemon/handover/handover_tables.h"

#include <algorithm>
#include <tuple>

#include "daemon/daemon.h"

namespace talvenrik {

ConsentTables copyConsentTables(const Daemon& daemon) {
  ConsentTables tables;
  for (std::size_t i = 0; i < tables.decisionTable.size(); ++i) {
    // Each entry of the session defaults is a policy byte and a given flag.
    if (daemon.newSessions.sessionDefaults[2 * i + 1] != 0)
      tables.decisionTable[i] = daemon.newSessions.sessionDefaults[2 * i];
  }
  tables.grants.assign(daemon.consentState.capabilityGrants.begin(), daemon.consentState.capabilityGrants.end());
  std::sort(tables.grants.begin(), tables.grants.end(), [](const CapabilityGrantEntry& a, const CapabilityGrantEntry& b) {
    return std::tie(a.first.principal, a.first.code, a.first.level) <
           std::tie(b.first.principal, b.first.code, b.first.level);
  });
  for (const auto& [number, question] : daemon.questionTables.capabilityQuestions) {
    tables.questions.push_back({number, {question.code, question.level, question.principal}, question.session, 0, 0});
  }
  tables.syncResumeEntries = daemon.quicState.resumeEntries;
  tables.consentEntries = daemon.consentState.consentEntries;
  tables.nextQuestionNumber = daemon.questionTables.nextRequestId;
  // A clipboard request an attached app was sent keeps its number: the
  // successor numbers on from it, not from 0 again.
  tables.forwardedRequestCounter = daemon.clientTable.clipboardTransferCounter;
  tables.tokenRequired = daemon.tokenState.requireToken;
  tables.activityHistoryDegraded = daemon.tokenState.managementMetadataFailed;
  return tables;
}

GeneralTables copyGeneralTables(const Daemon& daemon) {
  GeneralTables tables;
  tables.settings = daemon.newSessions.settings;
  tables.defaultShell = daemon.newSessions.shellPath;
  tables.hostName = daemon.hostFacts.hostName;
  tables.homeDirectory = daemon.hostFacts.homeDirectory;
  tables.defaultColumns = daemon.newSessions.columns;
  tables.defaultRows = daemon.newSessions.rows;
  tables.journal = daemon.eventRecords.eventLog;
  tables.inbox = daemon.eventRecords.eventJournal;
  tables.sessionInventoryRevision = daemon.sessionTable.inventoryRevision;
  tables.inboxPath = daemon.eventRecords.journalPath;
  tables.inboxPersistDeadline = daemon.eventRecords.journalPersistDeadline;
  tables.inboxWrittenRevision = daemon.eventRecords.journalPersistedRevision;
  tables.inboxPersistent = daemon.eventRecords.journalPersistEnabled;
  tables.deliveredEventCount = daemon.eventRecords.eventsDelivered;
  tables.nextCompactionTime = daemon.compactionTurns.compactionDeadline;
  tables.lastCompactedSession = daemon.compactionTurns.lastCompactedSession;
  // A handover settles both queues before it copies the tables (a close or
  // an approved end read in the pass that took the request is done first);
  // whatever is still queued travels and the successor settles it.
  tables.workspacesToRecheck = daemon.workspaceTable.workspacesToSettle;
  for (const QueuedTermination& queued : daemon.questionTables.queuedTerminations) {
    tables.pendingSessionEnds.push_back({queued.session, U128{.low = queued.identityLow, .high = queued.identityHigh}});
  }
  // A session once made marks the host to stop when idle; the session
  // counter tells nothing, as kept records move it too.
  tables.hadSession = !daemon.sessionTable.sessions.empty() || daemon.loopState.exitWhenIdle;
  return tables;
}

}  // namespace talvenrik
