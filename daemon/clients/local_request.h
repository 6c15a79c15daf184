#pragma once

// The short binary requests that command-line processes of the same user send
// to a running daemon over its unix socket, and the replies to them.

#include <array>
#include <cstdint>
#include <vector>

namespace talvenrik {

inline constexpr std::array<uint8_t, 16> kLocalPreamble{0xF9, 'T', 'V', 'K', 'L', 'O', 'C', 'A',
                                                         'L',  0,   0,   0,   0,   0,   0,   0x01};
inline constexpr std::size_t kLocalReplyHeadLength = 34;

enum class LocalRequestKind : uint8_t {
  CredentialReload = 1,
  QuicBootstrapToken = 2,
  DescriptorStream = 3,
  ClipboardRequest = 4,
  Unnamed = 5,
};

struct LocalRequest {
  LocalRequestKind kind = LocalRequestKind::CredentialReload;
  uint64_t requestSerial = 0;
};

struct LocalReply {
  uint8_t replyKind = 0;  // 0x80 + the request kind
  uint8_t status = 0;
  uint64_t requestSerial = 0;
  uint64_t daemonInstanceId = 0;
};

// The 25 request bytes.
[[nodiscard]] std::array<uint8_t, 25> encodeLocalRequest(const LocalRequest& request);
// A little-endian u64 at `bytes` (8 bytes), as serials and ids travel.
[[nodiscard]] uint64_t readLocalU64(const uint8_t* bytes);
// Appends the 34-byte reply head.
void appendLocalReplyHead(std::vector<uint8_t>& out, const LocalReply& reply);

// Checks a reply to a credentialReload or quicBootstrapToken byte by byte as
// it arrives and gives up at the first violation.
class LocalReplyCheck {
 public:
  enum class Verdict : uint8_t { NeedMore, Complete, Violation };
  LocalReplyCheck(LocalRequestKind kind, uint64_t requestSerial) : kind_(kind), serial_(requestSerial) {}
  [[nodiscard]] Verdict feed(uint8_t byte);
  [[nodiscard]] const std::vector<uint8_t>& bytes() const { return bytes_; }
  [[nodiscard]] uint8_t status() const { return bytes_.size() > 17 ? bytes_[17] : 0; }

 private:
  [[nodiscard]] Verdict finish() const;
  LocalRequestKind kind_;
  uint64_t serial_;
  std::vector<uint8_t> bytes_;
  bool complete_ = false;
};

}  // namespace talvenrik

namespace talvenrik {

// A local record's header: type, then a u32 payload length.
inline constexpr std::size_t kLocalRecordHeader = 5;
// The largest whole record either reader takes: 5 + 72 + 37748736.
inline constexpr uint64_t kLocalRecordLimit = 37748813;

enum class HandshakeVerdict : uint8_t { NeedMore = 0, Invalid = 1, Valid = 2 };

struct HandshakeRecord {
  HandshakeVerdict verdict = HandshakeVerdict::Invalid;
  uint8_t type = 0;
  uint32_t length = 0;
};

// Checks a record's 5 header bytes against the bytes the caller has or
// allows (`count`, the whole record): the length first, then the type's
// allowed payload length.
[[nodiscard]] HandshakeRecord parseHandshakeRecord(const uint8_t* header, uint64_t count);

}  // namespace talvenrik
