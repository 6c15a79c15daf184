#include "daemon/access/consent_stores.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/control_paths.h"
#include "daemon/access/store_files.h"

namespace talvenrik {

namespace {

constexpr std::string_view kConsentKind = "consent";
constexpr std::string_view kGrantKind = "capability-grants";
constexpr std::size_t kConsentLineLimit = 65536;

void cutLineEnd(std::string& line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
}

std::string headerWithoutNewline(std::string_view kind) {
  std::string header = storeHeaderLine(kind);
  header.pop_back();
  return header;
}

// A stream over a store file the daemon may read, or none; `file` learns
// whether the store is refused (there, but not a file this host takes).
FileStream openStoreStream(StoreFileState& file) {
  OpenedStore opened = openStoreFile(file.path, false);
  file.refused = opened.state == StoreState::Unreadable;
  if (opened.state != StoreState::Read) return nullptr;
  std::FILE* stream = ::fdopen(opened.file.get(), "r");
  if (stream == nullptr) {
    file.refused = true;
    return nullptr;
  }
  (void)opened.file.release();
  return FileStream(stream);
}

enum class StoreLine : std::uint8_t { Line, Overlong, End };

// The next line of a store without its line end, read whole: a line longer
// than a store's line may be is passed over as a whole, so that no piece of
// it is taken for a line of its own.
StoreLine nextStoreLine(std::FILE* stream, std::string& line) {
  line.clear();
  bool overlong = false;
  bool any = false;
  for (int c; (c = std::getc(stream)) != EOF;) {
    any = true;
    if (c == '\n') break;
    if (line.size() < kConsentLineLimit) {
      line.push_back(static_cast<char>(c));
    } else {
      overlong = true;
    }
  }
  if (!any) return StoreLine::End;
  if (overlong) return StoreLine::Overlong;
  cutLineEnd(line);
  return StoreLine::Line;
}

// Reads and checks the first line; false (logged) refuses the file whole.
bool headerAccepted(std::FILE* stream, StoreFileState& file, std::string_view kind) {
  std::string first;
  if (nextStoreLine(stream, first) == StoreLine::Line && first == headerWithoutNewline(kind)) return true;
  file.refused = true;
  std::fprintf(stderr, "daemon: %s does not open with this host's header — refusing it whole\n", file.path.c_str());
  return false;
}

}  // namespace

ConsentLines readConsentLines(std::string_view path) {
  ConsentLines result;
  OpenedStore opened = openStoreFile(path, false);
  if (opened.state == StoreState::Missing) return result;
  if (opened.state == StoreState::Unreadable) {
    result.unsafe = true;
    return result;
  }
  result.present = true;
  std::string line;
  bool first = true;
  auto finish = [&] {
    cutLineEnd(line);
    if (first) {
      result.headerOk = line == headerWithoutNewline(kConsentKind);
      result.unknownLayout = !result.headerOk;
      first = false;
    } else {
      result.lines.push_back(line);
    }
    line.clear();
  };
  char piece[1024];
  std::string pending;
  for (;;) {
    const ssize_t got = ::read(opened.file.get(), piece, sizeof piece - 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // A file that breaks off cannot be rewritten from what was read.
      result.unsafe = true;
      result.present = false;
      result.lines.clear();
      return result;
    }
    if (got == 0) break;
    for (std::string_view bytes(piece, static_cast<std::size_t>(got)); !bytes.empty();) {
      const std::size_t newline = bytes.find('\n');
      line.append(bytes.substr(0, newline));
      if (line.size() > kConsentLineLimit) {
        result.overlong = true;
        return result;
      }
      if (newline == std::string_view::npos) break;
      finish();
      bytes.remove_prefix(newline + 1);
    }
  }
  if (!line.empty()) finish();
  return result;
}

std::string consentFileText(std::span<const std::string> entries) {
  std::string text = storeHeaderLine(kConsentKind);
  for (const std::string& entry : entries) {
    text += entry;
    text += '\n';
  }
  return text;
}

bool replaceStoreFile(const std::string& path, std::string_view text) {
  if (path.empty()) return false;
  const std::string temporary = path + ".tmp";
  UniqueFd file = openPrivateDescriptor(temporary.c_str(), O_TRUNC);
  if (!file.valid()) return false;
  bool written = writeAllBytes(file.get(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}) &&
                 ::fsync(file.get()) == 0;
  if (file.close() != 0) written = false;
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  // Renamed: the new file is in place even when the directory sync fails.
  (void)syncDirectoryOf(path);
  return true;
}

std::string socketDirectoryOf(std::string_view socketPath) {
  const std::size_t slash = socketPath.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return std::string(socketPath.substr(0, slash));
}

void ConsentStore::load(std::vector<std::string>& entries) {
  FileStream stream = openStoreStream(file_);
  if (!stream || !headerAccepted(stream.get(), file_, kConsentKind)) return;
  std::string line;
  for (StoreLine read; (read = nextStoreLine(stream.get(), line)) != StoreLine::End;) {
    if (read == StoreLine::Line && entries.size() < kConsentEntryLimit && line.starts_with("token:")) {
      entries.push_back(line);
    }
  }
}

bool ConsentStore::write(std::span<const std::string> entries) {
  if (file_.refused) return false;
  return replaceStoreFile(file_.path, consentFileText(entries));
}

void CapabilityGrantStore::load(CapabilityGrants& grants) {
  FileStream stream = openStoreStream(file_);
  if (!stream || !headerAccepted(stream.get(), file_, kGrantKind)) return;
  std::string line;
  std::size_t taken = 0;
  for (StoreLine read; taken < kGrantLineLimit && (read = nextStoreLine(stream.get(), line)) != StoreLine::End;) {
    if (read != StoreLine::Line) continue;
    unsigned capability = 0;
    unsigned level = 0;
    char principal[4096];
    int end = 0;
    // The principal runs to the end of the line: one cut short (too long,
    // or a NUL in it) is no principal of the file's.
    if (std::sscanf(line.c_str(), "%u\t%u\t%4095[^\n\r]%n", &capability, &level, principal, &end) != 3 ||
        static_cast<std::size_t>(end) != line.size()) {
      continue;
    }
    if (capability > kHighestCapability || level > kHighestPolicyLevel) continue;
    const std::string_view text(principal);
    if (!text.starts_with("token:") || text.size() < 7) continue;
    grants[CapabilityKey{.code = static_cast<std::uint16_t>(capability),
                         .level = static_cast<std::uint8_t>(level),
                         .principal = std::string(text)}] = CapabilityGrant{kGrantLasting, 0};
    ++taken;
  }
}

bool CapabilityGrantStore::write(const CapabilityGrants& grants) {
  if (file_.refused) return false;
  std::string text = storeHeaderLine(kGrantKind);
  std::size_t written = 0;
  for (const auto& [key, grant] : grants) {
    if (grant.lifetime != kGrantLasting || written == kGrantLineLimit) continue;
    if (key.principal.size() <= 5 || !key.principal.starts_with("token:")) continue;
    char numbers[32];
    std::snprintf(numbers, sizeof numbers, "%u\t%u\t", unsigned{key.code}, unsigned{key.level});
    text += numbers;
    text += key.principal;
    text += '\n';
    ++written;
  }
  return replaceStoreFile(file_.path, text);
}

}  // namespace talvenrik
