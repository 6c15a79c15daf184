/*
 * Checks two records of a pane's handover: its fields and its pending input. The field tests start
 * from one filled-in record, change it, encode it and decode it again. The encoder also writes
 * fields that break the rules, so refusals come from checkPaneFields and from the decoder, which
 * must agree. The input tests encode a valid queue in the normal way, but write the bodies for the
 * refusal cases by hand. Where a test edits encoded field bytes, restamp has to run last, because
 * the digest covers everything before it.
 */
#include "handover/panes/pane_fields.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace talvenrik {
namespace {

void addFieldStatus(PaneFieldsRecord& f, std::string_view id, uint8_t state, int32_t progress) {
  StatusRecord record;
  // A failed ASSERT returns from this helper alone: nothing is appended, and the calling test goes
  // on, already marked as failed.
  ASSERT_TRUE(record.id.assign(id.size(), id.data()).ok);
  record.state = state;
  record.progress = progress;
  f.statusReports.records.push_back(std::move(record));
}

PaneFieldsRecord fullFields() {
  PaneFieldsRecord f;
  f.sessionId = 7;
  f.createdUnixSeconds = 1700000000;
  f.windowId = 2;
  f.tabId = 3;
  f.paneId = 4;
  f.lastFullPublication = 5;
  f.switchDue = 99;
  f.driverKind = 2;
  f.size = std::pair<uint16_t, uint16_t>{24, 80};
  f.driver = PaneFieldsRecord::Driver{{1, 2}, 3, 4};
  f.preferredIdentity = U128{5, 6};
  f.paneModes = TerminalModeSnapshot{};
  // The erase character differs from the 127 that an older record falls back to, so a test can
  // tell a value that was read from a default.
  f.paneModes->eraseChar = 8;
  f.paneModes->quitChar.reset();
  f.foregroundName = "vim";
  f.hasCreatorPrincipal = true;
  f.creatorPrincipal = "agent:build";
  f.workspaceName = "work";
  f.summaryDirectory = "/home/user";
  f.temporaryFiles = {"/tmp/a", "/tmp/b"};
  // One report is present from the start, so a case that adds 256 more ends with 257.
  addFieldStatus(f, "tools/make", 2, 50);
  return f;
}

// Fields that checkPaneFields refuses pass through here as well, and ok is still expected for
// them: encoding does not apply those rules.
std::vector<uint8_t> fieldBytes(const PaneFieldsRecord& f) {
  const StateRecordBytes record = encodePaneFieldsRecord(f, 0x100000);
  EXPECT_TRUE(record.ok);
  return {record.data.get(), record.data.get() + record.size};
}

// The first two bytes are the version, and the last 16 are the digest of all that precedes them,
// low half first. The version goes in before hashing because the digest covers it. The record must
// already have its final length, with room for the digest at the end.
void restamp(std::vector<uint8_t>& record, uint16_t version) {
  std::memcpy(record.data(), &version, 2);
  const XXH128_hash_t digest = XXH3_128bits(record.data(), record.size() - 16);
  std::memcpy(record.data() + record.size() - 16, &digest.low64, 8);
  std::memcpy(record.data() + record.size() - 8, &digest.high64, 8);
}

TEST(PaneFieldsRecord, ReadsBackToTheSameBytes) {
  const std::vector<uint8_t> bytes = fieldBytes(fullFields());
  const DecodedPaneFields decoded = decodePaneFieldsRecord(bytes);
  ASSERT_TRUE(decoded.ok) << int(decoded.status);
  EXPECT_EQ(decoded.fields.paneModes, fullFields().paneModes);
  EXPECT_EQ(decoded.fields.driver, fullFields().driver);
  EXPECT_EQ(decoded.fields.temporaryFiles, fullFields().temporaryFiles);
  // Comparing the bytes also covers the fields that are not compared one by one above.
  EXPECT_EQ(fieldBytes(decoded.fields), bytes);

  // Without the mode snapshot the record ends with the path list.
  PaneFieldsRecord plain = fullFields();
  plain.paneModes.reset();
  // A mode snapshot adds 13 bytes: the last two are the erase character's, which version 15 does
  // not have.
  EXPECT_EQ(fieldBytes(plain).size() + 11 + 2, bytes.size());
}

TEST(PaneFieldsRecord, FieldRules) {
  struct Case {
    const char* name;
    std::function<void(PaneFieldsRecord&)> change;
    bool taken;
  };
  // Several cases sit on either side of a limit: 256 and 257 reports, 64 and 65 paths. A name of
  // 256 bytes is refused while a principal of that length is taken, so the two texts do not share
  // a limit.
  const Case cases[] = {
      {"256 reports", [](PaneFieldsRecord& f) {
         // Drops the report that fullFields put in, so that the count is exactly 256.
         f.statusReports.records.clear();
         for (int i = 0; i < 256; ++i) addFieldStatus(f, "a/" + std::to_string(i), 1, -1);
       }, true},
      {"257 reports", [](PaneFieldsRecord& f) {
         for (int i = 0; i < 256; ++i) addFieldStatus(f, "b/" + std::to_string(i), 1, -1);
       }, false},
      {"two reports with one id", [](PaneFieldsRecord& f) { addFieldStatus(f, "tools/make", 1, -1); }, false},
      {"progress while done", [](PaneFieldsRecord& f) { addFieldStatus(f, "x", 3, 50); }, false},
      {"64 paths", [](PaneFieldsRecord& f) { f.temporaryFiles.assign(64, "/tmp/x"); }, true},
      {"65 paths", [](PaneFieldsRecord& f) { f.temporaryFiles.assign(65, "/tmp/x"); }, false},
      {"a relative path", [](PaneFieldsRecord& f) { f.temporaryFiles.push_back("tmp/x"); }, false},
      {"an empty path", [](PaneFieldsRecord& f) { f.temporaryFiles.push_back(""); }, false},
      {"a path with NUL", [](PaneFieldsRecord& f) { f.temporaryFiles.push_back(std::string("/a\0b", 4)); }, false},
      {"size 1 by 80", [](PaneFieldsRecord& f) { f.size = std::pair<uint16_t, uint16_t>{1, 80}; }, false},
      {"size 2 by 1024", [](PaneFieldsRecord& f) { f.size = std::pair<uint16_t, uint16_t>{2, 1024}; }, true},
      {"session 0", [](PaneFieldsRecord& f) { f.sessionId = 0; }, false},
      {"driver kind 3", [](PaneFieldsRecord& f) { f.driverKind = 3; }, false},
      {"a 256-byte name", [](PaneFieldsRecord& f) { f.foregroundName.assign(256, 'n'); }, false},
      {"a 256-byte principal", [](PaneFieldsRecord& f) { f.creatorPrincipal.assign(256, 'p'); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PaneFieldsRecord fields = fullFields();
    c.change(fields);
    EXPECT_EQ(checkPaneFields(fields), c.taken);
    const DecodedPaneFields decoded = decodePaneFieldsRecord(fieldBytes(fields));
    EXPECT_EQ(decoded.ok, c.taken);
    if (!c.taken) {
      // The status is the same whichever rule was broken.
      EXPECT_EQ(decoded.status, 1);
    }
  }
}

TEST(PaneFieldsRecord, OlderRecordsKeepTheEraseCharacter) {
  std::vector<uint8_t> bytes = fieldBytes(fullFields());
  // Version 15 ends before the erase character's two bytes.
  std::vector<uint8_t> older(bytes.begin(), bytes.end() - 18);
  // The 18 bytes cut off are the 16 of the digest and the two of the erase character. The 16 put
  // back are only room, which restamp fills.
  older.resize(older.size() + 16);
  restamp(older, 15);
  const DecodedPaneFields decoded = decodePaneFieldsRecord(older);
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.fields.paneModes->eraseChar, std::optional<uint8_t>(127));
  restamp(bytes, 16);
  EXPECT_EQ(decodePaneFieldsRecord(bytes).fields.paneModes->eraseChar, std::optional<uint8_t>(8));
  // The digest is made again for version 31, so the status comes from the version and not from a
  // digest that fails to match.
  restamp(bytes, 31);
  EXPECT_EQ(decodePaneFieldsRecord(bytes).status, 0);
}

InputQueueSnapshot queueOf(std::string_view bytes, std::vector<PendingInputQueue::Segment> runs) {
  return makeInputQueueSnapshot(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), runs.data(), runs.size());
}

// Writes the run table straight into a state record, without makeInputQueueSnapshot, so that table
// and data can disagree. The body is a two-byte run count, twelve bytes for each run (key, then
// length), and the data as a blob.
std::vector<uint8_t> pendingBody(const std::vector<std::pair<uint64_t, uint32_t>>& runs, std::string_view data) {
  const StateRecordBytes record = encodeStateRecord(0x2000618, [&](StateWriter& writer) {
    writer.writeU16(static_cast<uint16_t>(runs.size()));
    for (const auto& [key, length] : runs) {
      writer.writeU64(key);
      writer.writeU32(length);
    }
    writer.writeBlob(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  });
  return {record.data.get(), record.data.get() + record.size};
}

TEST(PendingInputRecord, SizesAndRoundTrip) {
  const InputQueueSnapshot empty = queueOf("", {});
  ASSERT_TRUE(empty.valid);
  // With no runs and no data, 24 bytes remain: 2 for the version, 16 for the digest, 2 for the run
  // count and 4 for the empty blob.
  EXPECT_EQ(encodePendingInputRecord(empty, 0x2000618).size, 24u);

  // Key 5 comes back after key 0 and has to stay a run of its own. The lengths 3, 1 and 2 add up
  // to the six bytes of data.
  const InputQueueSnapshot queue = queueOf("abcdef", {{5, 3}, {0, 1}, {5, 2}});
  const StateRecordBytes record = encodePendingInputRecord(queue, 0x2000618);
  ASSERT_TRUE(record.ok);
  EXPECT_EQ(record.size, 24u + 3 * 12 + 6);
  const DecodedPendingInput decoded = decodePendingInputRecord(record.bytes());
  ASSERT_TRUE(decoded.queue.valid);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded.queue.bytes.get()), decoded.queue.length), "abcdef");
  EXPECT_EQ(decoded.queue.segmentCount, 3u);
  EXPECT_EQ(decoded.queue.segments[2].key, 5u);
}

TEST(PendingInputRecord, Refusals) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint32_t>> runs;
    std::string data;
    uint8_t status;  // 255: taken
  };
  std::vector<std::pair<uint64_t, uint32_t>> many;
  // The keys differ and each run has its one byte of data, so the count is the only thing wrong
  // and gives status 2 instead of 1.
  for (uint64_t i = 0; i < 129; ++i) many.push_back({i, 1});
  const Case cases[] = {
      {"129 runs", many, std::string(129, 'x'), 2},
      {"one key twice in a row", {{1, 1}, {1, 1}}, "ab", 1},
      {"one key around another", {{1, 1}, {2, 1}, {1, 1}}, "abc", 255},
      {"an empty run", {{1, 0}}, "", 1},
      {"data one short", {{1, 3}}, "ab", 1},
      {"data one long", {{1, 3}}, "abcd", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedPendingInput decoded = decodePendingInputRecord(pendingBody(c.runs, c.data));
    if (c.status == 255) {
      EXPECT_TRUE(decoded.queue.valid);
    } else {
      EXPECT_FALSE(decoded.queue.valid);
      EXPECT_EQ(decoded.status, c.status);
    }
  }
}

}  // namespace
}  // namespace talvenrik
