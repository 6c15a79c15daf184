/*
 * Turns a host path into the device and inode pairs of the files it leads to, and reads one
 * deadline from the environment. Up to four candidate paths pass through the same stat step, which
 * leaves out those that name nothing and those already listed. The deadline is settled by its
 * first call.
 */
#include "daemon/clients/trusted_peers.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "core/text_helpers.h"

namespace talvenrik {

namespace {

constexpr std::string_view kHelperSuffix = "/Contents/Helpers/talvenrik-host";
constexpr std::string_view kAppBinarySuffix = "/Contents/MacOS/Talvenrik";
constexpr std::int64_t kDefaultPartialFrameDeadlineMs = 10000;

void addIdentity(std::vector<BinaryIdentity>& list, const std::string& path) {
  struct stat status {};
  if (path.empty() || ::stat(path.c_str(), &status) != 0) return;
  const BinaryIdentity identity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  if (std::find(list.begin(), list.end(), identity) == list.end()) list.push_back(identity);
}

std::int64_t readPartialFrameDeadline() {
  const char* text = std::getenv("TALVENRIK_PARTIAL_FRAME_DEADLINE_MS");
  if (text == nullptr || text[0] == '\0') return kDefaultPartialFrameDeadlineMs;
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  // strtoul takes a leading minus and wraps the value, so "-5" would come out huge; "750ms" stops
  // at the m, with end short of the terminator.
  if (end == text || *end != '\0' || value == 0 || errno == ERANGE || text[0] == '-') {
    return kDefaultPartialFrameDeadlineMs;
  }
  return static_cast<std::int64_t>(std::min<unsigned long>(value, INT64_MAX));
}

}  // namespace

std::string appBundlePaths(std::string_view path) {
  // The <= also turns away a path that is the suffix alone, which would leave no bundle in front.
  if (path.size() <= kHelperSuffix.size() || !path.ends_with(kHelperSuffix)) return {};
  std::string application(path.substr(0, path.size() - kHelperSuffix.size()));
  application += kAppBinarySuffix;
  return application;
}

std::vector<BinaryIdentity> trustedPeerBinaries(std::string_view path) {
  std::vector<BinaryIdentity> list;
  const std::string given(path);
  const std::string plain = stripDeletedSuffix(path);
  addIdentity(list, given);
  // Without a mark both paths name the same file, which the helper then lists once.
  addIdentity(list, plain);
  addIdentity(list, appBundlePaths(given));
  addIdentity(list, appBundlePaths(plain));
  return list;
}

std::int64_t partialFrameDeadlineMs() {
  static const std::int64_t deadline = readPartialFrameDeadline();
  return deadline;
}

}  // namespace talvenrik
