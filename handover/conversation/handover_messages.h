#pragma once

// The small binary messages an old and a new host exchange while the old one
// hands its sessions over: one kind byte (the kind plus one), the kind's
// fixed fields little-endian, nothing else. Descriptors travel beside the
// bytes, never in them.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvenrik {

// Sent as plain stream bytes before the request, so a host tells a successor
// from an ordinary client by the first byte (0xF8).
inline constexpr std::array<uint8_t, 16> handoverRequestPrefix = {0xF8, 'T', 'V', 'K', 'H', 'A', 'N', 'D',
                                                                  'O',  'V', 'E', 'R', 0,   0,   0,   1};

enum class HandoverMessageKind : uint8_t {
  Request = 0,
  Offer = 1,
  PaneTransfer = 2,
  Accepted = 3,
  Refused = 4,
  Release = 5,
  Claimed = 6,
};

// Why a host refuses a handover, as carried by a refusal message.
enum class HandoverRefusal : uint8_t {
  NotTheSuccessor = 1,
  NewerBody = 2,
  NotAtGround = 3,
  Malformed = 4,
  Geometry = 5,
  ProcessAncestry = 6,
  // The running host could not write its lease, the one file it writes
  // before its offer: the control directory's file system has no room
  // left (ENOSPC), or the user's quota on it is used up (EDQUOT). A host of
  // an older build reads either as a malformed message.
  FullDisk = 7,
  FullQuota = 8,
};

// The words of a refusal code; "unknown" for any other value.
[[nodiscard]] const char* handoverRefusalText(uint8_t code);

// What the newer host tells the person besides the words, for a refusal
// whose cause the code alone names (empty for the others): what the
// running host could not write in its control `directory`, why, and what
// ends it.
[[nodiscard]] std::string handoverRefusalCause(uint8_t code, std::string_view directory);

// The refusal a failed write on the road of a handover gives, by its
// errno: a full disk or quota, else malformed.
[[nodiscard]] HandoverRefusal handoverRefusalOfWrite(int error);

// The most listening sockets an offer announces and a release carries:
// the host's own and those it took over, which a host keeps within this
// number so that each one goes on at its next handover.
inline constexpr uint8_t kMostHandedListeners = 8;

struct HandoverMessage {
  HandoverMessageKind kind = HandoverMessageKind::Request;
  // The records' version for a request or offer; the pane index of a pane
  // transfer.
  uint16_t version = 0;
  uint8_t refusal = 0;  // a refusal's code
  uint64_t identityLow = 0;
  uint64_t identityHigh = 0;
  // Offer.
  uint16_t paneCount = 0;
  uint32_t tableBlobSize = 0;
  uint8_t listeningSockets = 0;
  uint8_t quicFlag = 0;
  // Pane transfer.
  uint32_t paneBlobSize = 0;
  uint32_t leaderPid = 0;
  uint32_t parentPid = 0;
  // Decoder output: when false, `result` says why and nothing else counts.
  bool valid = false;
  uint8_t result = 0;
};

// What the receiver accepts of an offer or a pane transfer.
struct HandoverMessageLimits {
  uint16_t highestVersion = 0;
  uint16_t mostPanes = 0;
  uint32_t largestPaneBlob = 0;
  uint32_t largestTableBlob = 0;
};

// The conversation's own limits.
inline constexpr HandoverMessageLimits handoverMessageLimits{30, 256, 234881024, 16777216};

// Decoder results when a message is not valid.
inline constexpr uint8_t kHandoverMessageMalformed = 0;
inline constexpr uint8_t kHandoverMessageNewerProtocol = 1;
inline constexpr uint8_t kHandoverMessageNewerVersion = 2;
inline constexpr uint8_t kHandoverMessageOverLimit = 3;

// The wire form; checks nothing (a kind outside the table is written as the
// claimed message's single byte).
[[nodiscard]] std::vector<uint8_t> encodeHandoverMessage(const HandoverMessage& message);

// Reads one whole message; never allocates, never reads past `length`.
[[nodiscard]] HandoverMessage decodeHandoverMessage(const uint8_t* bytes, uint64_t length,
                                                    const HandoverMessageLimits& limits);

}  // namespace talvenrik
