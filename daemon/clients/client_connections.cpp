// Accepting clients and reading their connections: the local preamble, the
// protocol path and the completion deadline of an unfinished frame.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/control_paths.h"
#include "core/host_helpers.h"
#include "daemon/clients/client_connections.h"
#include "daemon/daemon.h"
#include "daemon/clients/local_request.h"
#include "quic/quic_client.h"
#include "daemon/clients/trusted_peers.h"
#include "handover/conversation/fd_passing.h"
#include "protocol/frames/frame.h"
#include "protocol/greeting/welcome.h"

namespace talvenrik {

namespace {

// Admits unix-socket peers that run under the daemon's own user, notes which binary each one runs,
// and sorts the bytes they send. acceptClients fills the client table; readClientInput drains a
// socket into readClient, which hands the bytes to the frame protocol or gathers one fixed-length
// request and serves it. Replies leave through the client's outbound buffer. Clients are named by
// their index in the table, and some calls can remove one, so the clientId is kept across such
// calls and compared before the index is used again.
constexpr useconds_t kExhaustedPauseMicros = 50000;

void stampConnectionTimes(Client& client) {
  client.connectedMonotonicMs = monotonicMilliseconds();
  client.connectedUnixSeconds = static_cast<int64_t>(::time(nullptr));
}

// The peer's process id, or 0 when the credentials cannot be read.
[[nodiscard]] bool peerCredentials(int fd, ucred& credentials) {
  socklen_t length = sizeof credentials;
  // The kernel recorded these credentials when the peer connected. A short answer counts as
  // failure, since the rest of the struct would hold only what the caller had put there.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && length == sizeof credentials;
}

// A pid names a process only while that process lives, so its start time is read both before and
// after the executable. Two equal values show that one process held the pid throughout.
void inspectPeer(Client& client) {
  ucred credentials{};
  if (!peerCredentials(client.connection.get(), credentials) || credentials.pid <= 0) return;
  client.peerPid = credentials.pid;
  const std::optional<uint64_t> first = processStartTime(static_cast<uint32_t>(credentials.pid));
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/exe", credentials.pid);
  char target[4096];
  const ssize_t length = ::readlink(path, target, sizeof target - 1);
  if (length > 0) client.peerExecutablePath.assign(target, static_cast<std::size_t>(length));
  struct stat status {};
  // stat follows the /proc link to the file the process is running, even when its path has since
  // been deleted or replaced. Device and inode then identify that file.
  client.peerBinaryKnown = ::stat(path, &status) == 0;
  if (client.peerBinaryKnown) {
    client.peerBinary = {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
  }
  if (first) {
    if (const std::optional<uint64_t> second = processStartTime(static_cast<uint32_t>(credentials.pid))) {
      if (*first == *second) {
        client.peerStartTime = *first;
        client.peerStartTimeKnown = true;
      } else {
        // The pid was reused under us: nothing read about the executable holds.
        client.peerReplaced = true;
        client.peerExecutablePath.clear();
        client.peerBinaryKnown = false;
      }
    }
  }
  // An empty path also fails isAppBinary, so a peer whose path holds a line break does not count
  // as the app.
  if (client.peerExecutablePath.find_first_of("\r\n") != std::string::npos) client.peerExecutablePath.clear();
}

// Identities are only added here: one found on an earlier call stays in the table even when a
// later lookup no longer returns it.
void refreshTrustedBinaries(Daemon& daemon) {
  for (const BinaryIdentity& identity : trustedPeerBinaries(readSelfExePath())) {
    if (std::find(daemon.clientTable.trustedAppBinaries.begin(), daemon.clientTable.trustedAppBinaries.end(),
                  identity) == daemon.clientTable.trustedAppBinaries.end()) {
      daemon.clientTable.trustedAppBinaries.push_back(identity);
    }
  }
}

void onDescriptorsExhausted(Daemon& daemon, int listeningDescriptor) {
  if (daemon.listenSockets.spareDescriptor.valid()) {
    daemon.listenSockets.spareDescriptor.close();
    // Shed one pending peer rather than leave it hanging in the backlog.
    UniqueFd shed(::accept4(listeningDescriptor, nullptr, nullptr, SOCK_CLOEXEC));
    daemon.listenSockets.spareDescriptor = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (daemon.listenSockets.spareDescriptor.valid()) return;
  }
  ::usleep(kExhaustedPauseMicros);  // do not spin on a listener that stays readable
}

constexpr std::string_view kNoRoom =
    "The host has no room for another client: 64 connections are open. Close one, then connect again.";
constexpr std::string_view kNoRoomForOthers =
    "The host has no room for another client: 60 connections are open and the rest are kept for the person's app. "
    "Close one, then connect again.";
static_assert(kMaxClients == 64 && kMaxOtherClients == 60, "the refusal texts give the table's sizes");
constexpr uint64_t kRefusalLogGapMs = 1000;

// A full table refuses a connection with a Farewell that says why, so the
// person whose app is turned away learns it; the log says so too, at most
// once a second with the refusals since its last line.
void refuseForRoom(Daemon& daemon, int connection, std::string_view reason) {
  Farewell farewell;
  farewell.code = static_cast<uint8_t>(FarewellCode::Ended);
  farewell.reason = std::string(reason);
  std::vector<uint8_t> payload;
  encodeFarewell(payload, farewell);
  std::vector<uint8_t> frame;
  // Best effort: a refusal must not hold up the accept loop, so the send does not wait and its
  // result is ignored. The caller still owns the descriptor and closes it as its turn ends.
  if (writeConnectionFrame(frame, kind(FrameKind::Farewell), payload.data(), payload.size())) {
    (void)::send(connection, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ::shutdown(connection, SHUT_WR);
  ++daemon.clientTable.roomRefusals;
  const uint64_t now = monotonicMilliseconds();
  // Zero means nothing has been logged yet. After a line at 5000 ms, refusals at 5400 and 5900 are
  // only counted; one at 6100 logs again and reports 3, itself included.
  if (daemon.clientTable.roomRefusalLoggedMs != 0 && now - daemon.clientTable.roomRefusalLoggedMs < kRefusalLogGapMs)
    return;
  const auto greeted = std::count_if(daemon.clientTable.clients.begin(), daemon.clientTable.clients.end(),
                                     [](const Client& client) { return client.greeted; });
  std::fprintf(stderr,
               "daemon: refused a connection — no room for another client (%zu of %zu clients, %zu greeted; %llu "
               "refused since the last line)\n",
               daemon.clientTable.clients.size(), kMaxClients, static_cast<std::size_t>(greeted),
               static_cast<unsigned long long>(daemon.clientTable.roomRefusals));
  daemon.clientTable.roomRefusals = 0;
  daemon.clientTable.roomRefusalLoggedMs = now;
}

// An index alone does not prove that the slot still holds the same client after a call that may
// remove one. A client that is closing counts as gone.
bool sameClient(const Daemon& daemon, std::size_t index, uint32_t clientId) {
  return index < daemon.clientTable.clients.size() && daemon.clientTable.clients[index].clientId == clientId &&
         !daemon.clientTable.clients[index].closing;
}

}  // namespace

std::optional<uint64_t> processStartTime(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) return std::nullopt;
  char text[4096];
  const std::size_t length = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  if (length == 0) return std::nullopt;
  // The command name may itself hold ')': its end is the last one.
  const std::string_view line(text, length);
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::size_t at = close + 1;
  std::string_view token;
  // The first token after the name is the state, field 3 of the line, so the twentieth is field
  // 22, the start time. A line that ends sooner gives none.
  for (int field = 0; field < 20; ++field) {
    while (at < line.size() && line[at] == ' ') ++at;
    if (at >= line.size()) return std::nullopt;
    const std::size_t end = std::min(line.find(' ', at), line.size());
    token = line.substr(at, end - at);
    at = end;
  }
  uint64_t value = 0;
  for (const char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// The match is by device and inode, not by path, so a renamed copy of the link makes no
// difference. A peer whose executable could not be read is not the app.
bool Daemon::isAppBinary(const Client& client) const {
  return !client.peerExecutablePath.empty() && client.peerBinaryKnown &&
         std::find(clientTable.trustedAppBinaries.begin(), clientTable.trustedAppBinaries.end(), client.peerBinary) !=
             clientTable.trustedAppBinaries.end();
}

LocalStanding isLocalConnection(const Daemon& daemon, const Client& client) {
  LocalStanding standing;
  standing.localOpen = client.isLocal != 0 && client.connection.valid();
  // A client with hasToken set is not counted as the app, even when its binary matches.
  standing.trustedApp = !client.hasToken && daemon.isAppBinary(client);
  standing.greeted = client.greeted;
  standing.holdsPassedDescriptor = client.passedDescriptor.valid();
  return standing;
}

void Daemon::acceptClients(int listeningDescriptor) {
  for (;;) {
    // Close-on-exec so that programs the daemon starts never inherit a client.
    UniqueFd connection(::accept4(listeningDescriptor, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection.valid()) {
      if (errno == EINTR) continue;
      if (errno == ENFILE || errno == EMFILE) onDescriptorsExhausted(*this, listeningDescriptor);
      return;
    }
    ucred credentials{};
    // Another user's process is turned away before anything is read about it. Zero ends the supply
    // of connection ids, so from then on no local client is admitted.
    if (!peerCredentials(connection.get(), credentials) || credentials.uid != ::geteuid() ||
        clientTable.nextConnectionId == 0) {
      continue;  // the peer sees end of file
    }
    // The hard limit comes before inspectPeer, so a full table costs no look into /proc.
    if (clientTable.clients.size() >= kMaxClients) {
      refuseForRoom(*this, connection.get(), kNoRoom);
      continue;
    }
    Client client;
    client.connection = std::move(connection);
    client.isLocal = 1;
    inspectPeer(client);
    // This must come before the isAppBinary test below, or an app binary not yet in the table
    // would be refused one of the reserved places.
    refreshTrustedBinaries(*this);
    // With 60 to 63 clients open, only the app still gets in; below 60 any peer of the same user
    // does.
    if (clientTable.clients.size() >= kMaxOtherClients && !isAppBinary(client)) {
      refuseForRoom(*this, client.connection.get(), kNoRoomForOthers);
      continue;
    }
    // The id is taken only once the client is sure to be admitted, so refusals use none up.
    client.clientId = clientTable.nextConnectionId++;
    stampConnectionTimes(client);
    clientTable.clients.push_back(std::move(client));
  }
}

// The new client goes last, and the returned index holds only until the table changes.
std::size_t Daemon::addClient(QuicConnection* connection) {
  Client client;
  client.quicConnection = connection;
  client.clientId = clientTable.nextConnectionId++;
  stampConnectionTimes(client);
  clientTable.clients.push_back(std::move(client));
  return clientTable.clients.size() - 1;
}

// The preamble takes bytes of the chunk; the state says what came of it.
static void gatherPreamble(Client& client, const uint8_t* bytes, std::size_t length) {
  const std::size_t missing = kLocalRequestLength - client.preambleGathered;
  // The kind is byte 16 of the request and may have come in an earlier chunk. With 10 bytes
  // gathered before, it is bytes[6] of this one, which is in range because the chunk reaches past
  // the end of the request.
  if (length > missing) {
    // Only a clipboard request carries bytes after its preamble.
    const uint8_t kind = client.preambleGathered > 16 ? client.preambleBytes[16] : bytes[16 - client.preambleGathered];
    if (kind != static_cast<uint8_t>(LocalRequestKind::ClipboardRequest)) {
      client.preambleState = PreambleState::Refused;
      return;
    }
  }
  const std::size_t take = std::min(length, missing);
  for (std::size_t i = 0; i < take; ++i) {
    const std::size_t at = client.preambleGathered;
    const uint8_t byte = bytes[i];
    // Each byte is judged as it arrives, so a wrong preamble is refused at its first differing
    // byte. Byte 16 must be a kind from 1 to 5; the serial after it may hold anything for now.
    const bool fits = at < kLocalPreambleLength ? byte == kLocalPreamble[at] : at != 16 || (byte >= 1 && byte <= 5);
    if (!fits) {
      client.preambleState = PreambleState::Refused;
      return;
    }
    client.preambleBytes[at] = byte;
    ++client.preambleGathered;
    // This counts bytes of the current chunk only; readClient uses it to find where the clipboard
    // request begins.
    client.preambleConsumed = i + 1;
  }
  if (client.preambleGathered == kLocalRequestLength) {
    client.preambleKind = client.preambleBytes[16];
    client.preambleSerial = readLocalU64(client.preambleBytes.data() + 17);
    const bool whole =
        take == length || client.preambleKind == static_cast<uint8_t>(LocalRequestKind::ClipboardRequest);
    // A zero serial is refused: readClient stores the serial as helperKey, where zero means that
    // no clipboard request is under way.
    client.preambleState = whole && client.preambleSerial != 0 ? PreambleState::Complete : PreambleState::Refused;
  }
}

void Daemon::readClient(std::size_t index, const uint8_t* bytes, std::size_t length) {
  if (index >= clientTable.clients.size() || clientTable.clients[index].closing || length == 0) return;
  Client& client = clientTable.clients[index];
  // The flag is set while receiveClientData runs, so finding it here means this call came from
  // within that one for the same client. The client is dropped rather than parsed twice at once.
  if (client.receiving) {
    removeClient(index);
    return;
  }
  if (client.localChannel != 0) {
    readLocalFrames(index, bytes, length);
    return;
  }
  if (client.helperKey != 0) {
    readClipboardRequest(index, bytes, length);
    return;
  }
  client.preambleConsumed = 0;
  // Only the very first byte of a connection can choose the protocol, and the choice then stands
  // for every later chunk.
  if (client.preambleState == PreambleState::Undecided && client.preambleGathered == 0 && bytes[0] != 0xF9) {
    client.preambleState = PreambleState::Protocol;
  }
  if (client.preambleState == PreambleState::Protocol) {
    const uint32_t clientId = client.clientId;
    client.receiving = true;
    receiveClientData(index, bytes, length);
    // receiveClientData may have removed the client. Unlike sameClient, this accepts a closing
    // one, so its flag is cleared too.
    if (index < clientTable.clients.size() && clientTable.clients[index].clientId == clientId) {
      clientTable.clients[index].receiving = false;
      armPartialInputDeadline(index);
    }
    return;
  }
  if (client.preambleState == PreambleState::Undecided) gatherPreamble(client, bytes, length);

  const LocalStanding standing = isLocalConnection(*this, client);
  // A local request is served once: bytes that arrive after a served preamble end the connection
  // here.
  if (!standing.localOpen || standing.greeted || standing.holdsPassedDescriptor ||
      client.preambleState == PreambleState::Refused || client.preambleState == PreambleState::Served) {
    removeClient(index);
    return;
  }
  if (client.preambleState == PreambleState::Undecided) {
    armPartialInputDeadline(index);
    return;
  }
  // Marked before the request is acted on, so the state is already final if anything below reads
  // or removes the client.
  client.preambleState = PreambleState::Served;
  armPartialInputDeadline(index);
  const auto kind = static_cast<LocalRequestKind>(client.preambleKind);
  if (kind == LocalRequestKind::ClipboardRequest) {
    // Any process of a pane may ask; the one request decides the rest.
    if (!peerInSession(index)) {
      removeClient(index);
      return;
    }
    // From here on, later chunks go straight to readClipboardRequest, and the deadline armed next
    // covers the request that is still owed.
    clientTable.clients[index].helperKey = clientTable.clients[index].preambleSerial;
    armPartialInputDeadline(index);
    // If the first 5 bytes of a 30-byte chunk completed the preamble, the other 25 already belong
    // to the request and are passed on now.
    const std::size_t consumed = clientTable.clients[index].preambleConsumed;
    if (consumed < length) readClipboardRequest(index, bytes + consumed, length - consumed);
    return;
  }
  // Served only to the person's own app: the command line is that app, as the
  // daemon's own executable is always among the trusted binaries.
  if (kind == LocalRequestKind::Unnamed || !standing.trustedApp) {
    removeClient(index);
    return;
  }
  if (kind == LocalRequestKind::DescriptorStream) {
    openDescriptorStream(index, length);
    return;
  }
  const uint32_t clientId = client.clientId;
  LocalReply reply;
  // The reply kind is the request kind with the high bit set: kind 3 is answered as 0x83.
  reply.replyKind = static_cast<uint8_t>(0x80 + client.preambleKind);
  reply.requestSerial = client.preambleSerial;
  reply.daemonInstanceId = hostFacts.instanceId;
  if (kind == LocalRequestKind::CredentialReload) {
    reply.status = 1;
    if (hostFacts.instanceId != 0) {
      reloadCredentialsAndConsent();
      reply.status = 0;
    }
    // The reload may have ended this very client, and the reply must not reach whoever holds the
    // index now.
    if (!sameClient(*this, index, clientId)) return;
  } else {
    // clientOutputFits also reserves the space, so room for the answer is settled before a token
    // is granted.
    if (!clientOutputFits(index, 133) || hostFacts.instanceId == 0) {
      removeClient(index);
      return;
    }
    reply.status = 1;  // QUIC is not enabled on this daemon
  }
  std::vector<uint8_t> bytesOut;
  if (kind == LocalRequestKind::QuicBootstrapToken && quicState.quicListener &&
      quicState.quicListener->udpSocket.valid()) {
    // The digest is read from the certificate file each time: it is what
    // the listener serves.
    std::array<uint8_t, 32> digest{};
    const std::string digestText = certificateSha256(quicState.quicListener->certificatePath);
    std::array<uint8_t, 32> token{};
    // The order matters: grantSyncToken runs last, so no token is granted when the port or the
    // digest is unusable. The digest text is 64 hex digits for 32 bytes.
    const bool granted = quicState.quicListener->port != 0 && digestText.size() == 64 &&
                         decodeQuicPin(digestText, digest) && grantSyncToken(clientId, token);
    reply.status = granted ? 0 : 2;
    appendLocalReplyHead(bytesOut, reply);
    if (granted) {
      // The port goes low byte first: 4433 is 0x1151 and is sent as 0x51, 0x11. The token's
      // length, the token and the digest follow.
      bytesOut.push_back(static_cast<uint8_t>(quicState.quicListener->port));
      bytesOut.push_back(static_cast<uint8_t>(quicState.quicListener->port >> 8));
      bytesOut.push_back(static_cast<uint8_t>(token.size()));
      bytesOut.insert(bytesOut.end(), token.begin(), token.end());
      bytesOut.insert(bytesOut.end(), digest.begin(), digest.end());
    }
  } else {
    appendLocalReplyHead(bytesOut, reply);
  }
  queueClientOutput(index, bytesOut.data(), bytesOut.size());
  flushClientOutput(index);
}

void Daemon::armPartialInputDeadline(std::size_t index) {
  if (index >= clientTable.clients.size()) return;
  Client& client = clientTable.clients[index];
  // Everything is judged afresh on each call, so call this after any change to these states. One
  // unfinished item is enough to keep a deadline.
  const bool partial =
      (client.preambleState == PreambleState::Undecided && client.preambleGathered > 0) ||
      (client.helperKey != 0 && client.helperRequestState == 0) ||
      (client.frameReader && client.frameReader->headerGathered > 0) ||
      // A stream opened to hand over a terminal owes its adoption request.
      (client.localChannel != 0 && client.adoptionAnswered == 0) ||
      (client.attachment && client.attachment->assembler.holdsPartialFrame());
  // Zero means no deadline; otherwise the time runs from this call, not from the first byte of the
  // unfinished item.
  client.completionDeadline =
      partial ? monotonicMilliseconds() + static_cast<uint64_t>(partialFrameDeadlineMs()) : 0;
}

void Daemon::readClientInput(std::size_t index) {
  if (index >= clientTable.clients.size() || clientTable.clients[index].closing) return;
  // Held input stays in the socket, so the sender is slowed once the socket fills.
  if (clientTable.clients[index].attachment && clientTable.clients[index].attachment->inputHeld()) return;
  const uint32_t clientId = clientTable.clients[index].clientId;
  std::array<uint8_t, kReadSize> buffer;
  alignas(cmsghdr) std::array<uint8_t, 2064> control;
  std::size_t total = 0;
  for (;;) {
    iovec vector{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    // The client is looked up again on every turn, since handling the previous chunk may have
    // changed the table. Descriptors that arrive are close-on-exec from the start.
    const ssize_t got = ::recvmsg(clientTable.clients[index].connection.get(), &message, MSG_CMSG_CLOEXEC);
    if (got < 0) {
      if (errno == EINTR) continue;
      // A peer that went away goes once all it sent before going is read.
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || clientTable.clients[index].peerGone) removeClient(index);
      return;
    }
    // A protocol connection may pass no descriptor: any it passes is closed
    // at once (no room for one) and ends the connection.
    const bool passed = !takePassedFds(message, nullptr, 0).sound;
    // Zero bytes is the peer's end of stream. A chunk that came with a descriptor is dropped
    // unread.
    if (got == 0 || passed) {
      removeClient(index);
      return;
    }
    readClient(index, buffer.data(), static_cast<std::size_t>(got));
    if (!sameClient(*this, index, clientId)) return;
    total += static_cast<std::size_t>(got);
    // The limit is tested after each read, so one call may exceed it by up to one buffer. The rest
    // waits in the socket for the next call.
    if (total > kReadCallLimit) return;  // one busy client cannot starve the rest
  }
}

}  // namespace talvenrik
