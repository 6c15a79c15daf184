// Whether a client may drive a pane it binds: the standing both checks ask
// of the client, then the pane's session and who drives it.

#include "daemon/daemon.h"

namespace talvenrik {

namespace {

// Told why it ends, or displaced by a connection that took its record over:
// either way it is only left to drain.
bool closePending(const Client& client) { return client.disconnected || client.drainDeadline != 0; }

bool standsToDrive(const Client& client) {
  return client.greeted && !client.closing && !closePending(client) && !tokenExpiredNow(client);
}

}  // namespace

bool Daemon::clientMayDrivePane(std::size_t index, uint32_t paneHandle, uint32_t key) const {
  if (index >= clientTable.clients.size()) return false;
  const Client& client = clientTable.clients[index];
  if (!standsToDrive(client) || !holdsSessionBinding(client, key)) return false;
  const Session* session = sessionOfPaneHandle(client, paneHandle);
  return session != nullptr && designatedClientIndex(*session) == index;
}

bool Daemon::clientDrivesOwnSession(std::size_t index, uint32_t paneHandle, uint32_t generation) const {
  if (index >= clientTable.clients.size()) return false;
  const Client& client = clientTable.clients[index];
  if (!standsToDrive(client) || !clientAuthorizationLive(client)) return false;
  const Session* session = sessionOfPaneHandle(client, paneHandle);
  // A session nobody made (creator 0) is no client's own.
  if (session == nullptr || session->creatorClientId == 0 || session->creatorClientId != client.clientId ||
      session->generation != generation) {
    return false;
  }
  return designatedClientIndex(*session) == index;
}

}  // namespace talvenrik
