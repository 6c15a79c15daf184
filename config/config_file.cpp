#include "config/config_file.h"

#include <cstdlib>
#include <limits>

#include "core/home_directory.h"
#include "core/private_files.h"

namespace talvenrik {

std::optional<std::string> configDirectory() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return joinPath(xdg, "talvenrik");
  }
  char home[kHomeDirectoryBufferSize];
  const int length = homeDirectory(home);
  if (length < 0) return std::nullopt;
  return joinPath(std::string_view(home, static_cast<std::size_t>(length)), ".config/talvenrik");
}

std::string joinPath(std::string_view directory, std::string_view name) {
  while (directory.size() > 1 && directory.back() == '/') directory.remove_suffix(1);
  std::string path;
  path.reserve(directory.size() + 1 + name.size());
  path.append(directory);
  if (directory != "/") path.push_back('/');
  path.append(name);
  return path;
}

int32_t readConfigFile(char* buffer, uint32_t capacity) {
  if (buffer == nullptr && capacity != 0) return -1;
  const std::optional<std::string> directory = configDirectory();
  if (!directory) return -1;
  const std::string path = joinPath(*directory, "config.toml");
  const int64_t count = readFileInto(path.c_str(), reinterpret_cast<uint8_t*>(buffer), capacity);
  // A file too large for the count cannot be handed on whole; refuse it
  // rather than report a wrapped size.
  if (count < 0 || count > std::numeric_limits<int32_t>::max()) return -1;
  return static_cast<int32_t>(count);
}

}  // namespace talvenrik
