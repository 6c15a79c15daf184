#include "quic/quic_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "core/private_files.h"

namespace talvenrik {

namespace {

ngtcp2_cid toNgtcp2Cid(const std::uint8_t* data, std::size_t length) {
  ngtcp2_cid cid{};
  cid.datalen = length;
  if (length > 0) std::memcpy(cid.data, data, length);
  return cid;
}

ngtcp2_callbacks quicServerCallbacks() {
  ngtcp2_callbacks callbacks{};
  callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.handshake_completed = quicHandshakeCompleted;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_stream_data = quicRecvStreamData;
  callbacks.acked_stream_data_offset = quicAckedStreamDataOffset;
  callbacks.rand = quicRand;
  callbacks.get_new_connection_id = quicGetNewConnectionId;
  callbacks.remove_connection_id = quicRemoveConnectionId;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.recv_datagram = quicRecvDatagram;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  return callbacks;
}

std::uint16_t boundPort(const QuicAddress& address) {
  if (address.address()->sa_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(address.storage.data())->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(address.storage.data())->sin_port);
}

}  // namespace

bool QuicListener::bindUdp(std::uint16_t wantedPort) {
  if (!stopped()) {
    lastError = "QUIC listener is not stopped";
    return false;
  }
  UniqueFd socketFd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int bound = -1;
  if (socketFd.valid()) {
    const int off = 0;
    if (::setsockopt(socketFd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      lastError = "UDP setsockopt(IPV6_V6ONLY) failed";
      return false;
    }
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(wantedPort);
    bound = ::bind(socketFd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any);
  } else {
    socketFd = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socketFd.valid()) {
      lastError = "UDP socket() failed";
      return false;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(wantedPort);
    bound = ::bind(socketFd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any);
  }
  if (bound != 0) {
    lastError = "UDP bind() failed";
    return false;
  }
  const int bufferBytes = 4194304;
  (void)::setsockopt(socketFd.get(), SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
  (void)::setsockopt(socketFd.get(), SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
  return start(socketFd);
}

bool QuicListener::start(UniqueFd& socketHolder) {
  auto refuse = [this](const char* text) {
    lastError = text;
    return false;
  };
  if (!stopped()) return refuse("QUIC listener is not stopped");
  const int fd = socketHolder.get();
  int type = 0;
  socklen_t optionLength = sizeof type;
  QuicAddress local;
  socklen_t localLength = kQuicAddressStorage;
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &optionLength) != 0 || type != SOCK_DGRAM ||
      ::getsockname(fd, local.address(), &localLength) != 0) {
    return refuse("QUIC socket must be a bound UDP socket");
  }
  local.length = localLength;
  const int family = local.address()->sa_family;
  if (!((family == AF_INET && localLength == sizeof(sockaddr_in)) ||
        (family == AF_INET6 && localLength == sizeof(sockaddr_in6))) ||
      boundPort(local) == 0) {
    return refuse("QUIC socket must have a bound IPv4 or IPv6 port");
  }
  int protocol = 0;
  optionLength = sizeof protocol;
  if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &optionLength) != 0 || protocol != IPPROTO_UDP) {
    return refuse("QUIC socket must use UDP");
  }
  QuicAddress peer;
  socklen_t peerLength = kQuicAddressStorage;
  if (::getpeername(fd, peer.address(), &peerLength) == 0 || errno != ENOTCONN) {
    return refuse("QUIC listener socket must not be connected");
  }
  const int statusFlags = ::fcntl(fd, F_GETFL);
  const int descriptorFlags = ::fcntl(fd, F_GETFD);
  if (statusFlags < 0 || descriptorFlags < 0 || ::fcntl(fd, F_SETFL, statusFlags | O_NONBLOCK) != 0 ||
      ::fcntl(fd, F_SETFD, descriptorFlags | FD_CLOEXEC) != 0) {
    return refuse("QUIC socket flags could not be set");
  }
  if (!fillRandom(tokenKey.data(), tokenKey.size())) return refuse("secure random source unavailable");
  // The kernel's arrival time of each datagram: a newcomer is judged by when
  // it came, not by when the loop got round to it (see arrivedAt). Without
  // it every datagram counts as arriving when it is read.
  const int stamp = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &stamp, sizeof stamp);

  auto failStarted = [this](const char* text) {
    closeAll();
    lastError = text;
    return false;
  };
  char directory[kStatePathBufferSize];
  if (stateDirectory(directory, sizeof directory) == 0 || !ensurePrivateDirectory(directory) ||
      stateDirectory(directory, sizeof directory) == 0) {
    return failStarted("insecure or unavailable control directory");
  }
  const std::string certPath = std::string(directory) + "/quic-cert.pem";
  const std::string keyPath = std::string(directory) + "/quic-key.pem";
  struct stat info {};
  if ((::stat(certPath.c_str(), &info) != 0 || ::stat(keyPath.c_str(), &info) != 0) &&
      !generateSelfSignedPair(certPath, keyPath)) {
    return failStarted("failed to generate the self-signed QUIC certificate");
  }
  gnutls_certificate_credentials_t credentials = nullptr;
  if (gnutls_certificate_allocate_credentials(&credentials) != GNUTLS_E_SUCCESS) {
    return failStarted("gnutls_certificate_allocate_credentials failed");
  }
  tlsContext = credentials;
  if (gnutls_certificate_set_x509_key_file(credentials, certPath.c_str(), keyPath.c_str(), GNUTLS_X509_FMT_PEM) !=
      GNUTLS_E_SUCCESS) {
    return failStarted("gnutls_certificate_set_x509_key_file failed");
  }
  certificatePath = certPath;
  port = boundPort(local);
  localAddress = local;
  udpSocket = UniqueFd(socketHolder.release());
  lastError.clear();
  return true;
}

namespace {

// How long ago the kernel queued the datagram whose ancillary data the
// message carries, by the real-time clock it stamps with; 0 without a stamp
// or when the clock stepped back since.
std::uint64_t queuedFor(const msghdr& message) {
  for (const cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr;
       part = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(part))) {
    if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec arrived{};
    std::memcpy(&arrived, CMSG_DATA(part), sizeof arrived);
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
    const auto ns = [](const timespec& t) {
      return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(t.tv_nsec);
    };
    return ns(now) > ns(arrived) ? ns(now) - ns(arrived) : 0;
  }
  return 0;
}

}  // namespace

void QuicListener::onReadable() {
  std::array<std::uint8_t, 65536> buffer;
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(timespec))> control;
  // The budget is measured on the real clock: it bounds work, whatever
  // clock the connections are given.
  const std::uint64_t turnEnd = quicMonotonicNanoseconds() + kQuicTurnBudgetNs;
  for (std::size_t taken = 0; taken < kQuicDatagramsPerTurn && quicMonotonicNanoseconds() < turnEnd; ++taken) {
    QuicAddress peer;
    iovec piece{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = peer.address();
    message.msg_namelen = kQuicAddressStorage;
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const ssize_t got = ::recvmsg(udpSocket.get(), &message, 0);
    if (got < 0) break;
    if (got == 0) continue;
    peer.length = message.msg_namelen;
    queuedNs = queuedFor(message);
    receive(buffer.data(), static_cast<std::size_t>(got), peer);
    if (!udpSocket.valid()) return;
  }
  queuedNs = 0;
  for (auto& connection : connections) {
    connection->writePackets(udpSocket.get(), localAddress.address(), localAddress.length);
  }
  timeoutPass();
}

void QuicListener::receive(const std::uint8_t* data, std::size_t length, const QuicAddress& peer) {
  ngtcp2_version_cid ids{};
  if (ngtcp2_pkt_decode_version_cid(&ids, data, length, 8) != 0) return;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    if (connections[i]->owns(ids.dcid, ids.dcidlen)) {
      deliver(i, data, length, peer);
      return;
    }
  }
  ngtcp2_pkt_hd header{};
  if (ngtcp2_accept(&header, data, length) != 0) return;
  acceptNew(data, length, peer, ids.version, header);
}

void QuicListener::acceptNew(const std::uint8_t* data, std::size_t length, const QuicAddress& peer,
                             std::uint32_t version, const ngtcp2_pkt_hd& header) {
  const std::uint64_t now = clock ? clock() : quicMonotonicNanoseconds();
  if (header.token.len == 0) {
    ngtcp2_cid retrySource{};
    if (!fillRandom(retrySource.data, 8)) return;
    retrySource.datalen = 8;
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
    const ngtcp2_ssize tokenLength =
        ngtcp2_crypto_generate_retry_token(token.data(), tokenKey.data(), tokenKey.size(), version, peer.address(),
                                           peer.length, &retrySource, &header.dcid, now);
    if (tokenLength < 0) return;
    std::array<std::uint8_t, 256> retry;
    const ngtcp2_ssize retryLength =
        ngtcp2_crypto_write_retry(retry.data(), retry.size(), version, &header.scid, &retrySource, &header.dcid,
                                  token.data(), static_cast<std::size_t>(tokenLength));
    if (retryLength < 0) return;
    (void)::sendto(udpSocket.get(), retry.data(), static_cast<std::size_t>(retryLength), 0, peer.address(),
                   peer.length);
    return;
  }
  ngtcp2_cid original{};
  if (ngtcp2_crypto_verify_retry_token(&original, header.token.base, header.token.len, tokenKey.data(),
                                       tokenKey.size(), version, peer.address(), peer.length, &header.dcid,
                                       kQuicRetryTokenLifetimeNs, now) != 0) {
    refuse(QuicRefusal::RetryToken, peer);
    return;
  }
  if (!makeRoomFor(peer, arrivedAt(now))) return;

  QuicConnectionPtr connection(new QuicConnection());
  QuicConnection& c = *connection;
  c.listener = this;
  c.clock = clock;
  c.acceptedNs = now;
  std::memcpy(c.peerAddress.storage.data(), peer.storage.data(), peer.length);
  c.peerAddress.length = peer.length;
  if (gnutls_init(&c.tls, GNUTLS_SERVER) != GNUTLS_E_SUCCESS) {
    c.tls = nullptr;
    return;
  }
  const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kQuicAlpn.data())),
                            static_cast<unsigned>(kQuicAlpn.size())};
  c.cryptoRef.get_conn = quicGetConn;
  c.cryptoRef.user_data = &c;
  if (gnutls_priority_set_direct(c.tls, kQuicTlsPriority, nullptr) != GNUTLS_E_SUCCESS ||
      gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, tlsContext) != GNUTLS_E_SUCCESS ||
      ngtcp2_crypto_gnutls_configure_server_session(c.tls) != 0 ||
      gnutls_alpn_set_protocols(c.tls, &alpn, 1, GNUTLS_ALPN_MANDATORY) != GNUTLS_E_SUCCESS) {
    return;
  }
  gnutls_session_set_ptr(c.tls, &c.cryptoRef);
  if (header.scid.datalen > NGTCP2_MAX_CIDLEN || header.dcid.datalen > NGTCP2_MAX_CIDLEN) return;
  std::uint8_t own[8];
  if (!fillRandom(own, sizeof own)) return;
  c.ownId = QuicConnectionId::from(own, sizeof own);
  c.retryId = QuicConnectionId::from(header.dcid.data, header.dcid.datalen);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = c.now();
  settings.handshake_timeout = kQuicHandshakeTimeoutNs;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.original_dcid = original;
  params.retry_scid = header.dcid;
  params.retry_scid_present = 1;
  params.initial_max_stream_data_bidi_local = 4194304;
  params.initial_max_stream_data_bidi_remote = 4194304;
  params.initial_max_data = 8388608;
  params.initial_max_streams_bidi = 4;
  params.initial_max_streams_uni = 4;
  params.max_idle_timeout = kQuicIdleTimeoutNs;
  params.active_connection_id_limit = 8;
  params.max_datagram_frame_size = kQuicMaxDatagramFrame;

  ngtcp2_path path{};
  path.local.addr = localAddress.address();
  path.local.addrlen = localAddress.length;
  path.remote.addr = c.peerAddress.address();
  path.remote.addrlen = c.peerAddress.length;
  const ngtcp2_cid ownCid = toNgtcp2Cid(c.ownId.bytes.data(), c.ownId.length);
  const ngtcp2_callbacks callbacks = quicServerCallbacks();
  if (ngtcp2_conn_server_new(&c.conn, &header.scid, &ownCid, &path, version, &callbacks, &settings, &params, nullptr,
                             &c) != 0) {
    c.conn = nullptr;
    return;
  }
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  connections.push_back(std::move(connection));
  deliver(connections.size() - 1, data, length, peer);
}

void QuicListener::deliver(std::size_t position, const std::uint8_t* data, std::size_t length,
                           const QuicAddress& peer) {
  QuicConnection& c = *connections[position];
  ngtcp2_path path{};
  path.local.addr = localAddress.address();
  path.local.addrlen = localAddress.length;
  path.remote.addr = const_cast<sockaddr*>(peer.address());
  path.remote.addrlen = peer.length;
  ngtcp2_pkt_info info{};
  if (ngtcp2_conn_read_pkt(c.conn, &path, &info, data, length, c.now()) != 0) {
    dropFailed(position);
    return;
  }
  // The stream hook may have closed clients, and with them connections: find
  // this one again before touching it.
  if (position >= connections.size() || connections[position].get() != &c) return;
  const ngtcp2_path* current = ngtcp2_conn_get_path(c.conn);
  if (current->remote.addrlen >= 1 && current->remote.addrlen <= kQuicAddressStorage) {
    std::memmove(c.peerAddress.storage.data(), current->remote.addr, current->remote.addrlen);
    c.peerAddress.length = current->remote.addrlen;
  }
  c.writePackets(udpSocket.get(), localAddress.address(), localAddress.length);
}

std::uint64_t QuicListener::arrivedAt(std::uint64_t now) const {
  // A listener given a clock of its own is judged by that clock alone: the
  // kernel's stamps are on the real one.
  if (clock) return now;
  return now > queuedNs ? now - queuedNs : 0;
}

void QuicListener::refuse(QuicRefusal reason, const QuicAddress& peer) {
  if (onRefused) onRefused(reason, peer);
}

bool QuicListener::makeRoomFor(const QuicAddress& peer, std::uint64_t arrived) {
  std::size_t unproven = 0;
  std::size_t fromSource = 0;
  std::size_t unprovenFromSource = 0;
  for (const QuicConnectionPtr& held : connections) {
    const bool same = sameQuicSource(held->peerAddress, peer);
    fromSource += same ? 1 : 0;
    if (held->adopted) continue;
    ++unproven;
    unprovenFromSource += same ? 1 : 0;
  }
  if (fromSource >= kQuicConnectionsPerSource) {
    // The person may share the address with a stranger (one NAT, one IPv6
    // /64, one machine): a newcomer from a full address takes the place of
    // one of its connections that has not shown a token and has had its
    // time to. Only an address whose every place is proven, or still
    // within its handshake's grace or its wait for the hello, turns it away.
    const std::size_t victim = unprovenOf(peer, arrived, false);
    if (victim == connections.size()) {
      refuse(unprovenFromSource == 0 ? QuicRefusal::SourceFull : QuicRefusal::SourceBusy, peer);
      return false;
    }
    displace(victim);
    return true;
  }
  if (connections.size() < kQuicMaxConnections && unproven < kQuicUnprovenShare) return true;
  // Any newcomer may be a token holder, and cannot show it before it has a
  // place: a connection that has not shown one gives up its place.
  const std::size_t victim = displaceable(unprovenFromSource, arrived);
  if (victim == connections.size()) {
    refuse(unproven < kQuicUnprovenShare ? QuicRefusal::ListenerFull : QuicRefusal::UnprovenFull, peer);
    return false;
  }
  displace(victim);
  return true;
}

void QuicListener::displace(std::size_t position) {
  QuicConnection& displaced = *connections[position];
  refuse(QuicRefusal::Displaced, displaced.peerAddress);
  // Told at once, so that a person's app caught here tries again instead of
  // waiting out its idle time.
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  ngtcp2_connection_close_error_set_transport_error(&error, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  sendClose(displaced, error);
  dropFailed(position);
}

std::size_t QuicListener::displaceable(std::size_t newcomerUnproven, std::uint64_t now) const {
  // A connection of the source that holds the most unproven ones, when
  // that is more than the newcomer's source holds: strangers with a few
  // addresses push out each other, never the one connection of a holder
  // still on its way to its sync hello.
  std::size_t crowded = connections.size();
  std::size_t most = newcomerUnproven;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    if (connections[i]->adopted) continue;
    std::size_t count = 0;
    for (const QuicConnectionPtr& held : connections) {
      if (!held->adopted && sameQuicSource(held->peerAddress, connections[i]->peerAddress)) ++count;
    }
    if (count > most) {
      most = count;
      crowded = i;
    }
  }
  // A source that holds more of them than the newcomer's gives up even one
  // still within its time: the count already tells it from the newcomer's.
  return crowded == connections.size() ? crowded : unprovenOf(connections[crowded]->peerAddress, now, true);
}

std::uint64_t quicHelloWaitNs(std::uint64_t roundTripNs) {
  return std::clamp(roundTripNs, kQuicHelloWaitFloorNs, kQuicHandshakeGraceNs);
}

bool quicPlaceMayGo(const QuicPlaceHolder& held, std::uint64_t now) {
  if (held.helloSeen) return false;
  const std::uint64_t since = held.handshakeCompleted ? held.handshakeCompletedNs : held.acceptedNs;
  const std::uint64_t time = held.handshakeCompleted ? quicHelloWaitNs(held.roundTripNs) : kQuicHandshakeGraceNs;
  return now >= since && now - since >= time;
}

std::size_t QuicListener::unprovenOf(const QuicAddress& source, std::uint64_t now, bool evenWithinTime) const {
  // A connection that finished its handshake and said no hello in the wait
  // after it (a round trip of its own link, which brings the hello that the
  // person's app says right behind its last handshake flight) has had its
  // chance to show a token; one still in its handshake, or just through it
  // with its hello on the way, has not. So of the source's connections
  // those idle past their wait go first, the one that finished longest ago
  // first, then the oldest past its handshake's grace: a program sharing
  // the holder's address and renewing its connections as fast as it likes
  // pushes out its own, not the holder's.
  enum Rank : std::size_t { IdleDue, HandshakeDue, Idle, InHandshake, Ranks };
  std::array<std::size_t, Ranks> first;
  first.fill(connections.size());
  for (std::size_t i = 0; i < connections.size(); ++i) {
    const QuicConnection& held = *connections[i];
    if (held.adopted || !sameQuicSource(held.peerAddress, source)) continue;
    QuicPlaceHolder place;
    place.handshakeCompleted = held.handshakeCompleted;
    place.acceptedNs = held.acceptedNs;
    place.handshakeCompletedNs = held.handshakeCompletedNs;
    if (held.conn != nullptr) {
      ngtcp2_conn_stat stat{};
      ngtcp2_conn_get_conn_stat(held.conn, &stat);
      place.roundTripNs = stat.smoothed_rtt;
    }
    const bool due = quicPlaceMayGo(place, now);
    const Rank rank = held.handshakeCompleted ? (due ? IdleDue : Idle) : (due ? HandshakeDue : InHandshake);
    std::size_t& chosen = first[rank];
    if (chosen == connections.size() ||
        (held.handshakeCompleted && held.handshakeCompletedNs < connections[chosen]->handshakeCompletedNs)) {
      chosen = i;
    }
  }
  const std::size_t considered = evenWithinTime ? std::size_t{Ranks} : std::size_t{HandshakeDue} + 1;
  for (std::size_t rank = 0; rank < considered; ++rank) {
    if (first[rank] < connections.size()) return first[rank];
  }
  return connections.size();
}

namespace {

// The address bytes that name a source: the four of IPv4 (also when mapped
// into IPv6), else the first eight of IPv6. Empty for other families.
std::span<const std::uint8_t> sourceBytes(const QuicAddress& address) {
  if (address.length >= sizeof(sockaddr_in) && address.address()->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address.storage.data());
    return {reinterpret_cast<const std::uint8_t*>(&v4->sin_addr), 4};
  }
  if (address.length >= sizeof(sockaddr_in6) && address.address()->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address.storage.data());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&v6->sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return {bytes + 12, 4};
    return {bytes, 8};
  }
  return {};
}

}  // namespace

bool sameQuicSource(const QuicAddress& a, const QuicAddress& b) {
  const std::span<const std::uint8_t> first = sourceBytes(a);
  const std::span<const std::uint8_t> second = sourceBytes(b);
  return !first.empty() && std::equal(first.begin(), first.end(), second.begin(), second.end());
}

std::string quicAddressText(const QuicAddress& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address.length >= sizeof(sockaddr_in) && address.address()->sa_family == AF_INET) {
    (void)::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address.storage.data())->sin_addr, text,
                      sizeof text);
  } else if (address.length >= sizeof(sockaddr_in6) && address.address()->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address.storage.data())->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      (void)::inet_ntop(AF_INET, v6.s6_addr + 12, text, sizeof text);
    } else {
      (void)::inet_ntop(AF_INET6, &v6, text, sizeof text);
    }
  }
  return text;
}

void QuicListener::dropFailed(std::size_t position) {
  QuicConnection* failed = connections[position].get();
  if (onConnectionClosed) onConnectionClosed(failed);
  removeConnection(positionOf(failed));
}

void QuicListener::timeoutPass() {
  const std::uint64_t nowMs = quicMonotonicNanoseconds() / 1'000'000ULL;
  for (std::size_t i = connections.size(); i-- > 0;) {
    if (i >= connections.size()) continue;
    QuicConnection& c = *connections[i];
    if (c.handshakeCompleted && !c.adopted && nowMs > c.handshakeCompletedAtMs + kQuicUnadoptedLimitMs) {
      dropFailed(i);
      continue;
    }
    if (c.now() >= ngtcp2_conn_get_expiry(c.conn) && ngtcp2_conn_handle_expiry(c.conn, c.now()) != 0) dropFailed(i);
  }
}

// The loop runs the same pass when no datagram arrived: a connection that
// completed its handshake and then fell silent must still go after 10 s.
void QuicListener::handleExpiries() { timeoutPass(); }

int quicExpiryTimeoutMs(std::uint64_t expiry, std::uint64_t now) {
  if (expiry <= now) return 0;
  const std::uint64_t leftMs = (expiry - now) / 1'000'000ULL;
  return leftMs >= 1001 ? 1000 : static_cast<int>(leftMs);
}

int QuicListener::pollTimeoutMs() {
  int timeout = -1;
  for (auto& connection : connections) {
    const int term = quicExpiryTimeoutMs(ngtcp2_conn_get_expiry(connection->conn), connection->now());
    if (timeout < 0 || term < timeout) timeout = term;
  }
  return timeout;
}

std::size_t QuicListener::positionOf(const QuicConnection* connection) const {
  for (std::size_t i = 0; i < connections.size(); ++i) {
    if (connections[i].get() == connection) return i;
  }
  return connections.size();
}

void QuicListener::flushAll() {
  for (auto& connection : connections) {
    connection->writePackets(udpSocket.get(), localAddress.address(), localAddress.length);
  }
}

std::size_t QuicListener::removeConnection(std::size_t position) {
  if (position >= connections.size()) return connections.size();
  // Out of the list first, then destroyed: a hook that runs during the
  // destruction never finds a half-freed connection in the list.
  QuicConnectionPtr doomed = std::move(connections[position]);
  connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(position));
  doomed.reset();
  return position;
}

void QuicListener::closeConnection(QuicConnection& c, const QuicCloseRecord& record) {
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  const std::size_t reasonLength =
      record.reason.size() < kQuicCloseReasonLimit ? record.reason.size() : kQuicCloseReasonLimit;
  ngtcp2_connection_close_error_set_application_error(
      &error, record.code, reinterpret_cast<const std::uint8_t*>(record.reason.data()), reasonLength);
  sendClose(c, error);
}

void QuicListener::sendClose(QuicConnection& c, const ngtcp2_connection_close_error& error) {
  QuicAddress remote;
  ngtcp2_path path{};
  path.remote.addr = remote.address();
  path.remote.addrlen = kQuicAddressStorage;
  QuicAddress local;
  path.local.addr = local.address();
  path.local.addrlen = kQuicAddressStorage;
  ngtcp2_pkt_info info{};
  std::array<std::uint8_t, 1200> packet;
  const ngtcp2_ssize written =
      ngtcp2_conn_write_connection_close(c.conn, &path, &info, packet.data(), packet.size(), &error, c.now());
  if (written > 0) {
    (void)::sendto(udpSocket.get(), packet.data(), static_cast<std::size_t>(written), 0, path.remote.addr,
                   path.remote.addrlen);
  }
}

void QuicListener::closeAll() {
  connections.clear();
  udpSocket.close();
  if (tlsContext != nullptr) gnutls_certificate_free_credentials(tlsContext);
  tlsContext = nullptr;
  port = 0;
  localAddress = QuicAddress{};
  tokenKey.fill(0);
  certificatePath.clear();
}

void QuicListener::shutdown() {
  closeAll();
  clock = nullptr;
  onDatagram = nullptr;
  onConnectionClosed = nullptr;
  onStreamData = nullptr;
}

}  // namespace talvenrik
