/*
 * Checks what runResumeRecordRead makes of a stored record: one blob with the client identity, an
 * encoded greeting description, and the panes with their snapshots. Each test gives a
 * MemoryRecordStore a function that supplies the record, runs the read, and takes the blob apart
 * with parseBlob. The description and the pane list both tell of the same panes, so the tests look
 * at both. A stale snapshot costs a pane its snapshot, while a repeated pane identity fails the
 * whole read.
 */
#include "resume/resume_record_read.h"

#include <gtest/gtest.h>

#include <vector>

#include "protocol/greeting/greet.h"
#include "resume/tests/replay_fixture.h"

namespace talvenrik::replay_test {
namespace {

using Bytes = std::vector<uint8_t>;

// The blob taken apart.
struct Blob {
  U128 client;
  GreetResume description;
  struct Pane {
    U128 identity;
    uint64_t mark = 0;
    uint64_t start = 0;
    uint64_t end = 0;
    Bytes snapshot;
  };
  std::vector<Pane> panes;
  Bytes descriptionBytes;
};

// Reads the fields in the order they lie in the blob, so the order of these calls is the layout
// being tested. The description sits behind a 32-bit length and the panes behind a 16-bit count.
Blob parseBlob(const Bytes& bytes) {
  Blob blob;
  ByteReader reader(bytes);
  blob.client = reader.readU128();
  const uint32_t length = reader.readU32();
  const std::span<const uint8_t> description = reader.readSpan(length);
  blob.descriptionBytes.assign(description.begin(), description.end());
  // A second reader limited to the description: its fields must use up exactly the stated length,
  // which the check for nothing remaining proves.
  ByteReader d(description);
  blob.description.attachment = d.readU128();
  EXPECT_EQ(d.readU8(), 1);  // the resume key is always there
  blob.description.resumeKey = d.readU128();
  const uint64_t entries = d.readVarint();
  // Testing ok as well keeps a wrong count from adding entries long after the bytes have run out.
  for (uint64_t i = 0; i < entries && d.ok; ++i) {
    GreetPaneEntry& e = blob.description.panes.emplace_back();
    e.paneIdentity = d.readU128();
    e.stateSequence = d.readU64();
    e.stateDigest = d.readU128();
    e.epoch = d.readU32();
    EXPECT_EQ(d.readVarint(), 0u);  // no acknowledged ranges
    e.resumeMark = d.readU64();
    e.resumeState = d.readU8();
    e.effectCursor = d.readU64();
  }
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.remaining(), 0u);
  const uint16_t count = reader.readU16();
  for (uint16_t i = 0; i < count && reader.ok; ++i) {
    Blob::Pane& pane = blob.panes.emplace_back();
    pane.identity = reader.readU128();
    pane.mark = reader.readU64();
    pane.start = reader.readU64();
    pane.end = reader.readU64();
    const std::span<const uint8_t> snapshot = reader.readSpan(reader.readU32());
    pane.snapshot.assign(snapshot.begin(), snapshot.end());
  }
  EXPECT_TRUE(reader.ok);
  EXPECT_EQ(reader.remaining(), 0u);
  return blob;
}

TEST(ResumeRecordRead, PaneWithoutASnapshot) {
  MemoryRecordStore store([] {
    std::vector<ResumePaneEntry> panes(1);
    panes[0].paneIdentity = {0x51, 0x52};
    panes[0].clientMark = 77;
    panes[0].paneMode = 2;
    panes[0].rangeStart = 5;
    panes[0].rangeEnd = 9;
    return recordOf(std::move(panes));
  });
  const ResumeReadResult read = runResumeRecordRead(store);
  ASSERT_TRUE(read.ok);
  // 16 for the client, 4 for the length, 96 of description, 2 for the count and 44 for the pane.
  // The description is 16 + 1 + 16 + 1, then 62 for its one entry.
  EXPECT_EQ(read.blob.size(), 162u);
  const Blob blob = parseBlob(read.blob);
  EXPECT_EQ(blob.client, (U128{0x101, 0x201}));
  EXPECT_EQ(blob.description.attachment, (U128{0x102, 0x202}));
  EXPECT_EQ(blob.description.resumeKey, (U128{0x103, 0x203}));
  ASSERT_EQ(blob.description.panes.size(), 1u);
  const GreetPaneEntry& entry = blob.description.panes[0];
  EXPECT_EQ(entry.paneIdentity, (U128{0x51, 0x52}));
  EXPECT_EQ(entry.stateSequence, 0u);
  EXPECT_TRUE(entry.stateDigest.isZero());
  EXPECT_EQ(entry.epoch, 0u);
  EXPECT_EQ(entry.resumeMark, 77u);
  // The pane's mode comes out as the resume state, and the start of its range as the effect
  // cursor.
  EXPECT_EQ(entry.resumeState, 2);
  EXPECT_EQ(entry.effectCursor, 5u);
  ASSERT_EQ(blob.panes.size(), 1u);
  EXPECT_EQ(blob.panes[0].mark, 77u);
  EXPECT_EQ(blob.panes[0].end, 9u);
  EXPECT_TRUE(blob.panes[0].snapshot.empty());
  // The description is what the protocol's own encoder writes.
  Bytes encoded;
  ByteWriter writer{encoded};
  // Encoding the parsed fields again also checks parseBlob: a field read at the wrong place or
  // width would not give the same bytes.
  encodeGreetPaneEntry(writer, blob.description);
  EXPECT_EQ(encoded, blob.descriptionBytes);
}

TEST(ResumeRecordRead, RestoredSnapshotsComeBackAndStaleOnesDoNot) {
  const Bytes shown = snapshotShowing("resume-text", 30, 6, 1234);
  const auto make = [&] {
    std::vector<ResumePaneEntry> panes;
    panes.push_back(paneWithSnapshot({1, 0}, shown));
    ResumePaneEntry stale = paneWithSnapshot({2, 0}, snapshotShowing("old", 10, 2));
    // One flipped bit makes the digest disagree with a snapshot that is otherwise whole.
    stale.snapshotDigest.low ^= 1;
    panes.push_back(std::move(stale));
    return recordOf(std::move(panes));
  };
  MemoryRecordStore store(make);
  const ResumeReadResult first = runResumeRecordRead(store);
  ASSERT_TRUE(first.ok);
  const Blob blob = parseBlob(first.blob);
  ASSERT_EQ(blob.panes.size(), 2u);
  EXPECT_EQ(blob.panes[0].snapshot, shown);
  EXPECT_TRUE(blob.panes[1].snapshot.empty());
  ASSERT_EQ(blob.description.panes.size(), 2u);
  EXPECT_EQ(blob.description.panes[0].stateSequence, 1234u);
  EXPECT_FALSE(blob.description.panes[0].stateDigest.isZero());
  // The stale pane keeps its place in both lists, but with sequence 0 and a zero digest, just like
  // a pane that never had a snapshot.
  EXPECT_EQ(blob.description.panes[1].stateSequence, 0u);
  EXPECT_TRUE(blob.description.panes[1].stateDigest.isZero());
  // Reading must not use up or alter what the store gives, so a second read yields the same blob.
  EXPECT_EQ(runResumeRecordRead(store).blob, first.blob);
}

TEST(ResumeRecordRead, NothingForAMissingRecordOrARefusedReplay) {
  MemoryRecordStore missing([] { return std::nullopt; });
  EXPECT_FALSE(runResumeRecordRead(missing).ok);
  MemoryRecordStore repeated([] {
    std::vector<ResumePaneEntry> panes(2);
    // Two panes under one identity: the read gives no blob at all, not one with the first pane
    // alone.
    panes[0].paneIdentity = panes[1].paneIdentity = {4, 4};
    return recordOf(std::move(panes));
  });
  const ResumeReadResult read = runResumeRecordRead(repeated);
  EXPECT_FALSE(read.ok);
  EXPECT_TRUE(read.blob.empty());
}

}  // namespace
}  // namespace talvenrik::replay_test
