// Descriptor streams: the person's own app hands terminals it runs to the
// host in local frames, each checked against the peer attested when the
// stream was set up. Linux attests no peer image, so no stream is served
// here: the checks stand so that none is served on a guess.

#include <algorithm>
#include <new>

#include "core/host_helpers.h"
#include "core/sha256.h"
#include "daemon/clients/client_connections.h"
#include "daemon/daemon.h"
#include "daemon/clients/local_request.h"

namespace talvenrik {

namespace {

constexpr uint8_t kAdoptRequest = 1;
constexpr uint8_t kLastRequestType = 4;
constexpr std::size_t kOperationFrame = 37;
constexpr uint64_t kLargestPaneBlob = 37748736;

uint64_t frameWord(std::span<const uint8_t> frame, std::size_t at) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(frame[at + static_cast<std::size_t>(i)]) << (8 * i);
  return value;
}

// w0 and w3 nonzero, w1 and w2 not both zero.
bool wordsHold(std::span<const uint8_t> frame) {
  return frameWord(frame, 5) != 0 && frameWord(frame, 29) != 0 && (frameWord(frame, 13) | frameWord(frame, 21)) != 0;
}

// An adoption request: four words, the blob's length, its SHA-256 and the
// blob, nothing after it.
bool adoptRequestHolds(std::span<const uint8_t> frame) {
  constexpr std::size_t kBlobAt = 5 + 40 + 32;
  if (frame.size() < kBlobAt || !wordsHold(frame)) return false;
  const uint64_t length = frameWord(frame, 37);
  if (length < 1 || length > kLargestPaneBlob || frame.size() - kBlobAt != length) return false;
  const std::array<uint8_t, 32> digest = sha256(frame.subspan(kBlobAt));
  return std::equal(digest.begin(), digest.end(), frame.begin() + 45);
}

}  // namespace

bool Daemon::verifyClientSocket(const Client& client) {
  if (!client.peerIdentity || !clientTable.identityReference) return false;
  if (!client.connection.valid() || client.greeted || client.localChannel == 0) return false;
  if (!isSameUserUnixSocket(client.connection.get())) return false;
  const std::optional<PeerExecutable> fresh = clientTable.readPeerIdentity(client.connection.get());
  if (!fresh || *fresh != *client.peerIdentity) return false;
  const LocalStanding standing = isLocalConnection(*this, client);
  return standing.localOpen && !standing.greeted;
}

void Daemon::openDescriptorStream(std::size_t index, std::size_t chunkLength) {
  Client& client = clientTable.clients[index];
  if (!clientTable.pendingOps || client.preambleConsumed != chunkLength) {
    removeClient(index);
    return;
  }
  client.frameReader.reset(new (std::nothrow) LocalFrameReader);
  if (!client.frameReader) {
    removeClient(index);
    return;
  }
  client.localChannel = client.preambleSerial;
  if (clientTable.identityReference) {
    const int fd = client.connection.get();
    client.peerIdentity = isSameUserUnixSocket(fd) ? clientTable.readPeerIdentity(fd) : std::nullopt;
  }
  if (!verifyClientSocket(client)) {
    removeClient(index);
    return;
  }
  std::vector<uint8_t> reply;
  appendLocalReplyHead(reply, {0x83, 0, client.localChannel, hostFacts.instanceId});
  queueClientOutput(index, reply.data(), reply.size());
  armPartialInputDeadline(index);
  flushClientOutput(index);
}

void Daemon::readLocalFrames(std::size_t index, const uint8_t* bytes, std::size_t length) {
  Client& client = clientTable.clients[index];
  if (!client.frameReader) return;
  const uint32_t clientId = client.clientId;
  client.receiving = true;
  // The reader outlives a removal that happens while it runs.
  LocalFrameReader& reader = *client.frameReader;
  const auto fail = [&reader](uint8_t reason) {
    reader.state = LocalFrameReader::Failed;
    reader.reason = reason;
  };
  const auto sameClient = [&] {
    return index < clientTable.clients.size() && clientTable.clients[index].clientId == clientId &&
           !clientTable.clients[index].closing;
  };
  std::size_t at = 0;
  while (at < length && reader.state == LocalFrameReader::Reading) {
    if (reader.headerGathered < kLocalRecordHeader) {
      reader.header[reader.headerGathered++] = bytes[at++];
      if (reader.headerGathered < kLocalRecordHeader) continue;
      const HandshakeRecord record = parseHandshakeRecord(reader.header.data(), reader.limit);
      if (record.verdict != HandshakeVerdict::Valid) {
        fail(record.verdict == HandshakeVerdict::NeedMore ? LocalFrameReader::TooLarge : LocalFrameReader::Malformed);
        break;
      }
      const bool descriptorFits = (record.type == kAdoptRequest) == clientTable.clients[index].passedDescriptor.valid();
      if (!sameClient() || !verifyClientSocket(clientTable.clients[index]) || record.type > kLastRequestType ||
          !descriptorFits) {
        fail(LocalFrameReader::Malformed);
        break;
      }
      reader.type = record.type;
      reader.total = kLocalRecordHeader + record.length;
      const uint64_t growth = reader.total > reader.buffer.capacity() ? reader.total - reader.buffer.capacity() : 0;
      if (!inboundFits(index, growth)) {
        fail(LocalFrameReader::Malformed);
        break;
      }
      try {
        reader.buffer.reserve(reader.total);
      } catch (const std::bad_alloc&) {
        fail(LocalFrameReader::NoMemory);
        break;
      }
      reader.buffer.assign(reader.header.begin(), reader.header.end());
      reader.gathered = 0;
    }
    const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(length - at, reader.total - reader.buffer.size()));
    reader.buffer.insert(reader.buffer.end(), bytes + at, bytes + at + take);
    reader.gathered += take;
    at += take;
    if (reader.buffer.size() < reader.total) continue;
    takeFrame(index, reader.type, reader.buffer);
    if (!sameClient() || sessionTable.pendingStart || clientTable.clients[index].adoptionAnswered != 0) {
      reader.state = LocalFrameReader::Done;
      break;
    }
    reader.headerGathered = 0;
    reader.buffer.clear();
    reader.total = 0;
  }
  // The end step: the client may have been removed while the reader ran; its
  // reader was kept for this moment.
  if (index >= clientTable.clients.size() || clientTable.clients[index].clientId != clientId) return;
  Client& after = clientTable.clients[index];
  after.receiving = false;
  if (reader.state == LocalFrameReader::Failed || at < length) {
    removeClient(index);
    after.frameReader.reset();
    return;
  }
  if (after.closing) {
    after.frameReader.reset();
    return;
  }
  if (reader.headerGathered == 0) std::vector<uint8_t>().swap(reader.buffer);
  armPartialInputDeadline(index);
}

void Daemon::takeFrame(std::size_t index, uint8_t type, std::span<const uint8_t> frame) {
  const bool shaped = type == kAdoptRequest ? adoptRequestHolds(frame)
                                            : frame.size() == kOperationFrame && frame[0] == type && wordsHold(frame);
  if (!verifyClientSocket(clientTable.clients[index]) || !clientTable.pendingOps ||
      !clientTable.pendingOps->expire(monotonicMicroseconds()).ok || !shaped ||
      (type != kAdoptRequest && clientTable.clients[index].passedDescriptor.valid())) {
    removeClient(index);
    return;
  }
  // A well-formed request still needs the adoption that answers it, which
  // rests on a peer identity this platform cannot attest; nothing here
  // holds a request it could be matched with.
  removeClient(index);
}

}  // namespace talvenrik
