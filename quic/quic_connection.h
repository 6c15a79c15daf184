#pragma once

// One QUIC connection of the listener: the ngtcp2 connection with its TLS
// session, the IDs that route datagrams to it, and the send queues of its one
// stream and of its DATAGRAM payloads.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <gnutls/gnutls.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace talvenrik {

class QuicListener;

inline constexpr std::size_t kQuicChunkSize = 16384;
inline constexpr std::size_t kQuicMaxIssuedIds = 32;
inline constexpr std::size_t kQuicAddressStorage = 128;
inline constexpr std::size_t kQuicPacketBuffer = 1452;
// The largest DATAGRAM frame either end takes.
inline constexpr std::uint64_t kQuicMaxDatagramFrame = 1100;

// {length (at most 20), bytes}; equal when length and those bytes are.
struct QuicConnectionId {
  std::uint64_t length = 0;
  std::array<std::uint8_t, 20> bytes{};

  [[nodiscard]] static QuicConnectionId from(const std::uint8_t* data, std::size_t length);
  [[nodiscard]] bool equals(const std::uint8_t* data, std::size_t count) const;
  friend bool operator==(const QuicConnectionId& a, const QuicConnectionId& b) {
    return a.equals(b.bytes.data(), b.length);
  }
};

// A socket address as the kernel gives it: 128 bytes of storage and a length.
struct QuicAddress {
  alignas(8) std::array<std::uint8_t, kQuicAddressStorage> storage{};
  std::uint32_t length = 0;

  [[nodiscard]] sockaddr* address() { return reinterpret_cast<sockaddr*>(storage.data()); }
  [[nodiscard]] const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(storage.data()); }
};

using QuicClock = std::function<std::uint64_t()>;
using QuicChunk = std::unique_ptr<std::array<std::uint8_t, kQuicChunkSize>>;

struct QuicConnection {
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref cryptoRef{};
  QuicConnectionId ownId;
  QuicConnectionId retryId;
  std::vector<QuicConnectionId> issuedIds;  // oldest first, at most 32
  QuicAddress peerAddress;
  bool handshakeCompleted = false;
  QuicClock clock;
  std::uint64_t lastTimestamp = 0;
  std::uint64_t handshakeCompletedAtMs = 0;
  // The same moment by the connection's clock (ns).
  std::uint64_t handshakeCompletedNs = 0;
  // When the listener made it for the client's Initial, by its clock (ns).
  std::uint64_t acceptedNs = 0;
  bool adopted = false;
  QuicListener* listener = nullptr;
  std::int64_t streamId = -1;

  // The stream's send queue: chunk i holds the bytes from baseOffset +
  // 16384*i; baseOffset <= ackedOffset <= sentOffset <= endOffset.
  std::deque<QuicChunk> sendChunks;
  QuicChunk spareChunk;
  std::uint64_t baseOffset = 0;
  std::uint64_t ackedOffset = 0;
  std::uint64_t sentOffset = 0;
  std::uint64_t endOffset = 0;

  std::deque<std::vector<std::uint8_t>> pendingDatagrams;
  std::uint64_t pendingDatagramBytes = 0;

  // The connection's time in nanoseconds: the clock, never going backward.
  [[nodiscard]] std::uint64_t now();

  // Queues stream bytes at endOffset: into the last chunk's free part, then
  // into the spare chunk or new chunks.
  void appendStreamBytes(std::span<const std::uint8_t> bytes);

  // Queues one DATAGRAM payload, first dropping the oldest while the queue
  // with it would hold more than 262144 bytes.
  void appendDatagram(std::span<const std::uint8_t> payload);

  // What the daemon counts: acknowledged-pending and unsent bytes, and the
  // memory the queues retain.
  [[nodiscard]] std::uint64_t backlogBytes() const { return endOffset - ackedOffset + pendingDatagramBytes; }
  [[nodiscard]] std::uint64_t unsentBytes() const { return endOffset - sentOffset + pendingDatagramBytes; }
  [[nodiscard]] std::uint64_t retainedBytes() const;

  // Whether DATAGRAM frames may go to the peer: only once the handshake is
  // through and the peer's transport parameters announced a frame size. A
  // peer that announced none never gets them (they would be lost).
  [[nodiscard]] bool peerTakesDatagrams() const;

  // Writes everything the connection can send now; returns the packets that
  // went into batches.
  std::uint64_t writePackets(int fd, const sockaddr* localAddress, std::uint32_t localLength);

  // Releases the chunks acknowledged up to offset + length.
  void acknowledgeStream(std::uint64_t offset, std::uint64_t length);
  // Records an issued ID, dropping the oldest past 32.
  void rememberIssuedId(const QuicConnectionId& id);
  void forgetIssuedId(const std::uint8_t* data, std::size_t length);
  // True when the ID routes to this connection.
  [[nodiscard]] bool owns(const std::uint8_t* data, std::size_t length) const;
};

inline constexpr std::size_t kQuicDatagramQueueLimit = 262144;
inline constexpr std::size_t kQuicBatchPackets = 16;
inline constexpr std::size_t kQuicBatchPacketSize = 2048;

// Up to 16 packets sent by one sendmmsg.
struct QuicSendBatch {
  struct Slot {
    std::array<std::uint8_t, kQuicBatchPacketSize> packet;
    alignas(8) std::array<std::uint8_t, kQuicAddressStorage> address;
    std::uint32_t addressLength;
    std::uint64_t packetLength;
  };
  std::array<Slot, kQuicBatchPackets> slots;
  std::size_t count = 0;

  [[nodiscard]] bool add(const std::uint8_t* packet, std::size_t length, const void* address,
                         std::uint32_t addressLength);
  void send(int fd);
};

// Random bytes from the kernel (getrandom: no descriptor, so it works at the
// descriptor limit); false when the kernel cannot give them.
[[nodiscard]] bool fillRandom(void* buffer, std::size_t length);

// The library's random callback: aborts only when getrandom itself fails.
void quicRand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx* context);

// The callbacks the listener gives each connection.
ngtcp2_conn* quicGetConn(ngtcp2_crypto_conn_ref* reference);
int quicHandshakeCompleted(ngtcp2_conn* conn, void* userData);
int quicRecvStreamData(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t streamId, std::uint64_t offset,
                       const std::uint8_t* data, std::size_t length, void* userData, void* streamUserData);
int quicRecvDatagram(ngtcp2_conn* conn, std::uint32_t flags, const std::uint8_t* data, std::size_t length,
                     void* userData);
int quicAckedStreamDataOffset(ngtcp2_conn* conn, std::int64_t streamId, std::uint64_t offset, std::uint64_t length,
                              void* userData, void* streamUserData);
int quicGetNewConnectionId(ngtcp2_conn* conn, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                           void* userData);
int quicRemoveConnectionId(ngtcp2_conn* conn, const ngtcp2_cid* cid, void* userData);

// Frees the connection and everything it owns; sends nothing.
void destroyQuicConnection(QuicConnection* connection);

struct QuicConnectionDeleter {
  void operator()(QuicConnection* connection) const { destroyQuicConnection(connection); }
};
using QuicConnectionPtr = std::unique_ptr<QuicConnection, QuicConnectionDeleter>;

// CLOCK_MONOTONIC in nanoseconds.
[[nodiscard]] std::uint64_t quicMonotonicNanoseconds();

}  // namespace talvenrik
