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
// taken.
[[nodiscard]] UniqueFd lockStoreFile(std::string_view storePath);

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

// Results of writeTokenStoreFile.
enum class StoreWrite : std::uint8_t {
  Durable = 0,
  Failed = 1,       // the store is unchanged
  Unconfirmed = 2,  // replaced, but its durability could not be proven
};

// Replaces the store through "<path>.tmp": fsync, rename, directory sync.
[[nodiscard]] StoreWrite writeTokenStoreFile(std::string_view path, std::span<const TokenStoreEntry> entries);

}  // namespace talvenrik
