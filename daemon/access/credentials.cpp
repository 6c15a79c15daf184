// Token standing in a running daemon: credential reloads and expiry, the
// attachment identities served under a token, and the activity history a
// token's use is recorded in.

#include <ctime>
#include <string>
#include <vector>

#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "daemon/access/store_files.h"
#include "protocol/greeting/welcome.h"

namespace talvenrik {

namespace {

constexpr uint8_t kTokenExpired = codeOf(FarewellCode::TokenExpired);
constexpr uint8_t kTokenRevoked = codeOf(FarewellCode::TokenRevoked);
constexpr std::size_t kUsedByLimit = 128;

uint64_t nowUnixSeconds() { return static_cast<uint64_t>(::time(nullptr)); }

bool expiredAt(uint64_t expiry, uint64_t now) { return expiry != 0 && expiry <= now; }

// Compares every byte, so that the time taken does not tell how much of a
// fingerprint matched.
bool sameFingerprint(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<uint8_t>(a[i] ^ b[i]);
  return difference == 0;
}

const TokenStoreEntry* entryOf(const std::vector<TokenStoreEntry>& store, std::string_view fingerprint) {
  const TokenStoreEntry* match = nullptr;
  for (const TokenStoreEntry& entry : store) {
    if (sameFingerprint(entry.fingerprint, fingerprint) && match == nullptr) match = &entry;
  }
  return match;
}

}  // namespace

void Daemon::expireCredentials() {
  const uint64_t now = nowUnixSeconds();
  for (std::size_t i = clientTable.clients.size(); i-- > 0;) {
    if (i >= clientTable.clients.size()) continue;
    const Client& client = clientTable.clients[i];
    if (client.hasToken && client.tokenExpiry != 0 && static_cast<uint64_t>(client.tokenExpiry) <= now &&
        !client.closing && !client.disconnected) {
      disconnectClient(i, kTokenExpired);
    }
  }
  for (std::size_t i = tokenState.tokenWatch.size(); i-- > 0;) {
    if (i < tokenState.tokenWatch.size() && expiredAt(tokenState.tokenWatch[i].expiry, now))
      forgetAttachmentIdentity(tokenState.tokenWatch[i].identity);
  }
}

void Daemon::reloadCredentialsAndConsent() {
  consentState.consentEntries.clear();
  consentState.consentStore.load(consentState.consentEntries);
  reloadCredentials();
}

void Daemon::reloadCredentials() {
  const uint64_t now = nowUnixSeconds();
  // An unreadable store holds no token here: every token client ends.
  const std::vector<TokenStoreEntry> store = readTokenStore(tokenState.tokenStorePath);
  for (std::size_t i = clientTable.clients.size(); i-- > 0;) {
    if (i >= clientTable.clients.size()) continue;
    const Client& client = clientTable.clients[i];
    // Every token client is checked: no connection here proves its standing
    // another way.
    if (!client.hasToken || client.tokenFingerprint.empty() || client.tokenStoreExempt) continue;
    const TokenStoreEntry* entry = entryOf(store, client.tokenFingerprint);
    if (entry != nullptr && !expiredAt(entry->expiry, now)) continue;
    if (!client.closing && !client.disconnected) disconnectClient(i, kTokenRevoked);
  }
  for (std::size_t i = tokenState.tokenWatch.size(); i-- > 0;) {
    if (i >= tokenState.tokenWatch.size()) continue;
    TokenWatchEntry& watched = tokenState.tokenWatch[i];
    if (watched.syncConnection) continue;
    const TokenStoreEntry* entry = entryOf(store, watched.fingerprint);
    if (entry == nullptr || expiredAt(entry->expiry, now) || (watched.scopes & ~entry->scopes) != 0) {
      forgetAttachmentIdentity(watched.identity);
      continue;
    }
    if (entry->expiry != 0 && (watched.expiry == 0 || watched.expiry >= entry->expiry)) watched.expiry = entry->expiry;
  }
  // Who holds which pane under which standing may have changed with the
  // store: every attached client is sent its pane directory afresh.
  for (Client& client : clientTable.clients) {
    if (client.attachment) client.attachment->presencePending = true;
  }
}

void Daemon::watchTokenAttachment(const Client& client) {
  if (!client.hasToken || client.tokenFingerprint.empty() || !client.attachment) return;
  const AttachmentRecord* record = client.attachment->attachmentRecord;
  if (record == nullptr || record->identity.isZero()) return;
  for (const TokenWatchEntry& entry : tokenState.tokenWatch) {
    if (entry.identity == record->identity) return;
  }
  TokenWatchEntry entry{record->identity, client.tokenScopes, client.tokenFingerprint,
                        static_cast<uint64_t>(client.tokenExpiry), client.tokenStoreExempt};
  entry.checked = !client.tokenStoreExempt;
  entry.actsForPerson = client.actsForPerson;
  tokenState.tokenWatch.push_back(std::move(entry));
}

void Daemon::forgetAttachmentIdentity(U128 identity) {
  // Pane states let go of the identity's cursors and viewer entries once its
  // record is gone; the clients that hold or link the record end.
  for (std::size_t i = 0; i < clientTable.clients.size(); ++i) {
    Client& client = clientTable.clients[i];
    const bool holds = client.attachment && client.attachment->attachmentRecord != nullptr &&
                       client.attachment->attachmentRecord->identity == identity;
    const AttachmentRecord* record = attachmentBook.attachmentTable.findByIdentity(identity);
    const bool linked = record != nullptr && record->linkState == AttachmentRecord::LinkState::Live &&
                        record->liveSerial == client.clientId;
    if (!holds && !linked) continue;
    if (holds) client.attachment->close();
    // A client already told why it ends keeps the time to read it.
    if (client.disconnected && client.drainDeadline == 0) client.drainDeadline = monotonicMilliseconds() + kDrainDeadlineMs;
    removeClient(i);
  }
  std::erase_if(tokenState.tokenWatch, [&](const TokenWatchEntry& entry) { return entry.identity == identity; });
  // Nothing comes back under the identity: the input it left queued in the
  // panes goes with it, as when its place expires.
  attachmentBook.attachmentTable.forget(identity);
  forgetRemovedAttachments();
}

void Daemon::releaseClientAttachment(std::size_t index) {
  if (index >= clientTable.clients.size()) return;
  Client& client = clientTable.clients[index];
  if (!client.attachment) return;
  const AttachmentRecord* record = client.attachment->attachmentRecord;
  if (record != nullptr && record->linkState == AttachmentRecord::LinkState::Live &&
      record->liveSerial == client.clientId) {
    forgetAttachmentIdentity(record->identity);
  } else {
    client.attachment->close();
  }
}

void Daemon::restartClientStream(std::size_t index, std::string_view farewellText) {
  if (index >= clientTable.clients.size()) return;
  if (!clientTable.clients[index].attachment) {
    removeClient(index);
    return;
  }
  const uint32_t clientId = clientTable.clients[index].clientId;
  releaseAgentAttachmentsOfClient(clientId);
  if (clientTable.clients[index].attachment->state != AttachmentState::Closing)
    clientTable.clients[index].attachment->fail(0, farewellText);
  // The Farewell leaves the attachment before the attachment lets go of its
  // queue.
  drainAttachmentFrames(index);
  if (index >= clientTable.clients.size() || clientTable.clients[index].clientId != clientId) return;
  withdrawInputGrants(clientTable.clients[index]);
  releaseClientAttachment(index);
  if (index >= clientTable.clients.size() || clientTable.clients[index].clientId != clientId) return;
  Client& client = clientTable.clients[index];
  client.closing = false;
  drainAttachmentFrames(index);
  if (index >= clientTable.clients.size()) return;
  const uint64_t now = monotonicMilliseconds();
  clientTable.clients[index].stallSince = now;
  clientTable.clients[index].stallDeadline = now + kStallStepMs;
  clientTable.clients[index].stallPending = clientQueuedBytes(index);
  flushClientOutput(index);
}

void Daemon::recordTokenUse(const Client& client) {
  if (!client.hasToken || client.resumedConnection || client.tokenStoreExempt || client.tokenFingerprint.empty()) return;
  UniqueFd lock = lockStoreFile(tokenState.tokenStorePath);
  if (!lock.valid()) {
    tokenState.managementMetadataFailed = true;
    return;
  }
  ManagementMetadata history;
  readManagementMetadata(history, tokenState.tokenStorePath);
  const std::string user =
      client.peerExecutablePath.empty() ? std::string("Remote client") : client.peerExecutablePath.substr(0, kUsedByLimit);
  if (!recordManagementUse(history, tokenKey(client.tokenFingerprint), nowUnixSeconds(), user)) {
    tokenState.managementMetadataFailed = true;
  }
}

}  // namespace talvenrik
