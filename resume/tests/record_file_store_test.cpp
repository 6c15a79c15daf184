#include "resume/record_file_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tests/scratch_directory.h"
#include "resume/tests/resume_record_bytes.h"

namespace talvenrik {
namespace {

using test_support::Bytes;
using test_support::PaneSpec;
using test_support::RecordBytes;
using test_support::ScratchDirectory;

// Stands in for the record encoder: the header and the pane entries without
// snapshots, refusing a zero identity as the real one does. Writes in small
// pieces, as an encoder writes field by field.
void encodeForTest(ResumeRecordWriter& writer, const ResumeRecord& record) {
  for (const U128& identity : record.identities) {
    if (identity.isZero()) return writer.refuse();
  }
  RecordBytes out;
  out.header().count(static_cast<uint32_t>(record.panes.size()));
  for (const ResumePaneEntry& entry : record.panes) {
    PaneSpec pane;
    pane.identity = entry.paneIdentity;
    pane.clientMark = entry.clientMark;
    pane.checkpoint = entry.checkpoint;
    out.pane(pane);
  }
  out.count(0);
  const Bytes& bytes = out.bytes();
  for (size_t at = 0; at < bytes.size(); at += 7) {
    writer.putBytes(bytes.data() + at, std::min<size_t>(7, bytes.size() - at));
  }
}

ResumeRecord recordWith(uint64_t mark, size_t checkpointBytes = 3) {
  ResumeRecord record;
  for (uint64_t i = 0; i < 4; ++i) record.identities[i] = {100 + i, 200 + i};
  ResumePaneEntry& pane = record.panes.emplace_back();
  pane.paneIdentity = {1, 2};
  pane.clientMark = mark;
  pane.checkpoint.assign(checkpointBytes, 0xAB);
  return record;
}

uint64_t encodedSize(const ResumeRecord& record) {
  ResumeRecordWriter sizing;
  sizing.capacity = UINT32_MAX;
  encodeForTest(sizing, record);
  return sizing.length;
}

std::string fileBytes(const std::string& path) { return test_support::readText(path).value_or("<none>"); }

class RecordFileStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.path().empty());
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0700), 0);
  }
  // A store over the record file with the given byte limit.
  uint8_t write(const ResumeRecord& record, uint64_t limit = 1 << 20) {
    DurableFile file(path, scratch.path());
    RecordFileStore store(file, limit, encodeForTest);
    return store.writeAtomically(record);
  }
  std::optional<ResumeRecord> read(uint64_t limit = 1 << 20) {
    DurableFile file(path, scratch.path());
    RecordFileStore store(file, limit, encodeForTest);
    return store.read();
  }

  ScratchDirectory scratch;
  std::string path = scratch.file("client.resume");
};

TEST_F(RecordFileStoreTest, WrittenRecordIsPrivateAndReadsBack) {
  ASSERT_EQ(write(recordWith(5)), 0);
  EXPECT_EQ(test_support::permissionsOf(path), 0600u);
  EXPECT_FALSE(test_support::exists(path + ".writing"));
  const std::optional<ResumeRecord> back = read();
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->panes.size(), 1u);
  EXPECT_EQ(back->panes[0].clientMark, 5u);
  EXPECT_EQ(back->panes[0].checkpoint, Bytes(3, 0xAB));
  EXPECT_EQ(back->identities[3], (U128{103, 203}));
}

// The plain file back-end, noting how many bytes its last read delivered.
class CountingFile : public DurableFile {
 public:
  using DurableFile::DurableFile;
  std::optional<std::vector<uint8_t>> read(std::size_t maximum) override {
    std::optional<std::vector<uint8_t>> bytes = DurableFile::read(maximum);
    delivered = bytes ? std::optional<std::size_t>(bytes->size()) : std::nullopt;
    return bytes;
  }
  std::optional<std::size_t> delivered;
};

TEST_F(RecordFileStoreTest, ByteLimitHoldsForWritingAndReading) {
  const ResumeRecord record = recordWith(5);
  const uint64_t size = encodedSize(record);
  ASSERT_EQ(write(record, size), 0);
  // The limit bounds the file read and, as the memory budget, the decoded
  // record, which takes more than its file: a file of exactly the limit is
  // read but does not decode within it.
  CountingFile file(path, scratch.path());
  RecordFileStore exact(file, size, encodeForTest);
  EXPECT_FALSE(exact.read().has_value());
  EXPECT_EQ(file.delivered, std::optional<std::size_t>(size));
  RecordFileStore under(file, size - 1, encodeForTest);
  EXPECT_FALSE(under.read().has_value());
  EXPECT_EQ(file.delivered, std::nullopt);
  EXPECT_TRUE(read().has_value());

  // A record longer than the limit is refused in the sizing pass and the
  // old file stays.
  const std::string before = fileBytes(path);
  EXPECT_EQ(write(recordWith(6, 10), size), 1);
  EXPECT_EQ(fileBytes(path), before);
  EXPECT_FALSE(test_support::exists(path + ".writing"));
}

TEST_F(RecordFileStoreTest, RefusedRecordLeavesTheOldFile) {
  ASSERT_EQ(write(recordWith(5)), 0);
  const std::string before = fileBytes(path);
  ResumeRecord refused = recordWith(6);
  refused.identities[2] = {};
  EXPECT_EQ(write(refused), 1);
  EXPECT_EQ(fileBytes(path), before);
  EXPECT_FALSE(test_support::exists(path + ".writing"));
}

TEST_F(RecordFileStoreTest, LeftoverTemporaryFileDoesNotBlockAWrite) {
  test_support::writeText(path + ".writing", "half a record");
  ASSERT_EQ(write(recordWith(8)), 0);
  EXPECT_FALSE(test_support::exists(path + ".writing"));
  ASSERT_TRUE(read().has_value());
  EXPECT_EQ(read()->panes[0].clientMark, 8u);
}

TEST_F(RecordFileStoreTest, WhatIsNotARecordFileReadsAsNothing) {
  EXPECT_FALSE(read().has_value());  // missing
  test_support::writeText(path, "");
  EXPECT_FALSE(read().has_value());  // empty
  // A link to a good record is never followed.
  const std::string elsewhere = scratch.file("elsewhere.resume");
  ASSERT_EQ(write(recordWith(5)), 0);
  ASSERT_EQ(::rename(path.c_str(), elsewhere.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
  EXPECT_FALSE(read().has_value());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  EXPECT_FALSE(read().has_value());  // a directory
}

TEST_F(RecordFileStoreTest, RemoveSucceedsWhetherOrNotTheFileIsThere) {
  DurableFile file(path, scratch.path());
  RecordFileStore store(file, 1 << 20, encodeForTest);
  EXPECT_EQ(store.remove(), 0);
  ASSERT_EQ(store.writeAtomically(recordWith(5)), 0);
  EXPECT_EQ(store.remove(), 0);
  EXPECT_FALSE(test_support::exists(path));
  EXPECT_FALSE(store.read().has_value());
  // A directory that cannot be synced is a failure.
  DurableFile lost(scratch.file("gone/client.resume"), scratch.file("gone"));
  RecordFileStore nowhere(lost, 1 << 20, encodeForTest);
  EXPECT_EQ(nowhere.remove(), 1);
}

TEST(ResumeRecordWriter, CountsWithoutABufferAndStopsAtCapacity) {
  ResumeRecordWriter sizing;
  sizing.capacity = 5;
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
  sizing.putBytes(bytes, 3);
  sizing.putBytes(bytes, 2);
  EXPECT_FALSE(sizing.failed);
  EXPECT_EQ(sizing.length, 5u);
  sizing.putBytes(bytes, 1);
  EXPECT_TRUE(sizing.failed);
  EXPECT_EQ(sizing.status, ResumeRecordWriter::kNoRoom);
  EXPECT_EQ(sizing.length, 5u);

  uint8_t out[4] = {};
  ResumeRecordWriter writing{.capacity = 4, .output = out};
  writing.putBytes(bytes, 4);
  writing.putBytes(bytes, 0);
  EXPECT_FALSE(writing.failed);
  EXPECT_EQ(out[3], 4);
  writing.refuse();
  writing.putBytes(bytes, 0);
  EXPECT_TRUE(writing.failed);
  EXPECT_EQ(writing.status, 0u);
}

}  // namespace
}  // namespace talvenrik
