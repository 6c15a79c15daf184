/*
 * Checks that writeResumeRecordFile and decodeResumeRecord agree on the bytes of a resume record
 * and on which records are refused. Records come from raw bytes that get decoded (handBuilt) or
 * from a plain struct (simpleRecord). A test then changes something, writeRecord runs the writer,
 * and what was written goes back through the reader or is compared with the source bytes.
 * ResumeRecordWriter carries the outcome of a pass in length, failed and status, so the helper
 * starts each pass with a fresh one. A refused record leaves status 0, while running out of room
 * sets kNoRoom.
 */
#include "resume/resume_record_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "resume/tests/resume_record_bytes.h"

namespace talvenrik::record_file_test {
namespace {

using test_support::Bytes;
using test_support::PaneSpec;
using test_support::RecordBytes;
using test_support::plainStyle;
using test_support::snapshotBytes;

constexpr U128 kPaneA{1, 2};
constexpr U128 kPaneB{3, 4};
// 2^40 serves as both length limit and memory budget, far above what these records need, so a
// decode that fails here fails over the contents.
constexpr uint64_t kLarge = uint64_t{1} << 40;

// Outcome of both passes. The bytes are filled only when the sizing pass succeeds, and status is
// copied only when it fails, so it stays 0 on success.
struct Written {
  Bytes bytes;
  uint32_t status = 0;
  bool failed = false;
};

// Both passes, as the store runs them.
Written writeRecord(const ResumeRecord& record, uint64_t capacity = UINT32_MAX) {
  // With no output set, this pass only counts. Its length ends as the exact file size, and
  // refusals show here, before a buffer exists.
  ResumeRecordWriter sizing;
  sizing.capacity = capacity;
  writeResumeRecordFile(sizing, record);
  if (sizing.failed) return {{}, sizing.status, true};
  Written out;
  out.bytes.resize(sizing.length);
  ResumeRecordWriter writing;
  // The second pass may use just the length the first one found, so a pass that wanted one byte
  // more would fail instead of running past the buffer. Both passes must therefore take the same
  // path through the record.
  writing.capacity = sizing.length;
  writing.output = out.bytes.data();
  writeResumeRecordFile(writing, record);
  // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and does not compile
  // in a function that returns one.
  EXPECT_FALSE(writing.failed);
  EXPECT_EQ(writing.length, sizing.length);
  return out;
}

// For bytes that must be accepted. On a refusal the test is marked failed, yet the caller gets a
// default record, since moving out of an empty optional would be undefined.
ResumeRecord decoded(const Bytes& bytes) {
  DecodedResumeRecord result = decodeResumeRecord(bytes, kLarge, kLarge);
  EXPECT_TRUE(result.record.has_value());
  return result.record ? std::move(*result.record) : ResumeRecord{};
}

// A record of every item kind and a pane with a snapshot of 3 x 2, as the
// reader's own tests build it by hand.
Bytes handBuilt() {
  RecordBytes out;
  out.header();
  PaneSpec pane;
  pane.identity = kPaneA;
  pane.clientMark = 77;
  pane.mode = 1;
  pane.rangeStart = 5;
  pane.rangeEnd = 9;
  pane.checkpoint = {0xC1, 0xC2, 0xC3};
  pane.snapshot = snapshotBytes(42, 3, 2);
  pane.facts.styles = {plainStyle(), plainStyle(0x0F)};
  PaneSpec other;
  other.identity = kPaneB;
  // The items go to panes A, B, A, B, B, so a writer that grouped them by pane would not give the
  // same bytes back.
  out.count(2).pane(pane).pane(other).count(5);
  out.bytesValue(kPaneA, {'h', 'e', 'l', 'l', 'o'});
  out.keysValue(kPaneB, {RecordBytes::Key{.code = 300, .modifiers = 0x0104, .action = 2, .text = "\xC3\xA9",
                                          .codePoints = {0xE9, 0xC9, 'e'}, .exempt = 1},
                         RecordBytes::Key{.text = ""}});
  out.pointersValue(kPaneA, {RecordBytes::Pointer{.action = 2, .button = 65, .words = {8, 3, 4, 100, 200}}});
  out.flagValue(kPaneB, 1);
  out.textAtValue(kPaneB, 4096, 1, "tail");
  return out.bytes();
}

// Four nonzero identities, since a zero one is refused, and one pane without snapshot or mode. The
// range 5 to 9 lets a case turn it backwards by setting the end to 4.
ResumeRecord simpleRecord() {
  ResumeRecord record;
  for (uint64_t i = 0; i < 4; ++i) record.identities[i] = {i + 1, 0};
  ResumePaneEntry& pane = record.panes.emplace_back();
  pane.paneIdentity = kPaneA;
  pane.rangeStart = 5;
  pane.rangeEnd = 9;
  return record;
}

TEST(ResumeRecordFile, WritesBackWhatTheReaderReadByteForByte) {
  const Bytes original = handBuilt();
  const ResumeRecord record = decoded(original);
  const Written written = writeRecord(record);
  ASSERT_FALSE(written.failed);
  EXPECT_EQ(written.bytes, original);
}

TEST(ResumeRecordFile, SmallestRecordLayout) {
  ResumeRecord record = simpleRecord();
  // Eight different bytes, so a wrong byte order would show: 0x08 is the lowest and must come
  // first.
  record.panes[0].clientMark = 0x0102030405060708;
  const Written written = writeRecord(record);
  ASSERT_FALSE(written.failed);
  // Header 8, identities 64, reserved 32, pane count 4, one pane of 49
  // (no snapshot part), item count 4.
  ASSERT_EQ(written.bytes.size(), 161u);
  EXPECT_EQ(Bytes(written.bytes.begin(), written.bytes.begin() + 8), (Bytes{'T', 'V', 'K', 'R', 1, 0, 1, 0}));
  EXPECT_EQ(written.bytes[8], 1);  // first identity, low half first
  // The pane count starts at 8 + 64 + 32 = 104, so the first pane begins at 108. In it the
  // identity takes 16 bytes and the mark 8, which puts the mode byte at offset 24.
  EXPECT_EQ(written.bytes[104], 1);  // one pane
  EXPECT_EQ(written.bytes[108 + 16], 0x08);  // the mark, little-endian
  EXPECT_EQ(written.bytes[108 + 24], 255);   // no mode
  const ResumeRecord back = decoded(written.bytes);
  ASSERT_EQ(back.panes.size(), 1u);
  EXPECT_EQ(back.panes[0].clientMark, 0x0102030405060708u);
  EXPECT_FALSE(back.panes[0].paneMode.has_value());
}

// Each case changes the record; written ones must read back.
struct Case {
  const char* name;
  std::function<void(ResumeRecord&)> change;
  bool written;
};

// Lets a table build a value in one expression. The call to fill is over when this returns, so a
// lambda may capture locals by reference, as textAt does.
ProtocolValue itemOf(std::function<void(ProtocolValue&)> fill) {
  ProtocolValue value;
  fill(value);
  return value;
}

std::vector<KeyRecord> keys(size_t count) { return std::vector<KeyRecord>(count, KeyRecord{.physicalKey = 4}); }

TEST(ResumeRecordFile, RefusalsAndTheirLimits) {
  // Counts from 1 because simpleRecord already holds a pane: 256 adds 255. The identities {101,
  // 7}, {102, 7} and so on differ from each other and from kPaneA, so only the count can be at
  // fault.
  const auto addPanes = [](ResumeRecord& r, uint64_t count) {
    for (uint64_t i = 1; i < count; ++i) r.panes.emplace_back().paneIdentity = {100 + i, 7};
  };
  const auto addItem = [](ResumeRecord& r, ProtocolValue value) {
    r.values.push_back(ResumePaneValue{kPaneA, std::move(value)});
  };
  // Offset plus length may reach 0x1000000 but not pass it, so an empty text at that offset is
  // written and a single byte there is refused.
  const auto textAt = [](uint64_t offset, size_t length) {
    return itemOf([&](ProtocolValue& v) { v.value = PastePieceValue{std::string(length, 'x'), offset, 0}; });
  };
  // Many cases sit in pairs on both sides of a limit, such as 64 and 65 keys. The lambdas refer to
  // the helpers above, which outlive the table.
  const std::vector<Case> cases = {
      {"256 panes", [&](ResumeRecord& r) { addPanes(r, 256); }, true},
      {"257 panes", [&](ResumeRecord& r) { addPanes(r, 257); }, false},
      {"repeated pane", [](ResumeRecord& r) { r.panes.emplace_back().paneIdentity = kPaneA; }, false},
      {"zero pane", [](ResumeRecord& r) { r.panes.emplace_back(); }, false},
      {"mode 2", [](ResumeRecord& r) { r.panes[0].paneMode = 2; }, true},
      {"mode 3", [](ResumeRecord& r) { r.panes[0].paneMode = 3; }, false},
      {"range backwards", [](ResumeRecord& r) { r.panes[0].rangeEnd = 4; }, false},
      {"zero second identity", [](ResumeRecord& r) { r.identities[1] = {}; }, false},
      {"item for no pane", [](ResumeRecord& r) { r.values.push_back({kPaneB, itemOf([](ProtocolValue& v) {
                                                                        v.value = uint8_t{1};
                                                                      })}); },
       false},
      {"empty item", [&](ResumeRecord& r) { addItem(r, ProtocolValue{}); }, false},
      {"flag 2", [&](ResumeRecord& r) { addItem(r, itemOf([](ProtocolValue& v) { v.value = uint8_t{2}; })); },
       false},
      {"64 keys", [&](ResumeRecord& r) { addItem(r, itemOf([](ProtocolValue& v) { v.value = keys(64); })); },
       true},
      {"65 keys", [&](ResumeRecord& r) { addItem(r, itemOf([](ProtocolValue& v) { v.value = keys(65); })); },
       false},
      {"0 keys", [&](ResumeRecord& r) { addItem(r, itemOf([](ProtocolValue& v) { v.value = keys(0); })); },
       false},
      {"key code past 0xFFFF", [&](ResumeRecord& r) {
         addItem(r, itemOf([](ProtocolValue& v) { v.value = std::vector<KeyRecord>{{.physicalKey = 0x10000}}; }));
       },
       false},
      {"key text not UTF-8", [&](ResumeRecord& r) {
         // 0xC3 opens a two-byte UTF-8 sequence, and a length of 1 ends the text before its second
         // byte.
         KeyRecord key;
         key.text[0] = 0xC3;
         key.textLength = 1;
         addItem(r, itemOf([&](ProtocolValue& v) { v.value = std::vector<KeyRecord>{key}; }));
       },
       false},
      {"pointer action 3", [&](ResumeRecord& r) {
         addItem(r, itemOf([](ProtocolValue& v) { v.value = std::vector<MouseRecord>{{.action = 3}}; }));
       },
       false},
      {"text at 0x1000000, empty", [&](ResumeRecord& r) { addItem(r, textAt(0x1000000, 0)); }, true},
      {"text at 0x1000000, one byte", [&](ResumeRecord& r) { addItem(r, textAt(0x1000000, 1)); }, false},
      {"costs of exactly 65536", [&](ResumeRecord& r) {
         // A text costs its length plus 12 and a flag costs 3, so 65521 + 12 + 3 fills the shared
         // budget of 65536 exactly.
         addItem(r, textAt(0, 65536 - 12 - 3));
         addItem(r, itemOf([](ProtocolValue& v) { v.value = uint8_t{0}; }));
       },
       true},
      {"costs of 65537", [&](ResumeRecord& r) {
         // One more byte of text gives 65522 + 12 + 3 = 65537, one past the budget, though neither
         // item exceeds it alone.
         addItem(r, textAt(0, 65536 - 12 - 2));
         addItem(r, itemOf([](ProtocolValue& v) { v.value = uint8_t{0}; }));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResumeRecord record = simpleRecord();
    c.change(record);
    const Written written = writeRecord(record);
    EXPECT_EQ(written.failed, !c.written);
    if (!c.written) {
      EXPECT_EQ(written.status, 0u);
      continue;
    }
    const ResumeRecord back = decoded(written.bytes);
    EXPECT_EQ(back.panes.size(), record.panes.size());
    EXPECT_EQ(back.values.size(), record.values.size());
  }
}

// The record with a pane whose snapshot the reader took, changed.
TEST(ResumeRecordFile, SnapshotMustAgreeWithItsFacts) {
  const Bytes original = handBuilt();
  const std::vector<Case> cases = {
      {"as read", [](ResumeRecord&) {}, true},
      {"81 row values for 80", [](ResumeRecord& r) {
         ResumePaneEntry& pane = r.panes[0];
         pane.snapshot = snapshotBytes(42, 80, 24);
         // The digest is taken anew and the serial stays 42, so those two checks still pass and
         // the table length is what gets refused.
         const XXH128_hash_t digest = XXH3_128bits(pane.snapshot.data(), pane.snapshot.size());
         pane.snapshotDigest = {digest.low64, digest.high64};
         SnapshotTables& tables = *pane.facts->tables;
         for (int table = 0; table < 2; ++table) {
           // Both arrays have 81 slots, so either count stays inside its array. Only the first
           // table claims 81 entries for 80 columns.
           tables.rowValues[table] = std::make_unique<uint64_t[]>(81);
           tables.rowCounts[table] = table == 0 ? 81 : 80;
         }
       },
       false},
      {"digest that does not match", [](ResumeRecord& r) { r.panes[0].snapshotDigest.low ^= 1; }, false},
      {"serial that differs", [](ResumeRecord& r) { r.panes[0].facts->serial += 1; }, false},
      {"style capacity below the count", [](ResumeRecord& r) { r.panes[0].facts->styleCapacity = 1; }, false},
      {"style capacity past its bound",
       [](ResumeRecord& r) { r.panes[0].facts->styleCapacity = kMaxResumeStyleCapacity + 1; }, false},
      {"no facts", [](ResumeRecord& r) { r.panes[0].facts.reset(); }, false},
      {"short snapshot", [](ResumeRecord& r) {
         ResumePaneEntry& pane = r.panes[0];
         pane.snapshot.resize(15);
         // Without a new digest the cut snapshot would already fail for not matching, and its
         // length would go untested.
         const XXH128_hash_t digest = XXH3_128bits(pane.snapshot.data(), pane.snapshot.size());
         pane.snapshotDigest = {digest.low64, digest.high64};
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Decoded anew for each case, since change edits the record in place, down to the tables its
    // facts point to.
    ResumeRecord record = decoded(original);
    c.change(record);
    const Written written = writeRecord(record);
    EXPECT_EQ(written.failed, !c.written);
    if (c.written) {
      EXPECT_EQ(written.bytes, original);
    }
  }
}

TEST(ResumeRecordFile, ZeroIdentityIsRefusedBeforeAnyPane) {
  ResumeRecord record = simpleRecord();
  record.identities[3] = {};
  ResumeRecordWriter sizing;
  sizing.capacity = UINT32_MAX;
  writeResumeRecordFile(sizing, record);
  EXPECT_TRUE(sizing.failed);
  EXPECT_EQ(sizing.status, 0u);
  // 8 + 64 + 32 = 104: the length covers all four identities and the reserved bytes, but not the 4
  // bytes of the pane count.
  EXPECT_EQ(sizing.length, 104u);  // magic, versions, identities, reserved
}

TEST(ResumeRecordFile, NoRoomFailsWithStatusTwoAndWritesNoMore) {
  const ResumeRecord record = simpleRecord();
  const Written whole = writeRecord(record);
  ASSERT_FALSE(whole.failed);
  ResumeRecordWriter short_;
  // One byte less than the record needs. No output is set, so this also shows that the capacity
  // holds while a pass only counts.
  short_.capacity = whole.bytes.size() - 1;
  writeResumeRecordFile(short_, record);
  EXPECT_TRUE(short_.failed);
  EXPECT_EQ(short_.status, ResumeRecordWriter::kNoRoom);
  EXPECT_LE(short_.length, short_.capacity);
}

}  // namespace
}  // namespace talvenrik::record_file_test
