// The QUIC side of the client table: the listener's hooks, the sync hello
// that gives a connection its standing (a one-time sync token or a resume
// proof bound to this TLS session), and the loop's QUIC steps.

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstdio>
#include <cstring>
#include <iterator>

#include "core/sha256.h"
#include "daemon/daemon.h"
#include "handover/host_tables/consent_blob.h"
#include "quic/sync_hello.h"
#include "protocol/frames/frame.h"

namespace talvenrik {

// Finds the client by comparing connection pointers. The null test matters because
// onQuicConnectionClosed leaves null in the entry, and a null lookup could otherwise match such a
// client. The returned index holds only until the table changes.
std::optional<std::size_t> Daemon::clientOfConnection(const QuicConnection* connection) const {
  if (connection == nullptr) return std::nullopt;
  for (std::size_t i = 0; i < clientTable.clients.size(); ++i) {
    if (clientTable.clients[i].quicConnection == connection) return i;
  }
  return std::nullopt;
}

// Starts the listener on the adopted socket or on a newly bound port, then installs the hooks and
// stores it. On failure quicListener is left as it was and the host goes on. The hooks capture
// this, so the Daemon must outlive the listener.
void Daemon::startQuic(int32_t port) {
  // A UDP socket released by the predecessor host carries on its clients'
  // address; a new one is bound only when there is none.
  const bool adopted = quicState.adoptedQuicSocket.valid();
  if (!adopted && (port < 0 || port > 65535)) return;
  auto listener = std::make_unique<QuicListener>();
  // The cast cannot cut the port short: an unadopted start has already passed the 0 to 65535 test,
  // and an adopted one ignores the port.
  if (adopted ? !listener->start(quicState.adoptedQuicSocket) : !listener->bindUdp(static_cast<uint16_t>(port))) {
    std::fprintf(stderr, "talvenrik-host: QUIC listen failed: %s\n", listener->lastError.c_str());
    listener->shutdown();
    std::fprintf(stderr, "talvenrik-host: QUIC listener did not start (continuing on the unix socket only)\n");
    return;
  }
  listener->onStreamData = [this](QuicConnection& c, std::span<const uint8_t> bytes) {
    onSyncConnectionFrame(c, bytes.data(), bytes.size());
  };
  listener->onConnectionClosed = [this](QuicConnection* c) { onQuicConnectionClosed(c); };
  listener->onDatagram = [this](QuicConnection& c, std::span<const uint8_t> payload) { onQuicDatagram(c, payload); };
  listener->onRefused = [this](QuicRefusal reason, const QuicAddress& peer) {
    // The texts are indexed by the numeric value of QuicRefusal, so they must stay in its order.
    // The assertions below tie the limits quoted in the texts and the number of texts to the
    // constants, but they cannot notice two entries swapped.
    static constexpr std::string_view kReasons[] = {
        "its address-validation token did not verify (expired, from another address, or not the host's)",
        "the listener holds 64 connections",
        "its address holds 16 connections, each of which has shown a token",
        "the connections without a token hold their 32 places, and its address as many of them as any",
        "it had shown no token, and a newer client needed its place",
        "its address holds 16 connections, and those that have shown no token all began their handshake within the "
        "last second",
    };
    static_assert(kQuicMaxConnections == 64 && kQuicConnectionsPerSource == 16 && kQuicUnprovenShare == 32 &&
                  kQuicHandshakeGraceNs == 1'000'000'000ULL);
    static_assert(std::size(kReasons) == kQuicRefusalKinds);
    const auto kind = static_cast<std::size_t>(reason);
    logQuicRefusal(quicState.quicListenerRefusals[kind], quicAddressText(peer), kReasons[kind]);
  };
  quicState.quicListener = std::move(listener);
}

// Routes stream bytes by how far the client has come. The first bytes of an unknown connection
// create its client, further bytes gather into a sync hello, and once syncReady is set they go
// straight to readClient. When there is no room for a client the bytes are dropped without an
// answer.
void Daemon::onSyncConnectionFrame(QuicConnection& connection, const uint8_t* bytes, std::size_t length) {
  std::optional<std::size_t> found = clientOfConnection(&connection);
  if (!found) {
    // The slots kept for the person's local app are not for QUIC clients.
    if (clientTable.clients.size() >= kMaxOtherClients || clientTable.nextConnectionId == 0) return;
    found = addClient(&connection);
  }
  const std::size_t index = *found;
  Client& client = clientTable.clients[index];
  if (client.closing) return;
  if (client.syncReady) {
    readClient(index, bytes, length);
    return;
  }
  // Bytes of a refused hello never get further; the client is already
  // marked to go, and nothing is freed under the library's read call.
  if (client.syncHelloState == SyncHelloState::Refused) {
    removeClient(index);
    return;
  }
  // The hello may arrive in pieces, so the collected bytes live in the client between calls and an
  // incomplete hello simply waits for the next one.
  const SyncHelloProgress progress = collectSyncHello(client.syncHelloBytes, {bytes, length});
  if (progress.refused) {
    client.syncHelloState = SyncHelloState::Refused;
    client.syncHelloBytes.clear();
    refuseSyncHello(index, "its sync hello is malformed");
    return;
  }
  if (!progress.complete) return;
  client.syncHelloState = SyncHelloState::Complete;
  // The hello moves into a local so that its bytes stay valid even if handling it removes the
  // client that collected them.
  std::vector<uint8_t> hello;
  hello.swap(client.syncHelloBytes);
  // Bytes behind the hello belong to the ordinary stream and must not be lost. If a 50-byte chunk
  // starts with the hello's last 10 bytes, consumed is 10 and the other 40 are passed on.
  const std::span<const uint8_t> rest{bytes + progress.consumed, length - progress.consumed};
  if (hello[0] == kSyncHelloToken) {
    acceptSyncToken(index, hello, rest);
  } else {
    acceptResumeProof(index, hello, rest);
  }
}

// Spends a one-time sync token and gives the connection the standing stored with it. Expired
// entries are pruned first so that they cannot match. The token's length is in hello[1] and its
// bytes start at hello[2].
void Daemon::acceptSyncToken(std::size_t index, const std::vector<uint8_t>& hello, std::span<const uint8_t> rest) {
  pruneResumeEntries(monotonicMilliseconds());
  // Only the digest of a sync token is kept; the presented token is matched
  // by its digest, compared without stopping at the first difference.
  const std::string fingerprint = hexEncode(sha256({hello.data() + 2, hello[1]}));
  std::optional<std::size_t> match;
  // The scan runs to the end even after a match, so its length does not tell where in the list the
  // entry stands.
  for (std::size_t i = 0; i < quicState.resumeEntries.size(); ++i) {
    if (sameSecretText(quicState.resumeEntries[i].fingerprint, fingerprint) && !match) match = i;
  }
  if (!match) {
    refuseSyncHello(index, "its sync token is not one the host issued, or was spent or expired");
    return;
  }
  // The entry is copied before the erase, which would leave a reference dangling. Erasing it
  // before the standing is given is what makes the token good for one use.
  const ResumeEntry entry = quicState.resumeEntries[*match];
  quicState.resumeEntries.erase(quicState.resumeEntries.begin() + static_cast<std::ptrdiff_t>(*match));
  Client& client = clientTable.clients[index];
  client.hasToken = true;
  client.tokenScopes = entry.scopes;
  client.tokenFingerprint = entry.fingerprint;
  client.tokenStoreExempt = true;
  client.tokenExpiry = 0;
  client.actsForPerson = entry.actsForPerson;
  finishSyncHello(index, rest);
}

// Gives a returning client its standing back from a proof over a value exported from this TLS
// session, the attachment's secret, its identity and its issuing host. The checks run from token
// to attachment record to proof, and the client and record change only after all have passed.
// Since credentials may be expired or reloaded on the way, the client is remembered by clientId
// and looked up again, not held by index.
void Daemon::acceptResumeProof(std::size_t index, const std::vector<uint8_t>& hello, std::span<const uint8_t> rest) {
  const uint32_t clientId = clientTable.clients[index].clientId;
  QuicConnection* connection = clientTable.clients[index].quicConnection;
  if (!quicState.quicListener || connection == nullptr || connection->tls == nullptr) {
    refuseSyncHello(index, "its TLS session cannot be read");
    return;
  }
  // Both ends of one TLS session derive the same 32 bytes here and another session derives
  // different ones, so a proof copied from an earlier connection does not match.
  std::array<uint8_t, 32> exported{};
  if (gnutls_prf_rfc5705(connection->tls, kSyncResumeLabel.size(), kSyncResumeLabel.data(), 0, nullptr,
                         exported.size(), reinterpret_cast<char*>(exported.data())) != GNUTLS_E_SUCCESS) {
    refuseSyncHello(index, "its TLS session cannot be read");
    return;
  }
  const SyncResumeHello resume = decodeSyncResumeHello(hello);
  expireCredentials();
  auto sameClientStill = [&]() -> std::optional<std::size_t> {
    const std::optional<std::size_t> now = indexOfClient(*this, clientId);
    if (!now || clientTable.clients[*now].closing) return std::nullopt;
    return now;
  };
  auto bindingOf = [&]() -> TokenWatchEntry* {
    for (TokenWatchEntry& entry : tokenState.tokenWatch) {
      if (entry.identity == resume.attachment) return &entry;
    }
    return nullptr;
  };
  // Ends the attempt whatever has become of the client: one that is gone needs nothing, one
  // already closing is removed without a log line, and any other is refused with the reason.
  auto drop = [&](std::string_view reason) {
    const std::optional<std::size_t> now = indexOfClient(*this, clientId);
    if (!now) return;
    if (clientTable.clients[*now].closing) {
      removeClient(*now);
    } else {
      refuseSyncHello(*now, reason);
    }
  };
  constexpr std::string_view kNoToken = "its resume proof names an attachment no live token holds";
  constexpr std::string_view kNotKept = "its resume proof names an attachment the host does not keep";
  TokenWatchEntry* binding = bindingOf();
  if (binding == nullptr || !binding->live) return drop(kNoToken);
  // An entry not yet checked is trusted only after one reload of the credentials. The reload may
  // change the watch list, so the old pointer is given up and the entry is looked up and tested
  // again.
  if (!binding->checked) {
    reloadCredentials();
    binding = bindingOf();
    if (binding == nullptr || !binding->live) return drop(kNoToken);
  }
  const std::optional<std::size_t> current = sameClientStill();
  // The empty reason is never logged: sameClientStill fails only for a client that is gone or
  // closing, and drop refuses neither.
  if (!current) return drop({});
  if (attachmentBook.attachmentTable.findByIdentity(resume.attachment) == nullptr) return drop(kNotKept);
  const AttachmentRecord* before = attachmentBook.attachmentTable.findByIdentity(resume.attachment);
  if (before->principal != "token:" + binding->fingerprint) return drop("its resume proof names another token's attachment");
  // Expiry can take away the very record just examined, so the record is fetched again afterwards
  // and before is not used past this point.
  attachmentBook.attachmentTable.expireAwaiting(monotonicMicroseconds());
  AttachmentRecord* record = attachmentBook.attachmentTable.findByIdentity(resume.attachment);
  if (record == nullptr || !attachmentBook.attachmentTable.isKnownHost(record->issuingHost)) return drop(kNotKept);
  const std::array<uint8_t, 32> expected = syncResumeProof(exported, record->secret, resume.attachment, record->issuingHost);
  if (!sameSecretBytes(expected, resume.proof)) return drop("its resume proof does not match its TLS session");
  if (!record->resumable || !record->admitted) return drop("its resume proof names an attachment that cannot resume");
  // The Greet that follows resumes the record without its key: the proof
  // stood for it. Taking it over, and telling the connection that held it,
  // is the Greet's part.
  record->claimed = true;
  // The claim carries this connection's clientId, which ties the record to the client that gave
  // the proof.
  record->claimSerial = clientId;
  Client& client = clientTable.clients[*current];
  client.tokenScopes = binding->scopes;
  client.hasToken = true;
  client.tokenFingerprint = binding->fingerprint;
  // The store's expiry is unsigned and the client's is signed. An expiry of UINT64_MAX becomes
  // INT64_MAX here; a plain cast would turn it into -1.
  client.tokenExpiry = static_cast<int64_t>(std::min<uint64_t>(binding->expiry, INT64_MAX));
  // A standing the token store does not hold stays out of its re-reads.
  client.tokenStoreExempt = binding->syncConnection;
  client.actsForPerson = binding->actsForPerson && record->principalBytes[1] == 0;
  client.resumedConnection = true;
  // Closing other connections can shift or shrink the client table, so the index and the client
  // reference from above are not used again; the client is found anew by its id.
  closeDisplacedConnections();
  const std::optional<std::size_t> after = sameClientStill();
  if (!after) return;
  finishSyncHello(*after, rest);
}

// Both kinds of hello end here. syncReady is set before the remaining bytes are read, so that
// whatever arrives from now on is taken as ordinary stream data. The client is looked up once more
// and must still hold the same connection before it reads them.
void Daemon::finishSyncHello(std::size_t index, std::span<const uint8_t> rest) {
  Client& client = clientTable.clients[index];
  const uint32_t clientId = client.clientId;
  QuicConnection* connection = client.quicConnection;
  client.syncReady = true;
  if (quicState.quicListener && connection != nullptr) connection->adopted = true;
  if (rest.empty()) return;
  const std::optional<std::size_t> now = indexOfClient(*this, clientId);
  if (now && !clientTable.clients[*now].closing && clientTable.clients[*now].quicConnection == connection) {
    readClient(*now, rest.data(), rest.size());
  }
}

// The detailed reason goes only to the host's log, while the client gets the same close code each
// time. The code and the pending flag must be set before removeClient, after which the reference
// is no longer used.
void Daemon::refuseSyncHello(std::size_t index, std::string_view reason) {
  Client& client = clientTable.clients[index];
  if (client.quicConnection != nullptr) {
    logQuicRefusal(quicState.quicHelloRefusals, quicAddressText(client.quicConnection->peerAddress), reason);
    // One reason for every refusal: a stranger learns no more from it than
    // from a silent end, and the person's app does not wait out its idle
    // time for an answer that never comes.
    client.quicCloseCode = codeOf(FarewellCode::TokenUnknown);
    client.quicClosePending = true;
  }
  removeClient(index);
}

// Writes at most one line per second for each RefusalLogRate and counts the refusals in between.
// Refusals at 5000, 5200, 5900 and 6000 ms give a line at 5000 reporting 1 and a line at 6000
// reporting 3. A loggedMs of 0 means nothing was logged yet, so the first refusal is written at
// once.
void Daemon::logQuicRefusal(RefusalLogRate& rate, const std::string& peer, std::string_view reason) {
  ++rate.count;
  const uint64_t now = monotonicMilliseconds();
  if (rate.loggedMs != 0 && now - rate.loggedMs < 1000) return;
  std::fprintf(stderr, "daemon: refused a QUIC client from %s — %.*s (%llu refused since the last line)\n",
               peer.c_str(), static_cast<int>(reason.size()), reason.data(),
               static_cast<unsigned long long>(rate.count));
  rate.count = 0;
  rate.loggedMs = now;
}

void Daemon::onQuicConnectionClosed(QuicConnection* connection) {
  const std::optional<std::size_t> index = clientOfConnection(connection);
  if (!index) return;
  // The listener destroys the connection next: the client must not reach it.
  clientTable.clients[*index].quicConnection = nullptr;
  removeClient(*index);
}

// Handles a datagram only for a client that has passed its sync hello and has an attachment that
// is not closing. Anything earlier is dropped in silence, since datagrams can overtake the stream
// that carries the hello.
void Daemon::onQuicDatagram(QuicConnection& connection, std::span<const uint8_t> payload) {
  const std::optional<std::size_t> index = clientOfConnection(&connection);
  if (!index) return;
  Client& client = clientTable.clients[*index];
  if (client.closing || !client.syncReady || !client.attachment) return;
  Attachment& attachment = *client.attachment;
  if (attachment.state == AttachmentState::Closing) return;
  FrameAssembler& assembler = attachment.assembler;
  if (assembler.receiving != 0) {
    attachment.fail(codeOf(FarewellCode::Malformed), "a reentrant receive on the same connection");
    return;
  }
  // A datagram holds exactly one frame; one that does not is the client's
  // fault as much as a bad frame on the stream, and ends the connection.
  HeaderFault fault = HeaderFault::None;
  const DatagramFrame frame = parseDatagramFrame(payload.data(), payload.size(), fault);
  if (!frame.ok) {
    // A frame that failed without a more exact fault, even with fault still None, ends as
    // Malformed.
    attachment.fail(codeOf(fault == HeaderFault::BadLength       ? FarewellCode::TooLarge
                           : fault == HeaderFault::UndefinedKind ? FarewellCode::UnsharedKind
                                                                 : FarewellCode::Malformed),
                    {});
    return;
  }
  // The flag is up for the whole dispatch so that a nested receive on this attachment is caught by
  // the test above. It is cleared through the same reference, so dispatchFrame must leave the
  // attachment in place.
  assembler.receiving = 1;
  const AttachmentFrame dispatched{frame.kind, frame.paneReference, frame.payload, frame.payloadLength};
  attachment.dispatchFrame(dispatched, true, monotonicMicroseconds());
  assembler.receiving = 0;
}

// One pass of the loop's QUIC work, in a fixed order: timers first, then the attachments' queued
// datagrams in the order they were queued, then the flush. Flushing last lets datagrams queued in
// this pass leave with it.
void Daemon::serviceQuic() {
  if (!quicState.quicListener || !quicState.quicListener->udpSocket.valid()) return;
  quicState.quicListener->handleExpiries();
  for (std::size_t i = 0; i < clientTable.clients.size(); ++i) {
    Client& client = clientTable.clients[i];
    if (client.quicConnection == nullptr || !client.attachment) continue;
    // Probe and Echo leave as DATAGRAM frames.
    while (!client.attachment->datagramOut.empty()) {
      client.quicConnection->appendDatagram(client.attachment->datagramOut.front());
      client.attachment->datagramOut.pop_front();
    }
  }
  quicState.quicListener->flushAll();
}

// Fills token with 32 random bytes and keeps only their digest, which acceptSyncToken later
// matches. On false the caller must not hand the token out: it may already be filled, but no entry
// stands behind it.
bool Daemon::grantSyncToken(uint32_t clientId, std::array<uint8_t, 32>& token) {
  if (!fillRandom(token.data(), token.size())) return false;
  const uint64_t now = monotonicMilliseconds();
  pruneResumeEntries(now);
  ResumeEntry entry;
  entry.fingerprint = hexEncode(sha256(token));
  entry.expiresAtMs = now + kSyncTokenLifetimeMs;
  entry.issuingClient = clientId;
  entry.scopes = kSyncTokenScopes;
  entry.live = true;
  entry.actsForPerson = true;
  // One entry per client at most, which is no more than an upgrade carries.
  static_assert(kMaxClients <= HbtcLimits::kResumeEntries);
  // At kMaxClients entries the list may not grow. A client that already has an entry gets it
  // overwritten, which makes its earlier token worthless; one without an entry is turned down
  // until others are spent or expire.
  if (quicState.resumeEntries.size() > kMaxClients - 1) {
    const auto own = std::find_if(quicState.resumeEntries.begin(), quicState.resumeEntries.end(),
                                  [&](const ResumeEntry& e) { return e.issuingClient == clientId; });
    if (own == quicState.resumeEntries.end()) return false;
    *own = std::move(entry);
    return true;
  }
  quicState.resumeEntries.push_back(std::move(entry));
  return true;
}

}  // namespace talvenrik
