#include "config/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <limits>

#include "core/home_directory.h"
#include "core/host_helpers.h"
#include "core/private_files.h"
#include "core/unique_fd.h"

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

namespace {

std::optional<std::string> configFilePath() {
  const std::optional<std::string> directory = configDirectory();
  if (!directory) return std::nullopt;
  return joinPath(*directory, "config.toml");
}

}  // namespace

int32_t readConfigFile(char* buffer, uint32_t capacity) {
  if (buffer == nullptr && capacity != 0) return -1;
  const std::optional<std::string> path = configFilePath();
  if (!path) return -1;
  // Only a regular file is a configuration. Opened without waiting: a FIFO
  // under the name would block the open until some writer came, and a
  // device such as /dev/zero would be read without end.
  const UniqueFd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat status {};
  if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  const int64_t count = readDescriptorInto(file.get(), reinterpret_cast<uint8_t*>(buffer), capacity);
  // A file too large for the count cannot be handed on whole; refuse it
  // rather than report a wrapped size.
  if (count < 0 || count > std::numeric_limits<int32_t>::max()) return -1;
  return static_cast<int32_t>(count);
}

std::string configFileRefusal() {
  const std::optional<std::string> path = configFilePath();
  struct stat status {};
  if (!path || ::stat(path->c_str(), &status) != 0 || S_ISREG(status.st_mode)) return {};
  std::string line = "talvenrik-host: the configuration ";
  line += escapeLogText(*path);
  line += " is ";
  line += fileKindName(status.st_mode);
  line += ", not a regular file; it is not read, and the defaults apply";
  return line;
}

}  // namespace talvenrik
