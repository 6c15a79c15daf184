/*
 * Locks, reads and replaces the line-based stores. Reading skips lines it cannot parse and keeps
 * the others; writing builds the whole text, puts it in a temporary file and renames that over the
 * store, so a reader sees the old or the new file in full. Neither readTokenStore nor
 * writeTokenStoreFile takes the lock, so a caller that reads, changes and rewrites has to hold the
 * descriptor from lockStoreFile throughout.
 */
#include "daemon/store_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "core/control_paths.h"
#include "core/host_helpers.h"

namespace talvenrik {

namespace {

constexpr std::size_t kFingerprintLength = 64;
constexpr std::size_t kLongestLine = 65536;

// The next word after any number of spaces; the view is left at the space or
// the end that closed it.
std::string_view takeWord(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // For the last word find gives npos; min turns that into the length, which remove_prefix needs
  // to stay inside the view.
  const std::size_t end = std::min(rest.find(' '), rest.size());
  const std::string_view word = rest.substr(0, end);
  rest.remove_prefix(end);
  return word;
}

}  // namespace

std::string storeHeaderLine(std::string_view kind) {
  std::string line = "# talvenrik ";
  line += kind;
  line += " v1\n";
  return line;
}

UniqueFd lockStoreFile(std::string_view storePath) {
  if (storePath.empty()) return {};
  const std::string path = std::string(storePath) + ".lock";
  // The mode counts only when the file is created, hence the checks below on one that already
  // exists. O_CLOEXEC keeps a started program from inheriting the descriptor and with it the lock.
  UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid()) return {};
  struct stat status {};
  // Asks the open descriptor and not the path, so the file checked is the file that gets locked.
  if (::fstat(lock.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::getuid() ||
      (status.st_mode & 077) != 0) {
    return {};
  }
  // The lock belongs to this opening of the file: a second call fails at once while the first
  // descriptor is open, even within one process.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return {};
  return lock;
}

std::string tokenStorePath() {
  char path[kStatePathBufferSize];
  if (stateFilePath("tokens", path, sizeof path) == 0) return {};
  return path;
}

std::optional<TokenStoreEntry> parseTokenStoreLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return std::nullopt;

  std::string_view rest = line;
  const std::string_view fingerprint = takeWord(rest);
  const std::string_view scopeWord = takeWord(rest);
  // What remains after three words is the label, inner spaces included: a fingerprint followed by
  // " 3 0 my key" gives scopes 3, expiry 0 and label "my key".
  const std::string_view expiryWord = takeWord(rest);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (fingerprint.size() != kFingerprintLength) return std::nullopt;

  const std::optional<std::uint64_t> scopes = parseDecimalU64(scopeWord);
  const std::optional<std::uint64_t> expiry = parseDecimalU64(expiryWord);
  if (!scopes || !expiry) return std::nullopt;
  // Only the low eight scope bits are kept, so 259 reads as 3.
  return TokenStoreEntry{std::string(fingerprint), static_cast<std::uint8_t>(*scopes & 0xFF), *expiry,
                         std::string(rest)};
}

std::vector<TokenStoreEntry> readTokenStore(std::string_view path) {
  std::vector<TokenStoreEntry> entries;
  if (path.empty()) return entries;
  const std::string name(path);
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, which the S_ISREG
  // test then turns away.
  UniqueFd file(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return entries;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
      (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return entries;
  }

  std::string line;
  bool discarding = false;  // inside a line that grew past the limit
  // Resets both the text and the flag, so an overlong line costs that line alone and the next one
  // is parsed as usual.
  auto finishLine = [&] {
    if (!discarding) {
      if (std::optional<TokenStoreEntry> entry = parseTokenStoreLine(line)) entries.push_back(std::move(*entry));
    }
    line.clear();
    discarding = false;
  };
  char piece[4096];
  for (;;) {
    const ssize_t got = ::read(file.get(), piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // A piece may hold several lines or part of one: from "ab\ncd" the "ab" completes a line,
    // while "cd" waits in line for the next read.
    for (std::string_view bytes(piece, static_cast<std::size_t>(got)); !bytes.empty();) {
      const std::size_t newline = bytes.find('\n');
      const std::string_view part = bytes.substr(0, newline);
      if (!discarding) {
        line.append(part);
        // A line of exactly 65536 bytes still counts. The check follows the append, so line holds
        // at most 65536 + 4096 = 69632 bytes.
        if (line.size() > kLongestLine) {
          line.clear();
          discarding = true;
        }
      }
      if (newline == std::string_view::npos) break;
      finishLine();
      bytes.remove_prefix(newline + 1);
    }
  }
  // The last line may lack its newline. A discarded one has left line empty and adds nothing.
  if (!line.empty()) finishLine();
  return entries;
}

StoreWrite writeTokenStoreFile(std::string_view path, std::span<const TokenStoreEntry> entries) {
  if (path.empty()) return StoreWrite::Failed;
  const std::string target(path);
  // Sits beside the store because rename cannot cross file systems. The name is fixed, so two
  // writers at once would share it.
  const std::string temporary = target + ".tmp";

  std::string text;
  for (const TokenStoreEntry& entry : entries) {
    // The longest case is three spaces, 3 digits of scopes, 20 of expiry and the closing zero: 27
    // bytes.
    char numbers[48];
    std::snprintf(numbers, sizeof numbers, " %u %" PRIu64 " ", unsigned{entry.scopes}, entry.expiry);
    text += entry.fingerprint;
    text += numbers;
    text += entry.label;
    text += '\n';
  }

  // A .tmp left by an earlier attempt is reused only when it is a regular
  // file of the user's; a link there is refused, not followed.
  UniqueFd file = openPrivateDescriptor(temporary.c_str(), O_TRUNC);
  if (!file.valid()) return StoreWrite::Failed;
  StoreWrite result = StoreWrite::Durable;
  bool written = writeAllBytes(file.get(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  if (written && ::fsync(file.get()) != 0) {
    // EINVAL means this kind of file cannot be synced. The replacement goes ahead, but the result
    // no longer claims durability.
    if (errno == EINVAL) {
      result = StoreWrite::Unconfirmed;
    } else {
      written = false;
    }
  }
  // Close can report a late write error, so it comes before the rename, while the old store is
  // still in place.
  if (file.close() != 0) written = false;
  if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return StoreWrite::Failed;
  }

  // The rename itself lasts through a crash only once the directory is synced. By now the store is
  // replaced, so a failure here is Unconfirmed and not Failed.
  return syncDirectoryOf(target) ? result : StoreWrite::Unconfirmed;
}

}  // namespace talvenrik
