#pragma once

// An attachment's queue of encoded host-to-client frames: ordinary frames,
// Osc72Command frames (kind 56) on a line of their own, and bulk transfers
// announced by a frame and sent as chunks (kind 9). `fill` moves one frame or
// one chunk at a time into the connection's send buffer and keeps bulk and
// kind-56 traffic to a share of what moves while ordinary frames wait.

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "core/byte_budget.h"
#include "core/byte_codec.h"
#include "core/sha256.h"

namespace talvenrik {

inline constexpr uint64_t kMaxChunkData = 65486;
inline constexpr uint32_t kDefaultBulkShare = 250;  // per mille

// A byte buffer charged against the client's budget and the aggregate
// outbound budget; destroying it gives the charge back. The source of image
// pixel transfers, read in place.
class ChargedBuffer {
 public:
  ChargedBuffer(std::vector<uint8_t> bytes, BudgetCharge charge)
      : bytes_(std::move(bytes)), charge_(std::move(charge)) {}
  virtual ~ChargedBuffer() = default;
  ChargedBuffer(const ChargedBuffer&) = delete;
  ChargedBuffer& operator=(const ChargedBuffer&) = delete;

  [[nodiscard]] virtual std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  BudgetCharge charge_;
};

// One host bulk chunk (kind 9 payload).
struct BulkChunk {
  uint32_t transferId = 0;
  uint32_t sequence = 0;
  bool final = false;
  std::span<const uint8_t> data;
  Sha256Digest digest{};     // final chunk only
  uint8_t flags = 0;         // 1: compressed; the final chunk then carries the size
  uint32_t uncompressedSize = 0;
};

inline constexpr uint8_t kTransferCompressed = 1;

// The encoded payload size of a chunk.
[[nodiscard]] uint64_t bulkChunkSize(uint64_t dataLength, bool final, uint8_t flags);
void encodeBulkChunk(std::vector<uint8_t>& out, const BulkChunk& chunk);

// Payload heads of the two frames that announce bulk transfers.
struct WorkspaceStructureHead {
  uint32_t workspace = 0;
  uint64_t revision = 0;
  bool removed = false;
  uint64_t transferId = 0;  // 0: the record travels inline
  std::span<const uint8_t> inlineRecord;
};
void putWorkspaceStructure(ByteWriter& writer, const WorkspaceStructureHead& head);

struct RegionTransferHead {
  uint32_t transferId = 0;
  uint32_t streamEpoch = 0;
  uint64_t firstLine = 0;
  uint16_t lineCount = 0;
  uint8_t direction = 0;
};
inline constexpr uint64_t kRegionTransferHeadSize = 19;
void putRegionTransfer(ByteWriter& writer, const RegionTransferHead& head);

enum class FillResult : uint16_t { Nothing = 0, Ordinary = 256, Special = 257 };

enum class CancelResult : uint8_t { Unknown = 0, BeforeAnnounced = 1, UnderWay = 2 };

class OutboundQueue {
 public:
  struct FrameEntry {
    uint8_t kind = 0;
    uint32_t paneReference = 0;
    uint8_t replyMark = 0;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> announces;
    uint32_t transferId = 0;
    bool sequenced = false;
  };

  // What an entry costs beyond its bytes: the record in its line and the
  // heads of its two allocations, rounded up as an allocator does.
  static constexpr uint64_t kFrameEntryOverhead = sizeof(FrameEntry) + 48;

  using OwnedBuffer = std::pair<std::unique_ptr<uint8_t[]>, uint64_t>;
  struct Transfer {
    uint32_t id = 0;
    std::variant<std::vector<uint8_t>, OwnedBuffer, std::unique_ptr<ChargedBuffer>> data;
    Sha256Digest digest{};
    uint64_t sent = 0;
    uint32_t nextSequence = 0;
    bool active = false;
    uint8_t replyMark = 0;
    uint8_t transferClass = 0;
    uint8_t flags = 0;
    uint32_t uncompressedSize = 0;

    [[nodiscard]] std::span<const uint8_t> bytes() const;
    [[nodiscard]] bool ownsData() const { return data.index() != 2; }
  };
  static constexpr uint64_t kTransferOverhead = sizeof(Transfer) + 32;

  uint32_t bulkShare = kDefaultBulkShare;

  // Queues an ordinary or kind-56 frame; the bytes queued, 0 when refused
  // (what writeFrame refuses, and kind 9, whose chunks only `fill` writes).
  [[nodiscard]] uint64_t pushFrame(uint8_t kind, uint32_t paneReference, const uint8_t* payload,
                                   uint64_t length, uint8_t replyMark);
  // Queues a frame announcing a transfer of `data`, whose id is `nextSequence()`
  // as read before the call. `flagsAndSize`: flags in the low byte, the
  // uncompressed size in the high 32 bits. Returns false when refused.
  bool pushSequencedFrame(uint8_t kind, uint32_t paneReference, const uint8_t* payload, uint64_t length,
                          std::vector<uint8_t> data, uint8_t transferClass, uint8_t replyMark,
                          uint64_t flagsAndSize);
  // The same with a copy of `blob` as the data, class 1; a pane-level kind only.
  [[nodiscard]] uint64_t pushFrameWithBlob(uint8_t kind, uint32_t paneReference, const uint8_t* payload,
                                           uint64_t length, const uint8_t* blob, uint64_t blobLength);
  // Queues a transfer read in place from a charged source (image pixels).
  bool pushSequencedFrameFromSource(uint8_t kind, uint32_t paneReference, const uint8_t* payload,
                                    uint64_t length, std::unique_ptr<ChargedBuffer> source,
                                    uint8_t transferClass);

  // Moves one frame or chunk into `buffer`. Callers that drain only ordinary
  // frames pass false and 65535.
  [[nodiscard]] FillResult fill(std::vector<uint8_t>& buffer, bool allowSpecial, uint64_t room);

  // The encoded size of the next special move, for pacing; 0 when none.
  [[nodiscard]] uint64_t nextSpecialSize(uint64_t room) const;

  [[nodiscard]] bool holdsFrame(uint8_t kind, uint32_t paneReference) const;
  [[nodiscard]] bool hasBulkTransfer(uint32_t id) const;
  [[nodiscard]] CancelResult cancelBulkTransfer(uint32_t id);
  [[nodiscard]] uint64_t dropPaneFrames(uint8_t kind, uint32_t paneReference);
  // Drops every bulk transfer; the frame lines stay.
  void clear();

  [[nodiscard]] uint32_t nextSequence() const { return nextSequence_; }
  [[nodiscard]] uint64_t queuedBytes() const { return queuedBytes_; }
  // The memory the queue keeps: its bytes and, for every entry, the record
  // and the allocations around it. A client that never reads queues small
  // replies by the million, where the records weigh as much as the bytes.
  [[nodiscard]] uint64_t heldBytes() const {
    return queuedBytes_ + (frames_.size() + osc72_.size()) * kFrameEntryOverhead +
           transfers_.size() * kTransferOverhead;
  }
  [[nodiscard]] uint64_t specialBytes() const { return specialBytes_; }
  [[nodiscard]] uint64_t sourceBytes() const { return sourceBytes_; }
  [[nodiscard]] uint64_t replyCount() const { return replyCount_; }
  [[nodiscard]] uint64_t movedTotal() const { return movedTotal_; }
  [[nodiscard]] uint64_t movedSpecial() const { return movedSpecial_; }
  [[nodiscard]] bool empty() const { return frames_.empty() && osc72_.empty() && transfers_.empty(); }
  // Whether ordinary frames wait (kind-56 frames and transfers aside).
  [[nodiscard]] bool holdsOrdinaryFrames() const { return !frames_.empty(); }

 private:
  const Transfer* nextBulkTransfer() const;
  bool osc72Fits(uint64_t room) const;
  bool queueSequenced(uint8_t kind, uint32_t paneReference, const uint8_t* payload, uint64_t length,
                      Transfer transfer, uint64_t ownedBytes);
  void forget(const Transfer& transfer);
  void resetShareIfIdle();
  void moveChunk(std::vector<uint8_t>& buffer, uint64_t room);

  std::deque<FrameEntry> frames_;
  std::deque<FrameEntry> osc72_;
  std::deque<Transfer> transfers_;
  uint64_t queuedBytes_ = 0;
  uint64_t specialBytes_ = 0;
  uint64_t sourceBytes_ = 0;
  uint64_t replyCount_ = 0;
  uint32_t nextSequence_ = 1;  // transfer 0 means "inline" to the client
  uint64_t movedTotal_ = 0;
  uint64_t movedSpecial_ = 0;
  bool lastWasSpecial_ = false;
};

// Pacing state of one attachment: whether a frame of n bytes may go now.
// Bytes count as sent once moved toward the connection; the client's Acks
// move the acknowledged position, and each Ack after the first gives a
// delivery-rate sample.
struct SendPacer {
  struct RateSample {
    uint64_t time = 0;
    uint64_t bytesPerSecond = 0;
  };
  struct SentRecord {
    uint64_t position = 0;  // handedBytes after the move
    uint64_t bytes = 0;
  };
  uint64_t window = 262144;
  uint64_t estimateLifetime = 10'000'000;
  uint64_t handedBytes = 0;  // bytes sent
  uint64_t acknowledgedBytes = 0;  // the acknowledged byte position
  // Frame bytes sent as datagrams and not yet acknowledged or given up.
  uint64_t datagramBytesAwaiting = 0;
  // Datagram bytes acknowledged, which the attachment turns into rate samples.
  uint64_t acknowledgedDatagramBytes = 0;
  std::deque<SentRecord> sent;
  std::deque<RateSample> rateSamples;
  uint64_t smoothedRoundTrip = 0;
  bool estimateValid = false;
  uint64_t lastRoundTripTime = 0;
  uint64_t lastAckMicros = 0;
  bool hasLastAck = false;
  uint64_t acknowledgedSinceAck = 0;
  // acknowledgedDatagramBytes when the last rate sample was taken.
  uint64_t datagramBytesSampled = 0;
  uint64_t probeIntervalMicros = 2'000'000;
  uint64_t probeIntervalCap = 30'000'000;
  uint64_t minLossTimeoutMicros = 20'000;

  [[nodiscard]] bool allows(uint64_t n, uint64_t now, uint64_t queued) const;
  // Like allows, without a frame size: whether anything more may go now.
  [[nodiscard]] bool hasRoom(uint64_t now, uint64_t queued) const;
  // Records bytes moved toward the connection.
  void noteSent(uint64_t n);
  // Applies the client's count of bytes received; false when it is not news.
  bool acknowledgeBytes(uint64_t received);
  // Takes a round-trip sample into the smoothed estimate.
  void noteRoundTrip(uint64_t sample, uint64_t now);
  [[nodiscard]] uint64_t unacknowledgedBytes() const { return handedBytes - acknowledgedBytes; }

 private:
  [[nodiscard]] uint64_t windowAt(uint64_t now) const;
};

}  // namespace talvenrik
