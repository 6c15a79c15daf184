#pragma once

// The body of a daemon process: from the control directory to tear-down.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.h"

namespace talvenrik {

// What `--daemon` (or a spawned daemon) was asked for.
struct DaemonStart {
  std::string_view executablePath;  // /proc/self/exe, else argv[0]
  std::int32_t columns = 80;
  std::int32_t rows = 24;
  std::int32_t quicPort = 0;  // below 0 off, 0 any free port
  std::string_view socketName;
  int readyFd = -1;           // receives 'R' once the socket listens (see below)
  std::uint32_t sessionUmask = 0;
  bool sessionUmaskGiven = false;
  // Take the sessions of a running host of the control directory before
  // serving; exit when none hands them over.
  bool takeOver = false;
};

// What a spawned daemon writes to its ready descriptor: 'R' once it
// listens; 'N' when, asked to take a running host's sessions over, it took
// none; 'F' and the line that says why its start failed (at most
// kStartFailureMost bytes, then a line feed) when its log could not take
// that line.
inline constexpr std::size_t kStartFailureMost = 1024;

class Daemon;

// Start-up up to the service loop: the control directory and paths, the
// daemon object with its settings, themes, integration scripts and shell,
// and its set-up. None (after its message) when any of it fails.
[[nodiscard]] std::unique_ptr<Daemon> setUpDaemon(const DaemonStart& start);

// Runs the daemon and returns the process's exit status: 1 when the control
// directory, the control paths or the set-up fail, else the loop's result.
[[nodiscard]] int startDaemon(const DaemonStart& start);

// 8 bytes of /dev/urandom as a native number; 0 when they cannot be read.
[[nodiscard]] std::uint64_t readUrandom64();

// The process id in the pid file when that process runs while the socket
// path names nothing: a daemon whose socket was removed. None otherwise,
// and none when the pid is not proven to be that daemon's (it holds the
// socket's lock file, as the daemon does for its life): a pid file left by
// a host that was killed may name any program by now.
[[nodiscard]] std::optional<long> socketlessDaemon(const char* socketPath, const char* pidPath);

// What start-up says of such a daemon (without the line feed): that SIGHUP
// brings its socket back.
[[nodiscard]] std::string lostSocketText(long pid, std::string_view socketPath);

// The text start-up writes for a failed set-up (without the line feed).
[[nodiscard]] std::string setUpFailureText(std::uint8_t result, std::string_view socketPath);

// The login shell of the real user's password entry when it fits a
// 1024-byte buffer; empty otherwise.
[[nodiscard]] std::string passwordEntryShell();

// SHELL when set and not empty, else the password entry's shell, else
// "/bin/zsh", and "/bin/sh" in place of a choice that cannot be executed.
[[nodiscard]] std::string defaultShell();

// Rebuilds the user theme list from the themes of the settings, after the
// built-in ones: a theme's unset colours come from the first built-in theme.
void rebuildCustomThemes(const Settings& settings);

}  // namespace talvenrik
