#pragma once

// Where the user's config.toml lives, and reading it into a buffer the caller
// sizes with a first, measuring call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvenrik {

// $XDG_CONFIG_HOME/talvenrik when that variable holds an absolute path, else
// <home>/.config/talvenrik; nothing when no home directory is known.
[[nodiscard]] std::optional<std::string> configDirectory();

// The directory and the name joined by one slash; trailing slashes of the
// directory are dropped (but a lone "/" stays the root).
[[nodiscard]] std::string joinPath(std::string_view directory, std::string_view name);

// Reads config.toml: with a buffer, up to `capacity` bytes and gives how many
// arrived; without one (or with capacity 0) gives the file's size. -1 when
// there is no configuration directory, the file cannot be read, or a missing
// buffer comes with a capacity.
// Only a regular file is read (links followed): a FIFO, a device or a
// directory under the name gives -1 at once, never waited on.
[[nodiscard]] int32_t readConfigFile(char* buffer, uint32_t capacity);

// The line that says why config.toml is not read, when it is there but is
// not a regular file (its path escaped); empty otherwise.
[[nodiscard]] std::string configFileRefusal();

}  // namespace talvenrik
