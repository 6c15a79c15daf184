/*
 * Tests the environment that leads a pane's shell to the clipboard helper: the filtered native
 * path, the directory of tool links named after the session's socket, the export lines, the extra
 * startup directory for zsh, and the file replacement the helper uses for images. The tests that
 * touch files work in a scratch directory and compare the returned entries with what is on disk.
 * Where a test depends on PATH or ZDOTDIR, a ScopedVariable sets it before the call and puts the
 * old value back at the end.
 */
#include "clipboard/clipboard_environment.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/control_paths.h"
#include "core/tests/scratch_directory.h"

namespace talvenrik {
namespace {

// Sets or unsets an environment variable for the test's lifetime.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // The old value is copied at once, because setenv or unsetenv may invalidate the pointer
    // getenv gave.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    // An empty optional means the variable was not set before, which is restored by unsetting it
    // and not by an empty value.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

std::string readLink(const std::string& path) {
  char target[4096];
  const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
  // readlink writes no null byte, so its length bounds the string. Anything that is not a link
  // gives -1 and hence an empty string.
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

TEST(ClipboardEnvironment, NativePathDropsEmptyEntriesAndToolDirectories) {
  // A directory is dropped when one whole component is "clipboard-tools". Names that only contain
  // it, such as "clipboard-toolsx" and "xclipboard-tools", stay.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/local/bin::/home/u/.talvenrik/clipboard-tools/host-x.sock:/usr/bin", "/usr/local/bin:/usr/bin"},
      {"/usr/bin:/bin", "/usr/bin:/bin"},
      {"", ""},
      {":::", ""},
      {"/a/clipboard-tools:/b", "/b"},
      {"/a/clipboard-toolsx/bin:/b/xclipboard-tools", "/a/clipboard-toolsx/bin:/b/xclipboard-tools"},
      {"clipboard-tools:relative/bin", "relative/bin"},
  };
  for (const auto& [path, native] : cases) EXPECT_EQ(nativePathOf(path), native) << path;
}

TEST(ClipboardEnvironment, TheLinkDirectoryIsNamedAfterTheSocket) {
  EXPECT_EQ(clipboardLinkDirectory("/home/u/.talvenrik/host-0123456789abcdef.sock"),
            "/home/u/.talvenrik/clipboard-tools/host-0123456789abcdef.sock");
}

TEST(ClipboardEnvironment, ExportsQuoteEverySingleQuote) {
  const std::vector<std::string> entries{"NAME=it's", "PATH=/a:/b", "EMPTY=", "EQ=a=b"};
  // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
  // quote added and the quoting opened again. The name ends at the first "=", so "EQ=a=b" keeps
  // "a=b" as its value.
  EXPECT_EQ(shellExportLines(entries),
            "export NAME='it'\\''s'\nexport PATH='/a:/b'\nexport EMPTY=''\nexport EQ='a=b'\n");
}

TEST(ClipboardEnvironment, LinksEveryToolNameToTheExecutableInAPrivateDirectory) {
  test_support::ScratchDirectory home;
  const ScopedVariable path("PATH", "/usr/bin::/x/clipboard-tools/y:/bin");
  // The "state" directory does not exist yet, so the call has to create the whole chain of
  // directories.
  const std::string socket = home.path() + "/state/host-00.sock";
  const std::vector<std::string> entries = buildClipboardEnvironment(socket, "/bin/sh");
  const std::string tools = home.path() + "/state/clipboard-tools/host-00.sock";
  ASSERT_EQ(entries, (std::vector<std::string>{"PATH=" + tools + ":/usr/bin:/bin",
                                               "TALVENRIK_CLIPBOARD_SOCKET=" + socket,
                                               "TALVENRIK_CLIPBOARD_TOOLS=" + tools,
                                               "TALVENRIK_CLIPBOARD_NATIVE_PATH=/usr/bin:/bin"}));
  struct stat status {};
  // lstat looks at the name itself, so a link in place of the directory would not pass with its
  // target's mode.
  ASSERT_EQ(::lstat(tools.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  for (const std::string_view name : kClipboardLinkNames) {
    EXPECT_EQ(readLink(tools + "/" + std::string(name)), readSelfExePath()) << name;
  }
  // A second call finds everything in place.
  EXPECT_EQ(buildClipboardEnvironment(socket, "/usr/bin/bash"), entries);
}

TEST(ClipboardEnvironment, WithoutPathTheNativeToolsAreTheSystemDirectories) {
  test_support::ScratchDirectory home;
  const ScopedVariable path("PATH", nullptr);
  const std::vector<std::string> entries = buildClipboardEnvironment(home.path() + "/host-1.sock", "");
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], "PATH=" + home.path() + "/clipboard-tools/host-1.sock:/usr/bin:/bin");
  EXPECT_EQ(entries[3], "TALVENRIK_CLIPBOARD_NATIVE_PATH=/usr/bin:/bin");
}

TEST(ClipboardEnvironment, AForeignNameInTheDirectoryIsNeverReplaced) {
  // Each case plants something else under the name "xclip" before the links are made.
  struct Case {
    const char* name;
    void (*plant)(const std::string& link);
  };
  const Case cases[] = {
      {"a file", [](const std::string& link) { std::ofstream(link) << "mine"; }},
      {"a directory", [](const std::string& link) { ::mkdir(link.c_str(), 0700); }},
      {"a link to another program", [](const std::string& link) { (void)::symlink("/bin/true", link.c_str()); }},
      {"a dangling link", [](const std::string& link) { (void)::symlink("/nonexistent/xclip", link.c_str()); }},
  };
  // Every case gets its own scratch directory, so a planted name cannot affect the next one.
  for (const Case& c : cases) {
    test_support::ScratchDirectory home;
    const std::string tools = home.path() + "/clipboard-tools/host-2.sock";
    ASSERT_EQ(::mkdir((home.path() + "/clipboard-tools").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(tools.c_str(), 0755), 0);
    c.plant(tools + "/xclip");
    // One foreign name makes the whole result empty, not just that link missing.
    EXPECT_TRUE(buildClipboardEnvironment(home.path() + "/host-2.sock", "/bin/sh").empty()) << c.name;
    struct stat status {};
    // lstat also finds the dangling link, where stat would fail. For the file and the directory
    // readLink gives an empty string, which differs from the executable's path as well.
    ASSERT_EQ(::lstat((tools + "/xclip").c_str(), &status), 0) << c.name;
    EXPECT_NE(readLink(tools + "/xclip"), readSelfExePath()) << c.name;
  }
}

TEST(ClipboardEnvironment, ALinkedDirectoryOrARelativeSocketGivesNothing) {
  test_support::ScratchDirectory home;
  ASSERT_EQ(::mkdir((home.path() + "/elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home.path() + "/clipboard-tools").c_str(), 0700), 0);
  // The link leads to a real directory of the same user with mode 0700, so it is the link alone
  // that must be turned down.
  ASSERT_EQ(::symlink((home.path() + "/elsewhere").c_str(), (home.path() + "/clipboard-tools/host-3.sock").c_str()), 0);
  EXPECT_TRUE(buildClipboardEnvironment(home.path() + "/host-3.sock", "/bin/sh").empty());
  EXPECT_TRUE(buildClipboardEnvironment("relative/host-3.sock", "/bin/sh").empty());
  EXPECT_TRUE(buildClipboardEnvironment("", "/bin/sh").empty());
}

TEST(ClipboardEnvironment, ZshGetsItsStartupDirectoryAndThreeMoreEntries) {
  // The file name must be exactly "zsh": with or without a directory it gives seven entries, while
  // "zsh5" gets the usual four.
  const std::pair<const char*, std::size_t> shells[] = {
      {"/bin/zsh", 7}, {"zsh", 7}, {"/usr/bin/bash", 4}, {"/bin/zsh5", 4}, {"", 4},
  };
  for (const auto& [shell, count] : shells) {
    test_support::ScratchDirectory home;
    EXPECT_EQ(buildClipboardEnvironment(home.path() + "/host-4.sock", shell).size(), count) << shell;
  }
  test_support::ScratchDirectory home;
  const ScopedVariable zdotdir("ZDOTDIR", "/home/u/zsh");
  const std::vector<std::string> entries = buildClipboardEnvironment(home.path() + "/host-4.sock", "/bin/zsh");
  ASSERT_EQ(entries.size(), 7u);
  const std::string startup = home.path() + "/clipboard-tools/host-4.sock/startup";
  // The user's own ZDOTDIR is kept in entries 4 and 5, because entry 6 points the variable at the
  // startup directory instead.
  EXPECT_EQ(entries[4], "TALVENRIK_CLIPBOARD_USER_ZDOTDIR_SET=1");
  EXPECT_EQ(entries[5], "TALVENRIK_CLIPBOARD_USER_ZDOTDIR=/home/u/zsh");
  EXPECT_EQ(entries[6], "ZDOTDIR=" + startup);
  struct stat status {};
  ASSERT_EQ(::stat((startup + "/.zshenv").c_str(), &status), 0);
  // These are exact byte counts, so changing the length of either startup text means changing the
  // number here.
  EXPECT_EQ(status.st_size, 407);
  ASSERT_EQ(::stat((startup + "/.zprofile").c_str(), &status), 0);
  EXPECT_EQ(status.st_size, 335);
}

TEST(ClipboardEnvironment, ReplacingAFileKeepsItsPermissions) {
  test_support::ScratchDirectory home;
  const std::string path = home.path() + "/file";
  // The temporary stream closes at the end of this statement, so the old bytes are written before
  // the mode is set. chmod is needed because the mode of a new file depends on the umask.
  std::ofstream(path) << "old";
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const std::string text = "new bytes";
  ASSERT_TRUE(writeFileReplacing(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  // A missing parent directory is a failure and is not created.
  EXPECT_FALSE(writeFileReplacing(home.path() + "/missing/file", {}));
}

}  // namespace
}  // namespace talvenrik
