/*
 * Turns payload bytes into plain structs, and some of those structs back into bytes. The decoders
 * share one pattern: refuse a payload that is too short, read fields in wire order, bound each
 * count before using it, and set ok only at the end, so a result whose ok is false may be partly
 * filled and must not be used. The last two functions serve the sending side as predicates that
 * tell the caller which queued datagram or in-flight record to remove, and they adjust the byte
 * accounting as they do so.
 */
#include "protocol/frames/client_payloads.h"

#include <algorithm>
#include <cstring>

#include "protocol/frames/ack_window.h"
#include "protocol/frames/frame.h"
#include "protocol/frames/outbound_queue.h"

namespace talvenrik {

namespace {

constexpr uint64_t kTypographyHead = 12;
constexpr uint64_t kMaxFontName = 47;
// One byte for the shortest pane varint plus three 8-byte fields.
constexpr uint64_t kSmallestAckEntry = 25;
constexpr uint64_t kMaxClientChunkData = 65535;

}  // namespace

TypographyFacts decodeTypographyFacts(std::span<const uint8_t> payload) {
  TypographyFacts facts;
  if (payload.size() < kTypographyHead) return facts;
  ByteReader reader(payload);
  facts.cellWidth = reader.readU16();
  facts.cellHeight = reader.readU16();
  for (uint16_t& m : facts.metrics) m = reader.readU16();
  facts.flag = reader.readU8();
  facts.fontCount = reader.readU8();
  // The count comes from the payload and indexes facts.fonts, so it is bounded before the loop.
  if (facts.fontCount > 16) return facts;
  for (uint8_t i = 0; i < facts.fontCount && reader.ok; ++i) {
    FontEntry& font = facts.fonts[i];
    const std::string_view name = reader.readText(kMaxFontName);
    // An empty name is skipped because its data pointer may be null, which memcpy does not allow
    // even for zero bytes.
    if (!name.empty()) std::memcpy(font.name.data(), name.data(), name.size());
    font.nameLength = static_cast<uint8_t>(name.size());
    font.byte1 = reader.readU8();
    if (font.byte1 > 2) return facts;
    font.byte2 = reader.readU8();
    for (uint16_t& v : font.values) v = reader.readU16();
    for (uint16_t& v : font.table) v = reader.readU16();
  }
  facts.ok = reader.ok && reader.remaining() == 0 && facts.isValid();
  return facts;
}

Ack decodeAck(std::span<const uint8_t> payload) {
  Ack ack;
  // 8 + 4 + 8 bytes of fixed fields and at least one byte for the entry count.
  if (payload.size() < 21) return ack;
  ByteReader reader(payload);
  ack.echoTime = reader.readU64();
  ack.holdTime = reader.readU32();
  ack.receivedBytes = reader.readU64();
  const uint64_t count = reader.readVarint();
  // Dividing what is left by the smallest entry keeps a short payload from reserving room for
  // entries it cannot hold: 60 bytes left allow at most 2.
  if (!reader.ok || count > kMaxAckEntries || count > reader.remaining() / kSmallestAckEntry) return ack;
  ack.entries.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t pane = reader.readVarint();
    AckEntry entry;
    entry.appliedState = reader.readU64();
    entry.progressMark = reader.readU64();
    entry.effectsThrough = reader.readU64();
    // The pane is read as 64 bits so that a value over 32 bits is refused here instead of being
    // cut down to another pane's number.
    if (!reader.ok || pane > UINT32_MAX) {
      ack.entries.clear();
      return ack;
    }
    entry.pane = static_cast<uint32_t>(pane);
    ack.entries.push_back(entry);
  }
  // Bytes after the last entry make the whole payload invalid.
  ack.ok = reader.remaining() == 0;
  if (!ack.ok) ack.entries.clear();
  return ack;
}

void encodeAck(std::vector<uint8_t>& out, const Ack& ack) {
  ByteWriter writer{out};
  writer.putU64(ack.echoTime);
  writer.putU32(ack.holdTime);
  writer.putU64(ack.receivedBytes);
  writer.putVarint(ack.entries.size());
  for (const AckEntry& entry : ack.entries) {
    writer.putVarint(entry.pane);
    writer.putU64(entry.appliedState);
    writer.putU64(entry.progressMark);
    writer.putU64(entry.effectsThrough);
  }
}

ClientBulkChunk decodeBulkChunk(std::span<const uint8_t> payload) {
  ClientBulkChunk chunk;
  // Two 4-byte fields and the final flag; the length varint after them is covered by reader.ok.
  if (payload.size() < 9) return chunk;
  ByteReader reader(payload);
  chunk.transferId = reader.readU32();
  chunk.sequence = reader.readU32();
  const uint8_t final = reader.readU8();
  if (final > 1) return chunk;
  chunk.final = final == 1;
  const uint64_t length = reader.readVarint();
  if (!reader.ok || length > kMaxClientChunkData) return chunk;
  // The chunk holds a span and owns no data, so the payload must outlive it.
  chunk.data = reader.readSpan(length);
  if (!reader.ok) return chunk;
  // Only the last chunk carries a digest. After it comes either nothing or exactly five bytes, a
  // marker of 1 and a 4-byte value; the check at the end refuses all else.
  if (chunk.final) {
    const std::span<const uint8_t> digest = reader.readSpan(32);
    if (!reader.ok) return chunk;
    std::copy(digest.begin(), digest.end(), chunk.digest.begin());
    if (reader.remaining() > 0) {
      if (reader.readU8() != 1) return chunk;
      chunk.hasExtra = true;
      chunk.extraValue = reader.readU32();
    }
  }
  chunk.ok = reader.ok && reader.remaining() == 0;
  return chunk;
}

HistoryWant decodeHistoryWant(std::span<const uint8_t> payload) {
  HistoryWant want;
  if (payload.size() < 5) return want;
  ByteReader reader(payload);
  want.epoch = reader.readU32();
  const uint64_t count = reader.readVarint();
  // Each range takes 16 bytes, so the count is held to what the payload can contain before the
  // reserve.
  if (!reader.ok || count > kMaxHistoryRanges || count > reader.remaining() / 16) return want;
  want.ranges.reserve(count);
  uint64_t previousEnd = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // Braced initialization evaluates from left to right, so start is read before end; a call with
    // parentheses would not promise that order.
    const LineRange range{reader.readU64(), reader.readU64()};
    // Ranges are half-open, not empty, ascending and free of overlap. After 0 to 10, a range from
    // 10 to 20 passes because touching is allowed, while one from 9 to 20 refuses the whole
    // payload.
    if (range.start >= range.end || (i > 0 && range.start < previousEnd)) {
      want.ranges.clear();
      return want;
    }
    previousEnd = range.end;
    want.ranges.push_back(range);
  }
  want.list = reader.readU8();
  want.ok = reader.ok && want.list < 3 && reader.remaining() == 0;
  if (!want.ok) want.ranges.clear();
  return want;
}

void encodeHistoryWant(std::vector<uint8_t>& out, const HistoryWant& want) {
  ByteWriter writer{out};
  writer.putU32(want.epoch);
  writer.putVarint(want.ranges.size());
  for (const LineRange& range : want.ranges) {
    writer.putU64(range.start);
    writer.putU64(range.end);
  }
  writer.putU8(want.list);
}

PaneFrameHeader decodePaneFrameHeader(std::span<const uint8_t> payload) {
  PaneFrameHeader head;
  ByteReader reader(payload);
  head.baseIsAcknowledged = reader.readU8();
  head.baseGeneration = reader.readU64();
  head.frameGeneration = reader.readU64();
  head.stateByte = reader.readU8();
  head.sendTime = reader.readU64();
  head.lag = reader.readVarint();
  head.inputTaken = reader.readU64();
  head.inputFloor = reader.readU64();
  head.regionEndLine = reader.readU64();
  head.reserved = reader.readU64();
  // The body follows the head, so leftover bytes are expected and not checked. With a one-byte lag
  // the offset is 59; a longer varint moves it.
  head.bodyOffset = reader.pos;
  // A frame must be newer than its base, so equal generations are refused.
  head.ok = reader.ok && head.baseIsAcknowledged < 2 && head.stateByte <= 4 && head.baseGeneration < head.frameGeneration;
  return head;
}

void encodePaneFrameHeader(std::vector<uint8_t>& out, const PaneFrameHeader& head) {
  ByteWriter writer{out};
  writer.putU8(head.baseIsAcknowledged);
  writer.putU64(head.baseGeneration);
  writer.putU64(head.frameGeneration);
  writer.putU8(head.stateByte);
  writer.putU64(head.sendTime);
  writer.putVarint(head.lag);
  writer.putU64(head.inputTaken);
  writer.putU64(head.inputFloor);
  writer.putU64(head.regionEndLine);
  writer.putU64(head.reserved);
}

bool readPaneDatagram(std::span<const uint8_t> datagram, uint32_t binding, AckWindow& window, SendPacer& pacer,
                      bool& taken) {
  FrameHeader header;
  HeaderFault fault = HeaderFault::None;
  // The datagram must be exactly one whole frame. The size is compared only after a complete
  // parse, since header is not filled before that.
  if (parseFrameHeader(datagram.data(), datagram.size(), header, fault) != HeaderResult::Complete ||
      datagram.size() - header.headerSize != header.payloadLength) {
    return false;
  }
  if (header.kind != kind(FrameKind::PaneFrame) || header.paneReference != binding) return false;
  const PaneFrameHeader head = decodePaneFrameHeader(datagram.subspan(header.headerSize));
  // A head that does not decode gives no generation to look up, so no record leaves the window,
  // yet the datagram is still reported for removal.
  if (head.ok) window.forget(binding, head.frameGeneration, pacer);
  // The flag is set and never cleared here, so one variable can gather the outcome of several
  // calls; the caller sets it to false first.
  taken = true;
  return true;
}

bool expireInFlight(const InFlightRecord& record, uint64_t now, InFlightSweep& sweep) {
  uint64_t timeout = sweep.minimumTimeout;
  // The timeout is twice the smoothed round trip but not below the minimum: with a minimum of 100,
  // a round trip of 80 gives 160 and one of 30 gives 100.
  if (sweep.smoothedRoundTrip > 0) timeout = std::max(timeout, 2 * sweep.smoothedRoundTrip);
  // A send time later than now would wrap the unsigned difference and look like a very long wait,
  // so such a record is kept.
  if (now < record.timeSent || now - record.timeSent < timeout) return false;
  // Taking at most what is left stops the counter at zero instead of letting it wrap.
  sweep.bytesInFlight -= std::min(sweep.bytesInFlight, record.bytes);
  // This is a copy, so the caller must remove the record when the result is true, or a later sweep
  // would count it again.
  sweep.expired.push_back(record);
  return true;
}

}  // namespace talvenrik
