/*
 * Checks how the daemon's stores behave on disk: token lines, the token file, its lock file and
 * the management history kept beside it. Tests that touch files each get a scratch directory and
 * compare exact text and permission bits, so a change of format or mode shows up here. An absent
 * file counts as an ordinary empty start, while a link or too wide a mode is refused. Damaged
 * token lines are skipped one at a time, but a damaged history is refused whole and left
 * untouched. The history tests share a fixture for their paths; the others build theirs in place.
 */
#include "daemon/access/store_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/tests/scratch_directory.h"

namespace talvenrik {
namespace {

using test_support::exists;
using test_support::permissionsOf;
using test_support::readText;
using test_support::ScratchDirectory;
using test_support::writeText;

// The first field of a token line must be exactly 64 characters long; the table below has 63 and
// 65 refused.
const std::string kPrint(64, 'a');

// A header starts with #, and the line table below shows the tokens header parsing to no entry, so
// a store can carry one without gaining a token.
TEST(StoreFiles, HeaderLine) {
  EXPECT_EQ(storeHeaderLine("consent"), "# talvenrik consent v1\n");
  EXPECT_EQ(storeHeaderLine("capability-grants"), "# talvenrik capability-grants v1\n");
}

TEST(TokenStore, LineTable) {
  // Runs of spaces before the scope, the expiry and the label are separators, while spaces inside
  // the label are kept: "   7   9   spaced words" gives 7, 9 and "spaced words". A line ending is
  // stripped, and the label may be missing but the expiry may not. A scope of 257 comes back as 1,
  // which is 257 - 256, whereas an expiry too large for its type refuses the line.
  struct Case {
    std::string line;
    std::optional<TokenStoreEntry> entry;
  } cases[] = {
      {kPrint + " 3 0 ci runner", TokenStoreEntry{kPrint, 3, 0, "ci runner"}},
      {kPrint + " 3 1700000000 label\r\n", TokenStoreEntry{kPrint, 3, 1700000000, "label"}},
      {kPrint + " 1 0 two  spaces  kept", TokenStoreEntry{kPrint, 1, 0, "two  spaces  kept"}},
      {kPrint + "   7   9   spaced words", TokenStoreEntry{kPrint, 7, 9, "spaced words"}},
      {kPrint + " 1 0", TokenStoreEntry{kPrint, 1, 0, ""}},
      {kPrint + " 257 0 wraps", TokenStoreEntry{kPrint, 1, 0, "wraps"}},
      {std::string(63, 'a') + " 1 0 short", std::nullopt},
      {std::string(65, 'a') + " 1 0 long", std::nullopt},
      // An expiry or scope that is no number must not read as "never expires".
      {kPrint + " 1 soon label", std::nullopt},
      {kPrint + " 1 -5 label", std::nullopt},
      {kPrint + " 1 99999999999999999999 label", std::nullopt},
      {kPrint + " all 0 label", std::nullopt},
      {kPrint + " 1", std::nullopt},
      {"# talvenrik tokens v1", std::nullopt},
      {"", std::nullopt},
      {"\r\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseTokenStoreLine(c.line), c.entry) << c.line;
}

TEST(TokenStore, ReadsTheFileLineByLineAndRefusesLinks) {
  ScratchDirectory scratch;
  const std::string store = scratch.file("tokens");
  const std::string bPrint(64, 'b');
  // Five lines, two of them valid. The 70000-character line must be skipped without swallowing the
  // entry after it, and the last entry has to count although no newline ends it.
  writeText(store, "# comment\n" + std::string(63, 'c') + " 1 0 skipped\n" + kPrint + " 3 0 first\r\n" +
                       std::string(70000, 'z') + "\n" + bPrint + " 5 42 last without newline");
  // The mode is set explicitly so that the umask of the test run cannot decide whether the store
  // is accepted.
  ASSERT_EQ(::chmod(store.c_str(), 0600), 0);
  const std::vector<TokenStoreEntry> entries = readTokenStore(store);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (TokenStoreEntry{kPrint, 3, 0, "first"}));
  EXPECT_EQ(entries[1], (TokenStoreEntry{bPrint, 5, 42, "last without newline"}));

  // The link points to a store that was just read successfully, so the link itself is the only
  // reason for the empty result.
  ASSERT_EQ(::symlink(store.c_str(), scratch.file("linked").c_str()), 0);
  EXPECT_TRUE(readTokenStore(scratch.file("linked")).empty());
  // Mode 0622 lets group and others write, and that alone makes the same content unreadable to the
  // daemon.
  ASSERT_EQ(::chmod(store.c_str(), 0622), 0);
  EXPECT_TRUE(readTokenStore(store).empty());
  EXPECT_TRUE(readTokenStore(scratch.file("missing")).empty());
}

TEST(TokenStore, WriteRoundTripsAndRefusesALinkedTemporaryFile) {
  ScratchDirectory scratch;
  const std::string store = scratch.file("tokens");
  const std::vector<TokenStoreEntry> entries = {{kPrint, 0x1F, 0, "one"}, {std::string(64, 'd'), 0x40, 99, ""}};
  EXPECT_EQ(writeTokenStoreFile(store, entries), StoreWrite::Durable);
  // Scopes are written in decimal, so 0x1F appears as 31 and 0x40 as 64. An empty label still
  // leaves the space after the expiry, and the line reads back as the same entry.
  EXPECT_EQ(readText(store), kPrint + " 31 0 one\n" + std::string(64, 'd') + " 64 99 \n");
  EXPECT_EQ(permissionsOf(store), 0600u);
  EXPECT_EQ(readTokenStore(store), entries);
  // The temporary file must be gone once the write has succeeded.
  EXPECT_FALSE(exists(store + ".tmp"));

  // A stale temporary file of ours is reused; a link there is not followed.
  writeText(store + ".tmp", "stale and longer than what replaces it");
  // Writing only the first entry shows that the store is replaced and not merged: the second entry
  // from the earlier write disappears.
  EXPECT_EQ(writeTokenStoreFile(store, std::span(entries).first(1)), StoreWrite::Durable);
  EXPECT_EQ(readText(store), kPrint + " 31 0 one\n");
  const std::string victim = scratch.file("victim");
  writeText(victim, "keep");
  ASSERT_EQ(::symlink(victim.c_str(), (store + ".tmp").c_str()), 0);
  // The failed write must leave both files alone: the link's target keeps its text and the store
  // keeps its last complete content.
  EXPECT_EQ(writeTokenStoreFile(store, entries), StoreWrite::Failed);
  EXPECT_EQ(readText(victim), "keep");
  EXPECT_EQ(readText(store), kPrint + " 31 0 one\n");
}

TEST(StoreLock, RefusesForeignLockFilesAndALockHeldElsewhere) {
  ScratchDirectory scratch;
  const std::string store = scratch.file("tokens");
  {
    // The inner block ends the lock's lifetime before the fork below, so the child can take the
    // lock itself.
    UniqueFd lock = lockStoreFile(store);
    ASSERT_TRUE(lock.valid());
    EXPECT_EQ(permissionsOf(store + ".lock"), 0600u);
  }
  EXPECT_FALSE(lockStoreFile("").valid());

  // Another process holds the lock: refused at once, granted once it lets go.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  // The child takes the lock after the fork and so holds it through a descriptor of its own. One
  // pipe tells the parent that the lock is held, the other keeps the child waiting until the
  // parent has tried and been refused.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    UniqueFd held = lockStoreFile(store);
    const char byte = held.valid() ? 'L' : 'x';
    (void)!::write(ready[1], &byte, 1);
    char wait;
    (void)!::read(release[0], &wait, 1);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'L');
  EXPECT_FALSE(lockStoreFile(store).valid());
  ASSERT_EQ(::write(release[1], "g", 1), 1);
  int status = 0;
  // The child leaves through _exit, which runs no destructors; the kernel closes its descriptors
  // as it ends. Waiting for it guarantees that the lock is free before the next attempt.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(lockStoreFile(store).valid());
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);

  // An existing lock file with a mode wider than 0600 is refused, even though nobody holds it.
  ASSERT_EQ(::chmod((store + ".lock").c_str(), 0640), 0);
  EXPECT_FALSE(lockStoreFile(store).valid());

  const std::string linked = scratch.file("linked");
  ASSERT_EQ(::symlink(scratch.file("elsewhere").c_str(), (linked + ".lock").c_str()), 0);
  EXPECT_FALSE(lockStoreFile(linked).valid());
  // The link dangles, so following it while creating the lock file would have made this target.
  EXPECT_FALSE(exists(scratch.file("elsewhere")));

  // Only root may give a file away, so the check for a foreign owner runs only then. The mode is a
  // correct 0600, which leaves the owner as the sole reason to refuse.
  if (::getuid() == 0) {
    const std::string foreign = scratch.file("foreign");
    writeText(foreign + ".lock", "");
    ASSERT_EQ(::chmod((foreign + ".lock").c_str(), 0600), 0);
    ASSERT_EQ(::chown((foreign + ".lock").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(lockStoreFile(foreign).valid());
  }
}

TEST(TokenStore, TellsAMissingStoreFromOneItMustNotRead) {
  ScratchDirectory scratch;
  const std::string store = scratch.file("tokens");
  // Missing is kept apart from Unreadable, so a caller can tell a store that does not exist yet
  // from one it must not replace or trust.
  EXPECT_EQ(loadTokenStore(store).state, StoreState::Missing);
  writeText(store, kPrint + " 3 0 kept\n");
  ASSERT_EQ(::chmod(store.c_str(), 0600), 0);
  const TokenStoreContents read = loadTokenStore(store);
  EXPECT_EQ(read.state, StoreState::Read);
  EXPECT_EQ(read.entries.size(), 1u);

  ASSERT_EQ(::symlink(store.c_str(), scratch.file("linked").c_str()), 0);
  ASSERT_EQ(::mkdir(scratch.file("directory").c_str(), 0700), 0);
  // This comes after the successful read above, so the store in the loop differs from the accepted
  // one only by its group write bit.
  ASSERT_EQ(::chmod(store.c_str(), 0620), 0);
  for (const std::string& path : {scratch.file("linked"), scratch.file("directory"), store}) {
    const TokenStoreContents refused = loadTokenStore(path);
    EXPECT_EQ(refused.state, StoreState::Unreadable) << path;
    EXPECT_TRUE(refused.entries.empty()) << path;
  }
  EXPECT_EQ(tokenKey(kPrint), "token:" + kPrint);
}

// Members are initialised in the order they are declared, so scratch has to stay before store, and
// store before file.
class ManagementHistory : public ::testing::Test {
 protected:
  ScratchDirectory scratch;
  std::string store = scratch.file("tokens");
  std::string file = store + ".metadata";
  const std::string header = "talvenrik-management-metadata 1\n";

  // Reads into a fresh object each time, so a comparison with it tests what is on disk and not
  // what an earlier call left in memory.
  ManagementMetadata load() {
    ManagementMetadata metadata;
    readManagementMetadata(metadata, store);
    return metadata;
  }
  void writeHistory(const std::string& text) {
    writeText(file, text);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  }
};

TEST_F(ManagementHistory, AMissingFileLoadsEmptyAndTheFirstRecordMakesIt) {
  ManagementMetadata metadata = load();
  EXPECT_TRUE(metadata.loaded);
  EXPECT_TRUE(metadata.entries.empty());
  ASSERT_TRUE(recordManagementActivity(metadata, "token:" + kPrint, 1700000000, localOwnerActor(1000)));
  // A line holds the key, the time and actor of the last management, then the time and path of the
  // last use. Before any use those two are 0 and an empty quoted string.
  EXPECT_EQ(readText(file), header + "\"token:" + kPrint + "\" 1700000000 \"Local owner (uid 1000)\" 0 \"\"\n");
  EXPECT_EQ(permissionsOf(file), 0600u);
  // A use updates the existing entry for the key: usedAt moves to 1700000005 while managedAt stays
  // at 1700000000.
  ASSERT_TRUE(recordManagementUse(metadata, "token:" + kPrint, 1700000005, "/usr/bin/agent"));
  EXPECT_EQ(load().entries, metadata.entries);
  EXPECT_EQ(metadata.entries.at(0).usedAt, 1700000005u);
  EXPECT_EQ(metadata.entries.at(0).managedAt, 1700000000u);
}

TEST_F(ManagementHistory, QuotesAndBackslashesRoundTrip) {
  ManagementMetadata metadata = load();
  const std::string key = R"(grant:"odd"\key\)";
  const std::string actor = R"(a \"quoted\" actor)";
  ASSERT_TRUE(recordManagementActivity(metadata, key, 7, actor));
  // In the file a quote becomes \" and a backslash becomes \\, so the key's final backslash cannot
  // escape the closing quote.
  EXPECT_NE(readText(file)->find(R"("grant:\"odd\"\\key\\")"), std::string::npos);
  const ManagementMetadata back = load();
  ASSERT_TRUE(back.loaded);
  ASSERT_EQ(back.entries.size(), 1u);
  EXPECT_EQ(back.entries[0].key, key);
  EXPECT_EQ(back.entries[0].managedBy, actor);
}

TEST_F(ManagementHistory, RefusesWhatItMustNotRecord) {
  ManagementMetadata metadata = load();
  // The limits are 128 characters for the actor and 4096 for the key; each is tried one above here
  // and exactly at the limit after the loop. Control characters, including 0x7f, and an empty key
  // are refused as well.
  struct Case {
    std::string key;
    std::string actor;
  } cases[] = {
      {"token:x", std::string(129, 'a')},
      {std::string(4097, 'k'), "actor"},
      {"line\nbreak", "actor"},
      {"token:x", std::string("del\x7f")},
      {"token:x", "tab\there"},
      {"", "actor"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(recordManagementActivity(metadata, c.key, 1, c.actor)) << c.key.size() << " " << c.actor;
  }
  // Not one of the refusals may create the file.
  EXPECT_FALSE(exists(file));
  EXPECT_TRUE(recordManagementActivity(metadata, std::string(4096, 'k'), 1, std::string(128, 'a')));
}

TEST_F(ManagementHistory, ADamagedHistoryIsNeverRewritten) {
  const std::string entry = "\"token:a\" 1 \"me\" 0 \"\"\n";
  const std::string cases[] = {
      header + header,                                 // a second header
      header + "\"token:a\" 1 \"me\" 0 \"\" trailing\n",  // text after the last field
      header + "\"token:a\" 1 \"me\" 0 \"\"",             // no newline at the end
      header + "\"token:a\" x \"me\" 0 \"\"\n",            // no number
      "talvenrik-management-metadata 2\n" + entry,
      header + "\"" + std::string(8200, 'k') + "\" 1 \"me\" 0 \"\"\n",
  };
  for (const std::string& text : cases) {
    writeHistory(text);
    ManagementMetadata metadata = load();
    EXPECT_FALSE(metadata.loaded) << text.substr(0, 80);
    // A failed load blocks later records made with the same object, which keeps the damaged text
    // on disk for someone to inspect.
    EXPECT_FALSE(recordManagementActivity(metadata, "token:b", 2, "me"));
    EXPECT_EQ(readText(file), text);
  }
  // Trailing white space is allowed; a file others may read is not taken.
  writeHistory(header + "\"token:a\" 1 \"me\" 0 \"\"  \t\n");
  EXPECT_TRUE(load().loaded);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  EXPECT_FALSE(load().loaded);
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_EQ(::symlink(scratch.file("elsewhere").c_str(), file.c_str()), 0);
  // The link dangles, yet it does not pass for a missing file, which would have loaded as empty.
  EXPECT_FALSE(load().loaded);
}

TEST_F(ManagementHistory, AFullHistoryLetsTheLeastRecentlyTouchedGo) {
  std::string text = header;
  for (std::size_t i = 0; i < kHistoryEntryLimit; ++i) {
    // Entry 5 was managed long ago and used last at 50; entry 9 at 10, but
    // used recently; every other one is newer.
    const std::uint64_t managed = i == 5 ? 40 : i == 9 ? 10 : 1000 + i;
    // An entry's age is the later of its two times: k5 counts as 50, k9 as 5000 and the rest as
    // 1000 or more. Going by managedAt alone would drop k9, and going by usedAt alone would drop
    // one that was never used.
    const std::uint64_t used = i == 5 ? 50 : i == 9 ? 5000 : 0;
    text += "\"k" + std::to_string(i) + "\" " + std::to_string(managed) + " \"me\" " + std::to_string(used) + " \"\"\n";
  }
  writeHistory(text);
  ManagementMetadata metadata = load();
  ASSERT_TRUE(metadata.loaded);
  ASSERT_EQ(metadata.entries.size(), kHistoryEntryLimit);
  ASSERT_TRUE(recordManagementActivity(metadata, "newcomer", 9000, "me"));
  const ManagementMetadata back = load();
  ASSERT_TRUE(back.loaded);
  ASSERT_EQ(back.entries.size(), kHistoryEntryLimit);
  EXPECT_EQ(back.entries.back().key, "newcomer");
  for (const ManagementEntry& e : back.entries) EXPECT_NE(e.key, "k5");
  // With k5 gone, later entries move up by one, so k9 is now at index 8; the order is otherwise
  // kept.
  EXPECT_EQ(back.entries[8].key, "k9");

  // One line more than the limit is not a history this host reads.
  writeHistory(text + "\"one more\" 1 \"me\" 0 \"\"\n");
  EXPECT_FALSE(load().loaded);
}

}  // namespace
}  // namespace talvenrik
