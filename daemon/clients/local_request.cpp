/*
 * Writes and checks the fixed-layout messages exchanged over the daemon's unix socket, with
 * integers in little-endian order. Requests and reply heads open with the same 16-byte preamble,
 * so another format is caught at its first differing byte. LocalReplyCheck keeps the bytes seen so
 * far and judges each new one by its position; checks on whole integers wait for the last byte.
 * The handshake record parser is separate, keeps no state and reads only five header bytes.
 */
#include "daemon/clients/local_request.h"

#include <algorithm>

namespace talvenrik {

namespace {

void putU64(std::vector<uint8_t>& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

uint64_t readLocalU64(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return value;
}

std::array<uint8_t, 25> encodeLocalRequest(const LocalRequest& request) {
  std::array<uint8_t, 25> bytes{};
  std::copy(kLocalPreamble.begin(), kLocalPreamble.end(), bytes.begin());
  bytes[16] = static_cast<uint8_t>(request.kind);
  for (int i = 0; i < 8; ++i) bytes[17 + i] = static_cast<uint8_t>(request.requestSerial >> (8 * i));
  return bytes;
}

void appendLocalReplyHead(std::vector<uint8_t>& out, const LocalReply& reply) {
  out.insert(out.end(), kLocalPreamble.begin(), kLocalPreamble.end());
  out.push_back(reply.replyKind);
  out.push_back(reply.status);
  putU64(out, reply.requestSerial);
  putU64(out, reply.daemonInstanceId);
}

LocalReplyCheck::Verdict LocalReplyCheck::feed(uint8_t byte) {
  if (complete_) return Verdict::Violation;  // nothing may follow a complete reply
  const std::size_t at = bytes_.size();
  bytes_.push_back(byte);
  const bool bootstrap = kind_ == LocalRequestKind::QuicBootstrapToken;
  if (at < kLocalPreamble.size() && byte != kLocalPreamble[at]) return Verdict::Violation;
  // A quicBootstrapToken reply must carry 0x82 here, 0x80 + 2.
  if (at == 16 && byte != 0x80 + static_cast<uint8_t>(kind_)) return Verdict::Violation;
  if (at == 17 && byte > (bootstrap ? 2 : 1)) return Verdict::Violation;
  if (at == 36 && bootstrap && status() == 0 && (byte < 1 || byte > 64)) return Verdict::Violation;
  std::size_t length = kLocalReplyHeadLength;
  // status() reads 0 until byte 17 is in, so a bootstrap reply starts on this path and falls back
  // to the 34-byte length once a nonzero status arrives. With 20 in byte 36 the whole reply is 89
  // bytes.
  if (bootstrap && status() == 0) {
    if (bytes_.size() <= 36) return Verdict::NeedMore;
    length = 69 + bytes_[36];
  }
  if (bytes_.size() < length) return Verdict::NeedMore;
  complete_ = true;
  return finish();
}

LocalReplyCheck::Verdict LocalReplyCheck::finish() const {
  if (readLocalU64(bytes_.data() + 18) != serial_ || readLocalU64(bytes_.data() + 26) == 0) return Verdict::Violation;
  if (kind_ == LocalRequestKind::QuicBootstrapToken && status() == 0 && (bytes_[34] | (bytes_[35] << 8)) == 0) {
    return Verdict::Violation;
  }
  return Verdict::Complete;
}

}  // namespace talvenrik

namespace talvenrik {

HandshakeRecord parseHandshakeRecord(const uint8_t* header, uint64_t count) {
  HandshakeRecord record;
  record.type = header[0];
  record.length = static_cast<uint32_t>(header[1] | (header[2] << 8) | (header[3] << 16) |
                                        (static_cast<uint32_t>(header[4]) << 24));
  // The sum is taken in 64 bits so that a length near the u32 maximum cannot wrap. A type 2 record
  // of length 32 needs a count of 37; at 36 it is NeedMore.
  if (count < static_cast<uint64_t>(record.length) + kLocalRecordHeader) {
    record.verdict = HandshakeVerdict::NeedMore;
    return record;
  }
  bool allowed = false;
  switch (record.type) {
    case 1: allowed = record.length > 72; break;
    case 2:
    case 3:
    case 4: allowed = record.length == 32; break;
    case 129: allowed = record.length == 54; break;
    case 130: allowed = record.length == 33; break;
    default: break;
  }
  record.verdict = allowed ? HandshakeVerdict::Valid : HandshakeVerdict::Invalid;
  return record;
}

}  // namespace talvenrik
