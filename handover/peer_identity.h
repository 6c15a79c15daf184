#pragma once

// Who is at the other end of a local socket, as far as the platform can
// attest it: a process id, two identifying words, a digest of its image and
// two more words. Where the platform gives no such attestation the record
// stays invalid, and every check that rests on it fails.

#include <array>
#include <cstdint>

namespace talvenrik {

struct PeerIdentity {
  int32_t pid = 0;
  std::array<uint64_t, 2> words{};
  std::array<uint8_t, 32> digest{};
  std::array<uint64_t, 2> further{};
  bool valid = false;
};

// Equal in what identifies the peer: pid, the two words and the digest.
[[nodiscard]] bool samePeerIdentity(const PeerIdentity& a, const PeerIdentity& b);

// The attested identity of the socket's peer. Linux attests a process id
// and its credentials, never its image: the record is always invalid here.
[[nodiscard]] PeerIdentity readPeerCredentials(int socket);

// A connected unix stream socket whose peer runs as this process's user.
[[nodiscard]] bool isSameUserUnixSocket(int socket);

// The peer's identity when the socket is one of the user's, else invalid.
[[nodiscard]] PeerIdentity peerOfSameUser(int socket);

}  // namespace talvenrik
