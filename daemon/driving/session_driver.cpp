// Who drives a session: which of the clients bound to a session counts as
// its driver, and what the session takes from the client whose input it
// writes.


#include <algorithm>
#include <string>

#include "daemon/daemon.h"
#include "daemon/sessions/session.h"
#include "rpc/operation_catalogue.h"

namespace talvenrik {

namespace {


// Bound, greeted, not closing and not stalled: a client that can act for
// the session now. All-session watchers are not bound to any one session.
bool liveOn(const Client& client, uint32_t sessionId) {
  return client.greeted && !client.closing && client.stallDeadline == 0 && holdsSessionBinding(client, sessionId);
}

// The greeting bound the client to drive what it attached to, not only to
// watch it.
bool boundToDrive(const Client& client) { return client.attachment && client.attachment->mayDrive != 0; }

}  // namespace

bool holdsSessionBinding(const Client& client, uint32_t sessionId) {
  return sessionId != 0 &&
         std::find(client.sessionBindings.begin(), client.sessionBindings.end(), sessionId) !=
             client.sessionBindings.end();
}

const AttachmentRecord* greetingRecordOf(const Client& client) {
  const Attachment* attachment = client.attachment.get();
  if (attachment == nullptr || attachment->attachmentRecord == nullptr) return nullptr;
  const AttachmentRecord& record = *attachment->attachmentRecord;
  // A record that went over to another connection no longer speaks for
  // this one.
  if (record.linkState != AttachmentRecord::LinkState::Live || record.liveSerial != attachment->connectionSerial) {
    return nullptr;
  }
  return &record;
}

U128 viewerIdentityOf(const Client& client) {
  if (const AttachmentRecord* record = greetingRecordOf(client)) return record->identity;
  return U128{client.clientId, 0};
}

void Daemon::setDrivingClient(Session& session, uint32_t number) {
  if (number == session.drivingClientId) return;
  const uint32_t former = session.drivingClientId;
  session.drivingClientId = number;
  // A helper waiting on the former driver is answered now, and the former
  // driver's request slot is freed.
  cancelHelperRequestsOf(former, session.id);
  const auto found = std::find_if(clientTable.clients.begin(), clientTable.clients.end(),
                                  [&](const Client& c) { return c.clientId == number; });
  // Only a client that speaks for the person becomes the designated driver;
  // an agent drives without taking the person's prompts and effects.
  if (found != clientTable.clients.end() && !clientIsAgent(*found)) session.designatedDriverId = number;
}

std::size_t Daemon::drivingClientIndex(uint32_t sessionId) const {
  const Session* session = findSession(sessionId);
  if (session == nullptr) return clientTable.clients.size();
  const auto drives = [&](const Client& c) {
    return liveOn(c, sessionId) && !tokenExpiredNow(c) && boundToDrive(c);
  };
  if (session->drivingClientId != 0) {
    const auto found = std::find_if(clientTable.clients.begin(), clientTable.clients.end(),
                                    [&](const Client& c) { return c.clientId == session->drivingClientId; });
    if (found == clientTable.clients.end() || !drives(*found)) return clientTable.clients.size();
    return static_cast<std::size_t>(found - clientTable.clients.begin());
  }
  std::size_t chosen = clientTable.clients.size();
  for (std::size_t i = 0; i < clientTable.clients.size(); ++i) {
    if (!drives(clientTable.clients[i])) continue;
    if (chosen != clientTable.clients.size()) return clientTable.clients.size();  // two could drive: neither is chosen
    chosen = i;
  }
  return chosen;
}

std::size_t Daemon::designatedClientIndex(const Session& session) const {
  const auto qualifies = [&](const Client& c) {
    return liveOn(c, session.id) && !clientIsAgent(c) && clientHoldsScopes(c, kScopeDrive);
  };
  if (session.designatedDriverId != 0) {
    for (std::size_t i = 0; i < clientTable.clients.size(); ++i) {
      if (clientTable.clients[i].clientId == session.designatedDriverId && qualifies(clientTable.clients[i])) return i;
    }
  }
  std::size_t chosen = clientTable.clients.size();
  for (std::size_t i = 0; i < clientTable.clients.size(); ++i) {
    if (!qualifies(clientTable.clients[i])) continue;
    if (chosen != clientTable.clients.size()) return clientTable.clients.size();
    chosen = i;
  }
  return chosen;
}

bool attendsSession(const Client& client, uint32_t sessionId) {
  return holdsSessionBinding(client, sessionId) &&
         std::find(client.subscriptionPanes.begin(), client.subscriptionPanes.end(), sessionId) ==
             client.subscriptionPanes.end();
}

std::vector<AttachedClient> Daemon::attachedClients(uint32_t sessionId) const {
  std::vector<AttachedClient> attached;
  if (sessionId == 0) return attached;
  for (const Client& client : clientTable.clients) {
    if (client.greeted && !client.closing && holdsSessionBinding(client, sessionId)) {
      attached.push_back({client.clientId, static_cast<uint8_t>(clientIsAgent(client) ? 1 : 0)});
    }
  }
  return attached;
}

std::vector<AttachedClient> Daemon::attendingClients(uint32_t sessionId) const {
  std::vector<AttachedClient> attending;
  for (const AttachedClient& attached : attachedClients(sessionId)) {
    const auto client = std::find_if(clientTable.clients.begin(), clientTable.clients.end(),
                                     [&](const Client& c) { return c.clientId == attached.clientId; });
    if (client != clientTable.clients.end() && attendsSession(*client, sessionId)) attending.push_back(attached);
  }
  return attending;
}

std::optional<U128> Daemon::drivingClientIdentity(const Session& session) const {
  if (!session.paneState) return std::nullopt;
  const auto watching = std::find_if(clientTable.clients.begin(), clientTable.clients.end(), [&](const Client& c) {
    return c.greeted && !c.closing && c.stallDeadline == 0 && holdsSessionBinding(c, session.id) && c.attachment &&
           c.attachment->state == AttachmentState::Attached;
  });
  if (watching == clientTable.clients.end()) return std::nullopt;
  // Somebody attached watches the pane; what is addressed to its driver goes
  // to nobody in particular (a zero identity) while none qualifies.
  const std::size_t designated = designatedClientIndex(session);
  if (designated < clientTable.clients.size() && clientTable.clients[designated].attachment)
    return clientTable.clients[designated].attachment->clientIdentity;
  return U128{};
}

void Daemon::takeDriverKind(Session& session) {
  bool any = false;
  uint8_t highest = 0;
  for (const Client& client : clientTable.clients) {
    if (client.closing || !holdsSessionBinding(client, session.id) || !clientHoldsScopes(client, kScopeDrive)) continue;
    highest = std::max(highest, clientPersonKind(client));
    any = true;
  }
  if (any) {
    session.driverKind = highest;
    session.highestDriverKind = std::max(session.highestDriverKind, highest);
  }
  // The trust level never falls below the least trusted driver the session
  // has had: a remote driver's output may still sit in the program.
  session.driverKind = std::max(session.driverKind, session.highestDriverKind);
  if (session.terminal) session.terminal->hooks.policyLevel = session.driverKind;
}

std::size_t Daemon::clientGreetedAs(const Session& session, ClientIdentity identity) const {
  if (identity.first == 0 && identity.second == 0) return clientTable.clients.size();
  const U128 wanted{identity.first, identity.second};
  for (std::size_t i = 0; i < clientTable.clients.size(); ++i) {
    const Client& client = clientTable.clients[i];
    const AttachmentRecord* record = greetingRecordOf(client);
    if (record != nullptr && record->clientIdentity == wanted && !client.closing &&
        holdsSessionBinding(client, session.id)) {
      return i;
    }
  }
  return clientTable.clients.size();
}

void Daemon::takeWriterAsDriver(Session& session, const Client& writer) {
  setDrivingClient(session, writer.clientId);
  if (!session.terminal) return;
  const uint8_t kind = clientPersonKind(writer);
  session.terminal->hooks.policyLevel = kind;
  session.policyHook.principal = clientPrincipalText(writer);
  session.highestDriverKind = std::max(session.highestDriverKind, kind);
}

}  // namespace talvenrik
