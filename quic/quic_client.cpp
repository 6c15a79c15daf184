/*
 * Runs the client end of one QUIC connection over a connected UDP socket, with ngtcp2 for the
 * protocol and GnuTLS for TLS 1.3. start() sets up socket, session and connection and sends the
 * first packet; handshake() then loops over service(), which waits, reads, handles timers and
 * writes. Incoming data arrives through static callbacks that ngtcp2 runs inside readDatagrams(),
 * while outgoing bytes are queued and leave through writeOut(). No thread is started, so the
 * caller has to keep calling service(). Once closed_ is set, sending and servicing stop.
 */
#include "quic/quic_client.h"

#include <gnutls/crypto.h>
#include <netdb.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

namespace talvenrik {

// Two digits make one byte, high half first: "3f" gives 3 << 4 | 15, which is 63. On a bad digit
// out keeps the bytes decoded so far, so don't use it after a false return.
bool decodeQuicPin(std::string_view hex, std::array<std::uint8_t, 32>& out) {
  if (hex.size() != 64) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    const int high = digit(hex[2 * i]);
    const int low = digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

// Static functions, because both C libraries take plain function pointers. ngtcp2 hands back the
// QuicClient itself, GnuTLS the address of its cryptoRef_; both pointers stay in use, so the
// object must not move after start().
struct QuicClientCallbacks {
  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* reference) {
    return static_cast<QuicClient*>(reference->user_data)->conn_;
  }
  static int handshakeCompleted(ngtcp2_conn*, void* user) {
    static_cast<QuicClient*>(user)->handshakeCompleted_ = true;
    return 0;
  }
  static int recvRetry(ngtcp2_conn* conn, const ngtcp2_pkt_hd* header, void* user) {
    static_cast<QuicClient*>(user)->retried_ = true;
    return ngtcp2_crypto_recv_retry_cb(conn, header, user);
  }
  static int recvStreamData(ngtcp2_conn* conn, std::uint32_t, std::int64_t stream, std::uint64_t,
                            const std::uint8_t* data, std::size_t length, void* user, void*) {
    auto* client = static_cast<QuicClient*>(user);
    client->received.insert(client->received.end(), data, data + length);
    // The bytes are already copied out, so both flow-control windows can grow at once. Without
    // this the host would have to stop after the 4194304 bytes start() grants the stream.
    ngtcp2_conn_extend_max_stream_offset(conn, stream, length);
    ngtcp2_conn_extend_max_offset(conn, length);
    return 0;
  }
  static int recvDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t length, void* user) {
    static_cast<QuicClient*>(user)->receivedDatagrams.emplace_back(data, data + length);
    return 0;
  }
  static int ackedStream(ngtcp2_conn*, std::int64_t, std::uint64_t offset, std::uint64_t length, void* user,
                         void*) {
    auto* client = static_cast<QuicClient*>(user);
    const std::uint64_t end = offset + length;
    if (end > client->ackedOffset_) client->ackedOffset_ = end;
    // Frees pieces acknowledged in full. With pieces of 100 and 50 bytes and 120 acknowledged, the
    // first goes and baseOffset_ becomes 100; the second ends at 150 and stays, since ngtcp2 may
    // still read it for a resend.
    while (!client->sendPieces_.empty() && client->baseOffset_ + client->sendPieces_.front().size() <= client->ackedOffset_) {
      client->baseOffset_ += client->sendPieces_.front().size();
      client->sendPieces_.pop_front();
    }
    return 0;
  }
  static int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void*) {
    // The length check comes first because cid->data has a fixed size.
    if (length > NGTCP2_MAX_CIDLEN || !fillRandom(cid->data, length) ||
        !fillRandom(token, NGTCP2_STATELESS_RESET_TOKENLEN)) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    cid->datalen = length;
    return 0;
  }
  // The pinned digest is the whole trust decision: the certificate is
  // self-signed, so a chain check would say nothing.
  static int verifyPeer(gnutls_session_t session) {
    auto* reference = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* client = static_cast<QuicClient*>(reference->user_data);
    unsigned count = 0;
    const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
    if (peers == nullptr || count == 0) return -1;
    std::array<std::uint8_t, 32> digest{};
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, peers[0].data, peers[0].size, digest.data()) != 0) return -1;
    // Just the first certificate, the host's own, is hashed. The message set here survives because
    // readDatagrams() fills error_ only when it is empty.
    if (digest != client->pin_) {
      client->error_ = "the host's certificate does not match the pinned digest";
      return -1;
    }
    return 0;
  }
};

// The connection goes first as it still refers to the TLS session, then the session before the
// credentials it uses. The null checks cover a start() that stopped halfway. Nothing is sent to
// the host here; close() does that.
QuicClient::~QuicClient() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (tls_ != nullptr) gnutls_deinit(tls_);
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
}

// Never steps back, even if a reading is lower than an earlier one, since ngtcp2 expects
// timestamps that don't decrease.
std::uint64_t QuicClient::now() {
  const std::uint64_t read = quicMonotonicNanoseconds();
  if (read > lastTimestamp_) lastTimestamp_ = read;
  return lastTimestamp_;
}

// Takes a numeric address of the family already chosen for the host, so no name lookup happens;
// port 0 leaves the port to the system. It has to run before connect(), which would otherwise pick
// the source address.
bool QuicClient::bindSource(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), "0", &hints, &found) != 0 || found == nullptr) return false;
  const bool bound = ::bind(socket_.get(), found->ai_addr, found->ai_addrlen) == 0;
  ::freeaddrinfo(found);
  return bound;
}

bool QuicClient::start(const QuicClientOptions& options) {
  if (!decodeQuicPin(options.certificateSha256, pin_)) {
    error_ = "the pinned digest must be 64 hex digits";
    return false;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(options.port);
  if (::getaddrinfo(options.host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    error_ = "cannot resolve " + options.host;
    return false;
  }
  // Non-blocking mode is what ends the loop in readDatagrams(): recv() fails when nothing is
  // waiting instead of hanging.
  socket_ = UniqueFd(::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket_.valid() && !options.sourceHost.empty() && !bindSource(options.sourceHost, found->ai_family)) {
    ::freeaddrinfo(found);
    error_ = "cannot send from " + options.sourceHost;
    return false;
  }
  const bool connected = socket_.valid() && ::connect(socket_.get(), found->ai_addr, found->ai_addrlen) == 0;
  // found is freed just below, so the address has to be copied now; it describes the path of each
  // later packet.
  if (connected) {
    std::memcpy(remote_.storage.data(), found->ai_addr, found->ai_addrlen);
    remote_.length = found->ai_addrlen;
  }
  ::freeaddrinfo(found);
  socklen_t localLength = kQuicAddressStorage;
  if (!connected || ::getsockname(socket_.get(), local_.address(), &localLength) != 0) {
    error_ = "cannot open a UDP socket to the host";
    return false;
  }
  local_.length = localLength;

  cryptoRef_.get_conn = QuicClientCallbacks::getConn;
  cryptoRef_.user_data = this;
  const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(options.alpn.data())),
                            static_cast<unsigned>(options.alpn.size())};
  if (gnutls_certificate_allocate_credentials(&credentials_) != 0) return false;
  gnutls_certificate_set_verify_function(credentials_, QuicClientCallbacks::verifyPeer);
  if (gnutls_init(&tls_, GNUTLS_CLIENT) != 0) {
    tls_ = nullptr;
    return false;
  }
  // QUIC requires TLS 1.3 and has no use for its compatibility mode, so both are fixed here. The
  // mandatory ALPN flag makes the handshake fail if the host doesn't share the protocol in
  // options.alpn.
  if (gnutls_priority_set_direct(tls_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr) != 0 ||
      gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, credentials_) != 0 ||
      ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0 ||
      gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) {
    error_ = "TLS setup failed";
    return false;
  }
  gnutls_session_set_ptr(tls_, &cryptoRef_);

  ngtcp2_cid destination{};
  ngtcp2_cid source{};
  destination.datalen = 18;
  source.datalen = 8;
  if (!fillRandom(destination.data, destination.datalen) || !fillRandom(source.data, source.datalen)) return false;
  ngtcp2_callbacks callbacks{};
  callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.handshake_completed = QuicClientCallbacks::handshakeCompleted;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_stream_data = QuicClientCallbacks::recvStreamData;
  callbacks.acked_stream_data_offset = QuicClientCallbacks::ackedStream;
  callbacks.recv_retry = QuicClientCallbacks::recvRetry;
  callbacks.rand = quicRand;
  callbacks.get_new_connection_id = QuicClientCallbacks::newConnectionId;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.recv_datagram = QuicClientCallbacks::recvDatagram;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = 4194304;
  params.initial_max_stream_data_bidi_remote = 4194304;
  params.initial_max_data = 8388608;
  params.initial_max_streams_bidi = 0;
  // Milliseconds become the nanoseconds ngtcp2 works in: 30000 gives 30 seconds here and a
  // keep-alive of 15 seconds below.
  params.max_idle_timeout = options.idleTimeoutMs * 1'000'000ULL;
  params.max_datagram_frame_size = kQuicMaxDatagramFrame;
  ngtcp2_path path{};
  path.local.addr = local_.address();
  path.local.addrlen = local_.length;
  path.remote.addr = remote_.address();
  path.remote.addrlen = remote_.length;
  if (ngtcp2_conn_client_new(&conn_, &destination, &source, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params,
                             nullptr, this) != 0) {
    conn_ = nullptr;
    error_ = "QUIC connection setup failed";
    return false;
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  // Pings keep a connection alive that would otherwise idle out.
  ngtcp2_conn_set_keep_alive_timeout(conn_, options.idleTimeoutMs * 1'000'000ULL / 2);
  writeOut();
  return !closed_;
}

bool QuicClient::handshake(int timeoutMs) {
  const std::uint64_t deadline = quicMonotonicNanoseconds() + static_cast<std::uint64_t>(timeoutMs) * 1'000'000ULL;
  while (!handshakeCompleted_) {
    if (closed_) return false;
    const std::uint64_t current = quicMonotonicNanoseconds();
    if (current >= deadline) {
      if (error_.empty()) error_ = "the QUIC handshake did not complete";
      return false;
    }
    // Waits in slices of at most 50 ms, so the deadline is checked regularly: 120 ms left gives a
    // wait of 50, 7 gives 8. The added one keeps a remainder under a millisecond from causing zero
    // waits.
    const std::uint64_t left = (deadline - current) / 1'000'000ULL;
    if (!service(static_cast<int>(left > 50 ? 50 : left + 1))) return false;
  }
  return true;
}

// The stream is opened once and reused. Bytes are copied, so the caller may reuse its buffer. True
// means queued on an open connection, not delivered; an empty span just opens the stream and
// flushes.
bool QuicClient::send(std::span<const std::uint8_t> bytes) {
  if (closed_ || conn_ == nullptr) return false;
  if (streamId_ < 0 && ngtcp2_conn_open_bidi_stream(conn_, &streamId_, nullptr) != 0) {
    streamId_ = -1;
    return false;
  }
  if (!bytes.empty()) {
    sendPieces_.emplace_back(bytes.begin(), bytes.end());
    endOffset_ += bytes.size();
  }
  writeOut();
  return !closed_;
}

bool QuicClient::sendDatagram(std::span<const std::uint8_t> payload) {
  if (closed_) return false;
  datagrams_.emplace_back(payload.begin(), payload.end());
  writeOut();
  return !closed_;
}

void QuicClient::noteClose() {
  ngtcp2_connection_close_error error;
  ngtcp2_conn_get_connection_close_error(conn_, &error);
  peerClosed_ = true;
  closeCode_ = error.error_code;
  closeReason_.assign(reinterpret_cast<const char*>(error.reason), error.reason != nullptr ? error.reasonlen : 0);
}

bool QuicClient::readDatagrams() {
  std::array<std::uint8_t, 65536> buffer;
  for (;;) {
    const ssize_t got = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
    if (got < 0) return true;
    if (got == 0) continue;
    ngtcp2_path path{};
    path.local.addr = local_.address();
    path.local.addrlen = local_.length;
    path.remote.addr = remote_.address();
    path.remote.addrlen = remote_.length;
    ngtcp2_pkt_info info{};
    const int result = ngtcp2_conn_read_pkt(conn_, &path, &info, buffer.data(), static_cast<std::size_t>(got), now());
    if (result != 0) {
      // In the draining state, entered on the host's close, QUIC forbids sending, so code and
      // reason are just recorded. Other failures send a close first.
      if (result == NGTCP2_ERR_DRAINING || result == NGTCP2_ERR_CLOSING) {
        noteClose();
      } else {
        closeOnFailure(result);
      }
      if (error_.empty()) error_ = ngtcp2_strerror(result);
      closed_ = true;
      return false;
    }
  }
}

// Datagrams go ahead of stream data, and the loop runs until ngtcp2 has nothing it can send now.
// The offsets keep baseOffset_ <= sentOffset_ <= endOffset_: start of the oldest held piece, next
// byte to send, end of the queue.
void QuicClient::writeOut() {
  if (closed_ || conn_ == nullptr) return;
  std::array<std::uint8_t, kQuicPacketBuffer> packet;
  for (;;) {
    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    ngtcp2_pkt_info info{};
    ngtcp2_ssize written = 0;
    if (!datagrams_.empty()) {
      ngtcp2_vec piece{datagrams_.front().data(), datagrams_.front().size()};
      int accepted = 0;
      written = ngtcp2_conn_writev_datagram(conn_, &path.path, &info, packet.data(), packet.size(), &accepted, 0, 0,
                                            &piece, 1, now());
      // A rejected datagram is dropped so it can't block the queue. One neither accepted nor
      // rejected stays; if the packet carried other frames, it still goes out and the datagram is
      // tried again.
      if (written < 0 || accepted) datagrams_.erase(datagrams_.begin());
      if (written < 0) continue;
    } else {
      std::uint64_t unsent = endOffset_ - sentOffset_;
      ngtcp2_vec piece{};
      if (unsent > 0) {
        std::uint64_t start = baseOffset_;
        for (auto& each : sendPieces_) {
          // Finds the piece with the next unsent byte. With pieces of 100 and 50 bytes,
          // baseOffset_ 0 and sentOffset_ 120, the first is passed over; in the second, within is
          // 20, leaving 30 bytes to offer.
          if (sentOffset_ < start + each.size()) {
            const std::size_t within = static_cast<std::size_t>(sentOffset_ - start);
            piece = {each.data() + within, each.size() - within};
            unsent = piece.len;
            break;
          }
          start += each.size();
        }
      }
      ngtcp2_ssize taken = -1;
      // With nothing unsent, stream -1 still lets ngtcp2 write acknowledgements, handshake data
      // and resends.
      written = ngtcp2_conn_writev_stream(conn_, &path.path, &info, packet.data(), packet.size(), &taken, 0,
                                          unsent > 0 ? streamId_ : -1, unsent > 0 ? &piece : nullptr,
                                          unsent > 0 ? 1 : 0, now());
      if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED) written = 0;
      if (written < 0) {
        if (error_.empty()) error_ = ngtcp2_strerror(static_cast<int>(written));
        closed_ = true;
        return;
      }
      if (taken > 0) sentOffset_ += static_cast<std::uint64_t>(taken);
    }
    // If the socket refuses the packet below, it counts as lost on the way, and ngtcp2's loss
    // recovery resends its stream data.
    if (written == 0) return;
    (void)::send(socket_.get(), packet.data(), static_cast<std::size_t>(written), 0);
  }
}

bool QuicClient::service(int timeoutMs) {
  if (closed_) return false;
  const std::uint64_t expiry = ngtcp2_conn_get_expiry(conn_);
  const std::uint64_t current = now();
  int wait = timeoutMs;
  if (expiry <= current) {
    wait = 0;
  } else if ((expiry - current) / 1'000'000ULL < static_cast<std::uint64_t>(wait)) {
    // Rounded up so that the timer is due on waking: with 2.4 ms to expiry and a limit of 50, the
    // quotient 2 becomes a wait of 3.
    wait = static_cast<int>((expiry - current) / 1'000'000ULL) + 1;
  }
  pollfd entry{socket_.get(), POLLIN, 0};
  if (::poll(&entry, 1, wait) > 0 && !readDatagrams()) return false;
  // The expiry is read again because arriving packets can move it. Handling it comes before
  // writeOut(), which then sends the resends or probes it calls for.
  if (now() >= ngtcp2_conn_get_expiry(conn_)) {
    const int result = ngtcp2_conn_handle_expiry(conn_, now());
    if (result != 0) {
      error_ = result == NGTCP2_ERR_IDLE_CLOSE ? "the QUIC connection idled out" : ngtcp2_strerror(result);
      closed_ = true;
      return false;
    }
  }
  writeOut();
  return !closed_;
}

void QuicClient::flush() { writeOut(); }

// Needs the finished handshake, as the secrets it draws on don't exist before. Both ends get the
// same bytes for the same label and length, with no context.
bool QuicClient::exportKeyingMaterial(std::string_view label, std::span<std::uint8_t> out) {
  return tls_ != nullptr && handshakeCompleted_ &&
         gnutls_prf_rfc5705(tls_, label.size(), label.data(), 0, nullptr, out.size(),
                            reinterpret_cast<char*>(out.data())) == 0;
}

// A connection this side gives up on (the host's certificate is not the
// pinned one, or its packets make no sense) is closed with the error, so the
// host lets it go at once instead of holding it to its handshake timeout.
void QuicClient::closeOnFailure(int failure) {
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  const uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
  // A TLS alert tells the host more than a general library error: alert 42 travels as QUIC error
  // 256 + 42 = 298.
  if (failure == NGTCP2_ERR_CRYPTO && alert != 0) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, failure, nullptr, 0);
  }
  sendClose(error);
}

void QuicClient::sendClose(const ngtcp2_connection_close_error& error) {
  std::array<std::uint8_t, kQuicPacketBuffer> packet;
  ngtcp2_path_storage path;
  ngtcp2_path_storage_zero(&path);
  ngtcp2_pkt_info info{};
  const ngtcp2_ssize written =
      ngtcp2_conn_write_connection_close(conn_, &path.path, &info, packet.data(), packet.size(), &error, now());
  if (written > 0) (void)::send(socket_.get(), packet.data(), static_cast<std::size_t>(written), 0);
}

// Sends one close packet with an application code and waits for no answer; queued data is not
// flushed first. A second call, or one after a failure, does nothing.
void QuicClient::close(std::uint64_t code) {
  if (closed_ || conn_ == nullptr) return;
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  ngtcp2_connection_close_error_set_application_error(&error, code, nullptr, 0);
  sendClose(error);
  closed_ = true;
}

}  // namespace talvenrik
