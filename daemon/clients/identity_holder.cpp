// Which attached person holds an attachment identity. An attachment asks
// while it sends a checkpoint, to learn about another of the person's
// connections; the answer is given only between verified, attached persons
// and names only panes both are bound to.

#include <algorithm>
#include <ctime>

#include "daemon/daemon.h"

namespace talvenrik {

namespace {

// Greeted, open and not stalled.
bool holderReachable(const Client& client) {
  return client.attachment && client.greeted && !client.closing && client.stallDeadline == 0;
}

}  // namespace

// Gives an empty answer for each failed condition without saying which one failed; engaged is set
// at the very end, so a caller can tell a full answer by it.
IdentityHolder Daemon::describeIdentityHolder(uint32_t requester, U128 identity, bool self,
                                              std::span<const U128> panes) const {
  const auto asking = std::find_if(clientTable.clients.begin(), clientTable.clients.end(),
                                   [&](const Client& client) { return client.clientId == requester; });
  if (asking == clientTable.clients.end() || !holderReachable(*asking) || !clientIsAttachedPerson(*asking)) return {};
  if (!self && panes.empty()) return {};
  const AttachmentRecord* own = asking->attachment->attachmentRecord;
  // The asker's own record must be live and be the very one the table finds for its identity; a
  // stale record earns no answer.
  if (own == nullptr || own->linkState != AttachmentRecord::LinkState::Live ||
      attachmentBook.attachmentTable.findByIdentity(own->identity) != own) {
    return {};
  }

  const auto holder = std::find_if(clientTable.clients.begin(), clientTable.clients.end(), [&](const Client& client) {
    if (!holderReachable(client) || !clientIsAttachedPerson(client)) return false;
    const AttachmentRecord* record = client.attachment->attachmentRecord;
    // liveSerial ties the record to one connection, so another client that still points at the
    // same record is not taken for the holder.
    return record != nullptr && record->identity == identity &&
           record->linkState == AttachmentRecord::LinkState::Live && record->liveSerial == client.clientId &&
           attachmentBook.attachmentTable.findByIdentity(identity) == record;
  });
  // The asker must say rightly whether it means itself: self set while another connection holds
  // the identity, or unset while the asker holds it, ends empty.
  if (holder == clientTable.clients.end() || (holder == asking) != self) return {};

  IdentityHolder answer;
  answer.connection = holder->clientId;
  answer.peerPid = holder->peerPid > 0 ? static_cast<uint32_t>(holder->peerPid) : 0;
  // Without a known process id the path is left empty as well.
  if (answer.peerPid != 0) answer.executablePath = holder->peerExecutablePath;
  answer.tokenId = holder->tokenFingerprint;
  answer.principal = clientPrincipalText(*holder);
  answer.overQuic = holder->isLocal == 0 ? 1 : 0;
  const bool agent = clientIsAgent(*holder) && !answer.principal.empty();
  const bool standing = agent && std::find(consentState.consentEntries.begin(), consentState.consentEntries.end(),
                                           answer.principal) != consentState.consentEntries.end();
  for (const U128& pane : panes) {
    const auto session = std::find_if(
        sessionTable.sessions.begin(), sessionTable.sessions.end(), [&](const std::unique_ptr<Session>& s) {
          return s->paneState && s->paneState->paneIdentity == pane && holdsSessionBinding(*holder, s->id) &&
                 holdsSessionBinding(*asking, s->id);
        });
    // One pane that the two are not both bound to voids the whole answer, including the panes
    // already gathered.
    if (session == sessionTable.sessions.end()) return {};
    uint8_t relation = 0;
    // A standing consent entry goes before authorship, so an agent that has one and also created
    // the session is reported with 2, not 1.
    if (standing) {
      relation = 2;
    } else if (agent && (*session)->creatorPrincipal && *(*session)->creatorPrincipal == answer.principal) {
      relation = 1;
    }
    answer.panes.push_back({pane, relation});
  }
  answer.engaged = 1;
  return answer;
}

}  // namespace talvenrik
