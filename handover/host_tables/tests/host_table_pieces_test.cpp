/*
 * Writes capability keys, cursor blocks and whole framed blobs into memory, then reads the bytes
 * back and checks the value, the refusal and what is left of the budget. Pieces go through
 * pieceBytes, which adds no head or digest, so a refusal there comes from the piece's own reader.
 * The frame tests use closedBlob, damage a copy, and check which of several faults is reported.
 * Throughout, malformed input and input over a budget are kept apart as two different results.
 */
#include "handover/host_tables/host_table_pieces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_table_blob_support.h"

namespace talvenrik {
namespace {

// Runs `write` twice: the first writer has no buffer and only adds up the length, the second fills
// a buffer of exactly that size. `write` must therefore produce the same bytes on both calls, or
// the second pass hits its limit or leaves zeros at the end.
template <typename Write>
std::vector<uint8_t> pieceBytes(Write write) {
  HandoverWriter sizing{.limit = UINT32_MAX};
  write(sizing);
  std::vector<uint8_t> out(sizing.length);
  HandoverWriter writer{.limit = sizing.length, .buffer = out.data(), .bufferSize = out.size()};
  write(writer);
  EXPECT_FALSE(writer.failed);
  return out;
}

TEST(CapabilityKeyPiece, KeysInRangeTravelAndOthersAreRefused) {
  struct Case {
    uint16_t code;
    uint8_t level;
    std::string principal;
    uint64_t budget;
    bool ok;
    bool overLimit;
  };
  // The accepted rows sit on the edges: code 40 with level 2, and a one-byte principal with a
  // budget of 1. The last row is a valid key whose three bytes exceed a budget of 2, so it is over
  // the limit and not malformed.
  const Case cases[] = {
      {40, 2, "token:ab", 100, true, false},
      {0, 0, "p", 1, true, false},
      {41, 2, "p", 100, false, false},
      {40, 3, "p", 100, false, false},
      {2, 0, "", 100, false, false},
      {2, 0, "abc", 2, false, true},
  };
  for (const Case& c : cases) {
    const CapabilityKey key{c.code, c.level, c.principal};
    // The budget plays no part in this check, so the over-limit key still counts as carried.
    EXPECT_EQ(isCarriedCapabilityKey(key), c.ok || c.overLimit) << c.code << " " << int{c.level};
    // The writer takes out-of-range keys without failing; it is the reader that refuses them.
    const std::vector<uint8_t> bytes = pieceBytes([&](HandoverWriter& w) { writeCapabilityKey(w, key); });
    ASSERT_EQ(bytes.size(), 7 + c.principal.size());
    ByteReader reader(bytes);
    ReadBudget budget{c.budget, false};
    CapabilityKey read;
    readCapabilityKey(reader, budget, &read);
    EXPECT_EQ(reader.ok, c.ok) << c.code << " " << int{c.level} << " " << c.principal;
    EXPECT_EQ(budget.overLimit, c.overLimit);
    if (c.ok) {
      EXPECT_EQ(read, key);
      EXPECT_EQ(reader.remaining(), 0u);
      // Only the principal's bytes are charged: "token:ab" takes 8 from 100 and leaves 92.
      EXPECT_EQ(budget.remaining, c.budget - c.principal.size());
    }
  }
}

// The counts and section hashes all differ, so two swapped fields show up in the comparison. The
// block ids start above zero and rise strictly, as the reader requires.
SnapshotSummary sampleSummary() {
  SnapshotSummary s;
  s.styleGeneration = 7;
  s.styleCount = 11;
  s.linkPairCount = 12;
  s.clusterHashCount = 13;
  s.alternate = 1;
  s.columns = 80;
  s.primaryRowHashes = {1, 2, 3};
  s.alternateRowHashes = {9};
  for (std::size_t i = 0; i < s.sectionHashes.size(); ++i) s.sectionHashes[i] = 100 + i;
  s.blockIds = {1, 2, 9};
  return s;
}

// Compares field by field, so a field added to the block needs a line here or a wrong value in it
// goes unnoticed.
void expectSameSummary(const SnapshotSummary& a, const SnapshotSummary& b) {
  EXPECT_EQ(a.styleGeneration, b.styleGeneration);
  EXPECT_EQ(a.styleCount, b.styleCount);
  EXPECT_EQ(a.linkPairCount, b.linkPairCount);
  EXPECT_EQ(a.clusterHashCount, b.clusterHashCount);
  EXPECT_EQ(a.alternate, b.alternate);
  EXPECT_EQ(a.columns, b.columns);
  EXPECT_EQ(a.primaryRowHashes, b.primaryRowHashes);
  EXPECT_EQ(a.alternateRowHashes, b.alternateRowHashes);
  EXPECT_EQ(a.sectionHashes, b.sectionHashes);
  EXPECT_EQ(a.blockIds, b.blockIds);
}

TEST(EffectCursorStatePiece, ABlockReadsBackAsItWasWritten) {
  const SnapshotSummary summary = sampleSummary();
  const std::vector<uint8_t> bytes = pieceBytes([&](HandoverWriter& w) { writeEffectCursorState(w, summary); });
  // Fixed fields, two u64 lists, seven u64, the u32 list.
  EXPECT_EQ(bytes.size(), 4 + 24 + 1 + 4 + (4 + 24) + (4 + 8) + 56 + (4 + 12));
  ByteReader reader(bytes);
  CursorBlockBudget budget;
  SnapshotSummary read;
  readEffectCursorState(reader, &read, budget);
  ASSERT_TRUE(reader.ok);
  EXPECT_EQ(reader.remaining(), 0u);
  expectSameSummary(read, summary);
  // The two row hash lists share one budget, 3 + 1 values; the seven section hashes are not
  // charged.
  EXPECT_EQ(budget.u64ValuesLeft, 65536u - 4);
  EXPECT_EQ(budget.u32ValuesLeft, 4096u - 3);
}

TEST(EffectCursorStatePiece, RefusesFlagsIndicesAndListsOutOfRule) {
  struct Case {
    const char* name;
    void (*change)(SnapshotSummary&);
    uint64_t u64Left;
    bool ok;
    bool overLimit;
  };
  // The sample holds four row hashes, so a budget of 4 is just enough and 3 is over the limit.
  const Case cases[] = {
      {"as written", [](SnapshotSummary&) {}, 65536, true, false},
      {"empty block list", [](SnapshotSummary& s) { s.blockIds.clear(); }, 65536, true, false},
      {"flag 2", [](SnapshotSummary& s) { s.alternate = 2; }, 65536, false, false},
      {"index -1", [](SnapshotSummary& s) { s.columns = 0xFFFFFFFF; }, 65536, false, false},
      {"index 2^31", [](SnapshotSummary& s) { s.columns = 0x80000000; }, 65536, false, false},
      {"index 2^31 - 1", [](SnapshotSummary& s) { s.columns = 0x7FFFFFFF; }, 65536, true, false},
      {"rising 3, 3", [](SnapshotSummary& s) { s.blockIds = {3, 3}; }, 65536, false, false},
      {"falling", [](SnapshotSummary& s) { s.blockIds = {4, 2}; }, 65536, false, false},
      {"zero id", [](SnapshotSummary& s) { s.blockIds = {0, 2}; }, 65536, false, false},
      {"u64 lists at the budget", [](SnapshotSummary&) {}, 4, true, false},
      {"u64 list over the budget", [](SnapshotSummary&) {}, 3, false, true},
  };
  for (const Case& c : cases) {
    SnapshotSummary summary = sampleSummary();
    c.change(summary);
    const std::vector<uint8_t> bytes = pieceBytes([&](HandoverWriter& w) { writeEffectCursorState(w, summary); });
    // A null target checks the block without storing it, and must give the same verdict as a real
    // read.
    for (const bool keep : {false, true}) {
      ByteReader reader(bytes);
      CursorBlockBudget budget;
      budget.u64ValuesLeft = c.u64Left;
      SnapshotSummary read;
      readEffectCursorState(reader, keep ? &read : nullptr, budget);
      EXPECT_EQ(reader.ok, c.ok) << c.name;
      EXPECT_EQ(budget.overLimit, c.overLimit) << c.name;
    }
  }
}

TEST(EffectCursorStatePiece, AListCountBeyondTheBytesLeftIsMalformedNotOverLimit) {
  // With every list empty, 64 bytes follow the first count. A count of 200 is well within the
  // value budget but needs 1600 bytes, so the shortage of bytes has to be what refuses it.
  std::vector<uint8_t> bytes = pieceBytes([&](HandoverWriter& w) { writeEffectCursorState(w, SnapshotSummary{}); });
  // The first u64 list's count sits after 33 bytes of fixed fields.
  bytes[33] = 200;
  ByteReader reader(bytes);
  CursorBlockBudget budget;
  readEffectCursorState(reader, nullptr, budget);
  EXPECT_FALSE(reader.ok);
  EXPECT_FALSE(budget.overLimit);
}

TEST(BlobFrame, HeadAndEndFollowOnePrecedence) {
  const BlobTag tag = {'H', 'B', 'T', 'X'};
  const std::vector<uint8_t> blob = closedBlob([&](HandoverWriter& w) {
    writeBlobHead(w, tag);
    w.writeU32(5);
  });
  ASSERT_EQ(blob.size(), 2 + 4 + 4 + 16u);
  EXPECT_EQ(std::vector<uint8_t>(blob.begin(), blob.begin() + 6), (std::vector<uint8_t>{1, 0, 'H', 'B', 'T', 'X'}));
  // Takes the bytes by value, so the reader and the digest check see the same damaged copy. A
  // refused head returns at once, before the body or digest is looked at.
  const auto read = [&](std::vector<uint8_t> bytes, bool overLimit) -> uint16_t {
    ByteReader reader(bytes);
    if (const auto refused = readBlobHead(reader, tag)) return *refused;
    (void)reader.readU32();
    return finishBlobRead(reader, bytes, overLimit).value;
  };
  struct Case {
    const char* name;
    void (*change)(std::vector<uint8_t>&);
    bool overLimit;
    uint16_t result;
  };
  // Byte 6 is the low byte of the body's number: flipping it turns 5 into 4, which still reads
  // well, so only the digest can tell. Version 2 gives 0 even with a wrong tag, since the version
  // is judged first.
  const Case cases[] = {
      {"as written", [](std::vector<uint8_t>&) {}, false, BlobReadResult::kDone},
      {"version 2 with a wrong tag", [](std::vector<uint8_t>& b) { b[0] = 2; b[2] = 'X'; }, false, 0},
      {"version 0", [](std::vector<uint8_t>& b) { b[0] = 0; }, false, 1},
      {"one byte", [](std::vector<uint8_t>& b) { b.resize(1); }, false, 1},
      {"wrong tag", [](std::vector<uint8_t>& b) { b[5] = 'Y'; }, false, 1},
      {"digest", [](std::vector<uint8_t>& b) { b[6] ^= 1; }, false, 3},
      {"byte after the digest", [](std::vector<uint8_t>& b) { b.push_back(0); }, false, 1},
      {"over a limit beats malformed", [](std::vector<uint8_t>& b) { b.push_back(0); }, true, 2},
      {"over a limit beats the digest", [](std::vector<uint8_t>& b) { b[6] ^= 1; }, true, 2},
      {"malformed beats the digest", [](std::vector<uint8_t>& b) { b[6] ^= 1; b.push_back(0); }, false, 1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = blob;
    c.change(bytes);
    EXPECT_EQ(read(bytes, c.overLimit), c.result) << c.name;
  }
}

TEST(BlobFrame, TheWriterCountsTheDigestAgainstTheCap) {
  const auto body = [](HandoverWriter& w) {
    writeBlobHead(w, {'H', 'B', 'T', 'X'});
    w.writeU64(1);
    return true;
  };
  const auto never = [] { return false; };
  const auto always = [] { return true; };
  // Head 6, body 8 and digest 16 make exactly 30 bytes, so a cap of 29 refuses the blob although
  // the content before the digest would fit.
  EXPECT_TRUE(writeHandoverBlob(30, body, always).ok);
  EXPECT_EQ(writeHandoverBlob(29, body, always).code, kStateRecordTooLarge);
  // A false from either callback is reported as malformed, even when the size is within the cap.
  EXPECT_EQ(writeHandoverBlob(30, body, never).code, kStateRecordMalformed);
  EXPECT_EQ(writeHandoverBlob(30, [](HandoverWriter&) { return false; }, always).code, kStateRecordMalformed);
}

}  // namespace
}  // namespace talvenrik
