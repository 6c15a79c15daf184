/*
 * Turns handover messages into bytes and back, and puts words to refusal codes. The encoder writes
 * the kind plus one and then the fields; decodeHandoverMessage picks a kind by that first byte and
 * reads the fields in the same order, so a change of layout must be made on both sides and in the
 * size constants. Decoders read first and judge afterwards, answering bad input with a fresh
 * invalid message that holds only a result code. One table of refusals serves the texts, the
 * causes and the check of a received refusal code.
 */
#include "handover/conversation/handover_messages.h"

#include <cerrno>
#include <span>
#include <string>

#include "core/byte_codec.h"

namespace talvenrik {

namespace {

// Writes the low byte first whatever the host's byte order: 0x1234 becomes 34 12.
void putHandoverU16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void putHandoverU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void putHandoverU64(std::vector<uint8_t>& out, uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Starts from a new message so that no half-read field reaches the caller; `kind` is then merely
// the default.
HandoverMessage refusedMessage(uint8_t result) {
  HandoverMessage message;
  message.valid = false;
  message.result = result;
  return message;
}

// These sizes include the kind byte. A request is 1 + 2 + 2 + 8 + 8 = 21, an offer 1 + 2 + 8 + 8 +
// 2 + 4 + 1 + 1 = 27, a pane transfer 1 + 2 + 8 + 8 + 4 + 4 + 4 = 31.
constexpr uint64_t kRequestSize = 21;
constexpr uint64_t kOfferSize = 27;
constexpr uint64_t kPaneTransferSize = 31;

HandoverMessage decodeRequest(ByteReader& reader, uint64_t length) {
  HandoverMessage message;
  message.kind = HandoverMessageKind::Request;
  const uint16_t protocol = reader.readU16();
  // Judged before the other fields and the length, since a later protocol may lay them out
  // differently. Protocol 2 in a 40-byte message is thus newer, not malformed; protocol 0 falls
  // through to malformed.
  if (reader.ok && protocol > 1) return refusedMessage(kHandoverMessageNewerProtocol);
  message.version = reader.readU16();
  message.identityLow = reader.readU64();
  message.identityHigh = reader.readU64();
  // One look at reader.ok covers all the reads above. The exact length also refuses trailing
  // bytes, which the reader would not notice.
  if (!reader.ok || protocol != 1 || message.version == 0 || (message.identityLow | message.identityHigh) == 0 ||
      length != kRequestSize) {
    return refusedMessage(kHandoverMessageMalformed);
  }
  message.valid = true;
  return message;
}

HandoverMessage decodeOffer(ByteReader& reader, uint64_t length, const HandoverMessageLimits& limits) {
  HandoverMessage message;
  message.kind = HandoverMessageKind::Offer;
  message.version = reader.readU16();
  // Comes before the remaining reads, so an offer of version 31 against a limit of 30 is called
  // newer even if the rest is short or changed.
  if (reader.ok && message.version > limits.highestVersion) return refusedMessage(kHandoverMessageNewerVersion);
  message.identityLow = reader.readU64();
  message.identityHigh = reader.readU64();
  message.paneCount = reader.readU16();
  message.tableBlobSize = reader.readU32();
  message.listeningSockets = reader.readU8();
  message.quicFlag = reader.readU8();
  if (!reader.ok || message.version == 0 || (message.identityLow | message.identityHigh) == 0 ||
      message.listeningSockets < 1 || message.listeningSockets > kMostHandedListeners || message.quicFlag > 1) {
    return refusedMessage(kHandoverMessageMalformed);
  }
  // Field errors win over limits, and limits over a wrong total length: an offer that has too many
  // panes and a trailing byte is reported as over the limit.
  if (message.paneCount > limits.mostPanes || message.tableBlobSize > limits.largestTableBlob) {
    return refusedMessage(kHandoverMessageOverLimit);
  }
  if (length != kOfferSize) return refusedMessage(kHandoverMessageMalformed);
  message.valid = true;
  return message;
}

HandoverMessage decodePaneTransfer(ByteReader& reader, uint64_t length, const HandoverMessageLimits& limits) {
  HandoverMessage message;
  message.kind = HandoverMessageKind::PaneTransfer;
  message.version = reader.readU16();
  message.identityLow = reader.readU64();
  message.identityHigh = reader.readU64();
  message.paneBlobSize = reader.readU32();
  message.leaderPid = reader.readU32();
  message.parentPid = reader.readU32();
  // As a signed number, a parent above 2147483647 turns negative and fails the `parent < 1` test.
  // A parent of 1 is accepted, while a leader has to be at least 2.
  const auto parent = static_cast<int32_t>(message.parentPid);
  if (!reader.ok || (message.identityLow | message.identityHigh) == 0 || message.leaderPid < 2 ||
      message.leaderPid > 2147483647u || message.paneBlobSize == 0 || parent < 1) {
    return refusedMessage(kHandoverMessageMalformed);
  }
  // `version` holds the pane index here, counted from 0, hence >=: with mostPanes 256 the last
  // index is 255, whereas an offer may announce a count of 256.
  if (message.version >= limits.mostPanes || message.paneBlobSize > limits.largestPaneBlob) {
    return refusedMessage(kHandoverMessageOverLimit);
  }
  if (length != kPaneTransferSize) return refusedMessage(kHandoverMessageMalformed);
  message.valid = true;
  return message;
}

// Every refusal code both sides know, with its words and, where the code
// alone names the cause, what the running host could not write and the
// state of the place it was written in.
struct HandoverRefusalRow {
  HandoverRefusal code;
  const char* words;
  // Null when the words are all there is to say. handoverRefusalCause tests only this field, so a
  // row that sets it must set `place` too.
  const char* unwritten;
  const char* place;
};

// A new HandoverRefusal value needs a row here: without one its text is "unknown" and
// decodeHandoverMessage refuses the message that carries it as malformed.
constexpr HandoverRefusalRow kHandoverRefusals[] = {
    {HandoverRefusal::NotTheSuccessor, "not the successor", nullptr, nullptr},
    {HandoverRefusal::NewerBody, "a newer body", nullptr, nullptr},
    {HandoverRefusal::NotAtGround, "a pane did not reach ground", nullptr, nullptr},
    {HandoverRefusal::Malformed, "malformed", nullptr, nullptr},
    {HandoverRefusal::Geometry, "geometry", nullptr, nullptr},
    {HandoverRefusal::ProcessAncestry, "a pane's process ancestry", nullptr, nullptr},
    {HandoverRefusal::FullDisk, "a full disk", "its handover lease",
     "whose file system is full (No space left on device)"},
    {HandoverRefusal::FullQuota, "a full disk quota", "its handover lease",
     "where this user's disk quota is used up (Disk quota exceeded)"},
};

// Returns a pointer into the constant table, or null for a code without a row, which both text
// functions and the decoder rely on.
const HandoverRefusalRow* handoverRefusalRow(uint8_t code) {
  for (const HandoverRefusalRow& row : kHandoverRefusals) {
    if (static_cast<uint8_t>(row.code) == code) return &row;
  }
  return nullptr;
}

}  // namespace

const char* handoverRefusalText(uint8_t code) {
  const HandoverRefusalRow* row = handoverRefusalRow(code);
  return row != nullptr ? row->words : "unknown";
}

std::string handoverRefusalCause(uint8_t code, std::string_view directory) {
  const HandoverRefusalRow* row = handoverRefusalRow(code);
  if (row == nullptr || row->unwritten == nullptr) return {};
  // For a full disk and the directory /run/x this reads "it could not write its handover lease in
  // /run/x, whose file system is full (No space left on device); free some room there, then start
  // the take-over again".
  return std::string("it could not write ") + row->unwritten + " in " + std::string(directory) + ", " + row->place +
         "; free some room there, then start the take-over again";
}

HandoverRefusal handoverRefusalOfWrite(int error) {
  if (error == ENOSPC) return HandoverRefusal::FullDisk;
  if (error == EDQUOT) return HandoverRefusal::FullQuota;
  return HandoverRefusal::Malformed;
}

std::vector<uint8_t> encodeHandoverMessage(const HandoverMessage& message) {
  std::vector<uint8_t> out;
  const auto kind = static_cast<uint8_t>(message.kind);
  if (kind > 6) {
    out.push_back(6);
    return out;
  }
  // The pane transfer is the longest form, so the vector does not grow again while it is filled.
  out.reserve(kPaneTransferSize);
  out.push_back(static_cast<uint8_t>(kind + 1));
  switch (message.kind) {
    case HandoverMessageKind::Request:
      // The protocol number, not the message's version, which follows it; decodeRequest accepts
      // only 1 here.
      putHandoverU16(out, 1);
      putHandoverU16(out, message.version);
      putHandoverU64(out, message.identityLow);
      putHandoverU64(out, message.identityHigh);
      break;
    case HandoverMessageKind::Offer:
      putHandoverU16(out, message.version);
      putHandoverU64(out, message.identityLow);
      putHandoverU64(out, message.identityHigh);
      putHandoverU16(out, message.paneCount);
      putHandoverU32(out, message.tableBlobSize);
      out.push_back(message.listeningSockets);
      out.push_back(message.quicFlag);
      break;
    case HandoverMessageKind::PaneTransfer:
      // Carries the pane index.
      putHandoverU16(out, message.version);
      putHandoverU64(out, message.identityLow);
      putHandoverU64(out, message.identityHigh);
      putHandoverU32(out, message.paneBlobSize);
      putHandoverU32(out, message.leaderPid);
      putHandoverU32(out, message.parentPid);
      break;
    case HandoverMessageKind::Refused:
      // Written unchecked; a code without a row in the table is turned down by the receiving
      // decoder.
      out.push_back(message.refusal);
      break;
    case HandoverMessageKind::Accepted:
    case HandoverMessageKind::Release:
    case HandoverMessageKind::Claimed:
      break;
  }
  return out;
}

HandoverMessage decodeHandoverMessage(const uint8_t* bytes, uint64_t length, const HandoverMessageLimits& limits) {
  // The length is tested first, so an empty message is never read from and `length - 1` below
  // cannot wrap.
  if (length == 0 || bytes[0] == 0 || bytes[0] > 7) return refusedMessage(kHandoverMessageMalformed);
  // The reader starts after the kind byte, but the decoders get the full length, which their size
  // constants count.
  ByteReader reader(std::span<const uint8_t>(bytes + 1, length - 1));
  const auto kind = static_cast<HandoverMessageKind>(bytes[0] - 1);
  switch (kind) {
    case HandoverMessageKind::Request:
      return decodeRequest(reader, length);
    case HandoverMessageKind::Offer:
      return decodeOffer(reader, length, limits);
    case HandoverMessageKind::PaneTransfer:
      return decodePaneTransfer(reader, length, limits);
    case HandoverMessageKind::Refused: {
      // The length test comes first, so bytes[1] is read only when it exists.
      if (length != 2 || handoverRefusalRow(bytes[1]) == nullptr) return refusedMessage(kHandoverMessageMalformed);
      HandoverMessage message;
      message.kind = kind;
      message.refusal = bytes[1];
      message.valid = true;
      return message;
    }
    case HandoverMessageKind::Accepted:
    case HandoverMessageKind::Release:
    case HandoverMessageKind::Claimed: {
      // These kinds have no fields, so the kind byte must be the whole message.
      if (length != 1) return refusedMessage(kHandoverMessageMalformed);
      HandoverMessage message;
      message.kind = kind;
      message.valid = true;
      return message;
    }
  }
  return refusedMessage(kHandoverMessageMalformed);
}

}  // namespace talvenrik
