// Telling a successor host's handover request from ordinary client traffic:
// a connection whose first byte is 0xF8 is read, a boundary at a time, as
// the 16-byte prefix, the u32 length 21 and the request, whose one
// descriptor must ride with byte 16. A hostile or slow peer costs at most
// three small reads per pass and five seconds.

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "daemon/clients/client.h"
#include "daemon/handover/handover_predecessor.h"
#include "handover/conversation/fd_passing.h"
#include "handover/conversation/handover_messages.h"

namespace talvenrik {

namespace {

constexpr uint8_t kHandoverFirstByte = 0xF8;
constexpr int kIntakeReadsPerCall = 3;
constexpr std::size_t kIntakeControlBytes = 2064;
constexpr std::size_t kPrefixEnd = handoverRequestPrefix.size();  // 16
constexpr std::size_t kLengthEnd = kPrefixEnd + 4;                 // 20
constexpr uint32_t kRequestMessageLength = kHandoverRequestBytes - kLengthEnd;  // 21
static_assert(kRequestMessageLength == 21);

uint32_t intakeLength(const std::array<uint8_t, kHandoverRequestBytes>& bytes) {
  return static_cast<uint32_t>(bytes[kPrefixEnd]) | static_cast<uint32_t>(bytes[kPrefixEnd + 1]) << 8 |
         static_cast<uint32_t>(bytes[kPrefixEnd + 2]) << 16 | static_cast<uint32_t>(bytes[kPrefixEnd + 3]) << 24;
}

// One read up to the next boundary. False when the request failed; a read
// that would wait leaves `waiting` set.
bool readIntakePiece(HandoverIntake& intake, int connection, bool& waiting) {
  const std::size_t boundary =
      intake.gathered < kPrefixEnd ? kPrefixEnd : intake.gathered < kLengthEnd ? kLengthEnd : kHandoverRequestBytes;
  const std::size_t start = static_cast<std::size_t>(intake.gathered);
  iovec vector{intake.bytes.data() + start, boundary - start};
  alignas(cmsghdr) std::array<uint8_t, kIntakeControlBytes> control;
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  const ssize_t got = ::recvmsg(connection, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (got < 0) {
    waiting = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    return waiting;
  }
  UniqueFd passed;
  const PassedFds descriptors = takePassedFds(message, &passed, 1);
  if (got == 0 || !descriptors.sound) return false;
  // The listening socket rides with the length word's first byte, and only
  // there.
  if (descriptors.carried != (start == kPrefixEnd ? 1 : 0)) return false;
  if (start == kPrefixEnd) intake.descriptor = std::move(passed);
  intake.gathered += static_cast<uint64_t>(got);
  const std::size_t prefixHeld = std::min<std::size_t>(static_cast<std::size_t>(intake.gathered), kPrefixEnd);
  if (std::memcmp(intake.bytes.data(), handoverRequestPrefix.data(), prefixHeld) != 0) return false;
  if (intake.gathered >= kLengthEnd && intakeLength(intake.bytes) != kRequestMessageLength) return false;
  if (intake.gathered == kHandoverRequestBytes) {
    const HandoverMessage request =
        decodeHandoverMessage(intake.bytes.data() + kLengthEnd, kRequestMessageLength, handoverMessageLimits);
    if (!request.valid || request.kind != HandoverMessageKind::Request || !intake.descriptor.valid()) return false;
    intake.version = request.version;
    intake.successorIdentity = U128{request.identityLow, request.identityHigh};
    intake.present = true;
    intake.state = HandoverIntake::Complete;
  }
  return true;
}

}  // namespace

void failHandoverIntake(HandoverIntake& intake) {
  intake.descriptor.close();
  intake.present = false;
  intake.version = 0;
  intake.successorIdentity = U128{};
  intake.state = HandoverIntake::Failed;
}

HandoverIntakeOutcome advanceHandoverIntake(Client& client, uint64_t nowMs, uint64_t deadlineMs) {
  HandoverIntake& intake = client.handoverIntake;
  if (intake.state == HandoverIntake::Ordinary) return HandoverIntakeOutcome::Ordinary;
  if (intake.state == HandoverIntake::Unknown && intake.gathered == 0) {
    // A client already on another road (greeted, over QUIC, a local
    // preamble under way) is never a request.
    const bool elsewhere = client.greeted || client.quicConnection != nullptr || !client.connection.valid() ||
                           client.preambleState != PreambleState::Undecided || client.preambleGathered != 0 ||
                           client.localChannel != 0 || client.helperKey != 0;
    if (elsewhere) {
      intake.state = HandoverIntake::Ordinary;
      return HandoverIntakeOutcome::Ordinary;
    }
    uint8_t first = 0;
    const ssize_t got = ::recv(client.connection.get(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (nowMs < deadlineMs) return HandoverIntakeOutcome::Waiting;
      failHandoverIntake(intake);
    } else if (got <= 0) {
      failHandoverIntake(intake);
    } else if (first != kHandoverFirstByte) {
      // Nothing consumed: the ordinary reader sees the stream from its
      // first byte.
      intake.state = HandoverIntake::Ordinary;
      return HandoverIntakeOutcome::Ordinary;
    }
  }
  if (intake.state == HandoverIntake::Unknown && nowMs >= deadlineMs) failHandoverIntake(intake);
  for (int read = 0; read < kIntakeReadsPerCall && intake.state == HandoverIntake::Unknown; ++read) {
    bool waiting = false;
    if (!readIntakePiece(intake, client.connection.get(), waiting)) {
      failHandoverIntake(intake);
      break;
    }
    if (waiting) break;
  }
  if (intake.state == HandoverIntake::Unknown) return HandoverIntakeOutcome::Waiting;
  if (intake.state == HandoverIntake::Complete) {
    if (intake.present && intake.descriptor.valid()) {
      intake.state = HandoverIntake::Taken;
    } else {
      failHandoverIntake(intake);
    }
  }
  return intake.state == HandoverIntake::Taken ? HandoverIntakeOutcome::Request : HandoverIntakeOutcome::Failed;
}

}  // namespace talvenrik
