/*
 * Moves bytes over one non-blocking descriptor and folds the outcome of each system call into a
 * byte count or a small negative code. A stream is born in connect, fromFd or duplicate, which
 * also settle the kind of descriptor and so how writes are made. Direct and queued output both end
 * in sendOnce, so signal and errno handling sit in one place. The queue is guarded by queueLock_,
 * but write neither takes that lock nor looks at the queue: a caller that mixes it with
 * writeOrQueue must drain the queue first, or later bytes overtake earlier ones.
 */
#include "core/fd_stream.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>

namespace talvenrik {

namespace {

// sun_path holds 108 bytes including the NUL.
constexpr std::size_t kSocketPathLimit = sizeof(sockaddr_un::sun_path);

// sendOnce treats these as an ordinary end, not an error: it returns kStreamEnd and clears the
// stored errno.
bool isLostPeer(int error) { return error == EPIPE || error == ECONNRESET; }

// The flag belongs to the open file description, so every duplicate of the descriptor, even in
// another process, turns non-blocking with it.
bool setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

// write(2) to a pipe whose reader is gone raises SIGPIPE, and MSG_NOSIGNAL
// exists only for sockets.  Block the signal in this thread around the write
// and take back the one the write raised, so neither the process nor a later
// unblock sees it.  A SIGPIPE that was already pending belongs to someone
// else and stays.  Ignoring SIGPIPE process-wide is no substitute: the
// ignored disposition would be inherited by every program a pane starts.
ssize_t writeWithoutSigpipe(int fd, const void* bytes, std::size_t count) {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  // This must be asked before the write: a standard signal does not queue, so afterwards an older
  // SIGPIPE and a new one look the same.
  const bool alreadyPending = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);

  const ssize_t written = ::write(fd, bytes, count);
  // Kept because the signal calls below may overwrite errno, and sendOnce decides by the value the
  // write left.
  const int error = errno;
  if (written < 0 && error == EPIPE && !alreadyPending) {
    // A zero timeout only polls: with no SIGPIPE pending the call ends with EAGAIN instead of
    // hanging the thread, and only an interrupted call is repeated.
    const timespec noWait{0, 0};
    while (::sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }

  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return written;
}

FdStream::FdStream(UniqueFd fd, int origin, Kind kind) noexcept
    : descriptor_(std::move(fd)), origin_(origin), kind_(kind) {}

FdStream::~FdStream() = default;

std::unique_ptr<FdStream> FdStream::connect(std::string_view path, ConnectResult* result) {
  auto report = [result](ConnectResult value) {
    if (result != nullptr) *result = value;
  };
  // A NUL inside the path would name another socket (or the abstract
  // namespace); it is no path at all.
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    report(ConnectResult::Failed);
    return nullptr;
  }
  // The limit counts the NUL, so 107 bytes is the longest path accepted.
  if (path.size() >= kSocketPathLimit) {
    report(ConnectResult::PathTooLong);
    return nullptr;
  }

  // Close-on-exec: a host that starts pane programs must not hand them its
  // connections.
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) {
    report(ConnectResult::Failed);
    return nullptr;
  }
  // Zero-filled, so the path, copied without its terminator, is still followed by a NUL.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // The socket still blocks here, so a full listener backlog makes connect wait. A non-blocking
  // unix socket would get EAGAIN instead, which would end as Failed.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    switch (errno) {
      case ENAMETOOLONG: report(ConnectResult::PathTooLong); break;
      case EPERM:
      case EACCES: report(ConnectResult::NotPermitted); break;
      case ENOENT:
      case ECONNREFUSED: report(ConnectResult::NobodyListens); break;
      default: report(ConnectResult::Failed); break;
    }
    return nullptr;
  }

  if (!setNonBlocking(socket.get())) {
    report(ConnectResult::Failed);
    return nullptr;
  }
  // A failed allocation gives null instead of throwing, and the report is then Failed although the
  // connection itself was made.
  std::unique_ptr<FdStream> stream(new (std::nothrow) FdStream(std::move(socket), kOriginConnected, Kind::Socket));
  report(stream ? ConnectResult::Connected : ConnectResult::Failed);
  return stream;
}

std::unique_ptr<FdStream> FdStream::fromFd(UniqueFd fd, int origin) {
  if (!fd.valid() || !setNonBlocking(fd.get())) return nullptr;
  // Stays Unknown when fstat fails; sendOnce then finds the route on each write by trying.
  Kind kind = Kind::Unknown;
  struct stat status {};
  if (::fstat(fd.get(), &status) == 0) {
    kind = S_ISSOCK(status.st_mode) ? Kind::Socket : S_ISFIFO(status.st_mode) ? Kind::Pipe : Kind::Other;
  }
  return std::unique_ptr<FdStream>(new (std::nothrow) FdStream(std::move(fd), origin, kind));
}

// The kernel recorded these credentials when the connection was set up, so a later change of the
// peer's user does not show. A failed or short answer counts as a different user.
bool FdStream::peerIsSameUser(const UniqueFd& socket) {
  if (!socket.valid()) return false;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  if (length != sizeof credentials) return false;
  return credentials.uid == ::geteuid();
}

std::int64_t FdStream::read(std::uint8_t* buffer, std::size_t size) {
  // Size 0 has to be refused: read(2) would return 0 for it, which below means end of stream and
  // would set atEnd_ for good.
  if (size == 0 || buffer == nullptr) {
    lastError_.store(EINVAL, std::memory_order_relaxed);
    return kStreamFailed;
  }
  if (!descriptor_.valid()) return kStreamClosed;
  if (atEnd_) return kStreamEnd;
  const ssize_t got = ::read(descriptor_.get(), buffer, size);
  if (got > 0) {
    lastError_.store(0, std::memory_order_relaxed);
    return got;
  }
  if (got == 0) {
    atEnd_ = true;
    return kStreamEnd;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return kStreamTryLater;
  // A pseudo-terminal master whose other side has closed gives EIO on Linux, so that end arrives
  // as kStreamFailed, not kStreamEnd.
  lastError_.store(errno, std::memory_order_relaxed);
  return kStreamFailed;
}

std::int64_t FdStream::sendOnce(const std::uint8_t* bytes, std::size_t count) {
  const int fd = descriptor_.get();
  ssize_t written;
  switch (kind_) {
    case Kind::Socket: written = ::send(fd, bytes, count, MSG_NOSIGNAL); break;
    case Kind::Pipe: written = writeWithoutSigpipe(fd, bytes, count); break;
    case Kind::Other: written = ::write(fd, bytes, count); break;
    case Kind::Unknown:
    default:
      // On a non-socket, send fails with ENOTSOCK before it takes a byte, so the second attempt
      // cannot send anything twice.
      written = ::send(fd, bytes, count, MSG_NOSIGNAL);
      if (written < 0 && errno == ENOTSOCK) written = writeWithoutSigpipe(fd, bytes, count);
      break;
  }
  if (written >= 0) {
    lastError_.store(0, std::memory_order_relaxed);
    return written;
  }
  const int error = errno;
  if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return kStreamTryLater;
  if (isLostPeer(error)) {
    lastError_.store(0, std::memory_order_relaxed);
    return kStreamEnd;
  }
  lastError_.store(error, std::memory_order_relaxed);
  return kStreamFailed;
}

std::int64_t FdStream::write(const std::uint8_t* bytes, std::size_t count) {
  if (!descriptor_.valid()) return kStreamClosed;
  if (count == 0) return 0;
  return sendOnce(bytes, count);
}

std::int64_t FdStream::sendQueued() {
  InputCreditTable& queue = *queue_;
  while (queue.unsent() > 0) {
    const std::int64_t sent = sendOnce(queue.data.get() + queue.readOffset, queue.unsent());
    // Would-block counts as success, since the rest stays queued for the next flush.
    if (sent == kStreamTryLater) return 0;
    // A gone peer becomes kStreamFailed as well, but with lastError() at 0.
    if (sent < 0) return kStreamFailed;
    queue.consume(static_cast<std::size_t>(sent));
  }
  queue.clear();
  return 0;
}

std::int64_t FdStream::writeOrQueue(const std::uint8_t* bytes, std::size_t count) {
  std::lock_guard<std::mutex> guard(queueLock_);
  if (!descriptor_.valid()) return kStreamClosed;
  if (count == 0) return 0;
  if (!queue_) {
    queue_.reset(new (std::nothrow) InputCreditTable());
    if (!queue_) return kStreamFailed;
  }

  // With nothing waiting, the bytes go out straight from the caller's buffer and only the
  // remainder is copied: if 600 of 1000 are taken, 400 are queued and the result is 0. If those
  // 400 cannot be queued the result is kStreamFailed with 600 already sent, so a caller must not
  // repeat the whole block.
  if (queue_->unsent() == 0) {
    const std::int64_t sent = sendOnce(bytes, count);
    if (sent == kStreamTryLater) return queue_->append(bytes, count, 0) ? 0 : kStreamFailed;
    if (sent < 0) return kStreamFailed;
    const auto done = static_cast<std::size_t>(sent);
    if (done == count) return 0;
    return queue_->append(bytes + done, count - done, 0) ? 0 : kStreamFailed;
  }

  // Behind bytes already waiting: keep the order, then send what the
  // descriptor takes now.
  if (!queue_->append(bytes, count, 0)) return kStreamFailed;
  return sendQueued();
}

bool FdStream::flushQueued() {
  std::lock_guard<std::mutex> guard(queueLock_);
  if (!queue_ || queue_->unsent() == 0) return false;
  // A closed descriptor cannot drain the queue, so the answer stays true; a loop that waits for
  // false needs another way out.
  if (!descriptor_.valid()) return true;
  (void)sendQueued();
  // A failed send is not told apart from a full descriptor here: both leave bytes queued and
  // answer true.
  return queue_->unsent() > 0;
}

bool FdStream::hasQueuedOutput() {
  std::lock_guard<std::mutex> guard(queueLock_);
  return queue_ && queue_->unsent() > 0;
}

int FdStream::queuedOutputStatus() { return hasQueuedOutput() ? -1 : 0; }

int FdStream::lastError() const { return lastError_.load(std::memory_order_relaxed); }

// Only the descriptor, origin and kind carry over. Queued bytes, the end mark and the last error
// stay behind, and both streams draw on the same incoming bytes. The copy is already non-blocking
// because it shares the open file description.
std::unique_ptr<FdStream> FdStream::duplicate() const {
  if (!descriptor_.valid()) return nullptr;
  UniqueFd copy(::fcntl(descriptor_.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return nullptr;
  return std::unique_ptr<FdStream>(new (std::nothrow) FdStream(std::move(copy), origin_, kind_));
}

UniqueFd& FdStream::descriptor() { return descriptor_; }

int FdStream::origin() const { return origin_; }

}  // namespace talvenrik
