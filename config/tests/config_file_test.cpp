/*
 * Checks where the configuration file is looked for and what reading it returns, using real files
 * in a scratch directory. Tests that depend on a location point XDG_CONFIG_HOME or HOME at it
 * through a scoped override, because the process environment is shared and has to be put back for
 * the next test. Reading takes two calls: a null buffer with capacity 0 asks for the size, then a
 * second call fills a buffer of that size. A result of -1 means failure, while 0 is a valid empty
 * file.
 */
#include "config/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/tests/scratch_directory.h"

namespace talvenrik {
namespace {

using test_support::ScratchDirectory;

// Sets (or, with nullptr, clears) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv or unsetenv runs, since either call may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // A variable that was unset before is removed again rather than set to an empty string, which
    // getenv would report as present.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, at the end of its own scope.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive this object; the string literals used here
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ConfigFile, JoinPath) {
  const struct {
    const char* directory;
    const char* name;
    const char* expected;
  } cases[] = {
      {"/a/b", "c", "/a/b/c"}, {"/a/b///", "c", "/a/b/c"}, {"//", "c", "/c"}, {"/", "c", "/c"},
      {"", "c", "/c"},         {"rel", "x/y", "rel/x/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    EXPECT_EQ(joinPath(c.directory, c.name), c.expected);
  }
}

TEST(ConfigFile, DirectoryFromEnvironment) {
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/etc/xdg//");
    EXPECT_EQ(configDirectory(), "/etc/xdg/talvenrik");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/");
    EXPECT_EQ(configDirectory(), "/talvenrik");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/dir");
    EXPECT_EQ(configDirectory(), "/home/someone/.config/talvenrik");
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(configDirectory(), "/home/someone/.config/talvenrik");
  // The slash and 1023 letters make a HOME of 1024 bytes, which is refused outright instead of
  // being cut short.
  const std::string longHome = "/" + std::string(1023, 'h');
  // HOME is now overridden twice. Destruction runs in reverse order, so this object puts back
  // /home/someone first and the outer one then restores the real value.
  ScopedEnv tooLong("HOME", longHome.c_str());
  EXPECT_EQ(configDirectory(), std::nullopt);
}

TEST(ConfigFile, MeasureThenRead) {
  ScratchDirectory scratch;
  ASSERT_FALSE(scratch.path().empty());
  ScopedEnv xdg("XDG_CONFIG_HOME", scratch.path().c_str());
  const std::string directory = scratch.file("talvenrik");

  // No directory yet, so no file.
  EXPECT_EQ(readConfigFile(nullptr, 0), -1);
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  const std::string path = directory + "/config.toml";

  test_support::writeText(path, "");
  EXPECT_EQ(readConfigFile(nullptr, 0), 0);
  char one[1];
  EXPECT_EQ(readConfigFile(one, 1), 0);

  test_support::writeText(path, "[font]\nsize = 13\n");
  const int32_t size = readConfigFile(nullptr, 0);
  // The 7 bytes of "[font]\n" plus the 10 of "size = 13\n".
  ASSERT_EQ(size, 17);
  std::vector<char> buffer(size);
  EXPECT_EQ(readConfigFile(buffer.data(), static_cast<uint32_t>(size)), 17);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "[font]\nsize = 13\n");
  // A smaller buffer takes only what fits; a missing one with a capacity is refused.
  EXPECT_EQ(readConfigFile(buffer.data(), 6), 6);
  EXPECT_EQ(readConfigFile(nullptr, 6), -1);

  EXPECT_EQ(configFileRefusal(), "");

  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  EXPECT_EQ(readConfigFile(nullptr, 0), -1);
}

TEST(ConfigFile, NoRegularFileIsNeitherWaitedOnNorRead) {
  ScratchDirectory scratch;
  ASSERT_FALSE(scratch.path().empty());
  ScopedEnv xdg("XDG_CONFIG_HOME", scratch.path().c_str());
  const std::string directory = scratch.file("talvenrik");
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  const std::string path = directory + "/config.toml";
  EXPECT_EQ(configFileRefusal(), "");  // none at all is no refusal

  // A FIFO nobody writes would block the open; /dev/zero would never end.
  const struct {
    const char* kind;
    int (*make)(const char* path);
  } cases[] = {
      {"a FIFO", [](const char* at) { return ::mkfifo(at, 0600); }},
      {"a character device", [](const char* at) { return ::symlink("/dev/zero", at); }},
      {"a directory", [](const char* at) { return ::mkdir(at, 0700); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Clears what the previous row left: unlink takes the FIFO or the link itself, and rmdir is
    // the fallback for a directory. On the first row nothing exists and both failures are
    // harmless.
    if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
    ASSERT_EQ(c.make(path.c_str()), 0);
    EXPECT_EQ(readConfigFile(nullptr, 0), -1);
    char buffer[8];
    EXPECT_EQ(readConfigFile(buffer, sizeof buffer), -1);
    EXPECT_EQ(configFileRefusal(), "talvenrik-host: the configuration " + path + " is " + c.kind +
                                       ", not a regular file; it is not read, and the defaults apply");
  }

  // A link to a regular file is read as the file.
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  const std::string kept = scratch.file("kept.toml");
  test_support::writeText(kept, "[font]\n");
  ASSERT_EQ(::symlink(kept.c_str(), path.c_str()), 0);
  // 7 is the length of "[font]\n", so the size comes from the target and not from the link.
  EXPECT_EQ(readConfigFile(nullptr, 0), 7);
  EXPECT_EQ(configFileRefusal(), "");
}

}  // namespace
}  // namespace talvenrik
