// The person's management view: who is connected, what has been granted and
// which access tokens exist, and the calls that cut a connection, take back a
// grant, or issue and revoke a token. The token store is shared with the
// token command line, so every change to it is made under its lock.

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "core/control_paths.h"
#include "core/host_helpers.h"
#include "core/sha256.h"
#include "daemon/daemon.h"
#include "daemon/access/store_files.h"
#include "daemon/control/control_scan.h"
#include "rpc/reply_builders.h"

namespace talvenrik {

namespace {

// Shared by three cases: the lock can't be had, no store path is set, or the store is there but
// unreadable. In each of them nothing has been written, so the same call can simply be made again.
constexpr std::string_view kTokenStoreBusy = "The token store is busy or inaccessible; retry";
constexpr std::string_view kTokenStoreUncommitted = "Could not commit the token store";
// Goes out with a Success status, not a failure: the new store is in place and only its durability
// is open, so the caller must not repeat the change.
constexpr std::string_view kStoreUnconfirmed = "Saved; the filesystem could not confirm crash durability";
constexpr std::string_view kPermissionStoreUncommitted = "Could not commit the permission store";
// Checked before a new entry is added: with 1023 entries one more token is issued, with 1024 the
// call is refused.
constexpr std::size_t kTokenStoreCapacity = 1024;

// The position is the meaning: both tables are indexed by stored numbers, so a word can't be moved
// or inserted without changing what existing grants and clients are shown as.
constexpr std::array<std::string_view, 3> kPersonKindWords = {"Local", "Agent", "Remote"};
constexpr std::array<std::string_view, 3> kLifetimeWords = {"Once", "Session", "Always"};

// A kind above 2 is clamped to the last word, so 7 reads as "Remote" and the index can't leave the
// table.
std::string_view personKindWord(uint8_t kind) { return kPersonKindWords[std::min<std::size_t>(kind, 2)]; }

// Code 3, level 1 and principal "p" give "capability:3:1:p". The listing hands this text out and
// revokeManagedGrant builds it again to find the grant, so both must use this one function. The
// history key is also made from it, so a new format would lose the link to recorded times.
std::string capabilityGrantIdentifier(const CapabilityKey& key) {
  return "capability:" + std::to_string(key.code) + ":" + std::to_string(key.level) + ":" + key.principal;
}
std::string attachGrantIdentifier(std::string_view principal) { return "attach:" + std::string(principal); }
// Session 12 and principal "p" give "session:12:p". With the principal in the text, an identifier
// from an old listing no longer matches once the session's grant belongs to someone else.
std::string sessionGrantIdentifier(uint32_t session, std::string_view principal) {
  return "session:" + std::to_string(session) + ":" + std::string(principal);
}

// Returns the first entry with this key, or null. The pointer leads into history.entries, so it
// holds only while that history lives and its entries aren't changed.
const ManagementEntry* historyOf(const ManagementMetadata& history, std::string_view key) {
  const auto found = std::find_if(history.entries.begin(), history.entries.end(),
                                  [&](const ManagementEntry& entry) { return entry.key == key; });
  return found == history.entries.end() ? nullptr : &*found;
}

// 32 bytes of the system's secure random source: getrandom, or /dev/urandom
// where the call is not there.
bool secureRandomBytes(std::array<uint8_t, 32>& bytes) {
  // Counts across both sources: each call may deliver fewer bytes than asked for, and the next one
  // goes on where the last stopped.
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else if (got < 0 && errno == ENOSYS) {
      // Only a kernel without the call leads on to the device file; any other error ends in
      // failure rather than in a second try elsewhere.
      break;
    } else {
      return false;
    }
  }
  if (filled == bytes.size()) return true;
  UniqueFd source(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!source.valid()) return false;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(source.get(), bytes.data() + filled, bytes.size() - filled);
    // End of file counts as failure, since a short secret must not pass for a full one. An
    // interrupted read gets past this test, adds nothing below and is tried again.
    if (got <= 0 && !(got < 0 && errno == EINTR)) return false;
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  return true;
}

// Replaces status and detail together, so no old detail stays beside a new status. The tag, the
// instance, the lists and an issued token are left as they were.
ManagementResult& settleResult(ManagementResult& result, ManagementStatus status, std::string_view detail) {
  result.status = static_cast<uint8_t>(status);
  result.detail = detail;
  return result;
}

}  // namespace

// One test for listing, disconnecting and revoking, so that a client shown in the listing is one
// that can be cut, and a client already on its way out is neither shown nor cut again.
bool Daemon::managedClientListed(const Client& client) const {
  return client.greeted && !client.closing && !client.disconnected && client.drainDeadline == 0;
}

// Carries out one request and returns its outcome. Stores and grants are changed here at once, but
// connections aren't: clients to cut and the need to reload credentials are only noted in
// followUp, and the caller acts on them after its answer. The manager must be a reference into
// clientTable.clients, because the self checks compare addresses.
ManagementResult Daemon::manage(const Client& manager, const ManagementRequest& request,
                                ManagementFollowUp& followUp) {
  ManagementResult result;
  result.tag = request.tag;
  result.daemonInstance = hostFacts.instanceId;
  result.status = static_cast<uint8_t>(ManagementStatus::Invalid);
  // Comes before everything else, because client and session numbers belong to one run of the
  // daemon: after a restart the same number could name another client.
  if (request.daemonInstance != hostFacts.instanceId) {
    return settleResult(result, ManagementStatus::Invalid, "The host restarted; refresh before making changes");
  }
  // Turned away before the cast below, so the switch isn't given a number past the last method.
  if (request.method >= kManagementMethodCount) {
    return settleResult(result, ManagementStatus::Invalid, "Unknown management operation");
  }
  switch (static_cast<ManagementMethod>(request.method)) {
    case ManagementMethod::List:
      // The other hosts of the control directory see the listing as a
      // connection of this user that comes and goes.
      scanControlDirectory(probeEachDaemonSocket, nullptr);
      // What runs in each pane, as the listing's readers are shown it.
      for (const std::unique_ptr<Session>& session : sessionTable.sessions) session->refreshProcessSummary(*this);
      listManagedState(manager, result);
      return result;
    case ManagementMethod::DisconnectClient: {
      // The listing's own test is applied again, so a client that began to close after the listing
      // was read is answered with NotFound.
      const auto found = std::find_if(
          clientTable.clients.begin(), clientTable.clients.end(),
          [&](const Client& client) { return client.clientId == request.client && managedClientListed(client); });
      if (found == clientTable.clients.end())
        return settleResult(result, ManagementStatus::NotFound, "This client is no longer attached");
      if (&*found == &manager) {
        return settleResult(result, ManagementStatus::Invalid, "The management connection cannot disconnect itself");
      }
      // An agent's manage scope covers other agents, not the person's own
      // app: cutting the person off is not a change an agent makes alone.
      if (clientIsAgent(manager) && !clientIsAgent(*found)) {
        return settleResult(result, ManagementStatus::Refused, "Only the person can disconnect the person's own app");
      }
      // Only noted: cutting the client here would come before the manager has its answer.
      followUp.disconnect.push_back(request.client);
      return settleResult(result, ManagementStatus::Success, "");
    }
    case ManagementMethod::RevokeGrant:
      revokeManagedGrant(request.identity, result, followUp);
      return result;
    case ManagementMethod::IssueToken:
      issueManagedToken(manager, request, result);
      return result;
    case ManagementMethod::RevokeToken:
      revokeManagedToken(request.identity, result, followUp);
      return result;
    // Leaves the switch for the refusal below. A call through serveHostManagement doesn't get this
    // far, as managementSelectors turns this method away first.
    case ManagementMethod::TerminateSession:
      break;
  }
  return settleResult(result, ManagementStatus::Refused, "Session termination requires the typed host.session.terminate call");
}

// Fills the clients, then the grants from their three places, then the tokens, and joins times and
// names from the history last. The status is Success from the start: trouble with the history only
// adds a detail, since the listing is still of use without it. The manager's own connection is
// left out, as it can't disconnect itself.
void Daemon::listManagedState(const Client& manager, ManagementResult& result) const {
  result.status = static_cast<uint8_t>(ManagementStatus::Success);
  for (const Client& client : clientTable.clients) {
    if (&client == &manager || !managedClientListed(client)) continue;
    std::string identity = clientPrincipalText(client);
    const std::string_view label = workspaceTable.labelRegistry.find(ObjectKind::Client, client.clientId);
    // The fields are set in the order written, so identity must stay last: the label may still
    // copy it before it is moved away. A client without a label is shown by its identity, and a
    // negative connection time becomes 0 instead of a huge unsigned number.
    result.clients.push_back(ManagedClient{
        .client = client.clientId,
        .session = client.boundSession,
        .attachedUnix = static_cast<uint64_t>(std::max<int64_t>(client.connectedUnixSeconds, 0)),
        .principal = std::string(personKindWord(clientPersonKind(client))),
        .label = label.empty() ? identity : std::string(label),
        .transport = client.isLocal != 0 ? "AF_UNIX" : "QUIC",
        .identity = std::move(identity),
    });
  }

  // The level in the key chooses the origin word. The time and the giver stay 0 and empty here and
  // are filled in from the history further down, if it has an entry.
  for (const auto& [key, grant] : consentState.capabilityGrants) {
    result.grants.push_back(ManagedGrant{
        .identifier = capabilityGrantIdentifier(key),
        .capability = std::string(capabilityDescription(key.code)),
        .origin = std::string(personKindWord(key.level)),
        .identity = key.principal,
        .lifetime = std::string(kLifetimeWords[std::min<std::size_t>(grant.lifetime, 2)]),
        .session = grant.session,
        .grantedUnix = 0,
        .grantedBy = {},
    });
  }
  // A consent entry is nothing but a principal, so the other columns are fixed; session 0 says
  // that it isn't tied to one session.
  for (const std::string& principal : consentState.consentEntries) {
    result.grants.push_back(ManagedGrant{.identifier = attachGrantIdentifier(principal),
                                         .capability = "Attach to sessions",
                                         .origin = "Agent",
                                         .identity = principal,
                                         .lifetime = "Always",
                                         .session = 0,
                                         .grantedUnix = 0,
                                         .grantedBy = {}});
  }
  for (const std::unique_ptr<Session>& session : sessionTable.sessions) {
    // Both the held flag and a known creator are needed, as in revokeManagedGrant: without the
    // creator no identifier could be built to revoke it by.
    if (!session->grantHeld || !session->creatorPrincipal) continue;
    result.grants.push_back(ManagedGrant{.identifier = sessionGrantIdentifier(session->id, *session->creatorPrincipal),
                                         .capability = "Attach to this session",
                                         .origin = "Agent",
                                         .identity = *session->creatorPrincipal,
                                         .lifetime = "Session",
                                         .session = session->id,
                                         .grantedUnix = 0,
                                         .grantedBy = {}});
  }

  ManagementMetadata history;
  readManagementMetadata(history, tokenState.tokenStorePath);
  // issueManagedToken raises managementMetadataFailed when its history write fails, so a listing
  // can report the gap even if the history itself loads well.
  if (!history.loaded || tokenState.managementMetadataFailed)
    result.detail = "Some activity history could not be recorded";
  for (ManagedGrant& grant : result.grants) {
    // A grant "session:12:p" is looked up as "grant:session:12:p". Without an entry the time stays
    // 0 and the giver empty, which means not known rather than granted at time 0.
    if (const ManagementEntry* entry = historyOf(history, "grant:" + grant.identifier)) {
      grant.grantedUnix = entry->managedAt;
      grant.grantedBy = entry->managedBy;
    }
  }
  for (TokenStoreEntry& token : readTokenStore(tokenState.tokenStorePath)) {
    ManagedToken listed{.fingerprint = std::move(token.fingerprint),
                        .label = std::move(token.label),
                        .scopes = token.scopes,
                        .expiryUnix = token.expiry,
                        .createdUnix = 0,
                        .lastUsedUnix = 0,
                        .lastUsedBy = {}};
    // Looks up by listed.fingerprint because token.fingerprint was moved from just above. tokenKey
    // is also what issueManagedToken records under, so the two must go on sharing it.
    if (const ManagementEntry* entry = historyOf(history, tokenKey(listed.fingerprint))) {
      listed.createdUnix = entry->managedAt;
      listed.lastUsedUnix = entry->usedAt;
      listed.lastUsedBy = entry->usedBy;
    }
    result.tokens.push_back(std::move(listed));
  }
}

// Looks through capability grants, attach consents and session grants in turn, building each one's
// identifier and comparing it whole; the text is never taken apart. The different prefixes keep
// the three kinds from matching each other. The first match settles the result and returns, and if
// none matches the NotFound set at the start stands.
void Daemon::revokeManagedGrant(const std::string& identifier, ManagementResult& result,
                                ManagementFollowUp& followUp) {
  settleResult(result, ManagementStatus::NotFound, "This grant no longer exists");
  // Notes the principal's agent connections for cutting. Without a session it takes them all; with
  // session 7 it takes an agent bound to 7, whether as its main session or a further one, and
  // passes over an agent that is only in session 9.
  const auto disconnectAgents = [&](std::string_view principal, std::optional<uint32_t> session) {
    for (const Client& client : clientTable.clients) {
      if (!managedClientListed(client) || !clientIsAgent(client) || clientPrincipalText(client) != principal) continue;
      if (session && client.boundSession != *session && !client.boundTo(*session)) continue;
      followUp.disconnect.push_back(client.clientId);
    }
  };

  for (auto it = consentState.capabilityGrants.begin(); it != consentState.capabilityGrants.end(); ++it) {
    if (capabilityGrantIdentifier(it->first) != identifier) continue;
    // A full copy, because erasing ends the iterator and everything it points to, while the key
    // and the grant are needed afterwards for the cleanup or for putting the grant back.
    const auto taken = *it;
    consentState.capabilityGrants.erase(it);
    // Only lasting grants are in the file; the others need no write.
    if (taken.second.lifetime == kGrantLasting && !consentState.grantStore.write(consentState.capabilityGrants)) {
      // The store is written from the whole map, so the grant had to be taken out first. When the
      // write fails it goes back in, and memory and file again agree that the grant stands.
      consentState.capabilityGrants.insert(taken);
      settleResult(result, ManagementStatus::Failed, kPermissionStoreUncommitted);
      return;
    }
    // Comes only after the write has succeeded, so a failed revocation leaves the agent's
    // attachments alone. Unlike the two kinds below, a capability grant puts no client on the
    // disconnect list.
    forgetIdentityEntries(taken.first.principal);
    releaseAgentAttachmentsOfPrincipal(taken.first.principal);
    settleResult(result, ManagementStatus::Success, "");
    return;
  }

  for (auto it = consentState.consentEntries.begin(); it != consentState.consentEntries.end(); ++it) {
    if (attachGrantIdentifier(*it) != identifier) continue;
    // Kept as an index, since erasing makes the iterator useless.
    const auto position = it - consentState.consentEntries.begin();
    std::string principal = std::move(*it);
    consentState.consentEntries.erase(it);
    if (!consentState.consentStore.write(consentState.consentEntries)) {
      // Restores the old order as well as the entry: with A, B, C and B taken out, position 1 puts
      // B back between A and C.
      consentState.consentEntries.insert(consentState.consentEntries.begin() + position, principal);
      settleResult(result, ManagementStatus::Failed, kPermissionStoreUncommitted);
      return;
    }
    forgetIdentityEntries(principal);
    releaseAgentAttachmentsOfPrincipal(principal);
    // An attach consent holds for no single session, so the principal's agents are cut wherever
    // they are bound.
    disconnectAgents(principal, std::nullopt);
    settleResult(result, ManagementStatus::Success, "");
    return;
  }

  for (const std::unique_ptr<Session>& session : sessionTable.sessions) {
    if (!session->grantHeld || !session->creatorPrincipal ||
        sessionGrantIdentifier(session->id, *session->creatorPrincipal) != identifier) {
      continue;
    }
    // Copied before the reset below destroys the string; each step after it needs the name.
    const std::string principal = *session->creatorPrincipal;
    session->grantHeld = false;
    session->creatorPrincipal.reset();
    // The creator's capability grants for this session go with its hold on the session. An empty
    // principal is passed over here, so it can't be used to match grants.
    if (!principal.empty()) eraseSessionCapabilityGrants(consentState.capabilityGrants, principal, session->id);
    forgetIdentityEntries(principal);
    // Narrower than the two cases above: the principal keeps its attachments to other sessions.
    releaseAgentAttachmentsOfPrincipalOnSession(principal, session->id);
    disconnectAgents(principal, session->id);
    settleResult(result, ManagementStatus::Success, "");
    return;
  }
}

// Adds one token and puts its secret into the result. The lock comes before the load and is held
// until the function returns: the store is written back whole, so an entry added by another
// process between the load and the write would be lost. No check that fails has changed anything,
// and the secret is handed over only once its entry is in the store.
void Daemon::issueManagedToken(const Client& manager, const ManagementRequest& request, ManagementResult& result) {
  UniqueFd lock = lockStoreFile(tokenState.tokenStorePath);
  if (tokenState.tokenStorePath.empty() || !lock.valid()) {
    settleResult(result, ManagementStatus::Failed, kTokenStoreBusy);
    return;
  }
  // A store that is there but cannot be read is left alone: written back
  // with the new token, it would lose every other one.
  TokenStoreContents store = loadTokenStore(tokenState.tokenStorePath);
  if (store.state == StoreState::Unreadable) {
    settleResult(result, ManagementStatus::Failed, kTokenStoreBusy);
    return;
  }
  // Clock time is brought down to whole seconds, the unit of the expiry: 5999 becomes 5, so an
  // expiry of 5 is refused and 6 is accepted.
  const auto now = static_cast<uint64_t>(loopState.wallClock() / 1000);
  if (!isWellFormedTokenLabel(request.label) || request.scopes == 0 || request.expiryUnix <= now) {
    settleResult(result, ManagementStatus::Invalid, "Choose a label, explicit scopes, and a future expiry");
    return;
  }
  // Counts the entries as loaded, whatever their expiry, so a token past its time still takes up a
  // place until it is revoked.
  if (store.entries.size() >= kTokenStoreCapacity) {
    settleResult(result, ManagementStatus::Invalid, "Revoke an unused token before issuing another");
    return;
  }
  std::array<uint8_t, 32> secret{};
  if (!secureRandomBytes(secret)) {
    settleResult(result, ManagementStatus::Failed, "Could not obtain secure randomness");
    return;
  }
  std::string token = hexEncode(secret);
  // The hash is taken over the 64 hex characters, not over the 32 raw bytes, so a check must hash
  // the token as it is presented. Only this fingerprint goes into the store, and the token itself
  // can't be got back from there.
  const std::string fingerprint = sha256Hex(token);
  store.entries.push_back(TokenStoreEntry{fingerprint, request.scopes, request.expiryUnix, request.label});
  const StoreWrite written = writeTokenStoreFile(tokenState.tokenStorePath, store.entries);
  // Returns before issuedToken is set, so a caller never receives a secret whose entry wasn't
  // saved.
  if (written == StoreWrite::Failed) {
    settleResult(result, ManagementStatus::Failed, kTokenStoreUncommitted);
    return;
  }
  settleResult(result, ManagementStatus::Success, written == StoreWrite::Unconfirmed ? kStoreUnconfirmed : "");
  result.issuedToken = std::move(token);

  ManagementMetadata history;
  readManagementMetadata(history, tokenState.tokenStorePath);
  // Person kind 0 is the local one and is recorded by the daemon's user id; anyone else by their
  // principal.
  const std::string actor =
      clientPersonKind(manager) == 0 ? localOwnerActor(::getuid()) : clientPrincipalText(manager);
  // The token is already valid at this point, so a lost history entry doesn't turn the result into
  // a failure: status and secret stay, and only the detail changes, in place of a durability
  // notice if there was one.
  if (!recordManagementActivity(history, tokenKey(fingerprint), now, actor)) {
    result.detail = "Token created, but its activity history could not be recorded";
    tokenState.managementMetadataFailed = true;
  }
}

// Takes the lock before the load for the same reason as issueManagedToken. Removing the entry
// doesn't reach credentials already loaded, so success also sets tokenRevoked for the caller to
// act on.
void Daemon::revokeManagedToken(const std::string& fingerprint, ManagementResult& result,
                                ManagementFollowUp& followUp) {
  UniqueFd lock = lockStoreFile(tokenState.tokenStorePath);
  if (tokenState.tokenStorePath.empty() || !lock.valid()) {
    settleResult(result, ManagementStatus::Failed, kTokenStoreBusy);
    return;
  }
  TokenStoreContents store = loadTokenStore(tokenState.tokenStorePath);
  if (store.state == StoreState::Unreadable) {
    settleResult(result, ManagementStatus::Failed, kTokenStoreBusy);
    return;
  }
  // Removes every entry with this fingerprint, so a duplicate can't keep the token alive. With
  // none found the store isn't rewritten.
  if (std::erase_if(store.entries, [&](const TokenStoreEntry& entry) { return entry.fingerprint == fingerprint; }) ==
      0) {
    settleResult(result, ManagementStatus::NotFound, "This token no longer exists");
    return;
  }
  const StoreWrite written = writeTokenStoreFile(tokenState.tokenStorePath, store.entries);
  if (written == StoreWrite::Failed) {
    settleResult(result, ManagementStatus::Failed, kTokenStoreUncommitted);
    return;
  }
  settleResult(result, ManagementStatus::Success, written == StoreWrite::Unconfirmed ? kStoreUnconfirmed : "");
  // Set only after the write, because a reload from an unchanged store would bring the token back.
  followUp.tokenRevoked = true;
}

}  // namespace talvenrik

namespace talvenrik {

namespace {

// One text for every fault in the selectors; the caller isn't told which of them was wrong.
constexpr std::string_view kSelectorRefusal =
    "host administration requires bounded selectors and a nonzero canonical daemon incarnation";

// "daemonInstance": 1 to 20 characters of a nonzero u64 written canonically.
std::optional<uint64_t> canonicalInstance(const JsonValue& params) {
  const JsonValue* pin = params.find("daemonInstance");
  // Text is required because a JSON number read as a double is exact only up to 2^53. Twenty
  // characters are enough for the largest u64, 18446744073709551615.
  if (pin == nullptr || pin->kind != JsonKind::String || pin->string.empty() || pin->string.size() > 20) {
    return std::nullopt;
  }
  const std::optional<uint64_t> value = parseDecimalU64(pin->string);
  // Printing the value again must give the same text, so each instance has one spelling: "7"
  // passes, while "007" would come back as "7" and is refused.
  if (!value || *value == 0 || std::to_string(*value) != pin->string) return std::nullopt;
  return value;
}

// The call's selectors as a request; none when one is missing or out of
// bounds.
std::optional<ManagementRequest> managementSelectors(const JsonValue& params, uint8_t selector) {
  if (params.kind != JsonKind::Object) return std::nullopt;
  ManagementRequest request;
  request.method = selector;
  const std::optional<uint64_t> instance = canonicalInstance(params);
  if (!instance) return std::nullopt;
  request.daemonInstance = *instance;
  switch (static_cast<ManagementMethod>(selector)) {
    case ManagementMethod::List:
      break;
    case ManagementMethod::DisconnectClient:
      request.client = numberedObjectMember(params, "client");
      // 0 stands for no usable client number here, so no request with it reaches the client
      // search.
      if (request.client == 0) return std::nullopt;
      break;
    case ManagementMethod::RevokeGrant:
    case ManagementMethod::RevokeToken: {
      // The text is a grant's identifier or a token's fingerprint, depending on the method. Only
      // its presence is checked; one that names nothing is answered later with NotFound, not as a
      // bad request.
      const JsonValue* identity = params.find("identity");
      if (identity == nullptr || identity->kind != JsonKind::String || identity->string.empty()) return std::nullopt;
      request.identity = identity->string;
      break;
    }
    case ManagementMethod::IssueToken: {
      const JsonValue* label = params.find("label");
      const JsonValue* scopes = params.find("scopes");
      const JsonValue* expiry = params.find("expiryUnix");
      if (label == nullptr || label->kind != JsonKind::String || !isWellFormedTokenLabel(label->string)) {
        return std::nullopt;
      }
      // The range is tested before the cast, since converting a double that doesn't fit an int is
      // undefined. Written as a negated range it also refuses a NaN. The cast then shows up
      // fractions: 5.5 becomes 5 and no longer equals the number given.
      if (scopes == nullptr || scopes->kind != JsonKind::Number || !(scopes->number >= 1 && scopes->number <= 127) ||
          scopes->number != static_cast<double>(static_cast<int>(scopes->number))) {
        return std::nullopt;
      }
      if (expiry == nullptr || expiry->kind != JsonKind::String || expiry->string.empty() ||
          expiry->string.size() > 20) {
        return std::nullopt;
      }
      // Only the form is judged here. Whether the time is still ahead is decided in
      // issueManagedToken, against the clock and under the lock.
      const std::optional<uint64_t> when = parseDecimalU64(expiry->string);
      if (!when || *when == 0) return std::nullopt;
      request.label = label->string;
      request.scopes = static_cast<uint8_t>(scopes->number);
      request.expiryUnix = *when;
      break;
    }
    case ManagementMethod::TerminateSession:
      return std::nullopt;
  }
  return request;
}

// The longest answer a change can come to: the longest status word, and its
// detail and issued secret at their longest.
std::optional<JsonValue> largestChangeAnswer(const ManagementRequest& request, uint64_t instance,
                                             const JsonValue* id) {
  ManagementResult widest;
  widest.tag = request.tag;
  widest.daemonInstance = instance;
  widest.detail.assign(kManagementTextLimit, 'x');
  // A secret goes out only with Success, so that status is paired with it here; the other changes
  // carry no secret and are measured with the longer status word.
  if (static_cast<ManagementMethod>(request.method) == ManagementMethod::IssueToken) {
    widest.status = static_cast<uint8_t>(ManagementStatus::Success);
    widest.issuedToken.assign(kManagementTextLimit, 'x');
  } else {
    widest.status = static_cast<uint8_t>(ManagementStatus::NotFound);
  }
  // Built by the same function as the real answer and with the same id, so the wrapping and a long
  // call id count towards the size.
  return managementListing(request, widest, id);
}

}  // namespace

// Answers one administration call. A returned value is a reply for the caller to send; nullopt
// means the answer was already handed to the attachment here, whether or not it was taken. The
// checks run from the caller's rights through the selectors to the room for an answer, and all of
// them come before manage, because after that a change has been made and can no longer be refused.
std::optional<JsonValue> Daemon::serveHostManagement(std::size_t index, DeferredClientActions& deferred,
                                                     uint32_t callId, const JsonRpcRequest& request,
                                                     uint8_t selector) {
  JsonValue reply;
  Client& client = clientTable.clients[index];
  const RpcCaller caller = rpcCallerOf(client);
  if (const RpcError refusal = authorizeCall(findOperation(request.method), request.params, caller);
      refusal.engaged) {
    makeErrorReply(reply, request, refusal.code, refusal.message);
    return reply;
  }
  // A connection can outlast the rights it was opened with, so its authorization and the token's
  // expiry are looked at again for each call.
  if (!clientAuthorizationLive(client) || tokenExpiredNow(client)) {
    makeErrorReply(reply, request, kRpcForbidden, "host administration requires the original live authorization");
    return reply;
  }
  std::optional<ManagementRequest> selectors = managementSelectors(request.params, selector);
  if (!selectors) {
    makeErrorReply(reply, request, kRpcBadRequest, kSelectorRefusal);
    return reply;
  }
  // manage makes the same check, but would report it as a result; here it becomes an RPC error,
  // and no answer has to be measured for it.
  if (selectors->daemonInstance != hostFacts.instanceId) {
    makeErrorReply(reply, request, kRpcForbidden, "the host restarted; refresh before making changes");
    return reply;
  }
  // A caller hands on only what it holds: a token with a scope its issuer
  // lacks would let a caller raise itself.
  if (selectors->method == static_cast<uint8_t>(ManagementMethod::IssueToken) &&
      !clientHoldsScopes(client, selectors->scopes)) {
    makeErrorReply(reply, request, kRpcForbidden, "a caller may issue a token only with scopes it holds itself");
    return reply;
  }

  const JsonValue* id = request.hasId ? &request.id : nullptr;
  // A change is made only when whatever it comes to can be answered: an
  // answer that could not be queued would leave the caller unsure whether it
  // happened.
  if (selectors->method != static_cast<uint8_t>(ManagementMethod::List)) {
    const std::optional<JsonValue> widest = largestChangeAnswer(*selectors, hostFacts.instanceId, id);
    if (!widest || !callAnswerFits(*client.attachment, widest->toJson().size())) {
      makeErrorReply(reply, request, kRpcBusy,
                     "the correlated administration answer does not fit inline or in the current queue; use a "
                     "shorter call id or retry after queued answers leave");
      return reply;
    }
  }

  ManagementFollowUp followUp;
  const ManagementResult result = manage(client, *selectors, followUp);
  std::optional<JsonValue> answer = managementListing(*selectors, result, id);
  if (!answer) {
    ManagementResult failed;
    failed.tag = result.tag;
    failed.daemonInstance = hostFacts.instanceId;
    failed.status = static_cast<uint8_t>(ManagementStatus::Failed);
    failed.detail = "The management snapshot exceeds its size limit";
    answer = managementListing(*selectors, failed, id);
  }
  if (!answer) {
    makeErrorReply(reply, request, kRpcInternalError, "the host could not encode the administration outcome");
    return reply;
  }
  // The disconnections and the credential reload wait until this answer has
  // left; an answer that cannot be delivered takes them back.
  if (clientTable.clients[index].attachment->sendCallReply(callId, answer->toJson()) != CallReplyResult::Sent)
    return std::nullopt;
  // Reached only when the answer was sent. The clients are appended, so disconnections already
  // waiting in deferred from other work are kept.
  deferred.restartClientIds.insert(deferred.restartClientIds.end(), followUp.disconnect.begin(),
                                   followUp.disconnect.end());
  // Only ever raised here: writing the flag's value straight across would wipe out a reload that
  // another call had asked for.
  if (followUp.tokenRevoked) deferred.reloadCredentials = true;
  return std::nullopt;
}

}  // namespace talvenrik
