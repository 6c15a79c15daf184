/*
 * Encodes outgoing frames as they are queued and later moves them, one frame or one bulk chunk per
 * call of fill, to the end of a send buffer. A push that carries data makes two entries: the
 * announcing frame and an inactive transfer holding the data and its digest. Once fill has moved
 * that frame the transfer is active, and moveChunk cuts chunks from it until the final one removes
 * it. The push, fill, cancel and drop paths share the byte and reply counters, so what one adds
 * another must take off exactly. SendPacer, separately, weighs bytes in flight against a window.
 */
#include "protocol/frames/outbound_queue.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "protocol/frames/frame.h"

namespace talvenrik {

namespace {

constexpr uint8_t kOsc72Kind = kind(FrameKind::Osc72Command);
constexpr uint8_t kChunkKind = kind(FrameKind::BulkChunk);

// The frame-level room above which a drainer has offered all it ever offers.
// A kind-56 frame can be 65535 + 9 bytes; waiting for a room that large would
// hold it forever, so such an offer takes the whole frame, as a chunk frame
// also passes the room by its few header bytes.
constexpr uint64_t kFullOffer = kMaxFramePayload;

}  // namespace

// Must agree byte for byte with encodeBulkChunk, because moveChunk writes this size into the frame
// header before the payload exists. The 9 is two 32-bit fields and the final byte; the 5 is the
// marker byte and the 32-bit uncompressed size.
uint64_t bulkChunkSize(uint64_t dataLength, bool final, uint8_t flags) {
  uint64_t size = 9 + varintSize(dataLength) + dataLength;
  if (final) {
    size += 32;
    if (flags & kTransferCompressed) size += 5;
  }
  return size;
}

void encodeBulkChunk(std::vector<uint8_t>& out, const BulkChunk& chunk) {
  ByteWriter writer{out};
  writer.putU32(chunk.transferId);
  writer.putU32(chunk.sequence);
  writer.putU8(chunk.final ? 1 : 0);
  writer.putBytes(chunk.data);
  if (chunk.final) {
    writer.putRaw(chunk.digest);
    if (chunk.flags & kTransferCompressed) {
      writer.putU8(1);
      writer.putU32(chunk.uncompressedSize);
    }
  }
}

void putWorkspaceStructure(ByteWriter& writer, const WorkspaceStructureHead& head) {
  writer.putU32(head.workspace);
  writer.putU64(head.revision);
  writer.putU8(head.removed ? 1 : 0);
  writer.putVarint(head.transferId);
  // The record follows only when it travels inline; for a removal or a transfer the head ends with
  // the id, so those two fields tell a reader whether to expect more.
  if (!head.removed && head.transferId == 0) writer.putRaw(head.inlineRecord);
}

// The widths add up to 4 + 4 + 8 + 2 + 1 = 19 bytes, which kRegionTransferHeadSize states; a
// change to one needs the other.
void putRegionTransfer(ByteWriter& writer, const RegionTransferHead& head) {
  writer.putU32(head.transferId);
  writer.putU32(head.streamEpoch);
  writer.putU64(head.firstLine);
  writer.putU16(head.lineCount);
  writer.putU8(head.direction);
}

std::span<const uint8_t> OutboundQueue::Transfer::bytes() const {
  // The cases follow the order of the variant's alternatives, as does ownsData, which tests for
  // index 2. The span points into the transfer's storage and ends with it.
  switch (data.index()) {
    case 0: return std::get<0>(data);
    case 1: {
      const OwnedBuffer& buffer = std::get<1>(data);
      return {buffer.first.get(), buffer.second};
    }
    default: return std::get<2>(data)->bytes();
  }
}

uint64_t OutboundQueue::pushFrame(uint8_t k, uint32_t paneReference, const uint8_t* payload, uint64_t length,
                                  uint8_t replyMark) {
  // Chunks count as pane-level here, so a chunk can never be queued this way.
  if (k == kChunkKind) return 0;
  FrameEntry entry{k, paneReference, replyMark, {}, {}, 0, false};
  // A refused frame returns before any counter or line has changed.
  if (!writeFrame(entry.bytes, k, paneReference, payload, length)) return 0;
  const uint64_t size = entry.bytes.size();
  queuedBytes_ += size;
  if (k == kOsc72Kind) {
    specialBytes_ += size;
    osc72_.push_back(std::move(entry));
  } else {
    frames_.push_back(std::move(entry));
  }
  replyCount_ += replyMark;
  return size;
}

bool OutboundQueue::queueSequenced(uint8_t k, uint32_t paneReference, const uint8_t* payload, uint64_t length,
                                   Transfer transfer, uint64_t ownedBytes) {
  const uint32_t id = nextSequence_;
  FrameEntry entry{k, paneReference, transfer.replyMark, {}, {id}, id, true};
  // The id is used up only after the frame is accepted, so a refused push leaves nextSequence() as
  // the caller read it.
  if (!writeFrame(entry.bytes, k, paneReference, payload, length)) return false;
  // Id 0 means "inline" in the call reply and WorkspaceStructure heads: it
  // is never given out, also not when the count wraps.
  if (++nextSequence_ == 0) nextSequence_ = 1;
  transfer.id = id;
  // Owned data counts in both totals, while the announcing frame counts only as queued, since it
  // waits in the ordinary line. A charged source passes 0 here and is counted in sourceBytes_.
  queuedBytes_ += entry.bytes.size() + ownedBytes;
  specialBytes_ += ownedBytes;
  // The frame and its transfer are two entries that each carry the mark and
  // each give it back when they leave, so both are counted here.
  replyCount_ += 2 * transfer.replyMark;
  frames_.push_back(std::move(entry));
  transfers_.push_back(std::move(transfer));
  return true;
}

bool OutboundQueue::pushSequencedFrame(uint8_t k, uint32_t paneReference, const uint8_t* payload, uint64_t length,
                                       std::vector<uint8_t> data, uint8_t transferClass, uint8_t replyMark,
                                       uint64_t flagsAndSize) {
  Transfer transfer;
  // The digest and the size are taken before the move, which leaves the vector without its data.
  transfer.digest = sha256(data);
  const uint64_t size = data.size();
  transfer.data = std::move(data);
  transfer.replyMark = replyMark;
  transfer.transferClass = transferClass;
  transfer.flags = static_cast<uint8_t>(flagsAndSize);
  transfer.uncompressedSize = static_cast<uint32_t>(flagsAndSize >> 32);
  return queueSequenced(k, paneReference, payload, length, std::move(transfer), size);
}

uint64_t OutboundQueue::pushFrameWithBlob(uint8_t k, uint32_t paneReference, const uint8_t* payload,
                                          uint64_t length, const uint8_t* blob, uint64_t blobLength) {
  // Checked ahead of the copy, so that a frame with too long a payload or no pane costs no
  // allocation or hashing.
  if (length > kMaxFramePayload || paneReference == 0) return 0;
  OwnedBuffer buffer{nullptr, blobLength};
  if (blobLength > 0) {
    buffer.first.reset(new (std::nothrow) uint8_t[blobLength]);
    if (!buffer.first) return 0;
    std::memcpy(buffer.first.get(), blob, blobLength);
  }
  Transfer transfer;
  transfer.digest = sha256({buffer.first.get(), blobLength});
  transfer.data = std::move(buffer);
  transfer.transferClass = 1;
  if (!queueSequenced(k, paneReference, payload, length, std::move(transfer), blobLength)) return 0;
  // The result covers the announcing frame alone; the blob's bytes show only in the counters.
  return frameSize(paneReference, length);
}

bool OutboundQueue::pushSequencedFrameFromSource(uint8_t k, uint32_t paneReference, const uint8_t* payload,
                                                 uint64_t length, std::unique_ptr<ChargedBuffer> source,
                                                 uint8_t transferClass) {
  if (!source) return false;
  Transfer transfer;
  // Read before the source is moved into the transfer, and added to sourceBytes_ only once the
  // push has succeeded.
  const uint64_t size = source->bytes().size();
  transfer.digest = sha256(source->bytes());
  transfer.data = std::move(source);
  transfer.transferClass = transferClass;
  if (!queueSequenced(k, paneReference, payload, length, std::move(transfer), 0)) return false;
  sourceBytes_ += size;
  return true;
}

const OutboundQueue::Transfer* OutboundQueue::nextBulkTransfer() const {
  const Transfer* best = nullptr;
  for (const Transfer& transfer : transfers_) {
    // The lowest class wins, and the strict comparison keeps the earliest queued among equals.
    // Inactive transfers are passed over because their announcing frame has not moved yet.
    if (transfer.active && (best == nullptr || transfer.transferClass < best->transferClass)) best = &transfer;
  }
  return best;
}

bool OutboundQueue::osc72Fits(uint64_t room) const {
  if (osc72_.empty()) return false;
  const uint64_t size = osc72_.front().bytes.size();
  return size <= room || room >= kFullOffer;
}

// Makes the same choice as the special branch of fill, so the two must change together. The room
// limits a chunk's data and not its frame, so the result can exceed the room by the header bytes.
uint64_t OutboundQueue::nextSpecialSize(uint64_t room) const {
  if (room == 0) return 0;
  if (osc72Fits(room)) return osc72_.front().bytes.size();
  const Transfer* transfer = nextBulkTransfer();
  if (transfer == nullptr) return 0;
  const uint64_t size = transfer->bytes().size();
  // With ample room a transfer of 200000 bytes goes as three chunks of 65486 and a final one of
  // 3542. An empty transfer still yields one chunk, which is final and carries the digest.
  const uint64_t chunk = std::min({room, kMaxChunkData, size - transfer->sent});
  const uint64_t payload = bulkChunkSize(chunk, transfer->sent + chunk == size, transfer->flags);
  return frameSize(0, payload);
}

void OutboundQueue::forget(const Transfer& transfer) {
  const uint64_t size = transfer.bytes().size();
  // moveChunk has already taken the sent part of owned data off the counters, so only the rest
  // goes: with 60 of 100 bytes sent, 40. A source stays counted in full until its transfer ends.
  if (transfer.ownsData()) {
    queuedBytes_ -= size - transfer.sent;
    specialBytes_ -= size - transfer.sent;
  } else {
    sourceBytes_ -= size;
  }
  replyCount_ -= transfer.replyMark;
}

void OutboundQueue::resetShareIfIdle() {
  // Ordinary frames moved while nothing special waits would otherwise build up credit, and a later
  // transfer could use it to exceed its share for a long time.
  if (osc72_.empty() && transfers_.empty()) {
    movedTotal_ = 0;
    movedSpecial_ = 0;
  }
}

void OutboundQueue::moveChunk(std::vector<uint8_t>& buffer, uint64_t room) {
  // Turns the chosen pointer back into an iterator, which the erase below needs. An active
  // transfer must exist; fill makes sure of that before it calls.
  auto it = std::find_if(transfers_.begin(), transfers_.end(),
                         [best = nextBulkTransfer()](const Transfer& t) { return &t == best; });
  Transfer& transfer = *it;
  const std::span<const uint8_t> data = transfer.bytes();
  const uint64_t chunkLength = std::min({room, kMaxChunkData, data.size() - transfer.sent});
  BulkChunk chunk;
  chunk.transferId = transfer.id;
  chunk.sequence = transfer.nextSequence++;
  chunk.final = transfer.sent + chunkLength == data.size();
  chunk.data = data.subspan(transfer.sent, chunkLength);
  transfer.sent += chunkLength;
  if (transfer.ownsData()) {
    queuedBytes_ -= chunkLength;
    specialBytes_ -= chunkLength;
  }
  if (chunk.final) {
    chunk.digest = transfer.digest;
    chunk.flags = transfer.flags;
    chunk.uncompressedSize = transfer.uncompressedSize;
  }
  // The payload is built in place after the header; its size is known first.
  const uint64_t payloadSize = bulkChunkSize(chunkLength, chunk.final, chunk.flags);
  const size_t before = buffer.size();
  ByteWriter writer{buffer};
  writer.reserve(frameSize(0, payloadSize));
  writer.putU8(kChunkKind);
  writer.putVarint(0);
  writer.putVarint(payloadSize);
  encodeBulkChunk(buffer, chunk);
  const uint64_t appended = buffer.size() - before;
  movedTotal_ += appended;
  movedSpecial_ += appended;
  // This has to follow the encoding, since chunk.data views the transfer's own storage, and forget
  // has to read the transfer before the erase destroys it.
  if (chunk.final) {
    forget(transfer);
    transfers_.erase(it);
  }
}

FillResult OutboundQueue::fill(std::vector<uint8_t>& buffer, bool allowSpecial, uint64_t room) {
  // The room holds back special traffic only; an ordinary frame moves whole whatever its size. A
  // room of 0 is excluded because it would produce chunks without data.
  const bool specialPossible = allowSpecial && room > 0 && (osc72Fits(room) || nextBulkTransfer() != nullptr);
  bool special = false;
  if (specialPossible) {
    if (frames_.empty()) {
      special = true;
    } else if (!lastWasSpecial_) {
      // While ordinary frames wait, two special moves never follow each other, and the share must
      // be below its limit. At 250 per mille, with 1000 special bytes moved, the next special move
      // waits until the total passes 4000. Just after a reset both sides are 0, so an ordinary
      // frame goes first.
      special = movedSpecial_ * 1000 < uint64_t{bulkShare} * movedTotal_;
    }
  }
  if (!special && frames_.empty()) return FillResult::Nothing;

  if (special) {
    if (osc72Fits(room)) {
      FrameEntry entry = std::move(osc72_.front());
      osc72_.pop_front();
      buffer.insert(buffer.end(), entry.bytes.begin(), entry.bytes.end());
      queuedBytes_ -= entry.bytes.size();
      specialBytes_ -= entry.bytes.size();
      replyCount_ -= entry.replyMark;
      movedTotal_ += entry.bytes.size();
      movedSpecial_ += entry.bytes.size();
    } else {
      moveChunk(buffer, room);
    }
    lastWasSpecial_ = true;
  } else {
    FrameEntry entry = std::move(frames_.front());
    frames_.pop_front();
    buffer.insert(buffer.end(), entry.bytes.begin(), entry.bytes.end());
    queuedBytes_ -= entry.bytes.size();
    replyCount_ -= entry.replyMark;
    // Activating the transfer only now keeps its chunks behind the frame that announces them.
    for (uint32_t id : entry.announces) {
      for (Transfer& transfer : transfers_) {
        if (transfer.id == id) transfer.active = true;
      }
    }
    lastWasSpecial_ = false;
    movedTotal_ += entry.bytes.size();
  }
  resetShareIfIdle();
  return special ? FillResult::Special : FillResult::Ordinary;
}

bool OutboundQueue::holdsFrame(uint8_t k, uint32_t paneReference) const {
  auto matches = [&](const FrameEntry& e) { return e.kind == k && e.paneReference == paneReference; };
  return std::any_of(frames_.begin(), frames_.end(), matches) ||
         std::any_of(osc72_.begin(), osc72_.end(), matches);
}

bool OutboundQueue::hasBulkTransfer(uint32_t id) const {
  return std::any_of(transfers_.begin(), transfers_.end(), [id](const Transfer& t) { return t.id == id; });
}

CancelResult OutboundQueue::cancelBulkTransfer(uint32_t id) {
  auto it = std::find_if(transfers_.begin(), transfers_.end(), [id](const Transfer& t) { return t.id == id; });
  if (it == transfers_.end()) return CancelResult::Unknown;
  // Read before the erase invalidates the iterator. An active transfer's announcing frame has
  // already left the queue, so only the data can be withdrawn.
  const bool wasActive = it->active;
  forget(*it);
  transfers_.erase(it);
  resetShareIfIdle();
  if (wasActive) return CancelResult::UnderWay;
  // The announcement is still queued and goes too, so the id never reaches the send buffer. It
  // gives back its own reply mark, beside the one forget returned for the transfer.
  auto frame = std::find_if(frames_.begin(), frames_.end(),
                            [id](const FrameEntry& e) { return e.sequenced && e.transferId == id; });
  if (frame != frames_.end()) {
    queuedBytes_ -= frame->bytes.size();
    replyCount_ -= frame->replyMark;
    frames_.erase(frame);
  }
  return CancelResult::BeforeAnnounced;
}

uint64_t OutboundQueue::dropPaneFrames(uint8_t k, uint32_t paneReference) {
  uint64_t removed = 0;
  auto drop = [&](std::deque<FrameEntry>& line, bool special) {
    std::erase_if(line, [&](const FrameEntry& e) {
      // A sequenced frame stays, because without it its transfer would never become active.
      if (e.kind != k || e.paneReference != paneReference || e.sequenced) return false;
      removed += e.bytes.size();
      queuedBytes_ -= e.bytes.size();
      if (special) specialBytes_ -= e.bytes.size();
      replyCount_ -= e.replyMark;
      return true;
    });
  };
  drop(osc72_, true);
  drop(frames_, false);
  return removed;
}

void OutboundQueue::clear() {
  // Takes the unsent bytes and the reply marks off the counters while the transfers still exist.
  for (const Transfer& transfer : transfers_) forget(transfer);
  transfers_.clear();
  movedTotal_ = 0;
  movedSpecial_ = 0;
}

uint64_t SendPacer::windowAt(uint64_t now) const {
  uint64_t limit = window;
  // An estimate that is too old, or dated after now, is ignored and the fixed window applies. The
  // order of the tests keeps the subtraction from wrapping.
  if (estimateValid && now >= lastRoundTripTime && now - lastRoundTripTime <= estimateLifetime) {
    uint64_t largest = 0;
    for (const RateSample& sample : rateSamples) largest = std::max(largest, sample.bytesPerSecond);
    // Twice the best rate times the round trip in microseconds: 10,000,000 bytes per second at
    // 50,000 gives 1,000,000 bytes. At a tenth of that rate the result is 100,000, and the default
    // window of 262144 stands.
    limit = std::max(limit, largest * smoothedRoundTrip * 2 / 1'000'000);
  }
  return limit;
}

bool SendPacer::allows(uint64_t n, uint64_t now, uint64_t queued) const {
  const uint64_t inFlight = queued + handedBytes - acknowledgedBytes + datagramBytesAwaiting;
  // With nothing in flight a frame of any size may go; one larger than the window would otherwise
  // wait forever.
  if (inFlight == 0) return true;
  return windowAt(now) >= inFlight + n;
}

bool SendPacer::hasRoom(uint64_t now, uint64_t queued) const {
  const uint64_t inFlight = queued + handedBytes - acknowledgedBytes + datagramBytesAwaiting;
  return inFlight == 0 || inFlight < windowAt(now);
}

void SendPacer::noteSent(uint64_t n) {
  if (n == 0) return;
  handedBytes += n;
  // The position is the running total after this move, which lets acknowledgeBytes compare a
  // record with the client's count directly.
  sent.push_back({handedBytes, n});
}

bool SendPacer::acknowledgeBytes(uint64_t received) {
  // The count is cumulative: a repeated or older one changes nothing, and one beyond what was
  // handed over is refused, which keeps the in-flight subtraction from wrapping.
  if (received <= acknowledgedBytes || received > handedBytes) return false;
  acknowledgedSinceAck += received - acknowledgedBytes;
  // Updated after the difference is taken. Only records covered in full are then dropped: with
  // positions 100 and 250, a count of 200 removes the first.
  acknowledgedBytes = received;
  while (!sent.empty() && sent.front().position <= received) sent.pop_front();
  return true;
}

void SendPacer::noteRoundTrip(uint64_t sample, uint64_t now) {
  // The first sample is taken as it is; later ones weigh one eighth, so 80000 followed by a sample
  // of 160000 becomes 90000.
  smoothedRoundTrip = estimateValid ? (7 * smoothedRoundTrip + sample) / 8 : sample;
  estimateValid = true;
  lastRoundTripTime = now;
}

}  // namespace talvenrik
