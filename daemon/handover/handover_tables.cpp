#include "daemon/handover/handover_tables.h"

#include <algorithm>
#include <tuple>

#include "daemon/daemon.h"

namespace talvenrik {

ConsentTables copyConsentTables(const Daemon& daemon) {
  ConsentTables tables;
  for (std::size_t i = 0; i < tables.decisionTable.size(); ++i) {
    // Each entry of the session defaults is a policy byte and a given flag.
    if (daemon.sessionDefaults[2 * i + 1] != 0) tables.decisionTable[i] = daemon.sessionDefaults[2 * i];
  }
  tables.grants.assign(daemon.capabilityGrants.begin(), daemon.capabilityGrants.end());
  std::sort(tables.grants.begin(), tables.grants.end(), [](const CapabilityGrantEntry& a, const CapabilityGrantEntry& b) {
    return std::tie(a.first.principal, a.first.code, a.first.level) <
           std::tie(b.first.principal, b.first.code, b.first.level);
  });
  for (const auto& [number, question] : daemon.capabilityQuestions) {
    tables.questions.push_back({number, {question.code, question.level, question.principal}, question.session, 0, 0});
  }
  tables.syncResumeEntries = daemon.resumeEntries;
  tables.consentEntries = daemon.consentEntries;
  tables.nextQuestionNumber = daemon.nextRequestId;
  tables.tokenRequired = daemon.requireToken;
  tables.activityHistoryDegraded = daemon.managementMetadataFailed;
  return tables;
}

GeneralTables copyGeneralTables(const Daemon& daemon) {
  GeneralTables tables;
  tables.settings = daemon.settings;
  tables.defaultShell = daemon.shellPath;
  tables.hostName = daemon.hostName;
  tables.homeDirectory = daemon.homeDirectory;
  tables.defaultColumns = daemon.columns;
  tables.defaultRows = daemon.rows;
  tables.journal = daemon.eventLog;
  tables.inbox = daemon.eventJournal;
  tables.sessionInventoryRevision = daemon.inventoryRevision;
  tables.inboxPath = daemon.journalPath;
  tables.inboxPersistDeadline = daemon.journalPersistDeadline;
  tables.inboxWrittenRevision = daemon.journalPersistedRevision;
  tables.inboxPersistent = daemon.journalPersistEnabled;
  tables.deliveredEventCount = daemon.eventsDelivered;
  tables.nextCompactionTime = daemon.compactionDeadline;
  tables.lastCompactedSession = daemon.lastCompactedSession;
  // The loop keeps no queue of workspaces to recheck or sessions to end: it
  // does that work in the pass that finds it.
  tables.hadSession = !daemon.sessions.empty() || daemon.nextSessionId != 1;
  return tables;
}

}  // namespace talvenrik
