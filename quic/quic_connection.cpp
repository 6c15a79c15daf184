/*
 * Holds a server connection's send queues and ID list, and the callbacks through which ngtcp2
 * reports to it. Stream bytes are appended to fixed-size chunks, writePackets hands them to
 * ngtcp2, and acknowledgements coming back through quicAckedStreamDataOffset free the chunks.
 * DATAGRAM payloads wait in a separate queue that is written first and is not kept for
 * retransmission. Appending only queues, so nothing leaves until writePackets runs; it gathers
 * finished packets in a QuicSendBatch for one system call. Received data goes straight to the
 * listener's hooks.
 */
#include "quic/quic_connection.h"

#include <sys/random.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quic/quic_listener.h"

namespace talvenrik {

QuicConnectionId QuicConnectionId::from(const std::uint8_t* data, std::size_t length) {
  QuicConnectionId id;
  // Longer input is cut to 20 bytes without an error, so a caller that must reject it has to check
  // the length first.
  if (length > id.bytes.size()) length = id.bytes.size();
  id.length = length;
  if (length > 0) std::memcpy(id.bytes.data(), data, length);
  return id;
}

bool QuicConnectionId::equals(const std::uint8_t* data, std::size_t count) const {
  // Two empty IDs are equal without data being read, so it may be null when count is 0.
  return count == length && (count == 0 || std::memcmp(bytes.data(), data, count) == 0);
}

std::uint64_t quicMonotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

std::uint64_t QuicConnection::now() {
  const std::uint64_t read = clock ? clock() : quicMonotonicNanoseconds();
  // ngtcp2 requires timestamps that never decrease, so a clock that steps back is held at its
  // highest reading: reads of 100, 90 and 120 give 100, 100 and 120.
  if (read > lastTimestamp) lastTimestamp = read;
  return lastTimestamp;
}

void QuicConnection::appendStreamBytes(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // The fill level is counted from baseOffset, not from stream offset 0, because baseOffset need
    // not be a multiple of 16384 once the queue has been emptied. With baseOffset 20000 and
    // endOffset 20500, 500 bytes of the last chunk are used.
    const std::size_t used = static_cast<std::size_t>((endOffset - baseOffset) % kQuicChunkSize);
    // A full last chunk (or none) takes a fresh one: the spare first.
    if (sendChunks.empty() || (used == 0 && endOffset > baseOffset)) {
      // Each chunk is its own allocation, so growing the deque never moves bytes that ngtcp2 may
      // still read for retransmission.
      sendChunks.push_back(spareChunk ? std::move(spareChunk) : std::make_unique<std::array<std::uint8_t, kQuicChunkSize>>());
    }
    const std::size_t room = kQuicChunkSize - used;
    const std::size_t take = bytes.size() < room ? bytes.size() : room;
    std::memcpy(sendChunks.back()->data() + used, bytes.data(), take);
    endOffset += take;
    bytes = bytes.subspan(take);
  }
}

void QuicConnection::appendDatagram(std::span<const std::uint8_t> payload) {
  // An empty queue ends the loop too, so a single payload above the limit is still queued, alone.
  while (!pendingDatagrams.empty() && pendingDatagramBytes + payload.size() > kQuicDatagramQueueLimit) {
    pendingDatagramBytes -= pendingDatagrams.front().size();
    pendingDatagrams.pop_front();
  }
  pendingDatagrams.emplace_back(payload.begin(), payload.end());
  pendingDatagramBytes += payload.size();
}

bool QuicConnection::peerTakesDatagrams() const {
  if (!handshakeCompleted || conn == nullptr) return false;
  const ngtcp2_transport_params* peer = ngtcp2_conn_get_remote_transport_params(conn);
  return peer != nullptr && peer->max_datagram_frame_size != 0;
}

std::uint64_t QuicConnection::retainedBytes() const {
  // Chunks count in full however little they hold, and the spare counts as well: this is memory
  // held, not bytes waiting.
  std::uint64_t bytes = (sendChunks.size() + (spareChunk ? 1 : 0)) * kQuicChunkSize;
  for (const auto& payload : pendingDatagrams) bytes += payload.capacity();
  return bytes;
}

namespace {

// Takes the front chunk off the queue, which must not be empty, and keeps it as the spare if there
// is none, so that short exchanges reuse one allocation. The caller must move baseOffset to match.
void releaseQuicChunk(QuicConnection& c) {
  QuicChunk released = std::move(c.sendChunks.front());
  c.sendChunks.pop_front();
  if (!c.spareChunk) c.spareChunk = std::move(released);
}

}  // namespace

void QuicConnection::acknowledgeStream(std::uint64_t offset, std::uint64_t length) {
  std::uint64_t end = offset + length;
  // Bytes never handed to ngtcp2 cannot be acknowledged; the cap keeps ackedOffset <= sentOffset.
  if (end > sentOffset) end = sentOffset;
  if (ackedOffset >= end) return;
  ackedOffset = end;
  // Only wholly acknowledged chunks go here. With 20000 bytes queued, sent and acknowledged from
  // offset 0, this frees the first chunk and sets baseOffset to 16384; the step below then frees
  // the partly filled second one and baseOffset becomes 20000.
  while (!sendChunks.empty() && ackedOffset >= baseOffset + kQuicChunkSize) {
    releaseQuicChunk(*this);
    baseOffset += kQuicChunkSize;
  }
  if (ackedOffset == endOffset && sendChunks.size() == 1) releaseQuicChunk(*this);
  if (sendChunks.empty()) baseOffset = endOffset;
}

void QuicConnection::rememberIssuedId(const QuicConnectionId& id) {
  if (issuedIds.size() >= kQuicMaxIssuedIds) issuedIds.erase(issuedIds.begin());
  issuedIds.push_back(id);
}

void QuicConnection::forgetIssuedId(const std::uint8_t* data, std::size_t length) {
  std::erase_if(issuedIds, [&](const QuicConnectionId& id) { return id.equals(data, length); });
}

bool QuicConnection::owns(const std::uint8_t* data, std::size_t length) const {
  // retryId is the destination ID of the Initial that brought the Retry token. The client may
  // repeat that Initial before it learns ownId, and the repeat must reach this connection instead
  // of being taken for a newcomer.
  if (ownId.equals(data, length) || retryId.equals(data, length)) return true;
  for (const auto& id : issuedIds) {
    if (id.equals(data, length)) return true;
  }
  return false;
}

bool QuicSendBatch::add(const std::uint8_t* packet, std::size_t length, const void* address,
                        std::uint32_t addressLength) {
  // A refused packet leaves the batch unchanged. Packet and address are copied, so the caller may
  // reuse its buffers at once.
  if (length == 0 || length > kQuicBatchPacketSize || count >= kQuicBatchPackets || addressLength == 0 ||
      addressLength > kQuicAddressStorage || address == nullptr || packet == nullptr) {
    return false;
  }
  Slot& slot = slots[count];
  std::memcpy(slot.packet.data(), packet, length);
  std::memcpy(slot.address.data(), address, addressLength);
  slot.addressLength = addressLength;
  slot.packetLength = length;
  ++count;
  return true;
}

void QuicSendBatch::send(int fd) {
  if (count == 0) return;
  const std::size_t held = count;
  // The batch is empty again whatever the kernel accepts; the slots keep their contents until the
  // call below has read them.
  count = 0;
  std::array<mmsghdr, kQuicBatchPackets> messages{};
  std::array<iovec, kQuicBatchPackets> pieces{};
  for (std::size_t i = 0; i < held; ++i) {
    pieces[i].iov_base = slots[i].packet.data();
    pieces[i].iov_len = slots[i].packetLength;
    messages[i].msg_hdr.msg_name = slots[i].address.data();
    messages[i].msg_hdr.msg_namelen = slots[i].addressLength;
    messages[i].msg_hdr.msg_iov = &pieces[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  // Packets the kernel does not take are lost and retransmitted by QUIC.
  (void)::sendmmsg(fd, messages.data(), static_cast<unsigned>(held), 0);
}

bool fillRandom(void* buffer, std::size_t length) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues until the buffer is full.
  while (length > 0) {
    const ssize_t got = ::getrandom(out, length, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

void quicRand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
  // The callback returns nothing, so it has no way to report a failure to the library.
  if (!fillRandom(dest, length)) std::abort();
}

ngtcp2_conn* quicGetConn(ngtcp2_crypto_conn_ref* reference) {
  return static_cast<QuicConnection*>(reference->user_data)->conn;
}

int quicHandshakeCompleted(ngtcp2_conn*, void* userData) {
  auto* c = static_cast<QuicConnection*>(userData);
  c->handshakeCompleted = true;
  // Two clocks on purpose: the listener's limit for unadopted connections compares this field with
  // the real monotonic clock, while its choice of which connection gives up its place uses
  // handshakeCompletedNs, on the connection's own clock.
  c->handshakeCompletedAtMs = quicMonotonicNanoseconds() / 1'000'000ULL;
  c->handshakeCompletedNs = c->now();
  return 0;
}

int quicRecvStreamData(ngtcp2_conn* conn, std::uint32_t, std::int64_t streamId, std::uint64_t, const std::uint8_t* data,
                       std::size_t length, void* userData, void*) {
  auto* c = static_cast<QuicConnection*>(userData);
  // The first stream the peer sends on becomes the one writePackets sends on; until then, queued
  // stream bytes wait. Later streams do not change it.
  if (c->streamId == -1) c->streamId = streamId;
  if (length == 0) return 0;
  if (c->listener != nullptr && c->listener->onStreamData) c->listener->onStreamData(*c, {data, length});
  // Both windows are reopened by what just arrived. Without this the peer would stall after the
  // initial 4194304 bytes on the stream or 8388608 on the connection.
  ngtcp2_conn_extend_max_stream_offset(conn, streamId, length);
  ngtcp2_conn_extend_max_offset(conn, length);
  return 0;
}

int quicRecvDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t length, void* userData) {
  auto* c = static_cast<QuicConnection*>(userData);
  if (length > 0 && c->listener != nullptr && c->listener->onDatagram) c->listener->onDatagram(*c, {data, length});
  return 0;
}

int quicAckedStreamDataOffset(ngtcp2_conn*, std::int64_t streamId, std::uint64_t offset, std::uint64_t length,
                              void* userData, void*) {
  auto* c = static_cast<QuicConnection*>(userData);
  if (c == nullptr || streamId != c->streamId) return 0;
  c->acknowledgeStream(offset, length);
  return 0;
}

int quicGetNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void* userData) {
  if (length > NGTCP2_MAX_CIDLEN || !fillRandom(cid->data, length)) return -1;
  cid->datalen = length;
  if (!fillRandom(token, NGTCP2_STATELESS_RESET_TOKENLEN)) return -1;
  // Recorded only once ID and reset token are both filled, so a failed call leaves no entry. From
  // here on owns() matches datagrams sent to this ID.
  static_cast<QuicConnection*>(userData)->rememberIssuedId(QuicConnectionId::from(cid->data, cid->datalen));
  return 0;
}

int quicRemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* userData) {
  static_cast<QuicConnection*>(userData)->forgetIssuedId(cid->data, cid->datalen);
  return 0;
}

namespace {

struct QuicWritePath {
  ngtcp2_path path{};
  QuicAddress remote;

  // Needed before every write, because ngtcp2 stores the destination address and its length
  // through this path. The remote pointer refers to this object's own storage, so a copy of the
  // object would still point into the original.
  void reset(const sockaddr* local, std::uint32_t localLength) {
    remote.length = kQuicAddressStorage;
    std::memset(remote.storage.data(), 0, remote.storage.size());
    path.local.addr = const_cast<sockaddr*>(local);
    path.local.addrlen = localLength;
    path.remote.addr = remote.address();
    path.remote.addrlen = kQuicAddressStorage;
    path.user_data = nullptr;
  }
};

}  // namespace

std::uint64_t QuicConnection::writePackets(int fd, const sockaddr* localAddress, std::uint32_t localLength) {
  QuicSendBatch batch;
  QuicWritePath path;
  std::array<std::uint8_t, kQuicPacketBuffer> buffer;
  std::uint64_t counted = 0;
  auto take = [&](ngtcp2_ssize written) {
    if (batch.add(buffer.data(), static_cast<std::size_t>(written), path.path.remote.addr, path.path.remote.addrlen)) {
      ++counted;
    }
    // Flushing at 16 leaves a free slot for the next packet.
    if (batch.count == kQuicBatchPackets) batch.send(fd);
  };

  // Datagram phase.
  while (!pendingDatagrams.empty()) {
    path.reset(localAddress, localLength);
    ngtcp2_pkt_info info{};
    // Asks ngtcp2 to keep the packet open when more data could share it. It then answers
    // NGTCP2_ERR_WRITE_MORE: the payload is already in the buffer, so it is popped, and the next
    // write call continues the same packet.
    const bool moreWaiting = (streamId >= 0 && sentOffset < endOffset) || pendingDatagrams.size() > 1;
    ngtcp2_vec piece{pendingDatagrams.front().data(), pendingDatagrams.front().size()};
    int accepted = 0;
    const ngtcp2_ssize written = ngtcp2_conn_writev_datagram(
        conn, &path.path, &info, buffer.data(), buffer.size(), &accepted,
        moreWaiting ? NGTCP2_WRITE_DATAGRAM_FLAG_MORE : 0, 0, &piece, 1, now());
    auto popFront = [&] {
      pendingDatagramBytes -= pendingDatagrams.front().size();
      pendingDatagrams.pop_front();
    };
    if (written == NGTCP2_ERR_WRITE_MORE) {
      popFront();
      continue;
    }
    // The payload is dropped on an error, so one that cannot be written does not hold up those
    // behind it at the next call.
    if (written < 0) {
      popFront();
      break;
    }
    if (written == 0) break;
    take(written);
    // The packet carried other frames but not this payload, which stays at the front for a later
    // call.
    if (!accepted) break;
    popFront();
  }

  // Stream phase.
  bool blocked = false;
  // Runs even without stream data: a write with stream -1 sends acknowledgements and other control
  // frames, and completes a packet the datagram phase left open.
  for (;;) {
    path.reset(localAddress, localLength);
    ngtcp2_pkt_info info{};
    std::array<ngtcp2_vec, 2> pieces{};
    std::size_t pieceCount = 0;
    std::int64_t writeStream = -1;
    if (streamId >= 0 && !blocked && sentOffset < endOffset) {
      writeStream = streamId;
      const std::uint64_t relative = sentOffset - baseOffset;
      const std::size_t chunk = static_cast<std::size_t>(relative / kQuicChunkSize);
      const std::size_t within = static_cast<std::size_t>(relative % kQuicChunkSize);
      // Offers the rest of the current chunk and at most one more. With baseOffset 0, sentOffset
      // 16000 and endOffset 40000, the pieces are 384 and 16384 bytes, more than one packet can
      // carry.
      std::uint64_t first = kQuicChunkSize - within;
      if (first > endOffset - sentOffset) first = endOffset - sentOffset;
      pieces[0] = {sendChunks[chunk]->data() + within, static_cast<std::size_t>(first)};
      pieceCount = 1;
      const std::uint64_t left = endOffset - sentOffset - first;
      if (left > 0) {
        pieces[1] = {sendChunks[chunk + 1]->data(), static_cast<std::size_t>(left < kQuicChunkSize ? left : kQuicChunkSize)};
        pieceCount = 2;
      }
    }
    ngtcp2_ssize taken = -1;
    const ngtcp2_ssize written =
        ngtcp2_conn_writev_stream(conn, &path.path, &info, buffer.data(), buffer.size(), &taken, 0, writeStream,
                                  pieceCount > 0 ? pieces.data() : nullptr, pieceCount, now());
    if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      // The peer's flow control stops the stream only; the loop goes on without it so that control
      // frames still get out.
      blocked = true;
      continue;
    }
    if (written < 0) break;
    if (taken > 0) {
      // Sent bytes stay in their chunks, since ngtcp2 reads them again if a packet is lost; only
      // acknowledgeStream lets them go.
      sentOffset += static_cast<std::uint64_t>(taken);
      if (sentOffset > endOffset) sentOffset = endOffset;
    }
    if (written == 0) break;
    take(written);
  }
  batch.send(fd);
  return counted;
}

void destroyQuicConnection(QuicConnection* connection) {
  if (connection == nullptr) return;
  // The ngtcp2 connection goes before the TLS session whose handle it holds, and the structure
  // last, as it is the user data of the callbacks.
  if (connection->conn != nullptr) ngtcp2_conn_del(connection->conn);
  connection->conn = nullptr;
  if (connection->tls != nullptr) gnutls_deinit(connection->tls);
  connection->tls = nullptr;
  delete connection;
}

}  // namespace talvenrik
