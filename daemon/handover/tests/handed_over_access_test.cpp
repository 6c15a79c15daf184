// Taking in a handing-over host's attachment table and token bindings, on
// tables made here and a token store in a temporary directory.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/tests/scratch_directory.h"
#include "daemon/daemon.h"
#include "daemon/access/store_files.h"

namespace talvenrik {
namespace {

using test_support::ScratchDirectory;

// Token and binding expiries are compared with this value, in seconds.
constexpr uint64_t kNowSeconds = 1800000000;
// Waiting times are measured on this second clock, in microseconds. It stands at 5000 s, so
// subtracting the 600 s limit from it in the tests below cannot wrap under zero.
constexpr uint64_t kNowMicros = 5000000000;
const U128 kNewHost{9, 9};
const U128 kOldHost{5, 5};
const U128 kEarlierHost{4, 4};
const std::string kFingerprint(64, 'a');

// Builds a record that the intake accepts as it stands: awaiting, resumable, issued by the old
// host and waiting for one second. Tests then change a single field, so a refusal can be traced to
// that field.
std::unique_ptr<AttachmentRecord> waitingRecord(U128 identity, std::string principal, bool drives = true,
                                                bool agent = true) {
  auto record = std::make_unique<AttachmentRecord>();
  record->identity = identity;
  record->issuingHost = kOldHost;
  record->secret.fill(7);
  record->principal = std::move(principal);
  // The first byte is the drive flag and the second the agent flag. Both are checked against the
  // token binding: a drive flag with scopes 0x01, or a cleared agent flag, ends in
  // BindingMismatch.
  record->principalBytes = {static_cast<uint8_t>(drives ? 1 : 0), static_cast<uint8_t>(agent ? 1 : 0)};
  record->clientIdentity = U128{identity.high, identity.low + 100};
  record->linkState = AttachmentRecord::LinkState::Awaiting;
  record->admitted = true;
  record->resumable = true;
  record->awaitingSince = kNowMicros - 1000000;
  return record;
}

// The default scopes 0x03 cover the drive flag that waitingRecord sets by default; 0x01 does not.
// The fingerprint has to equal the part after "token:" in the record's principal.
TokenWatchEntry bindingFor(U128 identity, uint8_t scopes = 0x03) {
  TokenWatchEntry binding;
  binding.identity = identity;
  binding.scopes = scopes;
  binding.fingerprint = kFingerprint;
  binding.live = true;
  return binding;
}

// An old host with one earlier identity, a person waiting to resume and an
// agent whose token binding stands for it.
struct HandoverScene {
  HandoverScene() {
    // This host's instance must not occur in the identity chain, whose entries here are 41 and 51.
    daemon.hostFacts.instanceId = 100;
    daemon.attachmentBook.attachmentTable.hostIdentity = kNewHost;
    // The path is set before storeToken runs, because that helper writes to it.
    daemon.tokenState.tokenStorePath = scratch.file("tokens");
    // An expiry of 0 sets no end: the token is accepted although 0 lies before kNowSeconds.
    storeToken(0x03, 0);
    tables.attachments.hostIdentity = kOldHost;
    tables.attachments.previousHosts = {kEarlierHost};
    // The chain repeats previousHosts in the same order and ends with the old host itself, so it
    // is one entry longer than that list.
    tables.identityChain = {{kEarlierHost, 41}, {kOldHost, 51}};
    tables.attachments.records.push_back(waitingRecord(U128{1, 1}, "uid:1000", true, false));
    tables.attachments.records.push_back(waitingRecord(U128{2, 2}, "token:" + kFingerprint));
    tables.tokenBindings.push_back(bindingFor(U128{2, 2}));
    // A separate object with the same content as the second table record. Changing one leaves the
    // other as it was, which lets a test spoil the bound record alone.
    tables.boundRecords.push_back(waitingRecord(U128{2, 2}, "token:" + kFingerprint));
  }

  // Replaces the whole store with one entry for kFingerprint. It returns void because ASSERT_EQ
  // needs that, and a failure leaves only this helper, not the calling test.
  void storeToken(uint8_t scopes, uint64_t expiry) {
    ASSERT_EQ(writeTokenStoreFile(daemon.tokenState.tokenStorePath,
                                  std::vector<TokenStoreEntry>{{kFingerprint, scopes, expiry, "agent"}}),
              StoreWrite::Durable);
  }

  // Tests change the tables or the store first and call this afterwards, with the fixed clocks
  // instead of the real time.
  HandedOverAccess take() { return daemon.takeInHandedOverState(tables, kOldHost, {kNowSeconds, kNowMicros}); }

  // Declared before the daemon, so it is destroyed after it and the directory outlasts the daemon
  // that holds a path into it.
  ScratchDirectory scratch;
  Daemon daemon;
  HandedOverState tables;
};

// The scene is a plain base without gtest's Test, so that loops over cases can also create scenes
// of their own.
struct TakingOver : testing::Test, HandoverScene {};

TEST_F(TakingOver, SoundTablesBecomeThisHostsTable) {
  const HandedOverAccess intake = take();
  ASSERT_EQ(intake.status, HandedOverAccessStatus::Taken);
  const AttachmentTable& table = *intake.attachments;
  EXPECT_EQ(table.hostIdentity, kNewHost);
  // 600 s in microseconds, the same limit at which a waiting record is dropped.
  EXPECT_EQ(table.gracePeriod, 600000000u);
  EXPECT_EQ(table.nextRecordNumber, 1u);
  // The old host's identity is appended behind its earlier ones, oldest first, so records issued
  // under either are still accepted.
  EXPECT_EQ(table.previousHosts, (std::vector<U128>{kEarlierHost, kOldHost}));
  ASSERT_EQ(table.records.size(), 2u);
  EXPECT_NE(table.findByIdentity(U128{2, 2}), nullptr);
  ASSERT_EQ(intake.tokenBindings.size(), 1u);
  EXPECT_EQ(intake.tokenBindings[0].identity, (U128{2, 2}));
}

// Each case spoils one aspect of a scene that would otherwise be taken, and expects the matching
// status. An expiry equal to the current second already counts as expired.
TEST_F(TakingOver, EachFaultHasItsStatus) {
  struct Case {
    const char* name;
    std::function<void(HandoverScene&)> spoil;
    HandedOverAccessStatus status;
  };
  using S = HandedOverAccessStatus;
  const Case cases[] = {
      {"a client already here", [](HandoverScene& t) { t.daemon.clientTable.clients.emplace_back(); }, S::NotFresh},
      {"a record already here",
       [](HandoverScene& t) {
         // The intake wants a host without clients or records, so even one unrelated record
         // refuses it.
         t.daemon.attachmentBook.attachmentTable.records.push_back(waitingRecord(U128{3, 3}, "uid:1"));
       },
       S::NotFresh},
      {"a chain one short", [](HandoverScene& t) { t.tables.identityChain.pop_back(); }, S::Malformed},
      {"a chain out of order",
       [](HandoverScene& t) { std::swap(t.tables.identityChain[0].identity, t.tables.identityChain[1].identity); },
       S::Malformed},
      {"instance 0 in the chain", [](HandoverScene& t) { t.tables.identityChain[0].instance = 0; }, S::Malformed},
      {"this host's instance in the chain", [](HandoverScene& t) { t.tables.identityChain[1].instance = 100; },
       S::Malformed},
      {"an instance twice", [](HandoverScene& t) { t.tables.identityChain[1].instance = 41; }, S::Malformed},
      {"the table of another host",
       [](HandoverScene& t) {
         t.tables.attachments.hostIdentity = U128{6, 6};
       },
       S::Malformed},
      {"this host's identity accepted",
       [](HandoverScene& t) {
         // The list and the chain change together, so they still agree and the refusal comes from
         // this host's own identity being among the accepted ones.
         t.tables.attachments.previousHosts = {kNewHost};
         t.tables.identityChain[0].identity = kNewHost;
       },
       S::Malformed},
      {"no identity of its own",
       [](HandoverScene& t) { t.daemon.attachmentBook.attachmentTable.hostIdentity = U128{}; }, S::Malformed},
      {"a live record",
       [](HandoverScene& t) { t.tables.attachments.records[0]->linkState = AttachmentRecord::LinkState::Live; },
       S::Malformed},
      {"a record without a resume key", [](HandoverScene& t) { t.tables.attachments.records[0]->secret.fill(0); },
       S::Malformed},
      {"a record from the future",
       [](HandoverScene& t) { t.tables.attachments.records[0]->awaitingSince = kNowMicros + 1; }, S::Malformed},
      {"a record of an unknown host",
       [](HandoverScene& t) {
         // This issuer is neither the old host nor one of its previous hosts.
         t.tables.attachments.records[0]->issuingHost = U128{6, 6};
       },
       S::Malformed},
      {"a record twice",
       [](HandoverScene& t) {
         t.tables.attachments.records.push_back(waitingRecord(U128{1, 1}, "uid:1000"));
       },
       S::Malformed},
      {"a bound record missing", [](HandoverScene& t) { t.tables.boundRecords.emplace_back(); }, S::Malformed},
      {"a token holder without a binding",
       [](HandoverScene& t) {
         t.tables.boundRecords.push_back(waitingRecord(U128{8, 8}, "token:b"));
       },
       S::UnboundToken},
      {"a binding of another token",
       [](HandoverScene& t) { t.tables.tokenBindings[0].fingerprint = std::string(64, 'b'); }, S::BindingMismatch},
      {"a drive flag the binding lacks", [](HandoverScene& t) { t.tables.tokenBindings[0].scopes = 0x01; },
       S::BindingMismatch},
      {"a person's record on an agent binding",
       [](HandoverScene& t) { t.tables.boundRecords[0]->principalBytes[1] = 0; }, S::BindingMismatch},
      {"a binding twice", [](HandoverScene& t) { t.tables.tokenBindings.push_back(t.tables.tokenBindings[0]); },
       S::BindingMismatch},
      {"a binding without a record",
       [](HandoverScene& t) {
         // The reverse of the unbound token above: a binding whose identity no record carries.
         t.tables.tokenBindings.push_back(bindingFor(U128{8, 8}));
       },
       S::BindingMismatch},
      {"an unchecked person binding", [](HandoverScene& t) { t.tables.tokenBindings[0].actsForPerson = true; },
       S::BindingMismatch},
      {"an expired binding", [](HandoverScene& t) { t.tables.tokenBindings[0].expiry = kNowSeconds; }, S::Expired},
      {"an expired token", [](HandoverScene& t) { t.storeToken(0x03, kNowSeconds - 1); }, S::Expired},
      {"a revoked token",
       [](HandoverScene& t) {
         ASSERT_EQ(writeTokenStoreFile(t.daemon.tokenState.tokenStorePath, std::vector<TokenStoreEntry>{}),
                   StoreWrite::Durable);
       },
       S::TokenWithdrawn},
      {"a narrowed token", [](HandoverScene& t) { t.storeToken(0x01, 0); }, S::TokenWithdrawn},
  };
  for (const Case& c : cases) {
    // A new scene for each case has its own daemon, tables and store directory, so no change
    // reaches the next case.
    HandoverScene fresh;
    c.spoil(fresh);
    EXPECT_EQ(fresh.take().status, c.status) << c.name;
  }
}

// An empty store would give TokenWithdrawn for an unchecked binding; a checked one is taken
// without its token being there.
TEST_F(TakingOver, ACheckedBindingNeedsNoStore) {
  ASSERT_EQ(writeTokenStoreFile(daemon.tokenState.tokenStorePath, std::vector<TokenStoreEntry>{}), StoreWrite::Durable);
  tables.tokenBindings[0].checked = true;
  EXPECT_EQ(take().status, HandedOverAccessStatus::Taken);
}

// The store says now + 60 s and the binding now + 3600 s; the smaller wins.
TEST_F(TakingOver, TheBindingTakesTheTokensEarlierExpiry) {
  storeToken(0x03, kNowSeconds + 60);
  tables.tokenBindings[0].expiry = kNowSeconds + 3600;
  const HandedOverAccess intake = take();
  ASSERT_EQ(intake.status, HandedOverAccessStatus::Taken);
  EXPECT_EQ(intake.tokenBindings[0].expiry, kNowSeconds + 60);
}

// Eight accepted identities are the most a table holds: the old host's own
// joins them and the oldest goes, with the records it issued.
TEST_F(TakingOver, TheOldestOfNineIdentitiesIsDropped) {
  // Both lists are rebuilt together: eight earlier identities, and nine chain entries once the old
  // host follows.
  tables.attachments.previousHosts.clear();
  tables.identityChain.clear();
  for (uint64_t i = 1; i <= 8; ++i) {
    // Instances run from 201 to 208, so they meet neither each other nor 51 or 100.
    tables.attachments.previousHosts.push_back(U128{20, i});
    tables.identityChain.push_back({U128{20, i}, 200 + i});
  }
  tables.identityChain.push_back({kOldHost, 51});
  // Ties this record to the identity about to go; the other record, issued by the old host, stays.
  tables.attachments.records[0]->issuingHost = U128{20, 1};
  const HandedOverAccess intake = take();
  ASSERT_EQ(intake.status, HandedOverAccessStatus::Taken);
  const AttachmentTable& table = *intake.attachments;
  ASSERT_EQ(table.previousHosts.size(), 8u);
  EXPECT_EQ(table.previousHosts.front(), (U128{20, 2}));
  EXPECT_EQ(table.previousHosts.back(), kOldHost);
  EXPECT_EQ(table.findByIdentity(U128{1, 1}), nullptr);
  ASSERT_EQ(table.removed.size(), 1u);
  EXPECT_EQ(table.removed[0].identity, (U128{1, 1}));

  HandoverScene nine;
  nine.tables.attachments.previousHosts.assign(9, U128{});
  for (uint64_t i = 0; i < 9; ++i) nine.tables.attachments.previousHosts[i] = U128{30, i + 1};
  EXPECT_EQ(nine.take().status, HandedOverAccessStatus::Malformed);
}

TEST_F(TakingOver, ARecordThatWaited600SecondsIsDroppedWithItsBinding) {
  // The limit is inclusive: exactly 600,000,000 microseconds drops the record, while one
  // microsecond less keeps the other.
  tables.attachments.records[1]->awaitingSince = kNowMicros - 600000000;
  tables.attachments.records[0]->awaitingSince = kNowMicros - 599999999;
  const HandedOverAccess intake = take();
  ASSERT_EQ(intake.status, HandedOverAccessStatus::Taken);
  EXPECT_EQ(intake.attachments->records.size(), 1u);
  EXPECT_NE(intake.attachments->findByIdentity(U128{1, 1}), nullptr);
  ASSERT_EQ(intake.attachments->removed.size(), 1u);
  EXPECT_EQ(intake.attachments->removed[0].identity, (U128{2, 2}));
  // The binding goes with its record, though the copy in boundRecords has waited only one second.
  EXPECT_TRUE(intake.tokenBindings.empty());
}

TEST_F(TakingOver, RemovalsGoOnFromTheOldCountAndMayNotOverrunIt) {
  struct Case {
    uint64_t oldCount;
    HandedOverAccessStatus status;
  };
  // One removal adds one to the old count. UINT64_MAX - 2 becomes UINT64_MAX - 1 and is taken;
  // UINT64_MAX - 1 would reach UINT64_MAX and is refused.
  const Case cases[] = {
      {7, HandedOverAccessStatus::Taken},
      {UINT64_MAX - 2, HandedOverAccessStatus::Taken},
      {UINT64_MAX - 1, HandedOverAccessStatus::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oldCount);
    HandoverScene scene;
    // Makes exactly one record due for removal.
    scene.tables.attachments.records[1]->awaitingSince = kNowMicros - 600000000;
    scene.tables.attachments.expiredCount = c.oldCount;
    const HandedOverAccess intake = scene.take();
    // Ends the test on a mismatch, before attachments is dereferenced.
    ASSERT_EQ(intake.status, c.status);
    if (c.status == HandedOverAccessStatus::Taken) {
      EXPECT_EQ(intake.attachments->expiredCount, c.oldCount + 1);
    }
  }
}

}  // namespace
}  // namespace talvenrik
