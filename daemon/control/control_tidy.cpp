#include "daemon/control/control_tidy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>

#include "core/control_paths.h"
#include "core/unique_fd.h"
#include "daemon/control/busy_pane_note.h"
#include "daemon/control/control_scan.h"
#include "daemon/control/listener_file.h"

namespace talvenrik {

namespace {

constexpr std::size_t kStemLength = 21;  // "host-" and the 16 digits
// Entries looked at in one tidy; a directory with more is tidied further by
// the next host that starts.
constexpr std::size_t kMostEntries = 4096;
constexpr std::size_t kLongestPidFile = 32;

constexpr std::string_view kLockSuffix = ".sock.lock";
constexpr std::string_view kSocketSuffix = ".sock";
constexpr std::string_view kPidSuffix = ".pid";
constexpr std::string_view kLogSuffix = ".log";
constexpr std::string_view kOldLogSuffix = ".log.1";
// A take-over's note (a busy pane's, a refusal's) is read within the
// take-over it was written for, which lasts seconds; one this old was left
// for a host that ended first, or for an older build that reads none.
constexpr time_t kStaleNoteSeconds = 600;

// What the directory holds of one socket name.
struct NameFiles {
  bool lock = false;
  bool log = false;
  bool oldLog = false;
  timespec logged{};  // the newer modification time of its two logs
};

// The stem ("host-" and 16 digits) of an entry that ends in `suffix`;
// empty for any other entry.
std::string_view stemOf(std::string_view entry, std::string_view suffix) {
  if (entry.size() != kStemLength + suffix.size() || !entry.ends_with(suffix)) return {};
  const std::string_view stem = entry.substr(0, kStemLength);
  std::string name(stem);
  name += ".sock";
  return isHostSocketName(name) ? stem : std::string_view();
}

// A regular file of the user, by its name in the directory, not followed.
std::optional<struct stat> ownFileAt(int directory, const std::string& name) {
  struct stat status {};
  if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
      status.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  return status;
}

// The pid the ".pid" of the stem holds; 0 for none, or for digits past
// the largest pid, which are read no further.
std::int32_t pidInFile(int directory, std::string_view stem) {
  const std::string name = std::string(stem) + ".pid";
  const UniqueFd file(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return 0;
  char text[kLongestPidFile + 1];
  ssize_t got;
  while ((got = ::read(file.get(), text, kLongestPidFile)) < 0 && errno == EINTR) {
  }
  if (got <= 0) return 0;
  std::int64_t pid = 0;
  for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i) {
    pid = pid * 10 + (text[i] - '0');
    if (pid > INT32_MAX) return 0;
  }
  return static_cast<std::int32_t>(pid);
}

// The process the ".pid" of the stem names is that host, and it runs: it
// holds the stem's lock file or its listening socket open. A pid file left
// by a host that was killed names whatever process has that pid by now.
bool pidFileNamesServingHost(int directory, std::string_view stem) {
  const std::int32_t pid = pidInFile(directory, stem);
  if (pid <= 1) return false;
  for (const std::string_view suffix : {kLockSuffix, kSocketSuffix}) {
    const std::string name = std::string(stem) + std::string(suffix);
    struct stat status {};
    if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const SocketFile file{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
    if (processHoldsFile(pid, file)) return true;
  }
  return false;
}

// Whether a host answers at the socket path: a connection is taken, or
// waits in a queue that is full. A socket nobody listens at refuses it; one
// that cannot be told is taken as answering and left alone.
bool socketAnswers(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return true;
  const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) return true;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  return errno != ECONNREFUSED && errno != ENOENT;
}

enum class LockState { Absent, Held, Taken };

// The lock of the stem's socket name taken without waiting: held by no
// one, `lock` holds it, as long as it stays open.
LockState takeFreeLock(int directory, std::string_view stem, UniqueFd& lock) {
  const std::string name = std::string(stem) + std::string(kLockSuffix);
  lock = UniqueFd(::openat(directory, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!lock.valid()) return errno == ENOENT ? LockState::Absent : LockState::Held;
  struct stat status {};
  if (::fstat(lock.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
      ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    lock.close();
    return LockState::Held;  // not ours to judge, or in use
  }
  return LockState::Taken;
}

// Removes the entry when it is still the very file `seen` was of.
void removeIfSame(int directory, const std::string& name, const struct stat& seen) {
  const std::optional<struct stat> now = ownFileAt(directory, name);
  if (now && now->st_dev == seen.st_dev && now->st_ino == seen.st_ino) (void)::unlinkat(directory, name.c_str(), 0);
}

// Removes the socket file when it is still the very one `seen` was of.
void removeSocketIfSame(int directory, const std::string& name, const struct stat& seen) {
  struct stat now {};
  if (::fstatat(directory, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(now.st_mode) &&
      now.st_dev == seen.st_dev && now.st_ino == seen.st_ino) {
    (void)::unlinkat(directory, name.c_str(), 0);
  }
}

// Removes the logs of a host that is gone, unless one was written since the
// directory was read (a host of that name starting at this moment).
void removeLogs(int directory, std::string_view stem, const NameFiles& files) {
  for (const std::string_view suffix : {kLogSuffix, kOldLogSuffix}) {
    if (!(suffix == kLogSuffix ? files.log : files.oldLog)) continue;
    const std::string name = std::string(stem) + std::string(suffix);
    const std::optional<struct stat> status = ownFileAt(directory, name);
    if (!status || laterTime(status->st_mtim, files.logged)) continue;
    removeIfSame(directory, name, *status);
  }
}

}  // namespace

void tidyControlDirectory(std::string_view ownSocketPath) {
  const std::size_t slash = ownSocketPath.rfind('/');
  const std::string_view ownName = slash == std::string_view::npos ? ownSocketPath : ownSocketPath.substr(slash + 1);
  if (!isHostSocketName(ownName)) return;
  const std::string_view ownStem = ownName.substr(0, kStemLength);

  char path[kStatePathBufferSize];
  if (controlDirectory(path, sizeof path) == 0) return;
  UniqueFd opened = openPrivateDirectory(path);
  if (!opened.valid()) return;
  std::unique_ptr<DIR, DirectoryCloser> listing(::fdopendir(opened.get()));
  if (!listing) return;
  (void)opened.release();  // the listing closes it
  const int directory = ::dirfd(listing.get());

  std::map<std::string, NameFiles> names;
  for (std::size_t seen = 0; seen < kMostEntries; ++seen) {
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) break;
    const std::string_view leaf = entry->d_name;
    std::string_view stem;
    if (leaf.starts_with(kBusyPaneNotePrefix) || leaf.starts_with(kRefusalNotePrefix)) {
      const std::optional<struct stat> status = ownFileAt(directory, std::string(leaf));
      if (status && status->st_mtim.tv_sec + kStaleNoteSeconds < ::time(nullptr)) {
        removeIfSame(directory, std::string(leaf), *status);
      }
    } else if (!(stem = stemOf(leaf, kLockSuffix)).empty()) {
      names[std::string(stem)].lock = true;
    } else if (!(stem = stemOf(leaf, kLogSuffix)).empty() || !(stem = stemOf(leaf, kOldLogSuffix)).empty()) {
      const std::optional<struct stat> status = ownFileAt(directory, std::string(leaf));
      if (!status) continue;
      NameFiles& files = names[std::string(stem)];
      (leaf.ends_with(kLogSuffix) ? files.log : files.oldLog) = true;
      if (laterTime(status->st_mtim, files.logged)) files.logged = status->st_mtim;
    }
  }

  // The newest logs stay, whoever wrote them.
  std::vector<std::pair<timespec, std::string>> logs;
  for (const auto& [stem, files] : names) {
    if (files.log || files.oldLog) logs.emplace_back(files.logged, stem);
  }
  std::sort(logs.begin(), logs.end(), [](const auto& a, const auto& b) { return laterTime(a.first, b.first); });
  for (std::size_t i = 0; i < logs.size() && i < kKeptHostLogs; ++i) {
    NameFiles& files = names[logs[i].second];
    files.log = files.oldLog = false;
  }

  for (const auto& [stem, files] : names) {
    if (stem == ownStem || (!files.lock && !files.log && !files.oldLog)) continue;
    // A host whose pid file names it while it runs is left alone, whatever
    // its lock says (asked before the lock file is opened here, which this
    // process would then hold itself). One that holds its lock: its files
    // are its own.
    if (pidFileNamesServingHost(directory, stem)) continue;
    UniqueFd lock;
    const LockState state = takeFreeLock(directory, stem, lock);
    if (state == LockState::Held) continue;
    removeLogs(directory, stem, files);
    if (state != LockState::Taken) continue;
    // A socket still there that answers is served by a host that took it
    // over: its lock file stays with it. One that no host listens at is
    // what a host that was killed left, and goes with its pid file.
    struct stat socket {};
    const std::string socketName = std::string(stem) + std::string(kSocketSuffix);
    if (::fstatat(directory, socketName.c_str(), &socket, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISSOCK(socket.st_mode) || socket.st_uid != ::geteuid() ||
          socketAnswers(std::string(path) + "/" + socketName)) {
        continue;
      }
      removeSocketIfSame(directory, socketName, socket);
    } else if (errno != ENOENT) {
      continue;
    }
    const std::string pidName = stem + std::string(kPidSuffix);
    if (const std::optional<struct stat> pidFile = ownFileAt(directory, pidName)) {
      removeIfSame(directory, pidName, *pidFile);
    }
    struct stat held {};
    if (::fstat(lock.get(), &held) == 0) removeIfSame(directory, stem + std::string(kLockSuffix), held);
  }
}

}  // namespace talvenrik
