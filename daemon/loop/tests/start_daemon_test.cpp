#include "daemon/loop/start_daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "config/builtin_themes.h"
#include "config/config_reader.h"
#include "core/tests/scratch_directory.h"
#include "core/unique_fd.h"
#include "config/user_theme_list.h"
#include "daemon/daemon.h"

namespace talvenrik {
namespace {

using test_support::ScopedEnv;

TEST(StartDaemon, SetUpFailureTexts) {
  struct Case {
    std::uint8_t result;
    const char* text;
  } cases[] = {
      {0, "talvenrik-host: daemon start failed: no failure"},
      {2, "talvenrik-host: daemon start failed: another daemon is starting on this socket path"},
      {4, "talvenrik-host: daemon start failed: another daemon is already listening on this socket"},
      {6, "talvenrik-host: daemon start failed: could not listen on the socket"},
      {7, "talvenrik-host: daemon start failed: unknown failure"},
      {8, "talvenrik-host: daemon start failed: unknown failure"},
  };
  for (const Case& c : cases) EXPECT_EQ(setUpFailureText(c.result, "/x"), c.text);
  const std::string path = "/" + std::string(107, 'p');
  EXPECT_EQ(setUpFailureText(1, path),
            "talvenrik-host: daemon start failed: socket path is longer than this platform can bind \u2014 \"" + path +
                "\" is 108 bytes, the maximum is 107 (set TALVENRIK_HOME to a shorter path)");
}

TEST(StartDaemon, DefaultShellFallsBackToOneThatRuns) {
  {
    ScopedEnv shell("SHELL", "/bin/bash");
    EXPECT_EQ(defaultShell(), "/bin/bash");
  }
  {
    // zsh is not installed everywhere: a shell that cannot run gives /bin/sh.
    ScopedEnv shell("SHELL", "/nonexistent/zsh");
    EXPECT_EQ(defaultShell(), "/bin/sh");
  }
  {
    ScopedEnv shell("SHELL", "");
    const std::string entry = passwordEntryShell();
    EXPECT_EQ(defaultShell(), entry.empty() || ::access(entry.c_str(), X_OK) != 0 ? "/bin/sh" : entry);
  }
}

TEST(StartDaemon, CustomThemesFollowTheBuiltInOnes) {
  Settings settings;
  std::istringstream text(
      "[[themes]]\nname = \"Dark Custom\"\nbg = \"#000000\"\n"
      "[[themes]]\nname = \"Grey\"\nbg = \"#808080\"\n"
      "[[themes]]\nbg = \"#ffffff\"\n"
      "[[themes]]\nname = \"Fallback\"\n");
  readConfigToml(text, settings);
  rebuildCustomThemes(settings);
  const UserThemeList& list = userThemeList();
  ASSERT_EQ(list.size(), 3u);  // the theme without a name is ignored
  EXPECT_EQ(list[0].name, "Dark Custom");
  EXPECT_TRUE(list[0].palette.is_dark);
  EXPECT_FALSE(list[1].palette.is_dark);  // luma exactly 128 is not dark
  const BuiltinThemeSet builtins = builtinThemes();
  ASSERT_FALSE(builtins.palettes.empty());
  // Unset colours come from the first built-in theme.
  EXPECT_EQ(list[2].palette.bg, builtins.palettes.front().bg);
  EXPECT_EQ(list[2].palette.ansi, builtins.palettes.front().ansi);
  EXPECT_EQ(list[0].palette.fg, builtins.palettes.front().fg);
  EXPECT_GE(findBuiltinTheme("Grey"), static_cast<int32_t>(builtins.palettes.size()));

  rebuildCustomThemes(Settings{});
  EXPECT_TRUE(userThemeList().empty());
}

TEST(StartDaemon, RandomDrawsDiffer) { EXPECT_NE(readUrandom64(), readUrandom64()); }

// A daemon whose socket was removed is named by its pid file only while
// that process holds the socket's lock file: a pid file a killed host left
// may name any program by now, which is never told to receive SIGHUP.
TEST(StartDaemon, ASocketlessDaemonIsNamedOnlyWhileItHoldsTheLock) {
  test_support::ScratchDirectory scratch;
  const std::string socket = scratch.file("host-0000000000000001.sock");
  const std::string pidFile = scratch.file("host-0000000000000001.pid");
  const std::string lock = socket + ".lock";
  test_support::writeText(pidFile, std::to_string(::getpid()) + "\n");
  EXPECT_FALSE(socketlessDaemon(socket.c_str(), pidFile.c_str()).has_value()) << "no lock file at all";
  UniqueFd held(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held.valid());
  EXPECT_EQ(socketlessDaemon(socket.c_str(), pidFile.c_str()), std::optional<long>(::getpid()));
  held.close();
  EXPECT_FALSE(socketlessDaemon(socket.c_str(), pidFile.c_str()).has_value()) << "a live process that holds nothing";
  // Digits past any pid are no pid.
  held = UniqueFd(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
  test_support::writeText(pidFile, std::string(32, '9') + "\n");
  EXPECT_FALSE(socketlessDaemon(socket.c_str(), pidFile.c_str()).has_value());
}

}  // namespace
}  // namespace talvenrik
