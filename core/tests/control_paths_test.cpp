/*
 * Tests how a host's socket name is derived and checked, and how the files, directories, sockets
 * and logs around it are opened. The name comes from the SHA-256 of the executable's contents, and
 * the path builders accept only names of that shape. The file and directory tests work in scratch
 * directories with real modes and links, and check both that an open is refused and that a refused
 * file keeps its contents. The log test pins down which bytes reach the reader unchanged and which
 * become a question mark.
 */
#include "core/control_paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/sha256.h"
#include "core/unique_fd.h"
#include "core/tests/scratch_directory.h"

namespace talvenrik {
namespace {

using test_support::permissionsOf;
using test_support::readText;
using test_support::ScopedEnv;
using test_support::ScratchDirectory;
using test_support::writeText;

// Two lowercase digits for each byte, with the leading zero kept, so 8 bytes are exactly 16
// characters. The third element of the buffer is for the terminating NUL.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  char digits[3];
  for (const std::uint8_t byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    text += digits;
  }
  return text;
}

TEST(Sha256, KnownDigests) {
  const std::string abc = "abc";
  EXPECT_EQ(hex(sha256({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // Fed in pieces, the stream gives the digest of the whole.
  Sha256Stream stream;
  stream.update({reinterpret_cast<const std::uint8_t*>(abc.data()), 1});
  stream.update({reinterpret_cast<const std::uint8_t*>(abc.data()) + 1, 2});
  std::array<std::uint8_t, 32> digest{};
  ASSERT_TRUE(stream.finish(digest));
  EXPECT_EQ(hex(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A valid name is "host-", exactly 16 lowercase hex digits and ".sock". The cases break one part
// at a time: upper case, a "g", 15 digits, 17 digits, a wrong suffix, a wrong prefix.
TEST(ControlPaths, HostSocketNames) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"host-0123456789abcdef.sock", true},
      {"host-0123456789ABCDEF.sock", false},
      {"host-0123456789abcdeg.sock", false},
      {"host-0123456789abcde.sock", false},
      {"host-0123456789abcdef0.sock", false},
      {"host-0123456789abcdef.sok", false},
      {"Host-0123456789abcdef.sock", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isHostSocketName(c.name), c.valid) << c.name;
}

TEST(ControlPaths, SocketNameIsTheFirstEightBytesOfTheExecutablesDigest) {
  ScratchDirectory scratch;
  // Larger than one 65536-byte read, so the pieces are joined.
  std::string contents(200000, 'x');
  // The file is now 200003 bytes, which is three blocks of 65536 and 3395 more. The ending lies in
  // the last partial block, so a reader that drops it gets another digest.
  contents += "end";
  writeText(scratch.file("program"), contents);
  const std::string digest = hex(sha256({reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size()}));
  EXPECT_EQ(hostSocketName(scratch.file("program")), "host-" + digest.substr(0, 16) + ".sock");

  // An empty or unreadable executable gives no name instead of the digest of nothing, and "" is
  // not a valid socket name, so the failure cannot turn into a path.
  writeText(scratch.file("empty"), "");
  EXPECT_EQ(hostSocketName(scratch.file("empty")), "");
  EXPECT_EQ(hostSocketName(scratch.file("missing")), "");
  EXPECT_EQ(hostSocketName(""), "");
}

TEST(ControlPaths, SocketAndSiblingPaths) {
  ScopedEnv home("TALVENRIK_HOME", "/srv/tvk");
  char buffer[kStatePathBufferSize];
  // The length leaves out the NUL: 8 for "/srv/tvk", 1 for the slash and 26 for the name.
  EXPECT_EQ(controlSocketPath("host-0123456789abcdef.sock", buffer, sizeof buffer), 35u);
  EXPECT_STREQ(buffer, "/srv/tvk/host-0123456789abcdef.sock");
  // The buffer still holds the path from the call before, so this also shows that a refusal clears
  // it.
  EXPECT_EQ(controlSocketPath("host-0123456789ABCDEF.sock", buffer, sizeof buffer), 0u);
  EXPECT_STREQ(buffer, "");
  // The sibling suffix replaces ".sock" and is not appended to it.
  EXPECT_GT(controlSiblingPath("host-0123456789abcdef.sock", ".log", buffer, sizeof buffer), 0u);
  EXPECT_STREQ(buffer, "/srv/tvk/host-0123456789abcdef.log");
  EXPECT_EQ(controlSiblingPath("host-0123456789abcdef.sock", ".logs", buffer, sizeof buffer), 0u);
  EXPECT_EQ(controlSiblingPath("tokens", ".pid", buffer, sizeof buffer), 0u);
}

TEST(ControlPaths, OpenPrivateFileNarrowsAndRefusesWhatItShouldNotWrite) {
  ScratchDirectory scratch;
  const std::string existing = scratch.file("existing");
  writeText(existing, "old");
  ASSERT_EQ(::chmod(existing.c_str(), 0644), 0);
  {
    // The stream goes out of scope before the file is read back, because fputs may leave the text
    // in the stdio buffer until the close.
    FileStream file = openPrivateFile(existing.c_str(), "w");
    ASSERT_TRUE(file);
    std::fputs("new", file.get());
  }
  EXPECT_EQ(permissionsOf(existing), 0600u);
  EXPECT_EQ(readText(existing), "new");
  {
    FileStream file = openPrivateFile(existing.c_str(), "a");
    ASSERT_TRUE(file);
    std::fputs("+", file.get());
  }
  EXPECT_EQ(readText(existing), "new+");

  // A link planted in place of the file is not followed, and a file others
  // may write is not used.
  const std::string target = scratch.file("target");
  writeText(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), scratch.file("link").c_str()), 0);
  // The target's text is checked as well, since mode "w" would have emptied it if the link had
  // been followed.
  EXPECT_FALSE(openPrivateFile(scratch.file("link").c_str(), "w"));
  EXPECT_EQ(readText(target), "keep");
  const std::string shared = scratch.file("shared");
  writeText(shared, "keep");
  // Mode 0644 above was narrowed because others could only read. Here others can write, so the
  // file is refused, and neither its contents nor its mode changes.
  ASSERT_EQ(::chmod(shared.c_str(), 0666), 0);
  EXPECT_FALSE(openPrivateFile(shared.c_str(), "w"));
  EXPECT_EQ(readText(shared), "keep");
  EXPECT_EQ(permissionsOf(shared), 0666u);
}

// Only a directory of this user that nobody else may enter opens: not one
// others may enter, a link to a private one, a file, or nothing.
TEST(ControlPaths, OpenPrivateDirectoryTakesOnlyAPrivateDirectory) {
  ScratchDirectory scratch;
  ASSERT_EQ(::mkdir(scratch.file("private").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(scratch.file("open").c_str(), 0700), 0);
  // Set by chmod because the umask may take bits from the mkdir mode. Mode 0711 lets others enter
  // but not list, and that alone is enough for a refusal.
  ASSERT_EQ(::chmod(scratch.file("open").c_str(), 0711), 0);
  ASSERT_EQ(::symlink(scratch.file("private").c_str(), scratch.file("link").c_str()), 0);
  writeText(scratch.file("file"), "x");
  // With mode 0700 the file would pass a check of permissions alone, so it must be refused for its
  // type.
  ASSERT_EQ(::chmod(scratch.file("file").c_str(), 0700), 0);
  const struct {
    const char* name;
    bool opens;
  } cases[] = {{"private", true}, {"open", false}, {"link", false}, {"file", false}, {"absent", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(openPrivateDirectory(scratch.file(c.name).c_str()).valid(), c.opens) << c.name;
  }
  EXPECT_FALSE(openPrivateDirectory("").valid());
}

TEST(ControlPaths, ConnectUnixSocket) {
  ScratchDirectory scratch;
  const std::string path = scratch.file("s.sock");
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Connecting to a bound socket that does not listen is refused. With a backlog the kernel
  // completes the connection by itself, so this single thread needs no accept.
  ASSERT_EQ(::listen(listener.get(), 4), 0);

  UniqueFd connection = connectUnixSocket(path);
  ASSERT_TRUE(connection.valid());
  // Shells the daemon starts must not inherit connections.
  EXPECT_NE(::fcntl(connection.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_FALSE(connectUnixSocket(scratch.file("nobody.sock")).valid());
  // The slash and 107 letters are 108 characters, so with the NUL the path is one byte too long
  // for the 108-byte sun_path on Linux.
  EXPECT_FALSE(connectUnixSocket("/" + std::string(107, 'a')).valid());
}

TEST(ControlPaths, ReadLogTextShowsTheLastBytesWithoutControls) {
  ScratchDirectory scratch;
  const std::string path = scratch.file("host.log");
  // An older host wrote a pane's names raw; a newer one escaped them.
  writeText(path, "start\ntalvenrik-host: w\"\x1b[31m\xc2\x9b" "31m\x9b\" running \x1b]2;PWN\x07\tx\\x1b\n");
  const UniqueFd log(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(log.valid());
  // Each control becomes one question mark: ESC, BEL, the two bytes c2 9b together, and the stray
  // byte 9b. Tab and newline stay, and so does an escape already spelled out as text.
  EXPECT_EQ(readLogText(log.get(), 0, 4096), "start\ntalvenrik-host: w\"?[31m?31m?\" running ?]2;PWN?\tx\\x1b\n");
  // Offset 6 is just past "start" and its newline.
  EXPECT_EQ(readLogText(log.get(), 6, 4096).substr(0, 15), "talvenrik-host:");
  // The last bytes only; a sequence they cut at the front is no character.
  EXPECT_EQ(readLogText(log.get(), 0, 6), "x\\x1b\n");
  // Five bytes: c3 a9, "t", c3 a9. The last four begin at the a9, half a character, which shows as
  // a question mark while the whole one at the end survives.
  writeText(path, "\xc3\xa9t\xc3\xa9");
  const UniqueFd cut(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(readLogText(cut.get(), 0, 4), "?t\xc3\xa9");
  // An offset past the end of the five bytes gives empty text.
  EXPECT_EQ(readLogText(cut.get(), 6, 4), "");
}

}  // namespace
}  // namespace talvenrik
