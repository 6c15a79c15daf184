/*
 * Runs the store helpers against real files in a scratch directory, from the text of a single line
 * up to whole files and locks. Lines are parsed first on their own, then read from a file, then
 * written and read back, so a failure shows which layer broke. The file tests pair each success
 * with refusals that differ in one respect, such as a link, a wider mode or another owner. The
 * lock test forks, because it needs a second process to hold the lock while this one asks for it.
 */
#include "daemon/store_files.h"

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

// Exactly 64 characters, the one length the line table accepts: 63 and 65 are both refused.
const std::string kPrint(64, 'a');

TEST(StoreFiles, HeaderLine) {
  EXPECT_EQ(storeHeaderLine("consent"), "# talvenrik consent v1\n");
  EXPECT_EQ(storeHeaderLine("capability-grants"), "# talvenrik capability-grants v1\n");
}

// Runs of spaces between the first fields are skipped, while those inside the label are kept. The
// second field keeps its low 8 bits, so 257 reads as 257 - 256 = 1. The third is refused when it
// does not fit 64 bits, as with the twenty nines.
TEST(TokenStore, LineTable) {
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
  // The bad lines stand between good ones: a short first field and a line of 70000 bytes must each
  // be skipped without losing the entry that follows.
  writeText(store, "# comment\n" + std::string(63, 'c') + " 1 0 skipped\n" + kPrint + " 3 0 first\r\n" +
                       std::string(70000, 'z') + "\n" + bPrint + " 5 42 last without newline");
  // Set here so that the read does not depend on the mode writeText leaves.
  ASSERT_EQ(::chmod(store.c_str(), 0600), 0);
  const std::vector<TokenStoreEntry> entries = readTokenStore(store);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (TokenStoreEntry{kPrint, 3, 0, "first"}));
  EXPECT_EQ(entries[1], (TokenStoreEntry{bPrint, 5, 42, "last without newline"}));

  // The link leads to the store that was just read with success, so the empty result can only come
  // from the link.
  ASSERT_EQ(::symlink(store.c_str(), scratch.file("linked").c_str()), 0);
  EXPECT_TRUE(readTokenStore(scratch.file("linked")).empty());
  // Same contents, but group and others may now write, which is enough for the reader to refuse
  // the file.
  ASSERT_EQ(::chmod(store.c_str(), 0622), 0);
  EXPECT_TRUE(readTokenStore(store).empty());
  EXPECT_TRUE(readTokenStore(scratch.file("missing")).empty());
}

TEST(TokenStore, WriteRoundTripsAndRefusesALinkedTemporaryFile) {
  ScratchDirectory scratch;
  const std::string store = scratch.file("tokens");
  // The second fields are written in decimal, 0x1F as 31 and 0x40 as 64. An empty label still
  // leaves the space after 99.
  const std::vector<TokenStoreEntry> entries = {{kPrint, 0x1F, 0, "one"}, {std::string(64, 'd'), 0x40, 99, ""}};
  EXPECT_EQ(writeTokenStoreFile(store, entries), StoreWrite::Durable);
  EXPECT_EQ(readText(store), kPrint + " 31 0 one\n" + std::string(64, 'd') + " 64 99 \n");
  EXPECT_EQ(permissionsOf(store), 0600u);
  EXPECT_EQ(readTokenStore(store), entries);
  EXPECT_FALSE(exists(store + ".tmp"));

  // A stale temporary file of ours is reused; a link there is not followed.
  writeText(store + ".tmp", "stale and longer than what replaces it");
  EXPECT_EQ(writeTokenStoreFile(store, std::span(entries).first(1)), StoreWrite::Durable);
  EXPECT_EQ(readText(store), kPrint + " 31 0 one\n");
  const std::string victim = scratch.file("victim");
  writeText(victim, "keep");
  ASSERT_EQ(::symlink(victim.c_str(), (store + ".tmp").c_str()), 0);
  // The write must fail as a whole: the link's target keeps its text and the store keeps the one
  // entry of the previous write.
  EXPECT_EQ(writeTokenStoreFile(store, entries), StoreWrite::Failed);
  EXPECT_EQ(readText(victim), "keep");
  EXPECT_EQ(readText(store), kPrint + " 31 0 one\n");
}

TEST(StoreLock, RefusesForeignLockFilesAndALockHeldElsewhere) {
  ScratchDirectory scratch;
  const std::string store = scratch.file("tokens");
  {
    // The inner block ends the descriptor's life, which frees the lock before the child asks for
    // it.
    UniqueFd lock = lockStoreFile(store);
    ASSERT_TRUE(lock.valid());
    EXPECT_EQ(permissionsOf(store + ".lock"), 0600u);
  }
  EXPECT_FALSE(lockStoreFile("").valid());

  // Another process holds the lock: refused at once, granted once it lets go.
  int ready[2];
  // The child reports on the first pipe and waits on the second, so the order of steps needs no
  // sleeps.
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    UniqueFd held = lockStoreFile(store);
    const char byte = held.valid() ? 'L' : 'x';
    (void)!::write(ready[1], &byte, 1);
    // Blocks with the lock still held until the parent writes its byte. The exit then closes the
    // descriptor and frees the lock.
    char wait;
    (void)!::read(release[0], &wait, 1);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'L');
  // Has to return at once: if it waited for the lock, the parent would never write the byte that
  // lets the child go.
  EXPECT_FALSE(lockStoreFile(store).valid());
  ASSERT_EQ(::write(release[1], "g", 1), 1);
  int status = 0;
  // Without waiting for the exit, the next attempt could still find the lock held.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(lockStoreFile(store).valid());
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);

  ASSERT_EQ(::chmod((store + ".lock").c_str(), 0640), 0);
  EXPECT_FALSE(lockStoreFile(store).valid());

  const std::string linked = scratch.file("linked");
  // The link's target does not exist, so following the link would create it.
  ASSERT_EQ(::symlink(scratch.file("elsewhere").c_str(), (linked + ".lock").c_str()), 0);
  EXPECT_FALSE(lockStoreFile(linked).valid());
  EXPECT_FALSE(exists(scratch.file("elsewhere")));

  // Only root can give a file to another user. The mode is 0600 as required, which leaves the
  // owner as the sole reason to refuse.
  if (::getuid() == 0) {
    const std::string foreign = scratch.file("foreign");
    writeText(foreign + ".lock", "");
    ASSERT_EQ(::chmod((foreign + ".lock").c_str(), 0600), 0);
    ASSERT_EQ(::chown((foreign + ".lock").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(lockStoreFile(foreign).valid());
  }
}

}  // namespace
}  // namespace talvenrik
