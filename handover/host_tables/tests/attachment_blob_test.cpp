/*
 * Builds attachment tables by hand, writes them with encodeHbta and reads them back with
 * decodeHbta, to fix what a successor host learns about clients that are waiting to come back. The
 * steps of a handover are tested in pieces: copyAttachmentTable takes a detached copy of the live
 * table, fitHbtaBounds drops records until the reader's limits hold, the blob is written and read,
 * and checkTokenEntries compares records with their token records. Most cases start from a fresh
 * sampleCopy and change one thing. Expected results are kDone for success, 0 for a newer version,
 * 1 for malformed and 2 for over a limit.
 */
#include "handover/host_tables/attachment_blob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host_table_blob_support.h"
#include "terminal/codec/state_digests.h"
#include "terminal/codec/terminal_snapshot.h"
#include "terminal/codec/tests/codec_fixture.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

// The token client's principal is "token:" followed by exactly this text, and its token record
// carries the same text. TokenEntries changes byte 63, the last one, to show that the whole length
// is compared.
const std::string kFingerprint(64, 'a');

// The row hashes and one section hash follow the generation, so summaries of different generations
// differ in content and a mix-up between frames shows. The block ids are in ascending order.
SnapshotSummary summaryOf(uint32_t generation) {
  SnapshotSummary s;
  s.styleGeneration = generation;
  s.styleCount = 3;
  s.columns = 80;
  s.primaryRowHashes = {generation, generation + 1};
  s.sectionHashes[6] = generation;
  s.blockIds = {2, 5};
  return s;
}

// A frame as the host records it: named by the digest of its summary, with
// where the region stream stood when it went.
ClientFrameState::FrameRecord frameOf(uint64_t generation) {
  SnapshotSummary summary = summaryOf(static_cast<uint32_t>(generation));
  // Taken before the return statement moves the summary into the record; a digest computed after
  // the move would describe an emptied summary.
  const U128 digest = digestTargetLists(summary);
  return {generation, digest, 4, 3000 + generation, 40 + generation, std::move(summary)};
}

// With history, the pane has a cursor, an acknowledged frame and two frames in flight; without it,
// the pane is one to which nothing was sent, with no acknowledged frame. Both forms are valid to
// the reader, so tests can add the second kind in bulk without using up the limits on frames, row
// hashes or block ids.
std::unique_ptr<ClientFrameState> paneOf(uint64_t identity, bool withHistory) {
  auto pane = std::make_unique<ClientFrameState>();
  pane->paneIdentity = {identity, 0xAB};
  pane->retained = true;
  pane->hasCursor = withHistory;
  pane->cursor = withHistory ? 9 : 0;
  // The reader refuses a saved cursor above the cursor. Equal values are the boundary it accepts,
  // and the edge case that sets savedCursor to 10 against a cursor of 9 is just past it.
  pane->savedCursor = pane->cursor;
  pane->sentGeneration = withHistory ? 12 : 0;
  if (withHistory) {
    pane->sentSummary = summaryOf(12);
    // The generations keep the order the reader demands: each frame in flight lies above the
    // acknowledged one, they rise strictly, and none passes sentGeneration. Here that is 8, then
    // 10 and 12, with 12 the newest sent.
    pane->acked = frameOf(8);
    pane->framesInFlight = {frameOf(10), frameOf(12)};
  }
  return pane;
}

// Makes a record in the only state the encoder accepts: awaiting its client, with no live
// connection, claim or rotation. It is also admitted and resumable, which copyAttachmentTable
// requires before it carries a record over. Tests switch off one of these properties at a time.
std::unique_ptr<AttachmentRecord> recordOf(uint64_t identity, std::string principal, U128 host) {
  auto record = std::make_unique<AttachmentRecord>();
  record->identity = {identity, 1};
  record->issuingHost = host;
  // The bytes count up from the identity, so records 10 and 11 hold different secrets and a secret
  // read into the wrong record is noticed.
  for (std::size_t i = 0; i < record->secret.size(); ++i) record->secret[i] = static_cast<uint8_t>(identity + i);
  record->principal = std::move(principal);
  record->clientIdentity = {identity, 77};
  record->linkState = AttachmentRecord::LinkState::Awaiting;
  record->admitted = true;
  record->resumable = true;
  record->awaitingSince = 1000 + identity;
  return record;
}

// A host that took over once, with a token client holding two panes and a
// local client holding none.
AttachmentTableCopy sampleCopy() {
  AttachmentTableCopy copy;
  copy.table.hostIdentity = {1, 2};
  copy.table.changeCount = 5;
  copy.table.presenceSerial = 3;
  copy.table.previousHosts = {{7, 7}};
  // The reader wants one instance for each earlier host and one for the host itself, with numbers
  // that are distinct and not 0. With one earlier host that makes two entries.
  copy.instances = {{{7, 7}, 70}, {{1, 2}, 71}};
  auto token = recordOf(10, "token:" + kFingerprint, {1, 2});
  // The first byte says whether the client drives and must agree with bit 0x02 of the token
  // record's scopes, which are 0x03 below. The second byte is 0 for a person's record and 1 for an
  // agent's.
  token->principalBytes = {1, 0};
  token->clientKind = 1;
  token->retainedPanes.push_back(paneOf(1, true));
  token->retainedPanes.push_back(paneOf(2, false));
  copy.table.records.push_back(std::move(token));
  // Issued by the earlier host {7, 7}, not by the present one. The reader accepts this only
  // because that host is listed in previousHosts.
  auto local = recordOf(11, "uid:1000", {7, 7});
  local->principalBytes = {0, 1};
  copy.table.records.push_back(std::move(local));
  copy.tokenRecords.push_back({{10, 1}, 0x03, kFingerprint, 0, false, true, true, true});
  return copy;
}

// An empty result means that the table could not be written, so callers check for that before they
// read the blob.
std::vector<uint8_t> hbtaOf(const AttachmentTableCopy& copy) {
  return closedBlob([&](HandoverWriter& w) { return encodeHbta(w, copy); }, kHbtaCap);
}

// Without a target the reader judges the bytes and stores nothing. Its verdict must be the same as
// when it fills a table, which EdgeCasesGiveTheirStatus checks for each of its cases.
BlobReadResult checkHbta(std::span<const uint8_t> bytes) { return decodeHbta(bytes, nullptr); }

// Reads a blob and writes the result again. For bytes from the encoder this must give the same
// bytes; if the reader refuses the input, the result is empty.
std::vector<uint8_t> hbtaRoundTrip(std::span<const uint8_t> bytes) {
  AttachmentTableCopy copy;
  if (!decodeHbta(bytes, &copy).ok()) return {};
  return hbtaOf(copy);
}

// Uses EXPECT throughout, so one failure still reports the other fields that differ. Of the
// summary it compares only the hashes and block ids; a loss elsewhere in it shows where a test
// compares whole blobs.
void expectSameFrame(const ClientFrameState::FrameRecord& a, const ClientFrameState::FrameRecord& b) {
  EXPECT_EQ(a.generation, b.generation);
  EXPECT_EQ(a.digest, b.digest);
  EXPECT_EQ(a.regionEpoch, b.regionEpoch);
  EXPECT_EQ(a.regionEndLine, b.regionEndLine);
  EXPECT_EQ(a.journalSerial, b.journalSerial);
  EXPECT_EQ(a.summary.primaryRowHashes, b.summary.primaryRowHashes);
  EXPECT_EQ(a.summary.sectionHashes, b.summary.sectionHashes);
  EXPECT_EQ(a.summary.blockIds, b.summary.blockIds);
}

TEST(HbtaBlob, ATableReadsBackRecordForRecord) {
  const AttachmentTableCopy copy = sampleCopy();
  const std::vector<uint8_t> blob = hbtaOf(copy);
  ASSERT_FALSE(blob.empty());
  // The version comes first as two bytes, low byte first, then the four tag bytes.
  // SizeIsJudgedBeforeAnythingIsRead relies on these positions when it alters bytes 0 and 2.
  EXPECT_EQ(std::vector<uint8_t>(blob.begin(), blob.begin() + 6), (std::vector<uint8_t>{1, 0, 'H', 'B', 'T', 'A'}));

  AttachmentTableCopy read;
  ASSERT_EQ(decodeHbta(blob, &read).value, BlobReadResult::kDone);
  EXPECT_EQ(read.table.hostIdentity, copy.table.hostIdentity);
  EXPECT_EQ(read.table.changeCount, 5u);
  EXPECT_EQ(read.table.presenceSerial, 3u);
  EXPECT_EQ(read.table.previousHosts, copy.table.previousHosts);
  ASSERT_EQ(read.instances.size(), 2u);
  EXPECT_EQ(read.instances[1].instance, 71u);
  ASSERT_EQ(read.table.records.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const AttachmentRecord& a = *read.table.records[i];
    const AttachmentRecord& b = *copy.table.records[i];
    EXPECT_EQ(a.identity, b.identity);
    EXPECT_EQ(a.issuingHost, b.issuingHost);
    EXPECT_EQ(a.secret, b.secret);
    EXPECT_EQ(a.principal, b.principal);
    EXPECT_EQ(a.principalBytes, b.principalBytes);
    EXPECT_EQ(a.clientKind, b.clientKind);
    EXPECT_EQ(a.clientIdentity, b.clientIdentity);
    EXPECT_EQ(a.awaitingSince, b.awaitingSince);
    EXPECT_EQ(a.linkState, AttachmentRecord::LinkState::Awaiting);
    EXPECT_TRUE(a.admitted && a.resumable);
    EXPECT_EQ(a.liveSerial, 0u);
    ASSERT_EQ(a.retainedPanes.size(), b.retainedPanes.size());
  }
  const ClientFrameState& pane = *read.table.records[0]->retainedPanes[0];
  const ClientFrameState& original = *copy.table.records[0]->retainedPanes[0];
  EXPECT_EQ(pane.paneIdentity, original.paneIdentity);
  EXPECT_EQ(pane.sentGeneration, 12u);
  EXPECT_EQ(pane.sentSummary.primaryRowHashes, original.sentSummary.primaryRowHashes);
  ASSERT_TRUE(pane.acked.has_value());
  expectSameFrame(*pane.acked, *original.acked);
  ASSERT_EQ(pane.framesInFlight.size(), 2u);
  expectSameFrame(pane.framesInFlight[1], original.framesInFlight[1]);
  EXPECT_TRUE(pane.retained && pane.hasCursor);
  EXPECT_EQ(pane.cursor, 9u);
  // The second pane was built without history. Its missing acknowledged frame must come back as
  // missing, not as a frame of generation 0.
  EXPECT_FALSE(read.table.records[0]->retainedPanes[1]->acked.has_value());
  ASSERT_EQ(read.tokenRecords.size(), 1u);
  EXPECT_EQ(read.tokenRecords[0].fingerprint, kFingerprint);
  EXPECT_EQ(read.tokenRecords[0].scopes, 0x03);
  EXPECT_TRUE(read.tokenRecords[0].checked && read.tokenRecords[0].actsForPerson);
  EXPECT_FALSE(read.tokenRecords[0].syncConnection);
  EXPECT_TRUE(checkTokenEntries(read));
  // Equal bytes cover the fields that are not compared one by one above, as far as the encoder
  // writes them.
  EXPECT_EQ(hbtaOf(read), blob);
}

TEST(HbtaBlob, PrefixesAndChangedBytesAreRefused) {
  expectDamageRefused(hbtaOf(sampleCopy()), checkHbta, hbtaRoundTrip);
}

// Only `records` local clients, without panes.
void minimalCopy(AttachmentTableCopy& c, std::size_t records) {
  // The token records go together with the records they belong to. A leftover one would also add
  // its 64-byte fingerprint to the text total and spoil the case that fills the 65536 bytes
  // exactly.
  c.table.records.clear();
  c.tokenRecords.clear();
  for (std::size_t i = 0; i < records; ++i) c.table.records.push_back(recordOf(100 + i, "uid:1", {1, 2}));
}

// Each case breaks one rule of the reader or stands right at a limit. The encoder writes these
// tables without objection, so it is the reader that enforces the rules on hosts, counts,
// generations, cursors and token fields. Limits are tested in pairs where possible: 256
// attachments pass and 257 give 2, 1024 cursors pass and 1025 give 2.
TEST(HbtaBlob, EdgeCasesGiveTheirStatus) {
  struct Case {
    const char* name;
    void (*change)(AttachmentTableCopy&);
    uint16_t result;
  };
  const Case cases[] = {
      {"no earlier host, one instance",
       [](AttachmentTableCopy& c) {
         c.table.previousHosts.clear();
         c.instances = {{{1, 2}, 71}};
         // The sample's second record was issued by {7, 7}, which this case has just removed.
         // Without this line the table would be refused for an unknown issuer.
         c.table.records[1]->issuingHost = {1, 2};
       },
       BlobReadResult::kDone},
      {"nine earlier hosts",
       [](AttachmentTableCopy& c) {
         // The second record still names {7, 7}, which is no longer listed and would be malformed
         // by itself. The expected result 2 shows that the number of hosts is judged before the
         // issuers.
         c.table.previousHosts.clear();
         c.instances.clear();
         for (uint64_t i = 0; i < 9; ++i) {
           c.table.previousHosts.push_back({i + 20, 1});
           c.instances.push_back({{i + 20, 1}, i + 1});
         }
         // Completes the set: nine earlier hosts numbered 1 to 9 and the host itself with 99. The
         // instances are therefore in order, and only the count of hosts exceeds the limit.
         c.instances.push_back({{1, 2}, 99});
       },
       2},
      {"instance number 0", [](AttachmentTableCopy& c) { c.instances[0].instance = 0; }, 1},
      {"repeated instance number", [](AttachmentTableCopy& c) { c.instances[1].instance = 70; }, 1},
      {"instance of another host", [](AttachmentTableCopy& c) { c.instances[0].identity = {8, 8}; }, 1},
      {"one instance too few", [](AttachmentTableCopy& c) { c.instances.pop_back(); }, 1},
      {"earlier host equal to the host", [](AttachmentTableCopy& c) { c.table.previousHosts[0] = {1, 2}; }, 1},
      {"record of an unknown host", [](AttachmentTableCopy& c) { c.table.records[1]->issuingHost = {9, 9}; }, 1},
      {"zero random value", [](AttachmentTableCopy& c) { c.table.records[1]->secret = {}; }, 1},
      {"drive flag 2", [](AttachmentTableCopy& c) { c.table.records[1]->principalBytes[0] = 2; }, 1},
      {"client kind 3", [](AttachmentTableCopy& c) { c.table.records[1]->clientKind = 3; }, 1},
      {"256 attachments", [](AttachmentTableCopy& c) { minimalCopy(c, 256); }, BlobReadResult::kDone},
      {"257 attachments", [](AttachmentTableCopy& c) { minimalCopy(c, 257); }, 2},
      {"a 65536-byte principal alone",
       [](AttachmentTableCopy& c) {
         minimalCopy(c, 1);
         c.table.records[0]->principal.assign(65536, 'u');
       },
       BlobReadResult::kDone},
      {"one text byte more",
       [](AttachmentTableCopy& c) {
         minimalCopy(c, 2);
         // The limit is on the text of all records together, not on one principal: 65535 + 2 =
         // 65537, one byte over 65536, although each principal alone would fit.
         c.table.records[0]->principal.assign(65535, 'u');
         c.table.records[1]->principal = "ab";
       },
       2},
      {"batches 5, 5",
       [](AttachmentTableCopy& c) { c.table.records[0]->retainedPanes[0]->framesInFlight = {frameOf(10), frameOf(10)}; },
       1},
      {"batch above the newest sent",
       [](AttachmentTableCopy& c) { c.table.records[0]->retainedPanes[0]->framesInFlight = {frameOf(13)}; },
       1},
      {"batch at the acknowledged frame",
       [](AttachmentTableCopy& c) { c.table.records[0]->retainedPanes[0]->framesInFlight = {frameOf(8)}; }, 1},
      {"acknowledged above the newest sent",
       [](AttachmentTableCopy& c) { c.table.records[0]->retainedPanes[0]->acked = frameOf(13); }, 1},
      {"cursor below the saved one",
       [](AttachmentTableCopy& c) { c.table.records[0]->retainedPanes[0]->savedCursor = 10; }, 1},
      {"zero pane identity",
       [](AttachmentTableCopy& c) { c.table.records[0]->retainedPanes[1]->paneIdentity = {}; }, 1},
      {"1024 cursors in all",
       [](AttachmentTableCopy& c) {
         c.table.records[1]->retainedPanes.clear();
         // The first record already holds two panes, so 1022 more give 1024 in all. The count runs
         // over the whole table, and panes without a cursor of their own are counted too.
         for (uint64_t i = 0; i < 1022; ++i) c.table.records[1]->retainedPanes.push_back(paneOf(100 + i, false));
       },
       BlobReadResult::kDone},
      {"1025 cursors in all",
       [](AttachmentTableCopy& c) {
         for (uint64_t i = 0; i < 1023; ++i) c.table.records[1]->retainedPanes.push_back(paneOf(100 + i, false));
       },
       2},
      {"as a person without being checked", [](AttachmentTableCopy& c) { c.tokenRecords[0].checked = false; }, 1},
      {"scopes 0x80", [](AttachmentTableCopy& c) { c.tokenRecords[0].scopes = 0x80; }, 1},
      {"empty token id", [](AttachmentTableCopy& c) { c.tokenRecords[0].fingerprint.clear(); }, 1},
      {"more token records than attachments",
       [](AttachmentTableCopy& c) {
         // Two more make three token records for two attachments. They are also duplicates, but
         // the count is judged first, hence 2 and not 1. Duplicates within the limit are left to
         // checkTokenEntries.
         c.tokenRecords.push_back(c.tokenRecords[0]);
         c.tokenRecords.push_back(c.tokenRecords[0]);
       },
       2},
  };
  for (const Case& c : cases) {
    // A fresh sample for each case, so that no change carries over to the next one.
    AttachmentTableCopy copy = sampleCopy();
    c.change(copy);
    const std::vector<uint8_t> blob = hbtaOf(copy);
    ASSERT_FALSE(blob.empty()) << c.name;
    EXPECT_EQ(decodeHbta(blob, nullptr).value, c.result) << c.name;
    AttachmentTableCopy read;
    EXPECT_EQ(decodeHbta(blob, &read).value, c.result) << c.name;
  }
}

TEST(HbtaBlob, SizeIsJudgedBeforeAnythingIsRead) {
  std::vector<uint8_t> blob(kHbtaCap + 1, 0);
  // Version 2 by itself would give 0, newer version. The expected result is 2, so the size check
  // must come before the version is looked at.
  blob[0] = 2;
  EXPECT_EQ(checkHbta(blob).value, 2);
  // Now exactly kHbtaCap bytes long, with a valid version and tag. The size is allowed at the cap,
  // and the zeros that follow are refused as malformed.
  blob.pop_back();
  blob[0] = 1;
  std::copy(kHbtaTag.begin(), kHbtaTag.end(), blob.begin() + 2);
  EXPECT_EQ(checkHbta(blob).value, 1) << "not refused for its size";
  std::vector<uint8_t> newer = hbtaOf(sampleCopy());
  newer[0] = 2;
  // Both the version and the tag are changed, and the answer is still 0. The version is judged
  // before the tag, so a later format may change everything after the first two bytes and still be
  // recognised as newer.
  newer[2] = 'X';
  EXPECT_EQ(checkHbta(newer).value, 0);
  newer[0] = 0;
  EXPECT_EQ(checkHbta(newer).value, 1);
}

// The encoder itself refuses these records, unlike the broken tables in EdgeCasesGiveTheirStatus,
// which it writes. Each condition is set alone: the "live" case leaves liveSerial at 0, and the
// "connected" case leaves the link state at Awaiting. Both must therefore be checked by the
// encoder.
TEST(HbtaBlob, OnlyRecordsAwaitingTheirClientAreWritten) {
  const struct {
    const char* name;
    void (*change)(AttachmentRecord&);
  } refused[] = {
      {"live", [](AttachmentRecord& r) { r.linkState = AttachmentRecord::LinkState::Live; }},
      {"connected", [](AttachmentRecord& r) { r.liveSerial = 4; }},
      {"claimed", [](AttachmentRecord& r) { r.claimed = true; }},
      {"rotating", [](AttachmentRecord& r) { r.rotationPending = true; }},
      {"holding an earlier secret", [](AttachmentRecord& r) { r.hasPreviousSecret = true; }},
      {"a null pane", [](AttachmentRecord& r) { r.retainedPanes.push_back(nullptr); }},
  };
  for (const auto& c : refused) {
    AttachmentTableCopy copy = sampleCopy();
    c.change(*copy.table.records[0]);
    // A writer given only a limit is enough here, since the refusal comes from the return value
    // and no bytes are looked at.
    HandoverWriter sizing{.limit = kHbtaCap};
    EXPECT_FALSE(encodeHbta(sizing, copy)) << c.name;
  }
  AttachmentTableCopy copy = sampleCopy();
  // A null entry in the table itself is refused as well, just like a null pane within a record.
  copy.table.records.push_back(nullptr);
  HandoverWriter sizing{.limit = kHbtaCap};
  EXPECT_FALSE(encodeHbta(sizing, copy));
}

// A pane's summary names the blocks placed on both screens; a client's saved
// state carries it to the successor whichever screen placed its blocks
// first, and the successor's reader takes it back as it was written.
TEST(HbtaBlob, ASummaryOfBlocksOnBothScreensTravels) {
  struct Placement {
    // Index into placedBlocks: 0 is the primary screen, 1 the alternate one.
    int screen;
    uint32_t serial;
  };
  struct Case {
    const char* name;
    std::vector<Placement> placements;  // in placement order
  };
  const Case cases[] = {
      {"primary only", {{0, 3}, {0, 4}}},
      {"alternate only", {{1, 1}, {1, 9}}},
      {"primary first", {{0, 2}, {1, 5}}},
      {"alternate first", {{1, 2}, {0, 5}}},
      {"interleaved", {{0, 1}, {1, 2}, {0, 3}, {1, 4}, {0, 6}}},
      {"alternate first, then primary twice", {{1, 7}, {0, 8}, {0, 11}}},
  };
  for (const Case& c : cases) {
    auto t = codec_test::makeTerminal(40, 10);
    std::vector<uint32_t> serials;
    for (const Placement& placed : c.placements) {
      PlacedBlock block;
      block.serial = placed.serial;
      block.row = 1;
      block.widthColumns = 2;
      block.heightRows = 1;
      t->placedBlocks[placed.screen].records.push_back(block);
      serials.push_back(placed.serial);
    }
    // The summary must list the blocks of both screens in one ascending order. For "alternate
    // first", going through the screens one after the other would give 5, 2, while the expected
    // list is 2, 5.
    std::sort(serials.begin(), serials.end());
    TerminalSnapshot snapshot;
    SnapshotSummary summary;
    std::vector<uint8_t> stream;
    // The capture comes first, because encodeFor writes the stream and fills the summary from the
    // captured snapshot.
    ASSERT_TRUE(snapshot.capture(*t)) << c.name;
    ASSERT_TRUE(snapshot.encodeFor(*t, 1, stream, summary)) << c.name;

    AttachmentTableCopy copy = sampleCopy();
    ClientFrameState& pane = *copy.table.records[0]->retainedPanes[0];
    // The same summary goes into the pane and into its newest frame in flight, since both describe
    // generation 12. The block list thus travels through both places where the blob holds a
    // summary.
    pane.sentSummary = summary;
    pane.framesInFlight.back().summary = summary;
    const std::vector<uint8_t> blob = hbtaOf(copy);
    ASSERT_FALSE(blob.empty()) << c.name;
    AttachmentTableCopy read;
    ASSERT_TRUE(decodeHbta(blob, &read).ok()) << c.name;
    EXPECT_EQ(read.table.records[0]->retainedPanes[0]->sentSummary.blockIds, serials) << c.name;
    EXPECT_EQ(hbtaRoundTrip(blob), blob) << c.name;
  }
}

// Of the four records only the live one and the waiting one are carried; the other two fail on
// resumable or admitted alone. The live one must lose its connection, claim and earlier secret on
// the way, because encodeHbta refuses a record that still has them.
TEST(AttachmentTableCopy, CarriesResumableAdmittedRecordsDeeply) {
  AttachmentTable table;
  table.hostIdentity = {1, 2};
  table.changeCount = 9;
  table.presenceSerial = 4;
  table.previousHosts = {{7, 7}};
  auto live = recordOf(1, "uid:1", {1, 2});
  live->linkState = AttachmentRecord::LinkState::Live;
  live->liveSerial = 3;
  live->claimed = true;
  live->claimSerial = 3;
  live->hasPreviousSecret = true;
  for (uint64_t i = 0; i < 3; ++i) live->retainedPanes.push_back(paneOf(i + 1, true));
  table.records.push_back(std::move(live));
  auto waiting = recordOf(2, "uid:1", {1, 2});
  waiting->awaitingSince = 500;
  table.records.push_back(std::move(waiting));
  auto notResumable = recordOf(3, "uid:1", {1, 2});
  notResumable->resumable = false;
  table.records.push_back(std::move(notResumable));
  auto notAdmitted = recordOf(4, "uid:1", {1, 2});
  notAdmitted->admitted = false;
  table.records.push_back(std::move(notAdmitted));

  // 7000 is the present time. It becomes the start of the wait for the live record, replacing its
  // own 1001, while the record that was already waiting keeps 500.
  const AttachmentTableCopy copy = copyAttachmentTable(table, 7000);
  EXPECT_EQ(copy.table.hostIdentity, table.hostIdentity);
  EXPECT_EQ(copy.table.changeCount, 9u);
  EXPECT_EQ(copy.table.presenceSerial, 4u);
  EXPECT_EQ(copy.table.previousHosts, table.previousHosts);
  ASSERT_EQ(copy.table.records.size(), 2u);
  const AttachmentRecord& first = *copy.table.records[0];
  EXPECT_EQ(first.identity, table.records[0]->identity);
  EXPECT_EQ(first.linkState, AttachmentRecord::LinkState::Awaiting);
  EXPECT_EQ(first.awaitingSince, 7000u) << "a live record waits from now";
  EXPECT_EQ(first.liveSerial, 0u);
  EXPECT_FALSE(first.claimed || first.hasPreviousSecret);
  EXPECT_EQ(copy.table.records[1]->awaitingSince, 500u) << "a waiting record keeps its time";
  ASSERT_EQ(first.retainedPanes.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(first.retainedPanes[i]->paneIdentity, (U128{i + 1, 0xAB}));
  // Changes the source after the copy was made. If the panes were shared, the copy would lose its
  // two frames and show the identity {99, 99}.
  table.records[0]->retainedPanes[0]->framesInFlight.clear();
  table.records[0]->retainedPanes[0]->paneIdentity = {99, 99};
  EXPECT_EQ(first.retainedPanes[0]->framesInFlight.size(), 2u);
  EXPECT_EQ(first.retainedPanes[0]->paneIdentity, (U128{1, 0xAB}));
  EXPECT_FALSE(hbtaOf(copy).empty());

  const AttachmentTable empty;
  const AttachmentTableCopy none = copyAttachmentTable(empty, 1);
  EXPECT_TRUE(none.table.records.empty());
}

// Saved pane states as a live host leaves them, copied for a handover: the
// copy is what the successor's reader takes, and keeps every frame after
// the acknowledged one.
TEST(AttachmentTableCopy, FramesInFlightFollowTheAcknowledgedFrame) {
  struct Case {
    const char* name;
    uint64_t acked;  // 0: none
    std::vector<uint64_t> inFlight;
    std::vector<uint64_t> carried;
  };
  const Case cases[] = {
      {"frames after the acknowledged one", 8, {10, 12}, {10, 12}},
      {"a checkpoint again at the acknowledged generation", 12, {12}, {}},
      {"that checkpoint, then a frame", 12, {12, 13}, {13}},
      {"nothing acknowledged", 0, {3, 4}, {3, 4}},
      {"nothing in flight", 12, {}, {}},
  };
  for (const Case& c : cases) {
    AttachmentTable table;
    table.hostIdentity = {1, 2};
    auto record = recordOf(1, "uid:1", {1, 2});
    auto pane = paneOf(1, true);
    // paneOf sets an acknowledged frame of generation 8. It is cleared first so that the case with
    // 0 really has none.
    pane->acked.reset();
    if (c.acked != 0) pane->acked = frameOf(c.acked);
    pane->framesInFlight.clear();
    for (const uint64_t generation : c.inFlight) pane->framesInFlight.push_back(frameOf(generation));
    // The reader refuses an acknowledged frame or a frame in flight above the newest sent
    // generation, so this takes the higher of the two: 13 for 12 acknowledged with 12, 13 in
    // flight, and 12 when nothing is in flight.
    pane->sentGeneration = std::max<uint64_t>(c.acked, c.inFlight.empty() ? 0 : c.inFlight.back());
    record->retainedPanes.push_back(std::move(pane));
    table.records.push_back(std::move(record));

    AttachmentTableCopy copy = copyAttachmentTable(table, 7000);
    // copyAttachmentTable gets only the table and a time, so the instances are set here. The
    // reader would refuse the blob without an entry for the host.
    copy.instances = {{{1, 2}, 71}};
    const std::vector<uint8_t> blob = hbtaOf(copy);
    ASSERT_FALSE(blob.empty()) << c.name;
    AttachmentTableCopy read;
    ASSERT_TRUE(decodeHbta(blob, &read).ok()) << c.name << ": status " << int(decodeHbta(blob, nullptr).status());
    const ClientFrameState& got = *read.table.records[0]->retainedPanes[0];
    std::vector<uint64_t> carried;
    for (const ClientFrameState::FrameRecord& frame : got.framesInFlight) carried.push_back(frame.generation);
    EXPECT_EQ(carried, c.carried) << c.name;
    EXPECT_EQ(got.acked.has_value(), c.acked != 0) << c.name;
    EXPECT_EQ(table.records[0]->retainedPanes[0]->framesInFlight.size(), c.inFlight.size())
        << c.name << ": the host's own state is only read";
  }
}

// `count` records of one host, in table order, whose waiting times do not
// follow that order (the oldest is not the first), each filled by `fill`.
AttachmentTableCopy crowdedCopy(std::size_t count, void (*fill)(AttachmentTableCopy&, AttachmentRecord&)) {
  AttachmentTableCopy copy;
  copy.table.hostIdentity = {1, 2};
  copy.instances = {{{1, 2}, 71}};
  for (std::size_t i = 0; i < count; ++i) {
    auto record = recordOf(100 + i, "uid:1000", {1, 2});
    // 37 shares no factor with the counts used, so no two records have the same time and the order
    // by age is unambiguous. With 258 records, the lowest times 5000 and 5001 go to records 0 and
    // 7, since 7 * 37 = 259. Cutting two from the front of the table would remove the wrong ones.
    record->awaitingSince = 5000 + (i * 37) % count;
    // Runs before the record joins the table. It may also add to the copy's token records, so
    // their number equals the number of token clients filled so far.
    fill(copy, *record);
    copy.table.records.push_back(std::move(record));
  }
  return copy;
}

// Starts without an acknowledged frame, so generations from 1 on are valid in flight, and sets
// sentGeneration to the last of them so that none lies above it.
std::unique_ptr<ClientFrameState> paneWithFrames(uint64_t identity, uint64_t frames) {
  auto pane = paneOf(identity, false);
  pane->sentGeneration = frames;
  for (uint64_t g = 1; g <= frames; ++g) pane->framesInFlight.push_back(frameOf(g));
  return pane;
}

// fitHbtaBounds must remove as few records as possible, starting with the one that has waited
// longest, until each of the reader's limits holds. Every case goes over one limit or stands
// exactly on it, and the cut is the number of records that must go.
TEST(HbtaFit, TheLongestWaitingRecordsGoUntilTheReaderTakesTheTable) {
  struct Case {
    const char* name;
    std::size_t records;
    void (*fill)(AttachmentTableCopy&, AttachmentRecord&);
    std::size_t cut;
  };
  const Case cases[] = {
      {"an app lost 52 times on 20 panes", 52,
       [](AttachmentTableCopy&, AttachmentRecord& r) {
         // 52 * 20 = 1040 pane states are over the limit of 1024. Without one record there are
         // 1020, so a single cut is enough.
         for (uint64_t p = 0; p < 20; ++p) r.retainedPanes.push_back(paneOf(p + 1, false));
       },
       1},
      {"exactly 1024 pane states", 64,
       [](AttachmentTableCopy&, AttachmentRecord& r) {
         for (uint64_t p = 0; p < 16; ++p) r.retainedPanes.push_back(paneOf(p + 1, false));
       },
       0},
      {"one record alone over the pane states", 1,
       [](AttachmentTableCopy&, AttachmentRecord& r) {
         // No smaller cut helps when one record alone exceeds the limit, so the table ends up
         // empty. The reader must accept that table too.
         for (uint64_t p = 0; p < 1025; ++p) r.retainedPanes.push_back(paneOf(p + 1, false));
       },
       1},
      {"258 records", 258, [](AttachmentTableCopy&, AttachmentRecord&) {}, 2},
      {"exactly 256 records", 256, [](AttachmentTableCopy&, AttachmentRecord&) {}, 0},
      {"frames in flight", 3,
       [](AttachmentTableCopy&, AttachmentRecord& r) { r.retainedPanes.push_back(paneWithFrames(1, 400)); }, 1},
      {"row hashes", 3,
       [](AttachmentTableCopy&, AttachmentRecord& r) {
         auto pane = paneOf(1, false);
         // 30000 hashes per record over both screens: three records are too many with 90000, two
         // fit with 60000. A count of the primary screen alone would see only 60000 for all three.
         pane->sentSummary.primaryRowHashes.assign(20000, 7);
         pane->sentSummary.alternateRowHashes.assign(10000, 8);
         r.retainedPanes.push_back(std::move(pane));
       },
       1},
      {"block ids", 3,
       [](AttachmentTableCopy&, AttachmentRecord& r) {
         auto pane = paneOf(1, false);
         for (uint32_t id = 1; id <= 2000; ++id) pane->sentSummary.blockIds.push_back(id);
         r.retainedPanes.push_back(std::move(pane));
       },
       1},
      {"principals", 3, [](AttachmentTableCopy&, AttachmentRecord& r) { r.principal.assign(30000, 'u'); }, 1},
      {"token fingerprints count with the principals", 2,
       [](AttachmentTableCopy& c, AttachmentRecord& r) {
         // The letter follows the number of token records so far, which gives the two clients
         // different fingerprints. Each record counts 20006 bytes of principal and 20000 of
         // fingerprint; two make 80012, over 65536, while the principals alone would fit with
         // 40012.
         const std::string fingerprint(20000, static_cast<char>('a' + c.tokenRecords.size()));
         r.principal = "token:" + fingerprint;
         r.principalBytes = {1, 0};
         c.tokenRecords.push_back({r.identity, 0x03, fingerprint, 0, false, true, true, true});
       },
       1},
  };
  for (const Case& c : cases) {
    AttachmentTableCopy copy = crowdedCopy(c.records, c.fill);
    ASSERT_TRUE(checkTokenEntries(copy)) << c.name;
    // Works out the expected survivors independently of fitHbtaBounds: rank the records by waiting
    // time, leave out the first `cut` ranks, and list the rest in table order.
    std::vector<std::pair<uint64_t, U128>> byAge;
    for (const auto& record : copy.table.records) byAge.emplace_back(record->awaitingSince, record->identity);
    std::sort(byAge.begin(), byAge.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<U128> expected;
    for (const auto& record : copy.table.records) {
      const auto rank =
          std::find_if(byAge.begin(), byAge.end(), [&](const auto& e) { return e.second == record->identity; });
      if (static_cast<std::size_t>(rank - byAge.begin()) >= c.cut) expected.push_back(record->identity);
    }

    EXPECT_EQ(fitHbtaBounds(copy), c.cut) << c.name;
    std::vector<U128> kept;
    for (const auto& record : copy.table.records) kept.push_back(record->identity);
    EXPECT_EQ(kept, expected) << c.name << ": the oldest go, the rest keep their order";
    EXPECT_TRUE(checkTokenEntries(copy)) << c.name << ": a record goes with its token record";
    const std::vector<uint8_t> blob = hbtaOf(copy);
    ASSERT_FALSE(blob.empty()) << c.name;
    AttachmentTableCopy read;
    EXPECT_EQ(decodeHbta(blob, &read).value, BlobReadResult::kDone) << c.name;
    EXPECT_EQ(read.table.records.size(), c.records - c.cut) << c.name;
    // A second call must remove nothing, so fitting a table that already fits does no harm.
    EXPECT_EQ(fitHbtaBounds(copy), 0u) << c.name << ": what fits stays";
  }
}

// These rules link the records to their token records, and the blob reader does not apply them
// itself: a duplicate token record within its limits is for this check to find. A token client
// needs exactly one token record with the same fingerprint, and a uid client none. The drive byte
// must equal scope bit 0x02, so scopes 0x01 with a driving client fail. A pane may occur in two
// records but not twice in one.
TEST(TokenEntries, TheStandingOfEachRecordIsChecked) {
  struct Case {
    const char* name;
    void (*change)(AttachmentTableCopy&);
    bool ok;
  };
  const Case cases[] = {
      {"as built", [](AttachmentTableCopy&) {}, true},
      {"fingerprint differs in one byte", [](AttachmentTableCopy& c) { c.tokenRecords[0].fingerprint[63] = 'b'; }, false},
      {"fingerprint one byte longer", [](AttachmentTableCopy& c) { c.tokenRecords[0].fingerprint += 'a'; }, false},
      {"token client without its record", [](AttachmentTableCopy& c) { c.tokenRecords.clear(); }, false},
      {"uid client with a token record",
       [](AttachmentTableCopy& c) { c.tokenRecords[0].identity = c.table.records[1]->identity; }, false},
      {"token record of no client", [](AttachmentTableCopy& c) { c.tokenRecords.push_back({{55, 1}, 0, "x"}); }, false},
      {"two token records of one client", [](AttachmentTableCopy& c) { c.tokenRecords.push_back(c.tokenRecords[0]); },
       false},
      {"drives without the drive scope", [](AttachmentTableCopy& c) { c.tokenRecords[0].scopes = 0x01; }, false},
      {"does not drive with the drive scope",
       [](AttachmentTableCopy& c) { c.table.records[0]->principalBytes[0] = 0; }, false},
      {"a person's record without a person's token",
       [](AttachmentTableCopy& c) { c.tokenRecords[0].actsForPerson = false; }, false},
      {"an agent's record without a person's token",
       [](AttachmentTableCopy& c) {
         c.tokenRecords[0].actsForPerson = false;
         c.table.records[0]->principalBytes[1] = 1;
       },
       true},
      {"one pane twice in a record",
       [](AttachmentTableCopy& c) { c.table.records[0]->retainedPanes[1]->paneIdentity = {1, 0xAB}; }, false},
      {"one pane in two records",
       [](AttachmentTableCopy& c) { c.table.records[1]->retainedPanes.push_back(paneOf(1, false)); }, true},
      {"one record twice", [](AttachmentTableCopy& c) { c.table.records[1]->identity = c.table.records[0]->identity; },
       false},
  };
  for (const Case& c : cases) {
    AttachmentTableCopy copy = sampleCopy();
    c.change(copy);
    EXPECT_EQ(checkTokenEntries(copy), c.ok) << c.name;
  }
}

// A table as the build before wrote it, when each frame's region end line and
// journal serial had no slots and the frame's digest stood there: one local
// client holding one pane, acknowledged at generation 8 (region epoch 6) with
// generation 12 in flight.
constexpr std::string_view kEarlierLayoutHex =
    "010048425441010000000000000002000000000000000500000000000000030000000000000000000000010000000100"
    "00000000000002000000000000004700000000000000010000000b000000000000000100000000000000010000000000"
    "000002000000000000000b0c0d0e0f101112131415161718191a080000007569643a313030300000000b000000000000"
    "004d00000000000000f303000000000000010000000500000000000000ab000000000000000c00000000000000020000"
    "000100000000000000000000000000000000000000000000000050000000020000001111000000000000222200000000"
    "000000000000070000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000010800000000000000020000000100000000000000000000000000000000"
    "000000000000000050000000020000003333000000000000444400000000000000000000070000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0600000017123c03124f0194a942752b8ef108fa010109000000000000000900000000000000010000000c0000000000"
    "000002000000010000000000000000000000000000000000000000000000005000000002000000111100000000000022"
    "220000000000000000000007000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000006000000653c4eec4d5abd456b630cce48dbd9830000000054"
    "cdd6f4ce9378504c7f507f17c2462f";

std::vector<uint8_t> bytesOfHex(std::string_view hex) {
  std::vector<uint8_t> bytes;
  // Takes two digits per byte and stops before a single digit left at the end. A character that is
  // no hex digit at the start of a pair makes std::stoi throw, which fails the test.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// Such a table still reads: each frame is named by the digest of its summary,
// as a resuming client names it, and where its region stream stood is
// unknown, as that build held it. Written again it takes the present layout,
// which reads back the same.
TEST(HbtaBlob, ATableOfTheEarlierLayoutStillReads) {
  const std::vector<uint8_t> earlier = bytesOfHex(kEarlierLayoutHex);
  AttachmentTableCopy read;
  ASSERT_EQ(decodeHbta(earlier, &read).value, BlobReadResult::kDone);
  ASSERT_EQ(read.table.records.size(), 1u);
  ASSERT_EQ(read.table.records[0]->retainedPanes.size(), 1u);
  const ClientFrameState& pane = *read.table.records[0]->retainedPanes[0];
  ASSERT_TRUE(pane.acked.has_value());
  ASSERT_EQ(pane.framesInFlight.size(), 1u);
  const struct {
    const ClientFrameState::FrameRecord& frame;
    uint64_t generation;
    std::vector<uint64_t> rows;
  } frames[] = {{*pane.acked, 8, {0x3333, 0x4444}}, {pane.framesInFlight[0], 12, {0x1111, 0x2222}}};
  for (const auto& f : frames) {
    SCOPED_TRACE(f.generation);
    EXPECT_EQ(f.frame.generation, f.generation);
    EXPECT_EQ(f.frame.summary.primaryRowHashes, f.rows);
    // The reader has to compute this digest from the summary, since a resuming client names its
    // frame by it. The two positions expected as 0 below stand for unknown.
    EXPECT_EQ(f.frame.digest, digestTargetLists(f.frame.summary));
    EXPECT_FALSE(f.frame.digest.isZero());
    EXPECT_EQ(f.frame.regionEpoch, 6u);
    EXPECT_EQ(f.frame.regionEndLine, 0u);
    EXPECT_EQ(f.frame.journalSerial, 0u);
  }

  const std::vector<uint8_t> present = hbtaOf(read);
  ASSERT_FALSE(present.empty());
  // Writing always uses the present layout, so the bytes differ from the input. The second read
  // then shows that the computed digests and the zero positions survive in the new form.
  EXPECT_NE(present, earlier);
  AttachmentTableCopy again;
  ASSERT_EQ(decodeHbta(present, &again).value, BlobReadResult::kDone);
  const ClientFrameState& back = *again.table.records[0]->retainedPanes[0];
  expectSameFrame(*back.acked, *pane.acked);
  expectSameFrame(back.framesInFlight[0], pane.framesInFlight[0]);
}

}  // namespace
}  // namespace talvenrik
