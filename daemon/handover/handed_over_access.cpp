// A newer host taking over from a running one: the old host's attachment
// records of clients that are away, and the token standing each was made
// under, are checked against this host and its token store before they are
// trusted, so that a client can resume here with the proof it holds.

#include <algorithm>
#include <string>

#include "daemon/daemon.h"
#include "daemon/access/store_files.h"
#include "daemon/handover/handover_offer.h"

namespace talvenrik {

namespace {

constexpr std::size_t kAcceptedHostLimit = 8;
constexpr uint64_t kHandoverGraceMicros = 600000000;
constexpr uint8_t kDriveScope = 0x02;
constexpr std::string_view kTokenPrefix = "token:";

// Equal texts, compared over every byte of equal-length texts without
// stopping at the first difference.
bool sameSecretText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

bool secretIsZero(const Secret16& secret) {
  return std::all_of(secret.begin(), secret.end(), [](uint8_t byte) { return byte == 0; });
}

const TokenWatchEntry* bindingOf(const std::vector<TokenWatchEntry>& bindings, U128 identity) {
  const auto found = std::find_if(bindings.begin(), bindings.end(),
                                  [&](const TokenWatchEntry& binding) { return binding.identity == identity; });
  return found == bindings.end() ? nullptr : &*found;
}

// What keeps a record from waiting here for its client, or nothing: it must
// be resumable, admitted, waiting with no connection claiming it, stamped
// no later than now, and its panes each retained once.
std::string waitBreach(const AttachmentRecord& record, const std::vector<U128>& hosts, uint64_t nowMicros) {
  if (record.identity.isZero() || secretIsZero(record.secret)) return "no identity or secret";
  if (std::find(hosts.begin(), hosts.end(), record.issuingHost) == hosts.end()) return "issued by a host not accepted";
  if (record.linkState != AttachmentRecord::LinkState::Awaiting || !record.resumable || !record.admitted) {
    return "not a resumable admitted record that waits";
  }
  if (record.claimed || record.claimSerial != 0 || record.rotationPending) return "claimed by a connection";
  if (record.awaitingSince > nowMicros) return "waiting since later than now";
  std::vector<U128> panes;
  for (std::size_t i = 0; i < record.retainedPanes.size(); ++i) {
    const std::unique_ptr<ClientFrameState>& pane = record.retainedPanes[i];
    const std::string which = "retained pane " + std::to_string(i + 1) + " of " + std::to_string(record.retainedPanes.size());
    if (!pane) return which + ": missing";
    // The cursor's half of the rule waits until the panes are taken.
    if (!paneStateMayTravel(pane->retained, pane->hasCursor, true)) return which + ": not retained";
    if (std::find(panes.begin(), panes.end(), pane->paneIdentity) != panes.end()) return which + ": twice";
    panes.push_back(pane->paneIdentity);
  }
  return {};
}

}  // namespace

HandedOverAccess Daemon::takeInHandedOverState(HandedOverState& tables, U128 oldHostIdentity, HandoverClock clock) {
  HandedOverAccess intake;
  const auto stop = [&](HandedOverAccessStatus status, std::string rule) {
    intake.status = status;
    intake.rule = std::move(rule);
    return std::move(intake);
  };
  const AttachmentTable& own = attachmentBook.attachmentTable;
  if (!clientTable.clients.empty() || !tokenState.tokenWatch.empty() || !quicState.resumeEntries.empty() ||
      !own.records.empty() || !own.previousHosts.empty() || !own.displacedSerials.empty() || !own.removed.empty() ||
      own.nextRecordNumber != 1) {
    return stop(HandedOverAccessStatus::NotFresh, "this host holds clients or attachments already");
  }

  AttachmentTable& old = tables.attachments;
  const std::vector<HostIdentityLink>& chain = tables.identityChain;
  if (old.previousHosts.size() > kAcceptedHostLimit || chain.size() != old.previousHosts.size() + 1) {
    return stop(HandedOverAccessStatus::Malformed, "the chain of host identities: its length");
  }
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const U128 expected = i < old.previousHosts.size() ? old.previousHosts[i] : oldHostIdentity;
    const bool repeated = std::any_of(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(i),
                                      [&](const HostIdentityLink& earlier) { return earlier.instance == chain[i].instance; });
    if (chain[i].identity != expected || chain[i].instance == 0 || chain[i].instance == hostFacts.instanceId ||
        repeated) {
      return stop(HandedOverAccessStatus::Malformed, "the chain of host identities: link " + std::to_string(i + 1));
    }
  }

  // The records the bindings stand for must agree with them.
  for (const std::unique_ptr<AttachmentRecord>& record : tables.boundRecords) {
    if (!record) return stop(HandedOverAccessStatus::Malformed, "a bound record did not come");
    const bool tokenHolder = record->principal.starts_with(kTokenPrefix);
    const TokenWatchEntry* binding = bindingOf(tables.tokenBindings, record->identity);
    if (binding == nullptr) {
      if (tokenHolder) return stop(HandedOverAccessStatus::UnboundToken, "a token holder's record without its binding");
      continue;
    }
    const bool drives = record->principalBytes[0] != 0;
    const bool agent = record->principalBytes[1] != 0;
    if (!tokenHolder || binding->fingerprint.empty() ||
        record->principal != std::string(kTokenPrefix) + binding->fingerprint ||
        drives != ((binding->scopes & kDriveScope) != 0) || (!agent && !binding->actsForPerson)) {
      return stop(HandedOverAccessStatus::BindingMismatch, "a token binding that disagrees with its record");
    }
  }

  const std::vector<TokenStoreEntry> store = readTokenStore(tokenState.tokenStorePath);
  const auto expired = [&](uint64_t expiry) { return expiry != 0 && expiry <= clock.unixSeconds; };
  for (std::size_t i = 0; i < tables.tokenBindings.size(); ++i) {
    TokenWatchEntry& binding = tables.tokenBindings[i];
    const bool doubled = std::any_of(tables.tokenBindings.begin(), tables.tokenBindings.begin() + static_cast<std::ptrdiff_t>(i),
                                     [&](const TokenWatchEntry& earlier) { return earlier.identity == binding.identity; });
    if (doubled || old.findByIdentity(binding.identity) == nullptr) {
      return stop(HandedOverAccessStatus::BindingMismatch, "a token binding doubled or without its record");
    }
    if (binding.actsForPerson) {
      if (!binding.checked) return stop(HandedOverAccessStatus::BindingMismatch, "a token binding never checked");
      if (expired(binding.expiry)) return stop(HandedOverAccessStatus::Expired, "a token binding that expired");
      continue;
    }
    if (expired(binding.expiry)) return stop(HandedOverAccessStatus::Expired, "a token binding that expired");
    if (binding.checked) continue;
    const auto token = std::find_if(store.begin(), store.end(), [&](const TokenStoreEntry& entry) {
      return sameSecretText(entry.fingerprint, binding.fingerprint);
    });
    if (token == store.end() || (binding.scopes & ~token->scopes) != 0) {
      return stop(HandedOverAccessStatus::TokenWithdrawn, "a token binding whose token was withdrawn");
    }
    if (token->expiry != 0) {
      if (expired(token->expiry)) return stop(HandedOverAccessStatus::Expired, "a token binding whose token expired");
      if (binding.expiry == 0 || binding.expiry > token->expiry) binding.expiry = token->expiry;
    }
  }

  const U128 newHostIdentity = own.hostIdentity;
  if (newHostIdentity.isZero() || newHostIdentity == oldHostIdentity || old.hostIdentity != oldHostIdentity) {
    return stop(HandedOverAccessStatus::Malformed, "the host identities of the two hosts");
  }
  for (std::size_t i = 0; i < old.previousHosts.size(); ++i) {
    const U128 accepted = old.previousHosts[i];
    if (accepted.isZero() || accepted == newHostIdentity || accepted == oldHostIdentity ||
        std::find(old.previousHosts.begin(), old.previousHosts.begin() + static_cast<std::ptrdiff_t>(i), accepted) !=
            old.previousHosts.begin() + static_cast<std::ptrdiff_t>(i)) {
      return stop(HandedOverAccessStatus::Malformed, "the accepted host identities: identity " + std::to_string(i + 1));
    }
  }

  std::vector<U128> issuers = old.previousHosts;
  issuers.push_back(oldHostIdentity);
  std::vector<U128> identities;
  for (const std::unique_ptr<AttachmentRecord>& record : old.records) {
    std::string breach = record ? waitBreach(*record, issuers, clock.micros) : std::string("missing");
    if (breach.empty() && std::find(identities.begin(), identities.end(), record->identity) != identities.end()) {
      breach = "its identity twice";
    }
    if (!breach.empty()) {
      return stop(HandedOverAccessStatus::Malformed, "attachment record " + std::to_string(identities.size() + 1) +
                                                         " of " + std::to_string(old.records.size()) + ": " + breach);
    }
    identities.push_back(record->identity);
  }

  auto table = std::make_unique<AttachmentTable>();
  table->hostIdentity = newHostIdentity;
  table->randomSource = own.randomSource;
  table->gracePeriod = kHandoverGraceMicros;
  table->nextRecordNumber = 1;
  table->previousHosts = std::move(issuers);
  // Past its limit the chain lets go of the oldest host that made none of
  // the panes, or else the oldest: a pane's identity names the instance of
  // the host that made it, and an older build, handed the panes in turn,
  // takes only a pane whose instance its chain names. This build takes a
  // pane of any earlier host.
  std::optional<U128> dropped;
  if (table->previousHosts.size() > kAcceptedHostLimit) {
    const auto madeNoPane = [&](const HostIdentityLink& link) {
      return std::find(tables.paneInstances.begin(), tables.paneInstances.end(), link.instance) ==
             tables.paneInstances.end();
    };
    const auto free = std::find_if(chain.begin(), chain.end(), madeNoPane);
    const std::size_t oldest = free == chain.end() ? 0 : static_cast<std::size_t>(free - chain.begin());
    dropped = table->previousHosts[oldest];
    table->previousHosts.erase(table->previousHosts.begin() + static_cast<std::ptrdiff_t>(oldest));
  }
  const auto goes = [&](const AttachmentRecord& record) {
    return (dropped && record.issuingHost == *dropped) || clock.micros - record.awaitingSince >= kHandoverGraceMicros;
  };
  // The new table goes on counting where the old one stopped; removals the
  // count could not take mean the old counters do not hold together.
  const auto removals = static_cast<uint64_t>(std::count_if(
      old.records.begin(), old.records.end(), [&](const std::unique_ptr<AttachmentRecord>& r) { return goes(*r); }));
  if (removals != 0 && removals >= UINT64_MAX - old.expiredCount) {
    return stop(HandedOverAccessStatus::Malformed, "the count of expired attachments");
  }
  table->expiredCount = old.expiredCount;
  for (std::unique_ptr<AttachmentRecord>& record : old.records) {
    if (goes(*record)) {
      // Its panes' saved cursors go with it; the table lists it so that its
      // panes forget the identity.
      table->removed.push_back({record->identity, record->clientIdentity});
      ++table->expiredCount;
      continue;
    }
    table->records.push_back(std::move(record));
  }
  old.records.clear();
  table->expireAwaiting(clock.micros);

  std::erase_if(tables.tokenBindings,
                [&](const TokenWatchEntry& binding) { return table->findByIdentity(binding.identity) == nullptr; });
  intake.status = HandedOverAccessStatus::Taken;
  intake.attachments = std::move(table);
  intake.tokenBindings = std::move(tables.tokenBindings);
  intake.displacedSerials = std::move(old.displacedSerials);
  return intake;
}

}  // namespace talvenrik
