/*
 * Checks how the state directory path is built, how private directories are made or narrowed, how
 * sealed files replace their target, and how whole files are read. The tests work on the real file
 * system inside a scratch directory that the fixture owns, and steer path lookup through
 * environment variables that scoped objects put back. Outcomes are judged from outside, by
 * permissions, directory listings and contents, so a refusal must also leave things as they were.
 * Two tests need root and skip themselves otherwise.
 */
#include "core/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "core/tests/scratch_directory.h"
#include "core/tests/test_bytes.h"

namespace talvenrik {
namespace {

using test_support::exists;
using test_support::permissionsOf;
using test_support::readText;
using test_support::ScopedEnv;
using test_support::ScratchDirectory;
using test_support::writeText;

using test_support::rawBytes;

// Names come in readdir order, unsorted, so comparing the result with a list is reliable only for
// a single entry. A directory that cannot be opened gives an empty list, just like an empty one.
std::vector<std::string> entriesOf(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(directory.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  return names;
}

class PrivateFilesTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test starts with an empty directory
  // and loses it at the end.
  ScratchDirectory scratch;
};

// --- control directory ---------------------------------------------------

TEST_F(PrivateFilesTest, StateDirectoryPrefersTalvenrikHomeElseHome) {
  char buffer[kStatePathBufferSize];
  {
    ScopedEnv home("HOME", "/home/someone");
    ScopedEnv talvenrik("TALVENRIK_HOME", "/srv/tvk");
    // The result is the length without the NUL: "/srv/tvk" has 8 characters.
    EXPECT_EQ(stateDirectory(buffer, sizeof buffer), 8u);
    EXPECT_STREQ(buffer, "/srv/tvk");
  }
  {
    // An empty TALVENRIK_HOME is as good as none.
    ScopedEnv home("HOME", "/home/someone");
    ScopedEnv talvenrik("TALVENRIK_HOME", "");
    EXPECT_EQ(stateDirectory(buffer, sizeof buffer), std::strlen("/home/someone/.talvenrik"));
    EXPECT_STREQ(buffer, "/home/someone/.talvenrik");
  }
}

TEST_F(PrivateFilesTest, StateDirectoryFailsWithEmptyTextWhenThePathDoesNotFit) {
  ScopedEnv talvenrik("TALVENRIK_HOME", "/srv/tvk");
  char small[8];
  // The fill makes the later check meaningful: small[0] can be NUL only if the failing call wrote
  // it.
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(stateDirectory(small, sizeof small), 0u);  // 8 bytes and a NUL
  EXPECT_EQ(small[0], '\0');
  EXPECT_EQ(stateDirectory(nullptr, 64), 0u);

  // With "/.talvenrik" and the NUL this path needs 1100 + 11 + 1 = 1112 bytes, so the case relies
  // on kStatePathBufferSize being smaller than that.
  const std::string longHome(1100, 'h');
  ScopedEnv home("HOME", longHome.c_str());
  // Null unsets the variable so that HOME is consulted. Scoped objects unwind in reverse, so this
  // one first puts "/srv/tvk" back and the outer one then restores the original value.
  ScopedEnv unset("TALVENRIK_HOME", nullptr);
  char buffer[kStatePathBufferSize];
  EXPECT_EQ(stateDirectory(buffer, sizeof buffer), 0u);
  EXPECT_EQ(buffer[0], '\0');
}

TEST_F(PrivateFilesTest, StateFilePathJoinsNameAndRefusesEmptyOrOversizedNames) {
  ScopedEnv talvenrik("TALVENRIK_HOME", "/srv/tvk");
  char buffer[32];
  EXPECT_EQ(stateFilePath("host.log", buffer, sizeof buffer), std::strlen("/srv/tvk/host.log"));
  EXPECT_STREQ(buffer, "/srv/tvk/host.log");
  EXPECT_EQ(stateFilePath("", buffer, sizeof buffer), 0u);
  // The buffer still held the path of the previous call, so this shows that a refusal clears it.
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(stateFilePath(std::string(23, 'n'), buffer, sizeof buffer), 0u);  // 9 + 23 + NUL > 32
  EXPECT_EQ(buffer[0], '\0');
  // 8 + 1 + 22 characters make 31, and the NUL fills the 32-byte buffer exactly, the longest name
  // that fits.
  EXPECT_EQ(stateFilePath(std::string(22, 'n'), buffer, sizeof buffer), 31u);
}

TEST_F(PrivateFilesTest, EnsureStateDirectoryCreatesAPrivateDirectory) {
  const std::string state = scratch.file("state");
  ScopedEnv talvenrik("TALVENRIK_HOME", state.c_str());
  // With no umask in force, the mode 0700 has to come from the function itself. The mask belongs
  // to the whole process and is put back right after the call.
  const mode_t previous = ::umask(0);
  EXPECT_TRUE(ensureStateDirectory());
  ::umask(previous);
  EXPECT_EQ(permissionsOf(state), 0700u);
}

// --- private directories -------------------------------------------------

TEST_F(PrivateFilesTest, EnsurePrivateDirectoryCreatesOrNarrowsToMode0700) {
  const std::string created = scratch.file("new");
  EXPECT_TRUE(ensurePrivateDirectory(created.c_str()));
  EXPECT_EQ(permissionsOf(created), 0700u);

  // The modes cover group and other access, the sticky bit, the setgid bit and a missing owner
  // write bit. All must end as exactly 0700, so bits are added as well as removed.
  for (const mode_t mode : {0755u, 0777u, 01700u, 02750u, 0500u}) {
    const std::string existing = scratch.file("mode-" + std::to_string(mode));
    ASSERT_EQ(::mkdir(existing.c_str(), 0700), 0);
    // mkdir is subject to the umask, so chmod sets the exact starting mode.
    ASSERT_EQ(::chmod(existing.c_str(), mode), 0);
    EXPECT_TRUE(ensurePrivateDirectory(existing.c_str())) << std::oct << mode;
    EXPECT_EQ(permissionsOf(existing), 0700u) << std::oct << mode;
  }
}

TEST_F(PrivateFilesTest, EnsurePrivateDirectoryRefusesLinksFilesAndMissingParents) {
  const std::string target = scratch.file("real");
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  const std::string link = scratch.file("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(ensurePrivateDirectory(link.c_str()));
  EXPECT_EQ(permissionsOf(target), 0755u);  // not narrowed through the link

  const std::string file = scratch.file("plain");
  writeText(file, "x");
  EXPECT_FALSE(ensurePrivateDirectory(file.c_str()));
  // Only the last component may be created; a missing parent is a failure.
  EXPECT_FALSE(ensurePrivateDirectory(scratch.file("missing/child").c_str()));
  EXPECT_FALSE(ensurePrivateDirectory(""));
  EXPECT_FALSE(ensurePrivateDirectory(nullptr));
}

// Only root can give a directory to another user, so the ids are returned just for root and where
// the account exists. They are copied out because getpwnam returns storage that later calls may
// overwrite.
std::optional<std::pair<uid_t, gid_t>> nobodyIds() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return std::nullopt;
  return std::make_pair(nobody->pw_uid, nobody->pw_gid);
}

TEST_F(PrivateFilesTest, EnsurePrivateDirectoryRefusesAnotherUsersDirectory) {
  const auto nobody = nobodyIds();
  if (!nobody) GTEST_SKIP() << "needs root to give a directory away";
  const std::string foreign = scratch.file("foreign");
  // The mode is already right, which leaves the owner as the only reason for a refusal.
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  ASSERT_EQ(::chown(foreign.c_str(), nobody->first, nobody->second), 0);
  EXPECT_FALSE(ensurePrivateDirectory(foreign.c_str()));
}

// --- sealed files --------------------------------------------------------

TEST_F(PrivateFilesTest, SealedWriteReplacesWholeWithMode0600AndLeavesNoTemporary) {
  const std::string path = scratch.file("journal");
  // The old text is longer than the new one, so overwriting without truncation would leave a
  // visible tail.
  writeText(path, "old contents that are longer");
  // Starting from 0644 shows that the new file does not inherit the mode of the one it replaces.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const mode_t previous = ::umask(0);
  const std::string text = "new";
  EXPECT_EQ(writeSealedFile(path, rawBytes(text), text.size()), kSealedWriteSynced);
  ::umask(previous);
  EXPECT_EQ(readText(path), "new");
  EXPECT_EQ(permissionsOf(path), 0600u);
  EXPECT_EQ(entriesOf(scratch.path()), std::vector<std::string>{"journal"});

  EXPECT_EQ(writeSealedFile(scratch.file("empty"), nullptr, 0), kSealedWriteSynced);
  // readText gives no value for a missing file, so equality with "" also proves that the empty
  // file was created.
  EXPECT_EQ(readText(scratch.file("empty")), "");
}

TEST_F(PrivateFilesTest, SealedWriteRefusesMalformedPaths) {
  const std::string text = "x";
  // The slash and 4095 letters make 4096 characters, which with the NUL is one byte more than
  // Linux's PATH_MAX.
  const std::string tooLong = "/" + std::string(4095, 'a');
  // The explicit length 9 keeps the NUL inside the string; without it the path would end at
  // "/with" and be a valid one.
  const std::string cases[] = {
      "",
      "relative/file",
      scratch.path() + "/",
      scratch.path() + "/.",
      scratch.path() + "/..",
      tooLong,
      scratch.path() + std::string("/with\0nul", 9),
      scratch.file("missing-dir/file"),
  };
  for (const std::string& path : cases) {
    EXPECT_EQ(writeSealedFile(path, rawBytes(text), text.size()), kSealedWriteFailed) << path;
  }
  // No refused path may leave a target or a temporary file behind.
  EXPECT_TRUE(entriesOf(scratch.path()).empty());
}

TEST_F(PrivateFilesTest, SealedWriteRefusesAParentOthersMayWriteOrALinkedParent) {
  const std::string text = "payload";
  // Each mode lets the group or others write to the parent: 0775 and 0770 the group, 0757 others.
  for (const mode_t mode : {0775u, 0757u, 0770u}) {
    const std::string parent = scratch.file("shared-" + std::to_string(mode));
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(parent.c_str(), mode), 0);
    const std::string path = parent + "/file";
    writeText(path, "before");
    EXPECT_EQ(writeSealedFile(path, rawBytes(text), text.size()), kSealedWriteFailed) << std::oct << mode;
    EXPECT_EQ(readText(path), "before");
    EXPECT_EQ(entriesOf(parent), std::vector<std::string>{"file"});
  }

  const std::string real = scratch.file("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  const std::string link = scratch.file("link");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  // The directory behind the link is private and owned by the caller, so the link itself is what
  // must cause the refusal.
  EXPECT_EQ(writeSealedFile(link + "/file", rawBytes(text), text.size()), kSealedWriteFailed);
  EXPECT_TRUE(entriesOf(real).empty());
}

TEST_F(PrivateFilesTest, SealedWriteReplacesALinkInsteadOfWritingThroughIt) {
  const std::string victim = scratch.file("victim");
  writeText(victim, "untouched");
  const std::string path = scratch.file("script");
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  const std::string text = "sealed";
  EXPECT_EQ(writeSealedFile(path, rawBytes(text), text.size()), kSealedWriteSynced);
  EXPECT_EQ(readText(victim), "untouched");
  struct stat status {};
  // lstat looks at the entry itself, so a regular file here means that the link was replaced and
  // not followed.
  ASSERT_EQ(::lstat(path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(readText(path), "sealed");
}

TEST_F(PrivateFilesTest, SealedWriteRefusesAnotherUsersParent) {
  const auto nobody = nobodyIds();
  if (!nobody) GTEST_SKIP() << "needs root to give a directory away";
  const std::string parent = scratch.file("theirs");
  ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
  // The test runs as root, which could write here regardless, so the refusal must come from an
  // ownership check and not from the kernel.
  ASSERT_EQ(::chown(parent.c_str(), nobody->first, nobody->second), 0);
  const std::string text = "x";
  EXPECT_EQ(writeSealedFile(parent + "/file", rawBytes(text), text.size()), kSealedWriteFailed);
  EXPECT_FALSE(exists(parent + "/file"));
}

// --- whole-file reads ----------------------------------------------------

TEST_F(PrivateFilesTest, ReadFileIntoReadsUpToTheBufferOrCountsTheWholeFile) {
  const std::string path = scratch.file("data");
  std::string contents(10000, '\0');
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>('a' + i % 26);
  writeText(path, contents);

  std::vector<std::uint8_t> buffer(64);
  // A buffer that is too small is filled and the bytes read are returned, not the file's size.
  EXPECT_EQ(readFileInto(path.c_str(), buffer.data(), buffer.size()), 64);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), contents.substr(0, 64));

  std::vector<std::uint8_t> roomy(20000);
  EXPECT_EQ(readFileInto(path.c_str(), roomy.data(), roomy.size()), 10000);
  EXPECT_EQ(std::string(roomy.begin(), roomy.begin() + 10000), contents);

  // A null buffer or a zero size asks for the length of the file, without storing anything.
  EXPECT_EQ(readFileInto(path.c_str(), nullptr, 0), 10000);
  EXPECT_EQ(readFileInto(path.c_str(), buffer.data(), 0), 10000);

  EXPECT_EQ(readFileInto(scratch.file("missing").c_str(), nullptr, 0), -1);
  EXPECT_EQ(readFileInto("", nullptr, 0), -1);
  EXPECT_EQ(readFileInto(nullptr, nullptr, 0), -1);
}

TEST_F(PrivateFilesTest, ReadFileIntoKeepsSizesBeyond32Bits) {
  // decltype does not evaluate the call; this pins the signed 64-bit result, which can hold both
  // large sizes and -1.
  static_assert(std::is_same_v<decltype(readFileInto(nullptr, nullptr, 0)), std::int64_t>);
  const std::string path = scratch.file("small");
  writeText(path, std::string(100, 'q'));
  // A size cut to 32 bits would read only 50 bytes; the read must stop at
  // the end of the file instead.  (The buffer is larger than the file.)
  std::vector<std::uint8_t> buffer(200);
  // The low 32 bits of this size are 50, so a truncated size would return 50 where 100 is
  // expected.
  const std::size_t size = (std::size_t{1} << 32) + 50;
  EXPECT_EQ(readFileInto(path.c_str(), buffer.data(), size), 100);
}

}  // namespace
}  // namespace talvenrik
