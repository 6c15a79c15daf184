/*
 * Builds a utmp record for a terminal line and hands it to the login database. writeLoginRecord
 * relies on fillLoginRecord, which takes the line and identifier from the device name and asks
 * realUserName for a name only when the type is USER_PROCESS. A record that cannot be filled does
 * not reach the database.
 */
#include "core/login_record.h"

#include <pwd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace talvenrik {

namespace {

constexpr std::size_t kMaxUserNameLength = 255;

// The real user's name into out (at most outSize bytes, not necessarily
// NUL-terminated, as login records keep it); false when it is unknown, empty
// or too long.
bool realUserName(char* out, std::size_t outSize) {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t scratchSize = suggested > 0 ? static_cast<std::size_t>(suggested) : 4096;
  // ERANGE means the scratch buffer was too small, so each retry doubles it; starting from 4096,
  // the sixth and last attempt uses 131072 bytes.
  for (int attempt = 0; attempt < 6; ++attempt, scratchSize *= 2) {
    std::unique_ptr<char[]> scratch(new (std::nothrow) char[scratchSize]);
    if (!scratch) return false;
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(::getuid(), &entry, scratch.get(), scratchSize, &found);
    if (error == ERANGE) continue;
    if (error != 0 || found == nullptr || found->pw_name == nullptr) return false;
    const std::size_t length = std::strlen(found->pw_name);
    if (length == 0 || length > kMaxUserNameLength) return false;
    std::memcpy(out, found->pw_name, std::min(length, outSize));
    return true;
  }
  return false;
}

}  // namespace

bool fillLoginRecord(const char* device, short type, utmp& record) {
  if (device == nullptr) return false;
  const char* line = device;
  if (std::strncmp(line, "/dev/", 5) == 0) line += 5;
  const std::size_t length = std::strlen(line);
  if (length == 0) return false;

  // The copies below add no terminator, so this zeroing supplies the NUL padding; the line copy
  // stops one byte short to keep its NUL.
  std::memset(&record, 0, sizeof record);
  record.ut_type = type;
  record.ut_pid = ::getpid();
  std::memcpy(record.ut_line, line, std::min(length, sizeof record.ut_line - 1));
  // The identifier is the tail of the line name ("pts/3" -> "s/3").
  const std::size_t idLength = length < 4 ? length : 3;
  std::memcpy(record.ut_id, line + length - idLength, idLength);
  // A failure here leaves the record partly filled, so its contents count only after a true
  // result.
  if (type == USER_PROCESS && !realUserName(record.ut_user, sizeof record.ut_user)) return false;

  timeval now{};
  ::gettimeofday(&now, nullptr);
  record.ut_tv.tv_sec = static_cast<decltype(record.ut_tv.tv_sec)>(now.tv_sec);
  record.ut_tv.tv_usec = static_cast<decltype(record.ut_tv.tv_usec)>(now.tv_usec);
  return true;
}

bool writeLoginRecord(const char* device, short type) {
  utmp record;
  if (!fillLoginRecord(device, type, record)) return false;
  ::setutent();
  // Rewinding first makes the search for a matching entry start at the beginning of the database.
  const bool accepted = ::pututline(&record) != nullptr;
  ::endutent();
  return accepted;
}

}  // namespace talvenrik
