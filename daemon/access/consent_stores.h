#pragma once

// The lasting access decisions of the control directory: the standing
// attach consent of token holders ("consent") and the capability grants
// made to them ("capability_grants"). The daemon keeps both in memory and
// rewrites a file whole when its list changes; the token command line reads
// and rewrites the consent file too.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "handover/host_tables/consent_blob.h"
#include "rpc/capability_policy.h"

namespace talvenrik {

// The host keeps no more than an upgrade carries to its successor.
inline constexpr std::size_t kConsentEntryLimit = HbtcLimits::kConsentEntries;
inline constexpr std::size_t kGrantLineLimit = HbtcLimits::kGrants;

// What a reading of the consent file found: whether it could be opened,
// whether its header is this host's (else it has a layout this host does not
// read), whether a line was too long, whether it was there but not a private
// file of the user's, and the lines after the header.
struct ConsentLines {
  bool present = false;
  bool headerOk = false;
  bool unknownLayout = false;
  bool overlong = false;
  bool unsafe = false;
  std::vector<std::string> lines;
};

// Reads the consent file without following a link; a file that is not a
// regular file of the user's closed to writes by others is not read (unsafe).
[[nodiscard]] ConsentLines readConsentLines(std::string_view path);

// The text of a consent file: the header, then one principal a line.
[[nodiscard]] std::string consentFileText(std::span<const std::string> entries);

// Replaces a store file whole: a private "<path>.tmp" written, synced and
// renamed over the path, then the directory synced, so that a withdrawn line
// cannot come back after a crash. False leaves the old file as it was.
[[nodiscard]] bool replaceStoreFile(const std::string& path, std::string_view text);

// The directory of the daemon's socket, for "<directory>/<name>": the text
// before its last '/', "." without one.
[[nodiscard]] std::string socketDirectoryOf(std::string_view socketPath);

// A store the daemon loads and rewrites. A file this host must not take
// (another layout's header, a link or a file others may write) is remembered
// as refused, and the store is not written over until a later load reads it:
// a list loaded empty from a refused file would otherwise replace it.
struct StoreFileState {
  std::string path;
  bool refused = false;
};

// The standing consent: principals ("token:" and a fingerprint) that may
// attach to any session without asking.
class ConsentStore {
 public:
  explicit ConsentStore(std::string path = {}) { file_.path = std::move(path); }
  // Appends the file's entries to the list, up to 256 in all.
  void load(std::vector<std::string>& entries);
  // Replaces the file with the header and the entries; false when the file
  // is refused or could not be replaced.
  [[nodiscard]] bool write(std::span<const std::string> entries);
  [[nodiscard]] const StoreFileState& file() const { return file_; }

 private:
  StoreFileState file_;
};

// The capability grants lasting across restarts.
class CapabilityGrantStore {
 public:
  explicit CapabilityGrantStore(std::string path = {}) { file_.path = std::move(path); }
  // Inserts the file's grants as lasting ones, up to 256.
  void load(CapabilityGrants& grants);
  // Replaces the file with the header and at most 256 lasting grants of
  // token holders; false when the file is refused or could not be replaced.
  [[nodiscard]] bool write(const CapabilityGrants& grants);
  [[nodiscard]] const StoreFileState& file() const { return file_; }

 private:
  StoreFileState file_;
};

}  // namespace talvenrik
