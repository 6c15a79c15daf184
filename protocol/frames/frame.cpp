/*
 * Writes and parses the frame header shared by streams and datagrams, and answers who may send
 * each kind. The direction table is built at compile time and checked there against the defined
 * kinds and the role table, so the tables cannot drift apart unnoticed. The stream parser can ask
 * for more bytes; the datagram parser is built on it and treats a missing byte as a fault, because
 * no more will come.
 */
#include "protocol/frames/frame.h"

#include "core/byte_codec.h"

namespace talvenrik {

namespace {

// Direction of every byte value, built once from the kind table.
constexpr std::array<FrameDirection, 256> makeDirections() {
  std::array<FrameDirection, 256> table{};
  // A zeroed entry would read as HostToClient, so each entry starts as Either; undefined kinds and
  // the two-way kinds 5, 6, 9 and 10 stay that way.
  for (auto& d : table) d = FrameDirection::Either;
  constexpr uint8_t toClient[] = {2, 7, 8, 12, 14, 15, 16, 17, 32, 33, 37, 40, 41, 42, 48,
                                  49, 50, 51, 52, 53, 54, 55, 56, 64, 71, 72};
  constexpr uint8_t toHost[] = {1, 3, 4, 11, 13, 34, 36, 43, 65, 66, 67, 68, 69, 70, 73, 74, 75, 76, 77};
  for (uint8_t k : toClient) table[k] = FrameDirection::HostToClient;
  for (uint8_t k : toHost) table[k] = FrameDirection::ClientToHost;
  return table;
}
constexpr std::array<FrameDirection, 256> kDirections = makeDirections();

// A kind added to the defined set without a place in one of the two lists above stops the build,
// as does a listed kind that is not defined.
constexpr bool directionsMatchKinds() {
  for (unsigned k = 0; k < 256; ++k) {
    const bool both = k == 5 || k == 6 || k == 9 || k == 10;
    if (!isDefinedKind(static_cast<uint8_t>(k)) || both) {
      if (kDirections[k] != FrameDirection::Either) return false;
    } else if (kDirections[k] == FrameDirection::Either) {
      return false;
    }
  }
  return true;
}
static_assert(directionsMatchKinds(), "every defined one-way kind has a direction");

constexpr bool roleTableHoldsClientKinds() {
  for (const KindRoles& entry : kRoleTable) {
    if (kDirections[entry.kind] == FrameDirection::HostToClient) return false;
  }
  return true;
}
static_assert(roleTableHoldsClientKinds(), "the role table lists only kinds a client may send");

}  // namespace

bool roleMaySend(uint8_t k, uint8_t role) {
  if (role > 3) return false;
  for (const KindRoles& entry : kRoleTable) {
    // Kind 73 has mask 3, bits 0 and 1, so roles 0 and 1 may send it, while for role 2 the shift
    // leaves 0.
    if (entry.kind == k) return (entry.roleMask >> role) & 1;
  }
  return false;
}

FrameDirection frameDirection(uint8_t k) { return kDirections[k]; }

uint64_t frameSize(uint32_t paneReference, uint64_t payloadLength) {
  // A 200-byte payload with reference 0 takes 1 + 1 + 2 + 200 = 204 bytes.
  return 1 + varintSize(paneReference) + varintSize(payloadLength) + payloadLength;
}

bool writeFrame(std::vector<uint8_t>& out, uint8_t k, uint32_t paneReference, const uint8_t* payload,
                uint64_t length) {
  // The refusal comes before the first write, so out is unchanged on false.
  if (length > kMaxFramePayload || (paneReference == 0) != isConnectionKind(k)) return false;
  ByteWriter writer{out};
  writer.reserve(frameSize(paneReference, length));
  writer.putU8(k);
  writer.putVarint(paneReference);
  writer.putBytes({payload, length});
  return true;
}

bool writeConnectionFrame(std::vector<uint8_t>& out, uint8_t k, const uint8_t* payload, uint64_t length) {
  if (!isConnectionKind(k)) return false;
  return writeFrame(out, k, 0, payload, length);
}

HeaderResult parseFrameHeader(const uint8_t* p, uint64_t n, FrameHeader& header, HeaderFault& fault) {
  if (n == 0) return HeaderResult::NeedMore;
  const uint8_t k = p[0];
  if (!isDefinedKind(k)) {
    fault = HeaderFault::UndefinedKind;
    return HeaderResult::Invalid;
  }

  // The pane reference: at most five bytes, value within 32 bits.
  uint64_t reference = 0;
  // Counts the header bytes read so far and ends up as headerSize.
  uint64_t h = 1;
  for (int i = 0;; ++i) {
    if (h >= n) return HeaderResult::NeedMore;
    const uint8_t byte = p[h++];
    reference |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      // A last byte of zero after the first adds nothing, so 0x85 0x00 is refused as a padded 5.
      // Five bytes carry 35 bits, hence the separate test for 32.
      if (i > 0 && (byte == 0 || reference > UINT32_MAX)) {
        fault = HeaderFault::BadReference;
        return HeaderResult::Invalid;
      }
      break;
    }
    // A fifth byte that still asks for another is refused at once, without waiting for more input.
    if (i == 4) {
      fault = HeaderFault::BadReference;
      return HeaderResult::Invalid;
    }
  }
  if ((reference == 0) != isConnectionKind(k)) {
    fault = HeaderFault::BadReference;
    return HeaderResult::Invalid;
  }

  // The payload length: one to three bytes, at most 65535, shortest form.
  uint64_t length = 0;
  for (int i = 0;; ++i) {
    if (h >= n) return HeaderResult::NeedMore;
    const uint8_t byte = p[h++];
    length |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      if (i > 0 && byte == 0) {
        fault = HeaderFault::BadLength;
        return HeaderResult::Invalid;
      }
      break;
    }
    if (i == 2) {
      fault = HeaderFault::BadLength;
      return HeaderResult::Invalid;
    }
  }
  // Three bytes carry 21 bits, so a length in shortest form can still be over the limit; 65535
  // itself is 0xFF 0xFF 0x03.
  if (length > kMaxFramePayload) {
    fault = HeaderFault::BadLength;
    return HeaderResult::Invalid;
  }

  // The header is assigned only here, so the caller's copy is untouched on NeedMore and Invalid.
  header = {k, static_cast<uint32_t>(reference), length, h};
  return HeaderResult::Complete;
}

DatagramFrame parseDatagramFrame(const uint8_t* bytes, uint64_t size, HeaderFault& fault) {
  // The header parser writes the fault only on Invalid, so an old value must be cleared first.
  fault = HeaderFault::None;
  DatagramFrame frame;
  FrameHeader header;
  const HeaderResult result = parseFrameHeader(bytes, size, header, fault);
  if (result == HeaderResult::Invalid) return frame;
  // On a complete parse headerSize is at most size, so the subtraction cannot wrap; the order of
  // the two tests matters.
  if (result == HeaderResult::NeedMore || size - header.headerSize != header.payloadLength) {
    fault = HeaderFault::BadReference;
    return frame;
  }
  // The payload points into the caller's bytes, which must outlive the result.
  frame = {header.kind, header.paneReference, bytes + header.headerSize, header.payloadLength, true};
  return frame;
}

}  // namespace talvenrik
