#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pty/pane_process.h"

namespace talvenrik {

inline constexpr std::size_t kMaxSpawnArguments = 256;
inline constexpr std::size_t kMaxSpawnExtraEnvironment = 128;
inline constexpr std::size_t kMaxSpawnEnvironment = 1024;
// What a child that cannot execute its program exits with.
inline constexpr int kSpawnExecFailedStatus = 127;

struct SpawnOptions {
  std::string_view workingDirectory;    // empty: none (the child tries HOME)
  std::string_view term;                // empty: TALVENRIK_TERM, else "xterm-256color"
  std::string_view termProgram;
  std::string_view termProgramVersion;
  std::int32_t keepArgv0 = 1;           // 0: start as a login shell ("-name")
  std::span<const std::string> environment;  // extra NAME=value entries, at most 128
  std::optional<std::int32_t> umask;    // bits 0777 are used
  // The terminal's size from its first moment, so that a program reading it
  // at start does not see 0 × 0 before the caller's resize; 0 leaves it unset.
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
};

// Starts the program on a new pseudo-terminal and returns once it has
// executed (or died trying; it then exits 127).  Null when the arguments or
// the extra environment are refused or nothing could be started.  The
// terminal has no window size until the caller resizes it.
[[nodiscard]] std::unique_ptr<PaneProcess> spawnPaneProcess(std::span<const std::string> arguments,
                                                            const SpawnOptions& options);

// Copies at most capacity - 1 bytes and a NUL.
void copyBounded(char* buffer, std::size_t capacity, std::string_view text) noexcept;

// Adds O_NONBLOCK to the descriptor: 0 or an errno.
[[nodiscard]] int setNonBlocking(int descriptor) noexcept;

}  // namespace talvenrik
