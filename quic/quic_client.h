#pragma once

// A QUIC client of the host for tools, tests and benchmarks: one connection,
// one bidirectional stream, the server's certificate pinned by the SHA-256
// of its DER form.  Not used by the daemon, which never dials out.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <deque>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.h"
#include "quic/quic_connection.h"

namespace talvenrik {

struct QuicClientOptions {
  std::string host;  // a numeric address or a name
  std::uint16_t port = 0;
  std::string certificateSha256;  // 64 hex digits; the handshake fails on any other certificate
  std::uint64_t idleTimeoutMs = 30000;
  std::string alpn = "mtq";
  // A numeric local address to send from (tests of many client addresses);
  // empty leaves the choice to the system.
  std::string sourceHost;
};

class QuicClient {
 public:
  QuicClient() = default;
  QuicClient(const QuicClient&) = delete;
  QuicClient& operator=(const QuicClient&) = delete;
  ~QuicClient();

  // Sends the first Initial; the handshake then goes on in service().
  [[nodiscard]] bool start(const QuicClientOptions& options);
  // Runs until the handshake completed (true) or failed or timed out.
  [[nodiscard]] bool handshake(int timeoutMs);
  // Queues bytes on the client's stream (opened on first use).
  [[nodiscard]] bool send(std::span<const std::uint8_t> bytes);
  [[nodiscard]] bool sendDatagram(std::span<const std::uint8_t> payload);
  // Waits up to timeoutMs for a datagram, reads what came, handles timers and
  // writes; false once the connection is gone.
  bool service(int timeoutMs);
  // Writes pending packets now.
  void flush();
  // Bytes received on the stream, in order; the caller consumes from the front.
  std::vector<std::uint8_t> received;
  std::vector<std::vector<std::uint8_t>> receivedDatagrams;
  // The TLS exporter of this connection (RFC 5705, no context).
  [[nodiscard]] bool exportKeyingMaterial(std::string_view label, std::span<std::uint8_t> out);
  // Sends an application close and forgets the connection.
  void close(std::uint64_t code = 0);

  [[nodiscard]] int fd() const { return socket_.get(); }
  [[nodiscard]] bool handshakeCompleted() const { return handshakeCompleted_; }
  [[nodiscard]] bool closed() const { return closed_; }
  [[nodiscard]] bool retried() const { return retried_; }
  // What the peer's close said: the application (or transport) code and text.
  [[nodiscard]] bool peerClosed() const { return peerClosed_; }
  [[nodiscard]] std::uint64_t closeCode() const { return closeCode_; }
  [[nodiscard]] const std::string& closeReason() const { return closeReason_; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  friend struct QuicClientCallbacks;
  // Binds the socket to a numeric address of the family; false when refused.
  [[nodiscard]] bool bindSource(const std::string& host, int family);
  bool readDatagrams();
  void writeOut();
  std::uint64_t now();
  void noteClose();
  void closeOnFailure(int failure);
  void sendClose(const ngtcp2_connection_close_error& error);

  UniqueFd socket_;
  QuicAddress local_;
  QuicAddress remote_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  ngtcp2_crypto_conn_ref cryptoRef_{};
  std::array<std::uint8_t, 32> pin_{};
  std::int64_t streamId_ = -1;
  // The library reads unacknowledged stream bytes again for retransmission,
  // so each piece keeps its storage until acknowledged; the first piece
  // starts at baseOffset_.
  std::deque<std::vector<std::uint8_t>> sendPieces_;
  std::uint64_t baseOffset_ = 0;
  std::uint64_t endOffset_ = 0;
  std::uint64_t ackedOffset_ = 0;
  std::uint64_t sentOffset_ = 0;
  std::vector<std::vector<std::uint8_t>> datagrams_;
  std::uint64_t lastTimestamp_ = 0;
  bool handshakeCompleted_ = false;
  bool closed_ = false;
  bool retried_ = false;
  bool peerClosed_ = false;
  std::uint64_t closeCode_ = 0;
  std::string closeReason_;
  std::string error_;
};

// Decodes 64 hex digits into 32 bytes.
[[nodiscard]] bool decodeQuicPin(std::string_view hex, std::array<std::uint8_t, 32>& out);

}  // namespace talvenrik
