#pragma once

// The daemon's QUIC server: one UDP socket, the TLS 1.3 credentials of the
// host's certificate, the Retry token key and the accepted connections.  It
// knows nothing of the client protocol; stream bytes and DATAGRAM payloads
// leave through the hooks.

#include <gnutls/gnutls.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.h"
#include "quic/quic_connection.h"

namespace talvenrik {

inline constexpr std::size_t kQuicMaxConnections = 64;
// What one source may hold of them: an IPv4 address, or an IPv6 /64 (one
// host's share of addresses), so that a stranger cannot fill the listener.
// A newcomer from a full source displaces one of that source's connections
// that have not proven a token: one that completed its handshake and said
// no hello in the wait it is given for it, else one in its handshake for
// longer than the grace below. A source of proven ones, or of ones still
// within their grace or their wait, refuses it.
inline constexpr std::size_t kQuicConnectionsPerSource = 16;
// How long a connection in its handshake keeps its place against newcomers
// from its own source: a round trip of the slowest link the person's app
// may be on, with room to spare, so that however fast a program at the
// person's address renews its connections, it opens at most 16 a second
// that take the place of one still in its handshake.
inline constexpr std::uint64_t kQuicHandshakeGraceNs = 1'000'000'000ULL;
// How long a connection that has just finished its handshake keeps its
// place against newcomers from its own source, so that its hello can
// arrive: one of its own round trips as it measured them, since the hello
// follows the handshake's last flight over the same link (and a busy relay
// or machine on the way slows both alike); never less than this floor, the
// slack of a fast link on a busy machine between that flight and the hello
// behind it; never more than the handshake's grace.
inline constexpr std::uint64_t kQuicHelloWaitFloorNs = 100'000'000ULL;
// What the connections that have not yet proven a token (not adopted by the
// daemon) hold together: strangers with many addresses still leave the
// other half to token holders, and give up their own places to newcomers.
inline constexpr std::size_t kQuicUnprovenShare = 32;
inline constexpr std::uint64_t kQuicRetryTokenLifetimeNs = 10'000'000'000ULL;
inline constexpr std::uint64_t kQuicHandshakeTimeoutNs = 5'000'000'000ULL;
inline constexpr std::uint64_t kQuicUnadoptedLimitMs = 10000;
inline constexpr std::uint64_t kQuicIdleTimeoutNs = 90'000'000'000ULL;
inline constexpr std::size_t kQuicCloseReasonLimit = 256;
// What one readable turn takes of the socket before the service loop gets
// its turn back: a flood of handshakes (each one a signature) must not keep
// the person's local clients and panes waiting. The rest stays queued and
// the socket is still readable at the next turn.
inline constexpr std::size_t kQuicDatagramsPerTurn = 64;
inline constexpr std::uint64_t kQuicTurnBudgetNs = 20'000'000ULL;
// The one application protocol the host speaks.
inline constexpr std::string_view kQuicAlpn = "mtq";
// TLS 1.3 only, without the middlebox-compatibility records QUIC forbids.
inline constexpr const char* kQuicTlsPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

// Why the listener turned a validated client away; Retry tokens that do not
// verify are counted too, since a real client only sends one it was given.
// A connection displaced to make room for a newcomer is one more refusal,
// reported with its own address.
// SourceBusy: the source is full and those of its connections that have
// not proven a token are all within their handshake's grace.
enum class QuicRefusal : std::uint8_t { RetryToken, ListenerFull, SourceFull, UnprovenFull, Displaced, SourceBusy };
inline constexpr std::size_t kQuicRefusalKinds = static_cast<std::size_t>(QuicRefusal::SourceBusy) + 1;

// Whether two peer addresses count as one source (see kQuicConnectionsPerSource).
[[nodiscard]] bool sameQuicSource(const QuicAddress& a, const QuicAddress& b);
// The peer's address as text ("192.0.2.1", "2001:db8::1"), without the port.
[[nodiscard]] std::string quicAddressText(const QuicAddress& address);

// What decides whether a connection that has not proven a token may give
// its place to a newcomer: its stage and times, by the listener's clock.
struct QuicPlaceHolder {
  // It said its hello and proved a token: it keeps its place.
  bool helloSeen = false;
  bool handshakeCompleted = false;
  std::uint64_t acceptedNs = 0;
  std::uint64_t handshakeCompletedNs = 0;
  // Its smoothed round-trip time (the library's initial estimate before
  // any sample).
  std::uint64_t roundTripNs = 0;
};

// The wait for the hello after the handshake (see kQuicHelloWaitFloorNs).
[[nodiscard]] std::uint64_t quicHelloWaitNs(std::uint64_t roundTripNs);
// Whether the connection has had its time at `now`: its grace when still
// in its handshake, its wait for the hello after it; never once proven.
[[nodiscard]] bool quicPlaceMayGo(const QuicPlaceHolder& held, std::uint64_t now);

struct QuicCloseRecord {
  std::uint64_t code = 0;
  std::string_view reason;
};

class QuicListener {
 public:
  QuicListener() = default;
  QuicListener(const QuicListener&) = delete;
  QuicListener& operator=(const QuicListener&) = delete;
  ~QuicListener() { shutdown(); }

  UniqueFd udpSocket;
  std::uint16_t port = 0;
  std::string certificatePath;
  gnutls_certificate_credentials_t tlsContext = nullptr;
  std::string lastError;
  std::vector<QuicConnectionPtr> connections;
  QuicAddress localAddress;
  std::array<std::uint8_t, 32> tokenKey{};
  std::function<void(QuicConnection&, std::span<const std::uint8_t>)> onStreamData;
  std::function<void(QuicConnection*)> onConnectionClosed;
  std::function<void(QuicConnection&, std::span<const std::uint8_t>)> onDatagram;
  // A client turned away before a connection was made for it.
  std::function<void(QuicRefusal, const QuicAddress&)> onRefused;
  QuicClock clock;

  [[nodiscard]] bool stopped() const { return !udpSocket.valid() && tlsContext == nullptr && connections.empty(); }

  // Makes a dual-stack UDP socket (IPv4 when IPv6 is missing) on all
  // interfaces and starts on it.
  [[nodiscard]] bool bindUdp(std::uint16_t port);
  // Starts on a bound UDP socket; takes the descriptor only on success.
  [[nodiscard]] bool start(UniqueFd& socket);
  // Reads what arrived, up to a turn's share, then writes and runs the
  // time-out pass.
  void onReadable();
  void flushAll();
  // Destroys the connection at the position; returns the position of the next.
  std::size_t removeConnection(std::size_t position);
  void closeConnection(QuicConnection& connection, const QuicCloseRecord& record);
  void closeAll();
  void shutdown();

  // The service loop's time-out term: the earliest expiry of all connections
  // in whole milliseconds (0 when due, 1000 at most), -1 with none.
  [[nodiscard]] int pollTimeoutMs();
  // Runs the expiry of every due connection, last to first, and drops the
  // connections left unadopted 10 s after their handshake.
  void handleExpiries();
  // The position of a connection in the list, or connections.size().
  [[nodiscard]] std::size_t positionOf(const QuicConnection* connection) const;

 private:
  void receive(const std::uint8_t* data, std::size_t length, const QuicAddress& peer);
  void acceptNew(const std::uint8_t* data, std::size_t length, const QuicAddress& peer, std::uint32_t version,
                 const ngtcp2_pkt_hd& header);
  void deliver(std::size_t position, const std::uint8_t* data, std::size_t length, const QuicAddress& peer);
  void dropFailed(std::size_t position);
  void refuse(QuicRefusal reason, const QuicAddress& peer);
  // When, on the listener's clock, the datagram being read arrived: `now`
  // less the time it waited in the socket. A connection's time to say its
  // hello or finish its handshake runs only until a newcomer that wants
  // its place arrives: an answer sent within it came before the newcomer
  // and is read first. Time the loop spent elsewhere, or on a queue of
  // strangers' handshakes, is not the connection's.
  [[nodiscard]] std::uint64_t arrivedAt(std::uint64_t now) const;
  // Whether a newcomer from peer, arrived at `arrived`, may have a place,
  // displacing a connection that has not proven a token when the listener,
  // their share or the newcomer's own address is full.
  [[nodiscard]] bool makeRoomFor(const QuicAddress& peer, std::uint64_t arrived);
  // Closes the connection at the position with CONNECTION_REFUSED and drops
  // it, reported as displaced.
  void displace(std::size_t position);
  // The position of the connection to displace for a newcomer whose source
  // holds `newcomerUnproven` unproven connections, or connections.size().
  [[nodiscard]] std::size_t displaceable(std::size_t newcomerUnproven, std::uint64_t now) const;
  // The position of the source's unproven connection that gives way first
  // at `now` (the listener's clock): of those that have had their time
  // (quicPlaceMayGo), the one that finished its handshake longest ago, else
  // the oldest in its handshake; with `evenWithinTime`, then likewise of the
  // rest. connections.size() when there is none.
  [[nodiscard]] std::size_t unprovenOf(const QuicAddress& source, std::uint64_t now, bool evenWithinTime) const;
  void sendClose(QuicConnection& connection, const ngtcp2_connection_close_error& error);
  void timeoutPass();

  // How long the datagram being read waited in the socket (see arrivedAt).
  std::uint64_t queuedNs = 0;
};

// The expiry term of one connection: nanoseconds left until it is due,
// rounded up to whole milliseconds, 0 when due, at most 1000.
[[nodiscard]] int quicExpiryTimeoutMs(std::uint64_t expiry, std::uint64_t now);

// Replaces the file at path whole through a 0600 temporary beside it.
[[nodiscard]] bool writeFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes);

// A new RSA 2048 self-signed certificate for CN talvenrik-host, valid 3650
// days: the key file is written first, then the certificate, both PEM.
[[nodiscard]] bool generateSelfSignedPair(const std::string& certificatePath, const std::string& keyPath);

// The SHA-256 of the DER form of the first certificate in a PEM file, as 64
// lowercase hex digits; empty when it cannot be read.
[[nodiscard]] std::string certificateSha256(const std::string& path);

}  // namespace talvenrik
