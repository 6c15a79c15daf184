#pragma once

// The plain-text access stores of the control directory: the header line the
// consent and grant stores open with, the lock that guards every rewrite, and
// the token store.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.h"

namespace talvenrik {

// "# talvenrik <kind> v1\n".
[[nodiscard]] std::string storeHeaderLine(std::string_view kind);

// Takes the exclusive lock of "<store path>.lock" without waiting.  The lock
// file must be a regular file of the user's closed to group and others.  The
// lock lasts as long as the returned descriptor; invalid when it cannot be
// taken. On a file system that takes no locks (ENOLCK) the descriptor holds
// none, and the store is rewritten without one.
[[nodiscard]] UniqueFd lockStoreFile(std::string_view storePath);

// True when a host answers at the socket path whose stores these are. A host
// that took over its predecessor's sessions serves the predecessor's socket
// and stores without holding their lock (the predecessor held it until it
// exited), so a free lock alone does not mean the stores are unused.
[[nodiscard]] bool hostListensAt(std::string_view socketPath);

// What reading a store found: a file read whole, no file at all, or a file
// that is there but must not or could not be read (a link, another owner,
// writable by others, a read error). Writers tell the last from the second:
// rewriting an unreadable store as if it were empty would lose its entries.
enum class StoreState : std::uint8_t { Read = 0, Missing = 1, Unreadable = 2 };

// A store file of the user's opened for reading without following a link.
// `strict` also refuses any group or other permission bit (else only their
// write bits).
struct OpenedStore {
  StoreState state = StoreState::Missing;
  UniqueFd file;
  std::uint64_t size = 0;
};
[[nodiscard]] OpenedStore openStoreFile(std::string_view path, bool strict);
// Its whole text; a file past `limit` bytes is unreadable.

struct StoreText {
  StoreState state = StoreState::Missing;
  std::string text;
};
[[nodiscard]] StoreText readStoreText(std::string_view path, std::size_t limit, bool strict);

// One token: the SHA-256 fingerprint of its secret (64 lowercase hex), its
// scope bits, its expiry in unix seconds (0 never) and its label.
struct TokenStoreEntry {
  std::string fingerprint;
  std::uint8_t scopes = 0;
  std::uint64_t expiry = 0;
  std::string label;
  bool operator==(const TokenStoreEntry&) const = default;
};

// "<control directory>/tokens"; empty when the directory is unknown.
[[nodiscard]] std::string tokenStorePath();

// One line of the store ("fingerprint scopes expiry label"); none for a
// comment, an empty line, a fingerprint that is not 64 characters, and a
// scope or expiry that is no decimal number fitting 64 bits (an unreadable
// expiry must not read as "never expires").
[[nodiscard]] std::optional<TokenStoreEntry> parseTokenStoreLine(std::string_view line);

// The entries in file order; none when the store is missing, is a link, or is
// not a regular file of the user's closed to writes by others.
[[nodiscard]] std::vector<TokenStoreEntry> readTokenStore(std::string_view path);

// The same, telling a missing store (no entries yet) from one that cannot be
// read (whose entries a rewrite must not replace).
struct TokenStoreContents {
  StoreState state = StoreState::Missing;
  std::vector<TokenStoreEntry> entries;
};
[[nodiscard]] TokenStoreContents loadTokenStore(std::string_view path);

// "token:" and the fingerprint: the key a token holder's consent, grants and
// activity are kept under.
[[nodiscard]] std::string tokenKey(std::string_view fingerprint);

// Results of writeTokenStoreFile.
enum class StoreWrite : std::uint8_t {
  Durable = 0,
  Failed = 1,       // the store is unchanged
  Unconfirmed = 2,  // replaced, but its durability could not be proven
};

// Replaces the store through "<path>.tmp": fsync, rename, directory sync.
[[nodiscard]] StoreWrite writeTokenStoreFile(std::string_view path, std::span<const TokenStoreEntry> entries);

// ---- The activity history beside a store ("<store>.metadata") ----

inline constexpr std::size_t kHistoryEntryLimit = 4096;
inline constexpr std::size_t kHistoryKeyLimit = 4096;
inline constexpr std::size_t kHistoryActorLimit = 128;
inline constexpr std::size_t kHistoryFileLimit = 8388608;

// When a key was last managed and by whom, and when it was last used and by
// which client (times in unix seconds, 0 never).
struct ManagementEntry {
  std::string key;
  std::uint64_t managedAt = 0;
  std::string managedBy;
  std::uint64_t usedAt = 0;
  std::string usedBy;
  bool operator==(const ManagementEntry&) const = default;
};

// The history in memory. Only a loaded history (read whole and sound, or not
// there at all) is ever written back: a damaged one stays as it is until a
// person repairs or removes it.
struct ManagementMetadata {
  std::string path;
  bool loaded = false;
  std::vector<ManagementEntry> entries;
};

// Fills the target from "<store path>.metadata".
void readManagementMetadata(ManagementMetadata& target, std::string_view storePath);
// Records that the key was managed at the time by the actor and rewrites the
// file; false (nothing written) for a history not loaded or a key or actor
// over its limit or holding a control byte.
[[nodiscard]] bool recordManagementActivity(ManagementMetadata& metadata, std::string_view key, std::uint64_t time,
                                            std::string_view actor);
// Records that the key was used at the time by the user and rewrites the
// file, under the same refusals.
[[nodiscard]] bool recordManagementUse(ManagementMetadata& metadata, std::string_view key, std::uint64_t time,
                                       std::string_view user);
// Replaces the file with the entries: a private temporary file, fsync,
// rename, then a sync of the directory; true only when all of it held.
[[nodiscard]] bool writeManagementMetadata(const ManagementMetadata& metadata);
// "Local owner (uid N)": who the command line acts as.
[[nodiscard]] std::string localOwnerActor(unsigned userId);

}  // namespace talvenrik
