/*
 * Moves one framed message, with any descriptors, over a unix stream socket without ever blocking
 * in the socket call itself. The public entry points check the socket, arm an FdFlagsGuard and fix
 * one deadline that covers both the length prefix and the body. Sending goes through sendPiece and
 * receiving through receiveWithFdsUntil; both loop over pollUntil and a non-blocking call until
 * their bytes are through. A ReceiveContext carries the descriptor state from the prefix read to
 * the body read, so descriptors count only when they arrive with the first bytes. On failure,
 * receiveWithFds closes whatever descriptors it had taken.
 */
#include "handover/conversation/fd_passing.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "core/host_helpers.h"
#include "core/memory_advice.h"

namespace talvenrik {

namespace {

// Upper bound for one sendmsg or recvmsg, so the deadline is looked at again between chunks. A
// body of 600000 bytes takes at least three calls: 262144, 262144 and 75712.
constexpr uint64_t kPassChunk = 262144;
constexpr uint64_t kWholeFrameBody = 124;
// Far more than kMaxPassedFds descriptors need (144 bytes on 64-bit Linux), so a moderate surplus
// still arrives and can be closed one by one instead of being cut off as a truncated control area.
constexpr std::size_t kControlBytes = 2064;

// A descriptor that is no socket fails getsockname and gives false. The type matters as well as
// the family, because the length prefix and the partial reads and writes here assume a byte
// stream.
bool isUnixStreamSocket(int socket) {
  sockaddr_storage address{};
  socklen_t addressLength = sizeof address;
  int type = 0;
  socklen_t typeLength = sizeof type;
  return ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &addressLength) == 0 &&
         address.ss_family == AF_UNIX && ::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 &&
         type == SOCK_STREAM;
}

bool peerGoneErrno(int error) { return error == EPIPE || error == ECONNRESET || error == ENOTCONN; }

// Sends all of one piece; only the first sendmsg of the message carries the
// descriptors, which `fds`/`fdCount` are cleared after.
FdPassStatus sendPiece(int socket, const uint8_t* bytes, uint64_t length, const int*& fds, int& fdCount,
                       int64_t deadline) {
  uint64_t sent = 0;
  while (sent < length) {
    // Every retry comes back through here, so this is both the wait for buffer space and the
    // deadline check for EINTR and EAGAIN below.
    const FdPassStatus ready = pollUntil(socket, POLLOUT, deadline);
    if (!ready.ok) return ready;
    const uint64_t chunk = length - sent < kPassChunk ? length - sent : kPassChunk;
    iovec io{const_cast<uint8_t*>(bytes + sent), chunk};
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * kMaxPassedFds)];
    if (fdCount > 0) {
      std::memset(control, 0, sizeof control);
      header.msg_control = control;
      // The array has room for kMaxPassedFds, but the kernel must see only the part in use.
      // sendWithFds has already bounded fdCount, which keeps the memcpy below inside the array.
      header.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<std::size_t>(fdCount));
      cmsghdr* message = CMSG_FIRSTHDR(&header);
      message->cmsg_level = SOL_SOCKET;
      message->cmsg_type = SCM_RIGHTS;
      message->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<std::size_t>(fdCount));
      std::memcpy(CMSG_DATA(message), fds, sizeof(int) * static_cast<std::size_t>(fdCount));
    }
    // MSG_NOSIGNAL turns a closed peer into EPIPE rather than a SIGPIPE that could end the
    // process.
    const ssize_t result = ::sendmsg(socket, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (result > 0) {
      sent += static_cast<uint64_t>(result);
      // The descriptors went out with the first bytes accepted, even if the call was partial.
      // Clearing them through the references keeps later chunks, and the caller's next sendPiece,
      // from passing them twice. After EAGAIN they are still set, since nothing was sent.
      fds = nullptr;
      fdCount = 0;
      continue;
    }
    if (result == 0) return FdPassStatus::failure(FdPassStatus::PeerGone);
    if (errno == EINTR || errno == EAGAIN) continue;
    if (peerGoneErrno(errno)) return FdPassStatus::failure(FdPassStatus::PeerGone);
    return FdPassStatus::failure(FdPassStatus::SystemError);
  }
  return FdPassStatus::success();
}

// Empties the whole array and resets the count with it, so `received` never speaks of slots that
// are already closed.
void closeReceived(ReceiveContext& context) {
  for (int i = 0; i < kMaxPassedFds; ++i) (*context.slots)[static_cast<std::size_t>(i)].close();
  context.received = 0;
}

}  // namespace

// The fields are set only after both fcntl calls succeed, so the destructor of a guard that failed
// to arm changes nothing. O_NONBLOCK belongs to the open file description, so duplicates of the
// descriptor see it until restore.
bool FdFlagsGuard::arm(int descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0) return false;
  if (::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  fd = descriptor;
  savedFlags = flags;
  active = true;
  return true;
}

// `active` is cleared only on success; after a failed explicit call the destructor therefore tries
// once more.
bool FdFlagsGuard::restore() {
  if (!active) return true;
  while (::fcntl(fd, F_SETFL, savedFlags) != 0) {
    if (errno != EINTR) return false;
  }
  active = false;
  return true;
}

FdPassStatus pollUntil(int fd, short events, int64_t deadline) {
  for (;;) {
    const int64_t now = static_cast<int64_t>(monotonicNanoseconds());
    // Checked before polling, so a timeout of zero fails even when the descriptor is ready.
    if (now >= deadline) return FdPassStatus::failure(FdPassStatus::DeadlinePassed);
    // Rounds up to whole milliseconds: 1500000 ns left gives 2 ms. Rounding down would give 1 ms,
    // and since a poll that times out is final below, the wait would end before the deadline.
    const int64_t leftMs = (deadline - now + 999999) / 1000000;
    const int timeout = leftMs > INT_MAX ? INT_MAX : static_cast<int>(leftMs);
    pollfd entry{fd, events, 0};
    const int result = ::poll(&entry, 1, timeout);
    if (result > 0) {
      // POLLNVAL means the descriptor is not open. POLLHUP and POLLERR count as ready, so that the
      // caller's next socket call reports the actual cause.
      if ((entry.revents & POLLNVAL) != 0) return FdPassStatus::failure(FdPassStatus::NotUnixStream);
      return FdPassStatus::success();
    }
    if (result == 0) return FdPassStatus::failure(FdPassStatus::DeadlinePassed);
    if (errno != EINTR) return FdPassStatus::failure(FdPassStatus::SystemError);
  }
}

FdPassStatus sendWithFds(int socket, const uint8_t* bytes, uint64_t length, const int* fds, int fdCount,
                         int timeoutMs) {
  if (!isUnixStreamSocket(socket)) return FdPassStatus::failure(FdPassStatus::NotUnixStream);
  // The prefix is 32 bits wide, so a longer length could not be written in it.
  if (length >= (uint64_t{1} << 32)) return FdPassStatus::failure(FdPassStatus::TooLong);
  if (fdCount > kMaxPassedFds || fdCount < 0) return FdPassStatus::failure(FdPassStatus::DescriptorProblem);
  for (int i = 0; i < fdCount; ++i) {
    if (fds[i] < 0) return FdPassStatus::failure(FdPassStatus::NotUnixStream);
  }
  FdFlagsGuard guard;
  if (!guard.arm(socket)) return FdPassStatus::failure(FdPassStatus::SystemError);
  const int64_t deadline = static_cast<int64_t>(monotonicNanoseconds()) + static_cast<int64_t>(timeoutMs) * 1000000;
  // A short message goes out in one call with its length, so that a tight
  // deadline (a refusal gets 1 ms) never leaves the peer half a message.
  uint8_t frame[4 + kWholeFrameBody];
  // Little-endian: a length of 300 (0x012C) becomes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(length >> (8 * i));
  FdPassStatus status;
  // A body of 124 bytes makes one piece of 128; one of 125 goes out as the prefix and then the
  // body.
  if (length <= kWholeFrameBody) {
    if (length > 0) std::memcpy(frame + 4, bytes, length);
    status = sendPiece(socket, frame, 4 + length, fds, fdCount, deadline);
  } else {
    status = sendPiece(socket, frame, 4, fds, fdCount, deadline);
    // The first call has cleared fds and fdCount by now, so the body carries no descriptors.
    if (status.ok) status = sendPiece(socket, bytes, length, fds, fdCount, deadline);
  }
  // Restored by hand rather than left to the destructor, so that a failure can be reported. An
  // error of the transfer itself takes precedence.
  const bool restored = guard.restore();
  if (!status.ok) return status;
  return restored ? FdPassStatus::success() : FdPassStatus::failure(FdPassStatus::SystemError);
}

PassedFds takePassedFds(msghdr& header, UniqueFd* slots, int room) {
  PassedFds passed;
  // The walk still goes on after a truncation, because the descriptors that did fit are already
  // open in this process and need an owner.
  if ((header.msg_flags & MSG_CTRUNC) != 0) passed.sound = false;
  for (cmsghdr* message = CMSG_FIRSTHDR(&header); message != nullptr; message = CMSG_NXTHDR(&header, message)) {
    if (message->cmsg_len < sizeof(cmsghdr)) {
      passed.sound = false;
      break;
    }
    if (message->cmsg_level != SOL_SOCKET || message->cmsg_type != SCM_RIGHTS) continue;
    // CMSG_LEN(0) is the header with its padding: a cmsg_len of 28 with a 16-byte header leaves 12
    // bytes, so three descriptors.
    const std::size_t count = (message->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const unsigned char* data = CMSG_DATA(message);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, data + i * sizeof(int), sizeof fd);
      ++passed.carried;
      if (fd < 0) {
        passed.sound = false;
        continue;
      }
      // Takes ownership before the checks, so each `continue` below closes the descriptor.
      UniqueFd holder(fd);
      const int flags = ::fcntl(fd, F_GETFD);
      if (passed.kept >= room || flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
        passed.sound = false;
        continue;
      }
      // `kept` moves only here, so the slots fill from the front without gaps.
      slots[passed.kept++] = std::move(holder);
    }
  }
  return passed;
}

FdPassStatus receiveWithFdsUntil(ReceiveContext& context, uint8_t* buffer, uint64_t length) {
  uint64_t got = 0;
  while (got < length) {
    const FdPassStatus ready = pollUntil(context.socket, POLLIN, context.deadline);
    if (!ready.ok) return ready;
    // Never asks for more than this piece still lacks, so bytes of the body or of a following
    // message stay in the socket.
    const uint64_t chunk = length - got < kPassChunk ? length - got : kPassChunk;
    iovec io{buffer + got, chunk};
    alignas(cmsghdr) unsigned char control[kControlBytes];
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t result = ::recvmsg(context.socket, &header, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (result < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (peerGoneErrno(errno)) return FdPassStatus::failure(FdPassStatus::PeerGone);
      return FdPassStatus::failure(FdPassStatus::SystemError);
    }
    // Once the first read has cleared expectingFds, the room is 0 and any later descriptor makes
    // the read unsound.
    const int allowed = context.expectingFds ? context.expectedCount : 0;
    const int room = std::min(allowed, kMaxPassedFds - context.received);
    const PassedFds passed = takePassedFds(header, context.slots->data() + context.received, room);
    context.received += passed.kept;
    if (!passed.sound) {
      closeReceived(context);
      return FdPassStatus::failure(result == 0 ? FdPassStatus::PeerGone : FdPassStatus::DescriptorProblem);
    }
    if (result == 0) return FdPassStatus::failure(FdPassStatus::PeerGone);
    if (context.expectingFds) {
      // All descriptors must come with the first read: with three expected, two are a failure, not
      // a reason to wait for the third.
      if (passed.kept != context.expectedCount) {
        closeReceived(context);
        return FdPassStatus::failure(FdPassStatus::DescriptorProblem);
      }
      // Stays cleared in the context, so the body read that follows the prefix accepts none.
      context.expectingFds = false;
    }
    got += static_cast<uint64_t>(result);
  }
  return FdPassStatus::success();
}

FdPassStatus receiveWithoutFdsInto(int socket, uint8_t* buffer, uint32_t length, int timeoutMs) {
  if (!isUnixStreamSocket(socket)) return FdPassStatus::failure(FdPassStatus::NotUnixStream);
  FdFlagsGuard guard;
  if (!guard.arm(socket)) return FdPassStatus::failure(FdPassStatus::SystemError);
  std::array<UniqueFd, kMaxPassedFds> slots;
  ReceiveContext context;
  context.socket = socket;
  context.deadline = static_cast<int64_t>(monotonicNanoseconds()) + static_cast<int64_t>(timeoutMs) * 1000000;
  context.slots = &slots;
  // With expectedCount left at 0, the first read has to bring exactly none; any that come are
  // closed and fail the message.
  context.expectingFds = true;
  uint8_t prefix[4];
  FdPassStatus status = receiveWithFdsUntil(context, prefix, sizeof prefix);
  if (status.ok) {
    const uint32_t framed = static_cast<uint32_t>(prefix[0]) | static_cast<uint32_t>(prefix[1]) << 8 |
                            static_cast<uint32_t>(prefix[2]) << 16 | static_cast<uint32_t>(prefix[3]) << 24;
    // A shorter message is also reported as TooLong, and its body stays in the socket.
    if (framed != length) status = FdPassStatus::failure(FdPassStatus::TooLong);
  }
  if (status.ok && length > 0) status = receiveWithFdsUntil(context, buffer, length);
  const bool restored = guard.restore();
  if (status.ok && !restored) status = FdPassStatus::failure(FdPassStatus::SystemError);
  return status;
}

ReceivedMessage receiveWithFds(int socket, uint32_t maxLength, int expectedFds, int timeoutMs) {
  ReceivedMessage message;
  if (!isUnixStreamSocket(socket)) {
    message.status = FdPassStatus::failure(FdPassStatus::NotUnixStream);
    return message;
  }
  if (expectedFds > kMaxPassedFds || expectedFds < 0) {
    message.status = FdPassStatus::failure(FdPassStatus::DescriptorProblem);
    return message;
  }
  FdFlagsGuard guard;
  if (!guard.arm(socket)) {
    message.status = FdPassStatus::failure(FdPassStatus::SystemError);
    return message;
  }
  ReceiveContext context;
  context.socket = socket;
  context.deadline = static_cast<int64_t>(monotonicNanoseconds()) + static_cast<int64_t>(timeoutMs) * 1000000;
  // Descriptors land directly in the message to be returned, which is why the failure path below
  // has to empty it.
  context.slots = &message.fds;
  context.expectingFds = true;
  context.expectedCount = expectedFds;
  uint8_t prefix[4];
  FdPassStatus status = receiveWithFdsUntil(context, prefix, sizeof prefix);
  uint32_t length = 0;
  if (status.ok) {
    length = static_cast<uint32_t>(prefix[0]) | static_cast<uint32_t>(prefix[1]) << 8 |
             static_cast<uint32_t>(prefix[2]) << 16 | static_cast<uint32_t>(prefix[3]) << 24;
    // Checked before allocating, so the peer's number cannot ask for more than maxLength bytes.
    if (length > maxLength) status = FdPassStatus::failure(FdPassStatus::TooLong);
  }
  if (status.ok && length > 0) {
    message.bytes.reset(new (std::nothrow) uint8_t[length]);
    adviseLargeBuffer(message.bytes.get(), length);
    if (!message.bytes) {
      status = FdPassStatus::failure(FdPassStatus::NoMemory);
    } else {
      status = receiveWithFdsUntil(context, message.bytes.get(), length);
    }
  }
  const bool restored = guard.restore();
  if (status.ok && !restored) status = FdPassStatus::failure(FdPassStatus::SystemError);
  // Descriptors arrive with the prefix, so they may be held already when the length is refused,
  // the allocation fails or the body breaks off.
  if (!status.ok) {
    closeReceived(context);
    message.bytes.reset();
    message.status = status;
    return message;
  }
  // An empty message succeeds with length 0 and `bytes` null.
  message.length = length;
  message.fdCount = context.received;
  message.status = status;
  return message;
}

}  // namespace talvenrik
