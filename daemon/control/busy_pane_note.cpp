// The notes of a take-over: the busy pane's, from the running host to the
// newer one, and the refusal's, from the newer host to the running one.

#include "daemon/control/busy_pane_note.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/control_paths.h"
#include "core/unique_fd.h"

namespace talvenrik {

namespace {

std::string_view firstLine(std::string_view text) {
  text = text.substr(0, std::min(text.size(), kMostBusyPaneNoteBytes));
  return text.substr(0, text.find('\n'));
}

// The file name of a note of the kind `prefix` for one take-over.
std::string noteName(std::string_view prefix, U128 successor) {
  char name[64];
  std::snprintf(name, sizeof name, "%.*s%016llx%016llx", static_cast<int>(prefix.size()), prefix.data(),
                static_cast<unsigned long long>(successor.high), static_cast<unsigned long long>(successor.low));
  return name;
}

// The text (cut to the bound, at its first line feed) in a new private file,
// in place of one an earlier try left.
bool writeNote(const std::string& directory, std::string_view prefix, U128 successor, std::string_view text) {
  const std::string_view line = firstLine(text);
  if (successor.isZero() || line.empty()) return false;
  const UniqueFd folder = openPrivateDirectory(directory.c_str());
  if (!folder.valid()) return false;
  const std::string name = noteName(prefix, successor);
  UniqueFd file;
  for (int attempt = 0; attempt < 2 && !file.valid(); ++attempt) {
    file = UniqueFd(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // One from an earlier try that the newer host has not taken yet.
    if (!file.valid() && (errno != EEXIST || ::unlinkat(folder.get(), name.c_str(), 0) != 0)) return false;
  }
  if (!file.valid()) return false;
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t wrote = ::write(file.get(), line.data() + written, line.size() - written);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      (void)::unlinkat(folder.get(), name.c_str(), 0);
      return false;
    }
    written += static_cast<std::size_t>(wrote);
  }
  return true;
}

// The note, read up to the bound and its first line feed, and removed; empty
// when there is none or it is not a private regular file of this user.
std::string takeNote(const std::string& directory, std::string_view prefix, U128 self) {
  if (self.isZero()) return {};
  const UniqueFd folder = openPrivateDirectory(directory.c_str());
  if (!folder.valid()) return {};
  const std::string name = noteName(prefix, self);
  const UniqueFd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status {};
  if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
    return {};
  }
  std::string text(kMostBusyPaneNoteBytes, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t arrived = ::read(file.get(), text.data() + got, text.size() - got);
    if (arrived < 0 && errno == EINTR) continue;
    if (arrived <= 0) break;
    got += static_cast<std::size_t>(arrived);
  }
  text.resize(got);
  (void)::unlinkat(folder.get(), name.c_str(), 0);
  return std::string(firstLine(text));
}

}  // namespace

std::string busyPaneNoteName(U128 successor) { return noteName(kBusyPaneNotePrefix, successor); }

bool writeBusyPaneNote(const std::string& directory, U128 successor, std::string_view text) {
  return writeNote(directory, kBusyPaneNotePrefix, successor, text);
}

std::string takeBusyPaneNote(const std::string& directory, U128 self) {
  return takeNote(directory, kBusyPaneNotePrefix, self);
}

std::string refusalNoteName(U128 successor) { return noteName(kRefusalNotePrefix, successor); }

bool writeRefusalNote(const std::string& directory, U128 successor, std::string_view text) {
  return writeNote(directory, kRefusalNotePrefix, successor, text);
}

std::string takeRefusalNote(const std::string& directory, U128 successor) {
  return takeNote(directory, kRefusalNotePrefix, successor);
}

}  // namespace talvenrik
