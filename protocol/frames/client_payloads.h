#pragma once

// Decoders of the client's message payloads (TypographyFacts, Ack, bulk
// chunk, HistoryWant) and two readers of host-built bytes on the sending
// side: the head of a queued EffectBatch datagram and the in-flight expiry.
// A decoder reads the payload whole, checks every bound and acts on nothing.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/byte_codec.h"
#include "core/sha256.h"
#include "terminal/blocks/typography_facts.h"

namespace talvenrik {

struct AckWindow;
struct SendPacer;

[[nodiscard]] TypographyFacts decodeTypographyFacts(std::span<const uint8_t> payload);

struct AckEntry {
  uint32_t pane = 0;
  uint64_t appliedState = 0;
  uint64_t progressMark = 0;
  uint64_t effectsThrough = 0;
};
struct Ack {
  uint64_t echoTime = 0;
  uint32_t holdTime = 0;
  uint64_t receivedBytes = 0;
  std::vector<AckEntry> entries;
  bool ok = false;
};
inline constexpr uint64_t kMaxAckEntries = 256;
[[nodiscard]] Ack decodeAck(std::span<const uint8_t> payload);
// The encoder a client uses; the test client and the tests speak through it.
void encodeAck(std::vector<uint8_t>& out, const Ack& ack);

struct ClientBulkChunk {
  uint32_t transferId = 0;
  uint32_t sequence = 0;
  bool final = false;
  std::span<const uint8_t> data;
  Sha256Digest digest{};
  bool hasExtra = false;
  uint32_t extraValue = 0;
  bool ok = false;
};
[[nodiscard]] ClientBulkChunk decodeBulkChunk(std::span<const uint8_t> payload);

struct LineRange {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const LineRange&) const = default;
};

struct HistoryWant {
  uint32_t epoch = 0;
  std::vector<LineRange> ranges;
  uint8_t list = 0;
  bool ok = false;
};
inline constexpr uint64_t kMaxHistoryRanges = 64;
[[nodiscard]] HistoryWant decodeHistoryWant(std::span<const uint8_t> payload);
void encodeHistoryWant(std::vector<uint8_t>& out, const HistoryWant& want);

// The head of a PaneFrame (kind 33), before its body.
struct PaneFrameHeader {
  uint8_t baseIsAcknowledged = 0;  // 1: relative to the frame the client acknowledged
  uint64_t baseGeneration = 0;
  uint64_t frameGeneration = 0;
  uint8_t stateByte = 0;
  uint64_t sendTime = 0;
  uint64_t lag = 0;  // LEB128 on the wire
  uint64_t inputTaken = 0;
  uint64_t inputFloor = 0;
  uint64_t regionEndLine = 0;
  uint64_t reserved = 0;
  uint64_t bodyOffset = 0;
  bool ok = false;
};
[[nodiscard]] PaneFrameHeader decodePaneFrameHeader(std::span<const uint8_t> payload);
void encodePaneFrameHeader(std::vector<uint8_t>& out, const PaneFrameHeader& head);

// Whether a queued datagram is pane `binding`'s EffectBatch; when it is, its
// record leaves the acknowledgement window and `taken` is set. True: remove
// the datagram.
[[nodiscard]] bool readPaneDatagram(std::span<const uint8_t> datagram, uint32_t binding, AckWindow& window,
                                    SendPacer& pacer, bool& taken);

struct InFlightRecord {
  uint64_t first = 0;
  uint64_t second = 0;
  uint64_t bytes = 0;
  uint64_t timeSent = 0;
};
struct InFlightSweep {
  uint64_t smoothedRoundTrip = 0;  // 0: none measured
  uint64_t minimumTimeout = 0;
  uint64_t bytesInFlight = 0;
  std::vector<InFlightRecord> expired;
};
// The sweep's predicate: true (and the record moved to `sweep.expired`, its
// bytes out of flight) once it has waited for the loss timeout.
[[nodiscard]] bool expireInFlight(const InFlightRecord& record, uint64_t now, InFlightSweep& sweep);

}  // namespace talvenrik
