/*
 * Reads and rewrites small text stores, telling a missing file from one that cannot be read. Both
 * kinds of store are opened through openStoreFile, which checks the descriptor it opened.
 * loadTokenStore skips token lines it cannot parse, while readManagementMetadata gives up at the
 * first bad line and leaves the history unloaded, which blocks later writes. Both writers build
 * the full text, sync a temporary file and rename it over the target. They take no lock
 * themselves; lockStoreFile is a separate step for the caller.
 */
#include "daemon/access/store_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "core/control_paths.h"
#include "core/durable_file.h"
#include "core/host_helpers.h"

namespace talvenrik {

namespace {

constexpr std::size_t kFingerprintLength = 64;
// Bounds the memory one token line can take while it is read. A longer line is dropped up to its
// newline, and the lines after it still count.
constexpr std::size_t kLongestLine = 65536;

// The next word after any number of spaces; the view is left at the space or
// the end that closed it.
std::string_view takeWord(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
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
  UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid()) return {};
  struct stat status {};
  // The open descriptor is checked, not the path, so the file checked is the file locked. A mode
  // of 0644 fails, because 0644 & 077 is 044.
  if (::fstat(lock.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::getuid() ||
      (status.st_mode & 077) != 0) {
    return {};
  }
  int locked;
  do {
    locked = ::flock(lock.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  // Where the file system takes no locks at all (an NFS home without a lock
  // service), the stores are used without one, as the durable writes are:
  // refusing would leave them never written.
  if (locked != 0 && !locksUnsupported(errno)) return {};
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
  const std::string_view expiryWord = takeWord(rest);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // In "F 3 0 my laptop", where F is 64 characters long, 3 is the scopes, 0 the expiry and "my
  // laptop" the label. Spaces before the label are skipped, those inside it stay.
  if (fingerprint.size() != kFingerprintLength) return std::nullopt;

  const std::optional<std::uint64_t> scopes = parseDecimalU64(scopeWord);
  const std::optional<std::uint64_t> expiry = parseDecimalU64(expiryWord);
  if (!scopes || !expiry) return std::nullopt;
  // Only the low eight scope bits are kept: 259 becomes 3.
  return TokenStoreEntry{std::string(fingerprint), static_cast<std::uint8_t>(*scopes & 0xFF), *expiry,
                         std::string(rest)};
}

OpenedStore openStoreFile(std::string_view path, bool strict) {
  OpenedStore opened;
  if (path.empty()) return opened;
  const std::string name(path);
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file check then refuses. A
  // link fails with an error other than ENOENT, so it counts as unreadable, not missing.
  opened.file = UniqueFd(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!opened.file.valid()) {
    opened.state = errno == ENOENT ? StoreState::Missing : StoreState::Unreadable;
    return opened;
  }
  struct stat status {};
  // A file of mode 0644 passes the loose check, as 0644 & 022 is 0, but fails the strict one.
  const mode_t forbidden = strict ? mode_t{077} : mode_t{S_IWGRP | S_IWOTH};
  if (::fstat(opened.file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
      (status.st_mode & forbidden) != 0) {
    opened.file.close();
    opened.state = StoreState::Unreadable;
    return opened;
  }
  opened.state = StoreState::Read;
  opened.size = static_cast<std::uint64_t>(status.st_size);
  return opened;
}

StoreText readStoreText(std::string_view path, std::size_t limit, bool strict) {
  StoreText result;
  OpenedStore opened = openStoreFile(path, strict);
  result.state = opened.state;
  if (opened.state != StoreState::Read) return result;
  // Turns a large file away before any of it is read. The loop below checks again, as the file may
  // grow meanwhile. Exactly limit bytes are accepted.
  if (opened.size > limit) {
    result.state = StoreState::Unreadable;
    return result;
  }
  char piece[8192];
  for (;;) {
    const ssize_t got = ::read(opened.file.get(), piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || result.text.size() + static_cast<std::size_t>(got) > limit) {
      result.state = StoreState::Unreadable;
      result.text.clear();
      return result;
    }
    if (got == 0) break;
    result.text.append(piece, static_cast<std::size_t>(got));
  }
  return result;
}

std::vector<TokenStoreEntry> readTokenStore(std::string_view path) { return loadTokenStore(path).entries; }

TokenStoreContents loadTokenStore(std::string_view path) {
  TokenStoreContents contents;
  OpenedStore opened = openStoreFile(path, false);
  contents.state = opened.state;
  if (opened.state != StoreState::Read) return contents;
  std::vector<TokenStoreEntry>& entries = contents.entries;

  std::string line;
  bool discarding = false;  // inside a line that grew past the limit
  // Closes one line, parsed or discarded, and resets both states for the next. A line that gives
  // no entry is passed over, so comments and bad lines do not stop the read.
  auto finishLine = [&] {
    if (!discarding) {
      if (std::optional<TokenStoreEntry> entry = parseTokenStoreLine(line)) entries.push_back(std::move(*entry));
    }
    line.clear();
    discarding = false;
  };
  char piece[4096];
  for (;;) {
    const ssize_t got = ::read(opened.file.get(), piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Half a store is no store: a caller must not take it as the whole.
      contents.state = StoreState::Unreadable;
      entries.clear();
      return contents;
    }
    if (got == 0) break;
    // A line may straddle two reads: the part before the newline, or the whole rest when there is
    // none, is added to what earlier reads left in line.
    for (std::string_view bytes(piece, static_cast<std::size_t>(got)); !bytes.empty();) {
      const std::size_t newline = bytes.find('\n');
      const std::string_view part = bytes.substr(0, newline);
      if (!discarding) {
        line.append(part);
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
  // A last line without a newline still counts. If it was being discarded, line is empty and
  // nothing is added.
  if (!line.empty()) finishLine();
  return contents;
}

std::string tokenKey(std::string_view fingerprint) {
  std::string key = "token:";
  key += fingerprint;
  return key;
}

// The entries must be the whole store: the new file holds just these lines, so an entry left out
// is gone, and so is any comment line of the old file.
StoreWrite writeTokenStoreFile(std::string_view path, std::span<const TokenStoreEntry> entries) {
  if (path.empty()) return StoreWrite::Failed;
  const std::string target(path);
  const std::string temporary = target + ".tmp";

  std::string text;
  for (const TokenStoreEntry& entry : entries) {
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
    // EINVAL means that the file does not support syncing: the bytes are written but not proven to
    // be on disk. Other errors drop the attempt.
    if (errno == EINVAL) {
      result = StoreWrite::Unconfirmed;
    } else {
      written = false;
    }
  }
  if (file.close() != 0) written = false;
  if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return StoreWrite::Failed;
  }

  // The new store is in place since the rename, so a failed directory sync can only lower the
  // result to Unconfirmed. Failed is kept for the steps before it, which leave the old store
  // untouched.
  return syncDirectoryOf(target) ? result : StoreWrite::Unconfirmed;
}

// ---- The activity history ----

namespace {

constexpr std::string_view kMetadataHeader = "talvenrik-management-metadata 1\n";
// A line, its newline included, must fit a buffer of this many bytes.
constexpr std::size_t kMetadataLineBuffer = 8192;

bool cleanText(std::string_view text, std::size_t limit) {
  if (text.size() > limit) return false;
  for (const char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and fail the
    // test below; with it UTF-8 text passes.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// Undoes appendQuoted: "a\"b" gives a"b. The character after a backslash is taken as it stands,
// and text that ends before the closing quote fails.
bool takeQuoted(std::string_view& rest, std::string& out) {
  if (rest.empty() || rest.front() != '"') return false;
  rest.remove_prefix(1);
  out.clear();
  while (!rest.empty()) {
    char c = rest.front();
    rest.remove_prefix(1);
    if (c == '"') return true;
    if (c == '\\') {
      if (rest.empty()) return false;
      c = rest.front();
      rest.remove_prefix(1);
    }
    out += c;
  }
  return false;
}

bool takeDecimal(std::string_view& rest, std::uint64_t& value) {
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  const std::optional<std::uint64_t> parsed = parseDecimalU64(rest.substr(0, digits));
  if (digits == 0 || !parsed) return false;
  value = *parsed;
  rest.remove_prefix(digits);
  return true;
}

bool takeSpace(std::string_view& rest) {
  if (rest.empty() || rest.front() != ' ') return false;
  rest.remove_prefix(1);
  return true;
}

// A line looks like "token:ab" 100 "Local owner (uid 5)" 0 "" and holds the key, the managed time
// and actor, then the used time and user, with exactly one space between them. Only blanks may
// follow.
std::optional<ManagementEntry> parseMetadataLine(std::string_view line) {
  ManagementEntry entry;
  std::string_view rest = line;
  if (!takeQuoted(rest, entry.key) || !takeSpace(rest) || !takeDecimal(rest, entry.managedAt) || !takeSpace(rest) ||
      !takeQuoted(rest, entry.managedBy) || !takeSpace(rest) || !takeDecimal(rest, entry.usedAt) ||
      !takeSpace(rest) || !takeQuoted(rest, entry.usedBy)) {
    return std::nullopt;
  }
  for (const char c : rest) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\v' && c != '\f') return std::nullopt;
  }
  if (!cleanText(entry.key, kHistoryKeyLimit) || !cleanText(entry.managedBy, kHistoryActorLimit) ||
      !cleanText(entry.usedBy, kHistoryActorLimit)) {
    return std::nullopt;
  }
  return entry;
}

// The entry of the key, made when missing: at the limit the entry touched
// least recently (the earlier of equals) makes room.
ManagementEntry& entryOf(ManagementMetadata& metadata, std::string_view key) {
  for (ManagementEntry& entry : metadata.entries) {
    if (entry.key == key) return entry;
  }
  if (metadata.entries.size() >= kHistoryEntryLimit) {
    // The later of the two times counts: an entry managed at 100 and used at 300 outlives one
    // managed at 200 and not used since.
    auto touched = [](const ManagementEntry& e) { return std::max(e.managedAt, e.usedAt); };
    auto oldest = metadata.entries.begin();
    for (auto it = metadata.entries.begin(); it != metadata.entries.end(); ++it) {
      if (touched(*it) < touched(*oldest)) oldest = it;
    }
    metadata.entries.erase(oldest);
  }
  // The reference holds only until the vector next changes, so callers fill it at once. Making
  // room first keeps the count within what readManagementMetadata accepts.
  ManagementEntry& added = metadata.entries.emplace_back();
  added.key = std::string(key);
  return added;
}

}  // namespace

void readManagementMetadata(ManagementMetadata& target, std::string_view storePath) {
  target.entries.clear();
  // Stays false until the last line is read, so an early return leaves a history that the record
  // functions refuse to change, even if some entries were already taken in.
  target.loaded = false;
  target.path = std::string(storePath) + ".metadata";
  if (storePath.empty()) return;
  const StoreText file = readStoreText(target.path, kHistoryFileLimit, true);
  // No file yet is a sound, empty history, and the first record creates the file.
  if (file.state == StoreState::Missing) {
    target.loaded = true;
    return;
  }
  if (file.state != StoreState::Read) return;
  std::string_view rest = file.text;
  if (!rest.starts_with(kMetadataHeader)) return;
  rest.remove_prefix(kMetadataHeader.size());
  while (!rest.empty()) {
    if (target.entries.size() >= kHistoryEntryLimit) return;
    const std::size_t newline = rest.find('\n');
    // The count includes the newline: a line of 8191 bytes passes, one of 8192 does not.
    if (newline == std::string_view::npos || newline + 1 >= kMetadataLineBuffer) return;
    std::optional<ManagementEntry> entry = parseMetadataLine(rest.substr(0, newline));
    if (!entry) return;
    target.entries.push_back(std::move(*entry));
    rest.remove_prefix(newline + 1);
  }
  target.loaded = true;
}

bool recordManagementActivity(ManagementMetadata& metadata, std::string_view key, std::uint64_t time,
                              std::string_view actor) {
  // Checked before entryOf, which may evict an entry, so a call refused here changes nothing. If
  // the write at the end fails, the entry in memory has already changed.
  if (!metadata.loaded || key.empty() || !cleanText(key, kHistoryKeyLimit) || !cleanText(actor, kHistoryActorLimit)) {
    return false;
  }
  ManagementEntry& entry = entryOf(metadata, key);
  entry.managedAt = time;
  entry.managedBy = std::string(actor);
  return writeManagementMetadata(metadata);
}

bool recordManagementUse(ManagementMetadata& metadata, std::string_view key, std::uint64_t time,
                         std::string_view user) {
  if (!metadata.loaded || key.empty() || !cleanText(key, kHistoryKeyLimit) || !cleanText(user, kHistoryActorLimit)) {
    return false;
  }
  ManagementEntry& entry = entryOf(metadata, key);
  entry.usedAt = time;
  entry.usedBy = std::string(user);
  return writeManagementMetadata(metadata);
}

bool writeManagementMetadata(const ManagementMetadata& metadata) {
  if (!metadata.loaded || metadata.path.empty()) return false;
  std::string text(kMetadataHeader);
  for (const ManagementEntry& entry : metadata.entries) {
    appendQuoted(text, entry.key);
    text += ' ';
    text += std::to_string(entry.managedAt);
    text += ' ';
    appendQuoted(text, entry.managedBy);
    text += ' ';
    text += std::to_string(entry.usedAt);
    text += ' ';
    appendQuoted(text, entry.usedBy);
    text += '\n';
  }
  // readStoreText would refuse a larger file at the next load, so it is not written.
  if (text.size() > kHistoryFileLimit) return false;

  // mkostemp fills in the X's in place, which gives each writer its own file. It lies beside the
  // target, so the rename stays within one directory.
  std::string temporary = metadata.path + ".XXXXXX";
  UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!file.valid()) return false;
  bool written = writeAllBytes(file.get(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}) &&
                 ::fsync(file.get()) == 0;
  if (file.close() != 0) written = false;
  if (!written || ::rename(temporary.c_str(), metadata.path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  // A false from here comes after the rename: the new file is in place, but not proven durable.
  return syncDirectoryOf(metadata.path);
}

std::string localOwnerActor(unsigned userId) { return "Local owner (uid " + std::to_string(userId) + ")"; }

}  // namespace talvenrik
