#include "core/durable_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.h"

#include "core/tests/scratch_directory.h"
#include "core/tests/test_bytes.h"

namespace talvenrik {
namespace {

using test_support::exists;
using test_support::permissionsOf;
using test_support::readText;
using test_support::ScratchDirectory;
using test_support::writeText;

using test_support::rawBytes;

std::string textOf(const std::optional<std::vector<std::uint8_t>>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<nothing>");
}

class DurableFileTest : public ::testing::Test {
 protected:
  ScratchDirectory scratch;
  std::string path = scratch.file("record");
};

TEST_F(DurableFileTest, DirectoryIsThePartBeforeTheLastSlash) {
  EXPECT_EQ(DurableFile("/a/b/record").directory(), "/a/b");
  EXPECT_EQ(DurableFile("/record").directory(), "/");
  EXPECT_EQ(DurableFile("record").directory(), ".");
  EXPECT_EQ(DurableFile("/a/record", "/elsewhere").directory(), "/elsewhere");
}

TEST_F(DurableFileTest, WriteReplacesWholeThroughAPrivateTemporaryAndReadsBack) {
  DurableFile file(path);
  writeText(path, "a much longer old record");
  // A leftover of a crashed write, even one planted as a link, goes first.
  ASSERT_EQ(::symlink(scratch.file("elsewhere").c_str(), (path + ".writing").c_str()), 0);

  const mode_t previous = ::umask(0);
  const std::string text = "fresh";
  EXPECT_EQ(file.write(rawBytes(text), text.size()), DurableWrite::Durable);
  ::umask(previous);

  EXPECT_EQ(readText(path), "fresh");
  EXPECT_EQ(permissionsOf(path), 0600u);
  EXPECT_FALSE(exists(path + ".writing"));
  EXPECT_FALSE(exists(scratch.file("elsewhere")));
  EXPECT_EQ(textOf(file.read(1024)), "fresh");

  EXPECT_EQ(file.write(nullptr, 0), DurableWrite::Durable);
  auto empty = file.read(0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(DurableFileTest, AFailedWriteLeavesTheOldRecordAndNoTemporary) {
  writeText(path, "kept");
  // The temporary cannot be created in a missing directory.
  DurableFile missing(scratch.file("nowhere/record"));
  const std::string text = "lost";
  EXPECT_EQ(missing.write(rawBytes(text), text.size()), DurableWrite::Failed);

  // A directory in place of the record: the rename fails and the temporary
  // is cleaned up.
  const std::string blocked = scratch.file("blocked");
  ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((blocked + "/inside").c_str(), 0700), 0);
  DurableFile onDirectory(blocked);
  EXPECT_EQ(onDirectory.write(rawBytes(text), text.size()), DurableWrite::Failed);
  EXPECT_FALSE(exists(blocked + ".writing"));
  EXPECT_EQ(readText(path), "kept");
}

TEST_F(DurableFileTest, AnUnsyncableDirectoryAfterTheRenameIsSavedNotLost) {
  // The directory named for the sync does not exist, so only that step fails.
  DurableFile file(path, scratch.file("not-a-directory"));
  const std::string text = "in place";
  EXPECT_EQ(file.write(rawBytes(text), text.size()), DurableWrite::SavedUnconfirmed);
  EXPECT_EQ(readText(path), "in place");
  EXPECT_FALSE(exists(path + ".writing"));
}

TEST_F(DurableFileTest, ReadRefusesOversizedFilesDirectoriesAndLinks) {
  DurableFile file(path);
  writeText(path, "0123456789");
  EXPECT_EQ(textOf(file.read(10)), "0123456789");
  EXPECT_FALSE(file.read(9).has_value());

  const std::string link = scratch.file("link");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(DurableFile(link).read(1024).has_value());

  EXPECT_FALSE(DurableFile(scratch.path()).read(1 << 20).has_value());
  EXPECT_FALSE(DurableFile(scratch.file("missing")).read(1024).has_value());
}

// The names in the directory, "." and ".." left out.
std::set<std::string> namesIn(const std::string& directory) {
  std::set<std::string> names;
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  ::closedir(listing);
  return names;
}

TEST_F(DurableFileTest, WritersOfOnePathAtOnceEachStoreAWholeRecordAndTheLastStays) {
  // Records of different lengths, so that a torn or mixed one shows.
  std::vector<std::string> texts;
  for (int writer = 0; writer < 30; ++writer) {
    texts.push_back(std::string(100 + writer * 37, static_cast<char>('A' + writer % 26)));
  }
  const std::set<std::string> known(texts.begin(), texts.end());
  writeText(path, texts[0]);

  // A reader all along finds the path holding one whole record.
  std::atomic<bool> writing{true};
  std::atomic<int> reads{0};
  std::atomic<int> badReads{0};
  std::thread reader([&] {
    DurableFile file(path);
    while (writing.load()) {
      const std::optional<std::vector<std::uint8_t>> bytes = file.read(1 << 20);
      if (!bytes || known.count(textOf(bytes)) == 0) badReads.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  std::vector<DurableWrite> results(texts.size(), DurableWrite::Failed);
  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    writers.emplace_back([&, i] {
      DurableFile file(path);
      for (int round = 0; round < 3; ++round) results[i] = file.write(rawBytes(texts[i]), texts[i].size());
    });
  }
  for (std::thread& writer : writers) writer.join();
  writing = false;
  reader.join();

  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], DurableWrite::Durable) << "writer " << i;
  EXPECT_EQ(badReads.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(known.count(readText(path).value_or("<missing>")), 1u);
  // No writer's temporary is left beside the record.
  EXPECT_EQ(namesIn(scratch.path()), std::set<std::string>{"record"});
}

TEST_F(DurableFileTest, AWriteRemovesTheTemporariesOfKilledWritersAndKeepsThoseOfLiveOnes) {
  writeText(path, "old");
  // What a killed writer leaves: its temporary, with nobody holding it.
  const std::string killed = path + ".writing.Kd83zQ";
  writeText(killed, "half a rec");
  // A live writer holds its temporary locked until its rename.
  const std::string live = path + ".writing.Lv04mX";
  writeText(live, "being written");
  const UniqueFd liveWriter(::open(live.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(liveWriter.valid());
  ASSERT_EQ(::flock(liveWriter.get(), LOCK_EX), 0);
  // Names that are not this path's temporaries are not the write's to touch.
  const std::set<std::string> others = {"record.writing.short", "record.writing.toolong", "other.writing.Kd83zQ",
                                        "record.old.Kd83zQ"};
  for (const std::string& name : others) writeText(scratch.file(name), "not mine");
  // A link under a temporary's name is not followed, and not a leftover.
  ASSERT_EQ(::symlink(scratch.file("other.writing.Kd83zQ").c_str(), (path + ".writing.Ln4k9P").c_str()), 0);

  const std::string text = "fresh";
  EXPECT_EQ(DurableFile(path).write(rawBytes(text), text.size()), DurableWrite::Durable);
  EXPECT_EQ(readText(path), "fresh");
  std::set<std::string> expected = others;
  expected.insert({"record", "record.writing.Lv04mX", "record.writing.Ln4k9P"});
  EXPECT_EQ(namesIn(scratch.path()), expected);
  EXPECT_EQ(readText(live), "being written");
}

TEST_F(DurableFileTest, ReadOfAFifoIsRefusedWithoutWaitingForAWriter) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::future<bool> read = std::async(std::launch::async, [&] {
    return DurableFile(path).read(1024).has_value() || readRecordFileAtMost(path).has_value();
  });
  UniqueFd writer;
  if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // The other end held open, so that a blocked read ends and the test with it.
    writer = UniqueFd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ADD_FAILURE() << "the read waited for a writer of the FIFO";
  }
  EXPECT_FALSE(read.get());
}

TEST_F(DurableFileTest, RemoveIsDurableAndAcceptsAMissingFile) {
  DurableFile file(path);
  writeText(path, "x");
  EXPECT_TRUE(file.remove());
  EXPECT_FALSE(exists(path));
  EXPECT_TRUE(file.remove());  // nothing to remove, directory synced

  EXPECT_FALSE(DurableFile(path, scratch.file("no-such-directory")).remove());
  const std::string directory = scratch.file("sub");
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  EXPECT_FALSE(DurableFile(directory).remove());  // unlink refuses a directory
  EXPECT_TRUE(exists(directory));
}

}  // namespace
}  // namespace talvenrik

namespace talvenrik {
namespace {

TEST_F(DurableFileTest, ARecordFileOfAnotherHostIsReadUpToOneMebibyte) {
  writeText(path, std::string(1048576, 'r'));
  ASSERT_TRUE(readRecordFileAtMost(path).has_value());
  EXPECT_EQ(readRecordFileAtMost(path)->size(), 1048576u);
  writeText(path, std::string(1048577, 'r'));
  EXPECT_FALSE(readRecordFileAtMost(path).has_value());
  writeText(path, "");
  EXPECT_EQ(readRecordFileAtMost(path), std::vector<std::uint8_t>{});
  const std::string link = scratch.file("link");
  writeText(path, "x");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(readRecordFileAtMost(link).has_value());
  EXPECT_FALSE(readRecordFileAtMost(scratch.file("")).has_value());  // the directory
}

}  // namespace
}  // namespace talvenrik
