#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace talvenrik {

inline constexpr std::size_t kHomeDirectoryBufferSize = 1024;

// Copies the user's home directory into a buffer of kHomeDirectoryBufferSize
// bytes: HOME when set and not empty, else the password entry of the real
// user.  Returns its length, or -1 when neither is known or the text with its
// NUL does not fit.
[[nodiscard]] inline int homeDirectory(char (&buffer)[kHomeDirectoryBufferSize]) {
  buffer[0] = '\0';
  auto copy = [&buffer](const char* text) -> int {
    const std::size_t length = std::strlen(text);
    if (length + 1 > kHomeDirectoryBufferSize) return -1;
    std::memcpy(buffer, text, length + 1);
    return static_cast<int>(length);
  };

  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return copy(home);

  // getpwuid_r rather than getpwuid: the daemon has more than one thread.
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t scratchSize = suggested > 0 ? static_cast<std::size_t>(suggested) : 4096;
  for (int attempt = 0; attempt < 6; ++attempt, scratchSize *= 2) {
    std::unique_ptr<char[]> scratch(new (std::nothrow) char[scratchSize]);
    if (!scratch) return -1;
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(::getuid(), &entry, scratch.get(), scratchSize, &found);
    if (error == ERANGE) continue;
    if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return -1;
    return copy(found->pw_dir);
  }
  return -1;
}

}  // namespace talvenrik
