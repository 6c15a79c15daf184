#pragma once

// After the token command line revokes a token or records standing consent,
// every running daemon of the user is asked over its socket to read its
// credentials again. No process is signalled; a daemon that cannot be
// reached keeps its old view, and the report says so.

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace talvenrik {

struct CredentialReloadReport {
  std::uint64_t confirmed = 0;
  std::uint64_t unconfirmed = 0;
  bool scanComplete = false;

  void print(std::FILE* err) const;
};

// Polls the descriptor for the events until the monotonic deadline (ms),
// repeating after EINTR: true when one of them is reported; false on time
// out, another poll failure, an invalid descriptor or a deadline passed.
[[nodiscard]] bool pollFdUntil(int fd, short events, std::uint64_t deadlineMs);

// Asks every daemon whose socket lies in the control directory to reload.
[[nodiscard]] CredentialReloadReport broadcastCredentialReload();
// The same over the control directory given.
[[nodiscard]] CredentialReloadReport broadcastCredentialReloadIn(std::string_view controlDirectory);

}  // namespace talvenrik
