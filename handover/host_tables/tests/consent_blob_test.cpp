/*
 * Checks the HBTC blob, the byte form in which consent tables pass from one host to its successor.
 * Tables go through encodeHbtc into a closed blob, decodeHbtc reads them back, and the result is
 * compared both field by field and as re-encoded bytes. The edge tests start from one valid
 * sample, change it and expect a status: 0 for a later version, 1 for malformed content, 2 for a
 * limit passed and 3 for a digest that does not match. checkHbtcTables is tested apart from the
 * bytes, on tables in memory, and the last test sends random grants through fitHbtcLimits before
 * decoding them.
 */
#include "handover/host_tables/consent_blob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "host_table_blob_support.h"

namespace talvenrik {
namespace {

// Gives 64 lower-case hex characters, the form a resume fingerprint must have; one character less
// or upper case is refused below.
std::string digestOf(char seed) { return sha256Hex(std::string(32, seed)); }

// Each value here passes the checks: expiry and connection must not be 0, and 0x7F is the last
// scope value before 128, which is refused. Two entries in one table need different seeds, because
// checkHbtcTables refuses a repeated digest.
ResumeEntry resumeOf(char seed, uint32_t connection) {
  ResumeEntry entry;
  entry.fingerprint = digestOf(seed);
  entry.expiresAtMs = 60000;
  entry.issuingClient = connection;
  entry.scopes = 0x7F;
  entry.live = true;
  entry.actsForPerson = true;
  return entry;
}

// The valid starting point for the edge tests, which change single entries by index. An entry that
// is moved or made invalid here changes what those cases prove.
ConsentTables sampleConsentTables() {
  ConsentTables t;
  t.decisionTable[0] = kCapabilityAllow;
  // The index is 5 times the level plus the class, so 5 + 2 is class 2 of level 1 and 10 + 1 is
  // class 1 of level 2. Classes 3 and 4 are left unset, since a decision there is refused.
  t.decisionTable[5 + 2] = kCapabilityAsk;
  t.decisionTable[10 + 1] = kCapabilityDeny;
  // One grant of each lifetime, in an order the cases rely on: grants[1] is the session grant,
  // which must carry a session number, here 7. The second one also sits at the upper bounds,
  // capability 40 and level 2.
  t.grants = {{{12, 0, "token:aa"}, {kGrantOnce, 0}},
              {{40, 2, "/usr/bin/tool"}, {kGrantSession, 7}},
              {{3, 1, "token:aa"}, {kGrantLasting, 0}}};
  t.requestSet = {{5, 0, "token:aa"}, {6, 0, "token:aa"}};
  // The same two keys as in the set, in the opposite order, so a reader that rebuilt the queue
  // from the set would fail the comparison.
  t.requestQueue = {{6, 0, "token:aa"}, {5, 0, "token:aa"}};
  t.questions = {{4, {21, 1, "token:bb"}, 3, 0, 0}};
  t.syncResumeEntries = {resumeOf('a', 2), resumeOf('b', 3)};
  t.consentEntries = {"token:aa session", "token:bb"};
  // Must stay above the question number 4 used above, because checkHbtcTables refuses a question
  // whose number is not below the next one.
  t.nextQuestionNumber = 9;
  t.forwardedRequestCounter = 77;
  t.tokenRequired = true;
  t.activityHistoryDegraded = true;
  return t;
}

// The encoder writes broken tables as they are, so the edge cases can build a well-framed blob
// with bad content and leave the refusal to the decoder.
std::vector<uint8_t> hbtcOf(const ConsentTables& t) {
  return closedBlob([&](HandoverWriter& w) { encodeHbtc(w, t); }, kHbtcCap);
}

// Without a target the decoder only judges the bytes. EdgeCasesGiveTheirStatus holds this to the
// same status as a decode into tables.
BlobReadResult checkHbtc(std::span<const uint8_t> bytes) { return decodeHbtc(bytes, nullptr); }

// Returns an empty vector for refused bytes; for accepted ones, the re-encoding must give the same
// bytes if nothing was lost or altered in reading.
std::vector<uint8_t> hbtcRoundTrip(std::span<const uint8_t> bytes) {
  ConsentTables t;
  if (!decodeHbtc(bytes, &t).ok()) return {};
  return hbtcOf(t);
}

void expectSameConsentTables(const ConsentTables& a, const ConsentTables& b) {
  EXPECT_EQ(a.decisionTable, b.decisionTable);
  EXPECT_EQ(a.grants, b.grants);
  EXPECT_EQ(a.requestSet, b.requestSet);
  EXPECT_EQ(a.requestQueue, b.requestQueue);
  EXPECT_EQ(a.questions, b.questions);
  // The sizes have to match before the loop indexes both vectors. A failed ASSERT leaves only this
  // helper, so the calling test goes on to its next statement.
  ASSERT_EQ(a.syncResumeEntries.size(), b.syncResumeEntries.size());
  for (std::size_t i = 0; i < a.syncResumeEntries.size(); ++i) {
    const ResumeEntry& x = a.syncResumeEntries[i];
    const ResumeEntry& y = b.syncResumeEntries[i];
    EXPECT_EQ(x.fingerprint, y.fingerprint);
    EXPECT_EQ(x.expiresAtMs, y.expiresAtMs);
    EXPECT_EQ(x.issuingClient, y.issuingClient);
    EXPECT_EQ(x.scopes, y.scopes);
    EXPECT_EQ(x.actsForPerson, y.actsForPerson);
  }
  EXPECT_EQ(a.consentEntries, b.consentEntries);
  EXPECT_EQ(a.nextQuestionNumber, b.nextQuestionNumber);
  EXPECT_EQ(a.forwardedRequestCounter, b.forwardedRequestCounter);
  EXPECT_EQ(a.tokenRequired, b.tokenRequired);
  EXPECT_EQ(a.activityHistoryDegraded, b.activityHistoryDegraded);
}

TEST(HbtcBlob, AnEmptyTableIs71BytesAndReadsBackUnchanged) {
  const ConsentTables empty;
  const std::vector<uint8_t> blob = hbtcOf(empty);
  // The 71 bytes are 6 of version and tag, 15 decisions, 34 for the empty lists, counters and
  // flags, and 16 of digest at the end. A change in any field width shows up here.
  ASSERT_EQ(blob.size(), 71u);
  EXPECT_EQ(std::vector<uint8_t>(blob.begin(), blob.begin() + 6), (std::vector<uint8_t>{1, 0, 'H', 'B', 'T', 'C'}));
  // 255 marks a decision that is not set, for 3 levels of 5 classes each.
  EXPECT_EQ(std::vector<uint8_t>(blob.begin() + 6, blob.begin() + 21), std::vector<uint8_t>(15, 255));
  ConsentTables read;
  ASSERT_EQ(decodeHbtc(blob, &read).value, BlobReadResult::kDone);
  expectSameConsentTables(read, empty);
  // Equal bytes also cover whatever the field comparison does not look at.
  EXPECT_EQ(hbtcOf(read), blob);
}

TEST(HbtcBlob, FullTablesReadBackEntryForEntry) {
  const ConsentTables tables = sampleConsentTables();
  // Makes sure the sample itself is valid, so that a later failure points at the encoding and not
  // at the input.
  ASSERT_TRUE(checkHbtcTables(tables));
  const std::vector<uint8_t> blob = hbtcOf(tables);
  ConsentTables read;
  ASSERT_EQ(decodeHbtc(blob, &read).value, BlobReadResult::kDone);
  expectSameConsentTables(read, tables);
  EXPECT_TRUE(checkHbtcTables(read));
  EXPECT_EQ(hbtcOf(read), blob);
}

TEST(HbtcBlob, PrefixesAndChangedBytesAreRefused) {
  expectDamageRefused(hbtcOf(sampleConsentTables()), checkHbtc, hbtcRoundTrip);
}

// The principals p0, p1 and so on keep the keys distinct, and they are short: 257 of them come to
// 918 bytes, far below the text limit of 65536. A case built from them can therefore pass only the
// count limit.
std::vector<CapabilityKey> keysOf(std::size_t count) {
  std::vector<CapabilityKey> keys;
  for (std::size_t i = 0; i < count; ++i) keys.push_back({2, 0, "p" + std::to_string(i)});
  return keys;
}

TEST(HbtcBlob, EdgeCasesGiveTheirStatus) {
  struct Case {
    const char* name;
    void (*change)(ConsentTables&);
    uint16_t result;
  };
  // Status 1 is expected where a single value breaks a rule, and 2 where a count or the total text
  // passes its limit. Each case starts from a fresh sample, so the changes do not add up.
  const Case cases[] = {
      {"no decision anywhere", [](ConsentTables& t) { t.decisionTable = {}; }, BlobReadResult::kDone},
      {"decision 3", [](ConsentTables& t) { t.decisionTable[1] = 3; }, 1},
      {"decision for class 3 of level 1", [](ConsentTables& t) { t.decisionTable[5 + 3] = 0; }, 1},
      {"decision for class 4 of level 2", [](ConsentTables& t) { t.decisionTable[10 + 4] = 1; }, 1},
      {"256 grants",
       [](ConsentTables& t) {
         t.grants.clear();
         for (const CapabilityKey& key : keysOf(256)) t.grants.push_back({key, {kGrantLasting, 0}});
       },
       BlobReadResult::kDone},
      {"257 grants",
       [](ConsentTables& t) {
         t.grants.clear();
         for (const CapabilityKey& key : keysOf(257)) t.grants.push_back({key, {kGrantLasting, 0}});
       },
       2},
      {"grant of capability 41", [](ConsentTables& t) { t.grants[0].first.code = 41; }, 1},
      {"grant at level 3", [](ConsentTables& t) { t.grants[0].first.level = 3; }, 1},
      {"grant with no principal", [](ConsentTables& t) { t.grants[0].first.principal.clear(); }, 1},
      {"grant lifetime 3", [](ConsentTables& t) { t.grants[0].second.lifetime = 3; }, 1},
      {"session grant without its session", [](ConsentTables& t) { t.grants[1].second.session = 0; }, 1},
      {"once and lasting grants without a session",
       [](ConsentTables& t) { t.grants[0].second = {kGrantOnce, 0}; t.grants[2].second = {kGrantLasting, 0}; },
       BlobReadResult::kDone},
      {"requests 200 and 56",
       [](ConsentTables& t) {
         // The set and the queue share one limit of 256: 200 and 56 reach it exactly, while 200
         // and 57 make 257 and are refused, although neither list is over 256 alone.
         t.requestSet = keysOf(200);
         t.requestQueue = keysOf(56);
       },
       BlobReadResult::kDone},
      {"requests 200 and 57",
       [](ConsentTables& t) {
         t.requestSet = keysOf(200);
         t.requestQueue = keysOf(57);
       },
       2},
      {"65 questions",
       [](ConsentTables& t) {
         t.questions.clear();
         // Numbering starts at 1 because a question numbered 0 is malformed and would bring status
         // 1 into a case about the count.
         for (uint32_t i = 1; i <= 65; ++i) t.questions.push_back({i, {2, 0, "p"}, 1, 0, 0});
       },
       2},
      {"question with an expiry", [](ConsentTables& t) { t.questions[0].expiry = 1; }, 1},
      {"question with a connection", [](ConsentTables& t) { t.questions[0].connection = 1; }, 1},
      {"question numbered 0", [](ConsentTables& t) { t.questions[0].number = 0; }, 1},
      {"question of no session", [](ConsentTables& t) { t.questions[0].session = 0; }, 1},
      {"65 resume entries",
       [](ConsentTables& t) {
         t.syncResumeEntries.assign(65, resumeOf('a', 1));
       },
       2},
      {"resume digest of 63 bytes", [](ConsentTables& t) { t.syncResumeEntries[0].fingerprint.pop_back(); }, 1},
      {"resume scopes 128", [](ConsentTables& t) { t.syncResumeEntries[0].scopes = 128; }, 1},
      {"resume without expiry", [](ConsentTables& t) { t.syncResumeEntries[0].expiresAtMs = 0; }, 1},
      {"resume without connection", [](ConsentTables& t) { t.syncResumeEntries[0].issuingClient = 0; }, 1},
      {"257 consent entries", [](ConsentTables& t) { t.consentEntries.assign(257, "x"); }, 2},
      {"texts of 65536 bytes",
       [](ConsentTables& t) {
         // Starting from empty tables leaves this principal as the only text, so the total is
         // exactly 65536 bytes and still passes.
         t = ConsentTables{};
         t.grants = {{{2, 0, std::string(65536, 'p')}, {kGrantLasting, 0}}};
       },
       BlobReadResult::kDone},
      {"texts of 65537 bytes",
       [](ConsentTables& t) {
         t = ConsentTables{};
         // The limit is on the sum, not on one text: 65536 bytes and the single byte of "q" make
         // 65537.
         t.grants = {{{2, 0, std::string(65536, 'p')}, {kGrantLasting, 0}}, {{2, 0, "q"}, {kGrantLasting, 0}}};
       },
       2},
      {"texts of 65537 bytes before a malformed field",
       [](ConsentTables& t) {
         t = ConsentTables{};
         t.grants = {{{2, 0, std::string(65536, 'p')}, {kGrantLasting, 0}}, {{2, 0, "q"}, {kGrantLasting, 0}}};
         // The 5 breaks the rule that these last question fields are 0, which alone would give
         // status 1. The expected 2 shows that the text limit is reported ahead of it.
         t.questions = {{1, {2, 0, "p"}, 1, 0, 5}};
       },
       2},
  };
  for (const Case& c : cases) {
    ConsentTables tables = sampleConsentTables();
    c.change(tables);
    const std::vector<uint8_t> blob = hbtcOf(tables);
    // An empty blob would be refused too, but for its length and not for the change under test.
    ASSERT_FALSE(blob.empty()) << c.name;
    EXPECT_EQ(checkHbtc(blob).value, c.result) << c.name;
    ConsentTables read;
    EXPECT_EQ(decodeHbtc(blob, &read).value, c.result) << c.name;
  }
}

TEST(HbtcBlob, FrameEdgesGiveTheirStatus) {
  const std::vector<uint8_t> good = hbtcOf(sampleConsentTables());
  struct Case {
    const char* name;
    void (*change)(std::vector<uint8_t>&);
    uint16_t result;
  };
  // The cases work on finished bytes, so a change in the middle also breaks the digest. The flag
  // case therefore writes the digest anew, which leaves the value 2 as the only fault; the flag
  // lies 17 bytes from the end, just before the 16 digest bytes.
  const Case cases[] = {
      {"version 2", [](std::vector<uint8_t>& b) { b[0] = 2; }, 0},
      {"version 0", [](std::vector<uint8_t>& b) { b[0] = 0; }, 1},
      {"one byte", [](std::vector<uint8_t>& b) { b.resize(1); }, 1},
      {"wrong tag", [](std::vector<uint8_t>& b) { b[5] = 'X'; }, 1},
      {"byte after the digest", [](std::vector<uint8_t>& b) { b.push_back(0); }, 1},
      {"a flipped bit in a principal", [](std::vector<uint8_t>& b) { b[33] ^= 0x10; }, 3},
      {"flag byte 2", [](std::vector<uint8_t>& b) { b[b.size() - 17] = 2; rewriteDigest(b); }, 1},
      {"0x100001 bytes",
       [](std::vector<uint8_t>& b) {
         // Two faults at once: version 2 alone gives 0, so the expected 2 shows that the length is
         // judged before the version.
         b.resize(kHbtcCap + 1);
         b[0] = 2;
       },
       2},
      {"0x100000 bytes", [](std::vector<uint8_t>& b) { b.resize(kHbtcCap); }, 1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> blob = good;
    c.change(blob);
    EXPECT_EQ(checkHbtc(blob).value, c.result) << c.name;
  }
}

TEST(HbtcTablesCheck, RefusesWhatCannotBeTakenOver) {
  struct Case {
    const char* name;
    void (*change)(ConsentTables&);
    bool ok;
  };
  // Besides the ranges of single values, these cases compare entries with each other: repeated
  // keys, numbers and digests are refused. The request queue is the exception, where a key may
  // stand twice.
  const Case cases[] = {
      {"as built", [](ConsentTables&) {}, true},
      {"grant of capability 40 at level 2", [](ConsentTables& t) { t.grants[0].first = {40, 2, "x"}; }, true},
      {"grant of capability 41", [](ConsentTables& t) { t.grants[0].first.code = 41; }, false},
      {"grant at level 3", [](ConsentTables& t) { t.grants[0].first.level = 3; }, false},
      {"session grant without its session", [](ConsentTables& t) { t.grants[1].second.session = 0; }, false},
      {"grant of lifetime 3", [](ConsentTables& t) { t.grants[2].second.lifetime = 3; }, false},
      {"two grants of one key", [](ConsentTables& t) { t.grants[1].first = t.grants[0].first; }, false},
      {"a key twice in the request set", [](ConsentTables& t) { t.requestSet[1] = t.requestSet[0]; }, false},
      {"a key twice in the request queue", [](ConsentTables& t) { t.requestQueue[1] = t.requestQueue[0]; }, true},
      {"request with no principal", [](ConsentTables& t) { t.requestQueue[0].principal.clear(); }, false},
      {"question numbered the next number", [](ConsentTables& t) { t.questions[0].number = 9; }, false},
      {"question numbered below the next number", [](ConsentTables& t) { t.questions[0].number = 8; }, true},
      {"two questions of one number",
       [](ConsentTables& t) { t.questions.push_back(t.questions[0]); }, false},
      {"question with a deadline", [](ConsentTables& t) { t.questions[0].expiry = 5; }, false},
      {"question numbered 0", [](ConsentTables& t) { t.questions[0].number = 0; }, false},
      {"question without its session", [](ConsentTables& t) { t.questions[0].session = 0; }, false},
      {"question put to a connection", [](ConsentTables& t) { t.questions[0].connection = 2; }, false},
      {"next number 0 bounds nothing",
       [](ConsentTables& t) {
         // With 9 as the next number, question 8 passes and question 9 fails. A next number of 0
         // turns that comparison off, so even UINT32_MAX is accepted.
         t.nextQuestionNumber = 0;
         t.questions[0].number = UINT32_MAX;
       },
       true},
      {"resume entry of no connection", [](ConsentTables& t) { t.syncResumeEntries[0].issuingClient = 0; }, false},
      {"resume entry without expiry", [](ConsentTables& t) { t.syncResumeEntries[0].expiresAtMs = 0; }, false},
      {"resume digest in upper case",
       [](ConsentTables& t) {
         std::string& d = t.syncResumeEntries[0].fingerprint;
         // The cast to unsigned char is needed because std::toupper is undefined for negative
         // values other than EOF.
         for (char& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       false},
      {"two resume entries of one digest",
       [](ConsentTables& t) { t.syncResumeEntries[1].fingerprint = t.syncResumeEntries[0].fingerprint; }, false},
      {"resume scopes 128", [](ConsentTables& t) { t.syncResumeEntries[0].scopes = 128; }, false},
      {"empty consent entry", [](ConsentTables& t) { t.consentEntries.push_back(""); }, false},
      {"consent entry twice", [](ConsentTables& t) { t.consentEntries.push_back("token:bb"); }, false},
      {"decision for class 3", [](ConsentTables& t) { t.decisionTable[3] = 0; }, false},
  };
  for (const Case& c : cases) {
    ConsentTables tables = sampleConsentTables();
    c.change(tables);
    EXPECT_EQ(checkHbtcTables(tables), c.ok) << c.name;
  }
}

// Grant tables a host may hold, of every mix of lifetimes, counts and
// principal lengths: after the offer's fit they either read back on the
// successor or are refused with words naming what to revoke; lasting
// grants never go, and session grants only once no one-time grant is left.
TEST(HbtcFit, WhatTheOfferKeepsTheSuccessorTakes) {
  // The fixed seed repeats the same tables on each run with one standard library; another library
  // may map the generator's numbers to ranges differently.
  std::mt19937 random(1517);
  auto pick = [&](uint32_t low, uint32_t high) { return std::uniform_int_distribution<uint32_t>(low, high)(random); };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ConsentTables t = sampleConsentTables();
    // Rounds 0 to 3 hold 256 to 259 lasting grants, which are never shed, so round 0 just fits and
    // the next three cannot be made to fit.
    const uint32_t grants = round < 4 ? 256 + static_cast<uint32_t>(round) : pick(0, 420);
    t.grants.clear();
    // Every third round may use principals long enough to pass the text limit. In the others 420
    // grants of at most 69 bytes come to 28980, so only the count limit can apply.
    const uint32_t longest = round < 4 ? 8 : pick(8, round % 3 == 0 ? 1200 : 60);
    std::size_t lasting = 0;
    for (uint32_t i = 0; i < grants; ++i) {
      const auto lifetime = static_cast<uint8_t>(round < 4 ? kGrantLasting : pick(0, 2));
      // The index keeps each principal, and so each key, unique, whatever the random length.
      std::string principal = "token:" + std::to_string(i) + std::string(pick(1, longest), 'p');
      // Only session grants get a session number, since the decoder refuses a session grant
      // without one.
      t.grants.push_back({CapabilityKey{static_cast<uint16_t>(i % 40), static_cast<uint8_t>(i % 3), std::move(principal)},
                          CapabilityGrant{lifetime, lifetime == kGrantSession ? 1u : 0u}});
      lasting += lifetime == kGrantLasting;
    }
    const std::vector<CapabilityGrantEntry> before = t.grants;
    const BlobShedding shedding = fitHbtcLimits(t);
    std::size_t lastingAfter = 0;
    std::size_t onceAfter = 0;
    for (const CapabilityGrantEntry& grant : t.grants) {
      lastingAfter += grant.second.lifetime == kGrantLasting;
      onceAfter += grant.second.lifetime == kGrantOnce;
    }
    EXPECT_EQ(lastingAfter, lasting);
    // Compares the number of session grants before and after the fit; a difference means some were
    // shed, which is allowed only when no one-time grant is left.
    const bool sessionShed = std::count_if(before.begin(), before.end(), [](const CapabilityGrantEntry& g) {
                               return g.second.lifetime == kGrantSession;
                             }) != std::count_if(t.grants.begin(), t.grants.end(), [](const CapabilityGrantEntry& g) {
                               return g.second.lifetime == kGrantSession;
                             });
    if (sessionShed) {
      EXPECT_EQ(onceAfter, 0u);
    }
    // Notes appear exactly when grants were dropped. Rounds 1 to 3 stay over the limit without
    // dropping one, so they have words in stillOver but no notes.
    EXPECT_EQ(shedding.notes.empty(), t.grants.size() == before.size());
    const BlobReadResult read = decodeHbtc(hbtcOf(t), nullptr);
    if (shedding.stillOver.empty()) {
      EXPECT_TRUE(read.ok()) << static_cast<int>(read.value);
    } else {
      // Even 420 unfitted grants of 1209 bytes stay below the blob cap of 0x100000, so this
      // refusal comes from the table limits and not from a blob that could not be closed.
      EXPECT_EQ(read.value, kStateRecordTooLarge);
      EXPECT_NE(shedding.stillOver.find("host.grant.revoke"), std::string::npos) << shedding.stillOver;
    }
    if (round < 4) {
      EXPECT_EQ(shedding.stillOver.empty(), round == 0) << shedding.stillOver;
    }
  }
}

}  // namespace
}  // namespace talvenrik
