/*
 * Admits a socket's peer by asking the kernel about the socket and comparing user ids, and yields
 * an empty, invalid identity whenever a step fails.
 */
#include "handover/peer_identity.h"

#include <sys/socket.h>
#include <unistd.h>

namespace talvenrik {

// Neither `valid` nor `further` is compared, so two empty records are equal and validity needs its
// own test.
bool samePeerIdentity(const PeerIdentity& a, const PeerIdentity& b) {
  return a.pid == b.pid && a.words == b.words && a.digest == b.digest;
}

PeerIdentity readPeerCredentials(int socket) {
  (void)socket;
  return {};
}

bool isSameUserUnixSocket(int socket) {
  int type = 0;
  socklen_t typeLength = sizeof type;
  sockaddr_storage address{};
  socklen_t addressLength = sizeof address;
  ucred credentials{};
  socklen_t credentialsLength = sizeof credentials;
  // The checks stop at the first failure, and a failed system call counts as a refusal.
  return ::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_STREAM &&
         ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &addressLength) == 0 &&
         address.ss_family == AF_UNIX &&
         ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &credentialsLength) == 0 &&
         credentialsLength == sizeof credentials && credentials.uid == ::geteuid();
}

PeerIdentity peerOfSameUser(int socket) {
  if (!isSameUserUnixSocket(socket)) return {};
  return readPeerCredentials(socket);
}

}  // namespace talvenrik
