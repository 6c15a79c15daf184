/*
 * Carries a daemon's state through a handover blob and checks that it arrives unchanged. Each test
 * sets fields on a Daemon, copies them into plain tables, encodes those under a size cap and
 * decodes the bytes into fresh tables. Consent state goes through encodeHbtc and decodeHbtc,
 * general state through encodeHbtg and decodeHbtg, with the settings as a record encoded
 * beforehand. The last two tests go on to commit the decoded tables to a second Daemon through a
 * TakenHost, so a value is followed until the successor's own fields hold it.
 */
#include "daemon/handover/handover_tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sha256.h"
#include "daemon/daemon.h"
#include "daemon/handover/handover_successor.h"
#include "handover/host_tables/settings_fields.h"

namespace talvenrik {
namespace {

// Runs write inside the blob writer's callback and hands back the finished bytes. A failed blob is
// recorded with EXPECT_TRUE, since ASSERT_TRUE cannot be used in a function that returns a value;
// the calling test therefore goes on and sees the failure again when it decodes.
template <typename Write>
std::vector<uint8_t> daemonBlob(uint64_t cap, Write write) {
  const HandoverBlobBytes blob = writeHandoverBlob(
      cap,
      [&](HandoverWriter& w) {
        write(w);
        return true;
      },
      [] { return true; });
  EXPECT_TRUE(blob.ok);
  // Copies the bytes, because blob goes out of scope here. Two pointers are not uint8_t values, so
  // the braces pick the vector's iterator-range constructor.
  return {blob.data.get(), blob.data.get() + blob.size};
}

TEST(HandoverTables, TheConsentStateOfADaemonTravels) {
  Daemon daemon;
  // Local informational decisions allow; agents' host escaping asks.
  daemon.newSessions.sessionDefaults[0] = kCapabilityAllow;
  // Each capability takes two bytes: the decision at 2 * i and, after it, a mark that one was
  // given. Capability 5 thus uses bytes 10 and 11 and is read back below as decisionTable[5].
  daemon.newSessions.sessionDefaults[1] = 1;
  daemon.newSessions.sessionDefaults[2 * 5] = kCapabilityAsk;
  daemon.newSessions.sessionDefaults[2 * 5 + 1] = 1;
  daemon.newSessions.sessionDefaults[2 * 10 + 2] = kCapabilityAsk;  // a policy byte never given
  // The grants are entered out of order, so the order checked after the copy is not simply the
  // order of entry.
  daemon.consentState.capabilityGrants[{12, 0, "token:bb"}] = {kGrantLasting, 0};
  daemon.consentState.capabilityGrants[{3, 1, "token:aa"}] = {kGrantSession, 4};
  daemon.consentState.capabilityGrants[{40, 2, "token:aa"}] = {kGrantOnce, 0};
  ResumeEntry resume;
  resume.fingerprint = sha256Hex(std::string(32, 's'));
  resume.expiresAtMs = 60000;
  resume.issuingClient = 2;
  resume.scopes = 0x7F;
  resume.live = true;
  resume.actsForPerson = true;
  daemon.quicState.resumeEntries.push_back(resume);
  daemon.consentState.consentEntries = {"token:aa", "token:bb"};
  // The next three values come back under other names: nextRequestId as nextQuestionNumber,
  // requireToken as tokenRequired and managementMetadataFailed as activityHistoryDegraded.
  daemon.questionTables.nextRequestId = 5;
  daemon.tokenState.requireToken = false;
  daemon.tokenState.managementMetadataFailed = true;

  const ConsentTables tables = copyConsentTables(daemon);
  EXPECT_EQ(tables.decisionTable[0], std::optional<uint8_t>(kCapabilityAllow));
  EXPECT_EQ(tables.decisionTable[5], std::optional<uint8_t>(kCapabilityAsk));
  EXPECT_FALSE(tables.decisionTable[10].has_value());
  // Capability 1 owns bytes 2 and 3, which were not set. An entry here would mean that the mark in
  // byte 1 was taken for a decision.
  EXPECT_FALSE(tables.decisionTable[1].has_value());
  ASSERT_EQ(tables.grants.size(), 3u);
  // Grants are ordered by token first: both of token:aa, 3 before 40, then token:bb with 12.
  // Ordering by number first would put 12 between 3 and 40.
  EXPECT_EQ(tables.grants[0].first, (CapabilityKey{3, 1, "token:aa"}));
  EXPECT_EQ(tables.grants[1].first, (CapabilityKey{40, 2, "token:aa"}));
  EXPECT_EQ(tables.grants[2].first, (CapabilityKey{12, 0, "token:bb"}));
  EXPECT_TRUE(tables.questions.empty());
  ASSERT_TRUE(checkHbtcTables(tables));

  const std::vector<uint8_t> blob = daemonBlob(kHbtcCap, [&](HandoverWriter& w) { encodeHbtc(w, tables); });
  ConsentTables read;
  ASSERT_EQ(decodeHbtc(blob, &read).value, BlobReadResult::kDone);
  EXPECT_EQ(read.decisionTable, tables.decisionTable);
  EXPECT_EQ(read.grants, tables.grants);
  ASSERT_EQ(read.syncResumeEntries.size(), 1u);
  EXPECT_EQ(read.syncResumeEntries[0].fingerprint, resume.fingerprint);
  EXPECT_EQ(read.syncResumeEntries[0].issuingClient, 2u);
  EXPECT_EQ(read.consentEntries, daemon.consentState.consentEntries);
  // The question counter travels even though no question is open, so it cannot be derived from the
  // questions list.
  EXPECT_EQ(read.nextQuestionNumber, 5u);
  EXPECT_FALSE(read.tokenRequired);
  EXPECT_TRUE(read.activityHistoryDegraded);
  EXPECT_EQ(copyConsentTables(daemon).grants, tables.grants) << "two copies write the same bytes";
}

TEST(HandoverTables, TheGeneralStateOfADaemonTravels) {
  Daemon daemon;
  ThemeEntry theme;
  theme.name = "dusk";
  daemon.newSessions.settings.themes.push_back(theme);
  daemon.newSessions.settings.keyBindings.push_back({"cmd+t", "new_tab"});
  ProfileEntry profile;
  profile.name = "work";
  daemon.newSessions.settings.profiles.push_back(profile);
  daemon.newSessions.shellPath = "/bin/zsh";
  daemon.hostFacts.hostName = "workstation";
  daemon.hostFacts.homeDirectory = "/home/ada";
  daemon.newSessions.columns = 100;
  daemon.newSessions.rows = 30;
  // Five entries more than the ring holds: the newest have replaced the oldest, so what gets
  // copied is a ring that has wrapped.
  for (uint64_t i = 0; i < kEventLogCapacity + 5; ++i) {
    EventLogEntry entry;
    entry.kind = eventKindByte(EventKind::CommandFinished);
    entry.session = 1;
    entry.text.assign(100, 'c');
    entry.detail.assign(100, 'd');
    appendEventEntry(daemon.eventRecords.eventLog, std::move(entry));
  }
  daemon.eventRecords.eventJournal.epoch = 77;
  // One event over capacity makes the inbox drop one, so droppedThrough is tested along with a
  // full table. Each body has the longest length allowed.
  for (uint32_t i = 0; i < kAttentionInboxCapacity + 1; ++i) {
    AttentionEvent event;
    event.paneID = std::string(31, '0') + "a";
    event.sessionID = 1;
    event.body.assign(kAttentionBodyLimit, 'b');
    daemon.eventRecords.eventJournal.insert(std::move(event));
  }
  // The numbers from here on all differ, so two fields swapped between copy, encoding and decoding
  // would fail a comparison.
  daemon.sessionTable.inventoryRevision = 3;
  daemon.eventRecords.journalPath = "/run/h.sock.background-events";
  daemon.eventRecords.journalPersistDeadline = 11;
  daemon.eventRecords.journalPersistedRevision = 2;
  daemon.eventRecords.eventsDelivered = 12;
  daemon.compactionTurns.compactionDeadline = 13;
  daemon.compactionTurns.lastCompactedSession = 4;

  const GeneralTables tables = copyGeneralTables(daemon);
  ASSERT_TRUE(isWellFormedEventRing(tables.journal, kEventLogCapacity));
  ASSERT_TRUE(isWellFormedIdTable(tables.inbox));
  // The settings are encoded first because encodeHbtg takes finished record bytes. decodeHbtg
  // likewise returns that record in its result, and the test decodes it in a step of its own.
  const VersionedRecordBytes settings = encodeVersionedRecord(tables.settings, RecordLimits{});
  ASSERT_TRUE(settings.ok);
  const std::vector<uint8_t> blob =
      daemonBlob(kHbtgCap, [&](HandoverWriter& w) { encodeHbtg(w, tables, settings.bytes); });

  GeneralTables read;
  const HbtgReadResult result = decodeHbtg(blob, &read);
  ASSERT_EQ(result.result.value, BlobReadResult::kDone);
  const DecodedSettings decoded = decodeVersionedRecord(result.settingsRecord, RecordLimits{});
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.settings, daemon.newSessions.settings);
  EXPECT_EQ(read.defaultShell, "/bin/zsh");
  EXPECT_EQ(read.hostName, "workstation");
  EXPECT_EQ(read.homeDirectory, "/home/ada");
  EXPECT_EQ(read.defaultColumns, 100u);
  EXPECT_EQ(read.defaultRows, 30u);
  EXPECT_EQ(read.journal.slots.size(), kEventLogCapacity);
  // The ring keeps its slot layout: head and nextSequence must equal the daemon's, as a head that
  // no longer fits the slots would change which entry counts as oldest.
  EXPECT_EQ(read.journal.head, daemon.eventRecords.eventLog.head);
  EXPECT_EQ(read.journal.nextSequence, daemon.eventRecords.eventLog.nextSequence);
  EXPECT_EQ(read.journal.slots[read.journal.head].text, std::string(100, 'c'));
  EXPECT_EQ(read.inbox.events.size(), kAttentionInboxCapacity);
  EXPECT_EQ(read.inbox.latest, daemon.eventRecords.eventJournal.latest);
  EXPECT_EQ(read.inbox.droppedThrough, daemon.eventRecords.eventJournal.droppedThrough);
  EXPECT_EQ(read.sessionInventoryRevision, 3u);
  EXPECT_EQ(read.inboxPath, daemon.eventRecords.journalPath);
  EXPECT_EQ(read.inboxPersistDeadline, 11u);
  EXPECT_EQ(read.inboxWrittenRevision, 2u);
  EXPECT_EQ(read.inboxPersistent, daemon.eventRecords.journalPersistEnabled);
  EXPECT_EQ(read.deliveredEventCount, 12u);
  EXPECT_EQ(read.nextCompactionTime, 13u);
  EXPECT_EQ(read.lastCompactedSession, 4u);
  // No session was added to this daemon. The session numbers in the log entries and events do not
  // count as one.
  EXPECT_FALSE(read.hadSession);
}

// The number of the last clipboard request a host forwarded to an app goes
// on where it stopped on the host that takes it over.
TEST(HandoverTables, TheForwardedRequestCounterReachesTheSuccessor) {
  Daemon daemon;
  daemon.clientTable.clipboardTransferCounter = 41;
  const ConsentTables consent = copyConsentTables(daemon);
  const std::vector<uint8_t> consentBlob = daemonBlob(kHbtcCap, [&](HandoverWriter& w) { encodeHbtc(w, consent); });
  ConsentTables consentRead;
  ASSERT_EQ(decodeHbtc(consentBlob, &consentRead).value, BlobReadResult::kDone);
  EXPECT_EQ(consentRead.forwardedRequestCounter, 41u);

  Daemon successor;
  // The TakenHost is tied to the successor. Only the consent part of its tables is filled here;
  // the general part keeps its defaults through the commit.
  TakenHost taken(successor);
  taken.tables = std::make_unique<HandedOverState>();
  taken.tables->consent = consentRead;
  commitTakenHost(taken);
  EXPECT_EQ(successor.clientTable.clipboardTransferCounter, 41u);
}

// Workspaces to settle and session ends a host had queued and not yet done
// travel, and the host that takes them over does them.
TEST(HandoverTables, QueuedWorkReachesTheSuccessor) {
  Daemon daemon;
  daemon.eventRecords.eventJournal.epoch = 77;  // as start-up gives them
  daemon.sessionTable.inventoryRevision = 3;
  daemon.workspaceTable.workspacesToSettle = {7, 9};
  // The halves differ so that a swap shows: 0xAA is the high half and 0xBB the low one. They
  // travel joined as one U128 and are split again on the successor.
  daemon.questionTables.queuedTerminations.push_back({3, 0xAA, 0xBB});

  const GeneralTables general = copyGeneralTables(daemon);
  const VersionedRecordBytes settings = encodeVersionedRecord(general.settings, RecordLimits{});
  ASSERT_TRUE(settings.ok);
  const std::vector<uint8_t> generalBlob =
      daemonBlob(kHbtgCap, [&](HandoverWriter& w) { encodeHbtg(w, general, settings.bytes); });
  GeneralTables generalRead;
  ASSERT_EQ(decodeHbtg(generalBlob, &generalRead).result.value, BlobReadResult::kDone);
  EXPECT_EQ(generalRead.workspacesToRecheck, (std::vector<uint32_t>{7, 9}));
  ASSERT_EQ(generalRead.pendingSessionEnds.size(), 1u);
  EXPECT_EQ(generalRead.pendingSessionEnds[0], (PendingSessionEnd{3, U128{.low = 0xBB, .high = 0xAA}}));

  Daemon successor;
  TakenHost taken(successor);
  taken.tables = std::make_unique<HandedOverState>();
  // generalRead is moved from here, so every check on the decoded tables has to come before this
  // line.
  taken.tables->general = std::move(generalRead);
  commitTakenHost(taken);
  EXPECT_EQ(successor.workspaceTable.workspacesToSettle, (std::vector<uint32_t>{7, 9}));
  ASSERT_EQ(successor.questionTables.queuedTerminations.size(), 1u);
  EXPECT_EQ(successor.questionTables.queuedTerminations[0].session, 3u);
  EXPECT_EQ(successor.questionTables.queuedTerminations[0].identityHigh, 0xAAu);
  EXPECT_EQ(successor.questionTables.queuedTerminations[0].identityLow, 0xBBu);
}

}  // namespace
}  // namespace talvenrik
