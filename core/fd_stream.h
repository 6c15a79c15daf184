#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/input_credit_table.h"
#include "core/unique_fd.h"

namespace talvenrik {

// Results of FdStream reads and writes below zero; n >= 0 is a byte count.
inline constexpr std::int64_t kStreamFailed = -1;    // lastError() holds the errno
inline constexpr std::int64_t kStreamTryLater = -2;  // would block, or interrupted
inline constexpr std::int64_t kStreamEnd = -3;       // end of stream, or the peer is gone
inline constexpr std::int64_t kStreamClosed = -4;    // the stream's descriptor is closed

enum class ConnectResult : std::uint8_t {
  Connected = 0,
  PathTooLong = 2,    // 108 bytes or more, or ENAMETOOLONG
  NotPermitted = 3,   // EPERM, EACCES
  NobodyListens = 4,  // ENOENT, ECONNREFUSED
  Failed = 5,         // anything else, including an empty path
};

// A non-blocking byte stream over one descriptor (a unix-domain socket, a pipe
// or a pseudo-terminal master) that never blocks and never raises SIGPIPE,
// with an optional queue that keeps unsent output in order.
class FdStream {
 public:
  static constexpr int kOriginConnected = 1;

  // Connects a stream socket to a unix socket path.  None on failure, with
  // the reason in *result when given.
  [[nodiscard]] static std::unique_ptr<FdStream> connect(std::string_view path, ConnectResult* result = nullptr);

  // Takes over a descriptor and makes it non-blocking (other status flags
  // kept).  None, with the descriptor closed, when that fails.
  [[nodiscard]] static std::unique_ptr<FdStream> fromFd(UniqueFd fd, int origin);

  // True when the peer of a connected unix socket runs as the effective user.
  [[nodiscard]] static bool peerIsSameUser(const UniqueFd& socket);

  virtual ~FdStream();
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  // Bytes read, or kStreamFailed (also for size 0), kStreamTryLater,
  // kStreamEnd (sticky: later reads do not touch the descriptor) or
  // kStreamClosed.
  [[nodiscard]] virtual std::int64_t read(std::uint8_t* buffer, std::size_t size);

  // One write attempt, nothing queued: bytes written (possibly fewer than
  // count) or a negative result as for read.
  [[nodiscard]] virtual std::int64_t write(const std::uint8_t* bytes, std::size_t count);

  // Sends what it can and queues the rest behind earlier queued bytes (at
  // most 32 MiB wait).  0 when every byte was sent or queued, kStreamFailed
  // on failure (also when the peer is gone or the queue is full), or
  // kStreamClosed.
  [[nodiscard]] virtual std::int64_t writeOrQueue(const std::uint8_t* bytes, std::size_t count);

  // Sends queued bytes until they are gone or the descriptor would block;
  // true while bytes remain queued.
  virtual bool flushQueued();

  [[nodiscard]] virtual bool hasQueuedOutput();
  // -1 while queued bytes remain, else 0.
  [[nodiscard]] virtual int queuedOutputStatus();
  // The errno of the last failure that was neither a would-block nor a lost
  // peer; 0 after any success.
  [[nodiscard]] virtual int lastError() const;
  // A new stream over dup() of the descriptor with the same origin.
  [[nodiscard]] virtual std::unique_ptr<FdStream> duplicate() const;
  // The owned descriptor; its owner may close it, after which every
  // operation reports kStreamClosed.
  [[nodiscard]] virtual UniqueFd& descriptor();
  [[nodiscard]] virtual int origin() const;

 protected:
  // How writes reach the descriptor, learnt once from fstat.  Only sockets
  // and pipes can raise SIGPIPE.
  enum class Kind : std::uint8_t { Socket, Pipe, Other, Unknown };

  FdStream(UniqueFd fd, int origin, Kind kind) noexcept;

 private:
  // One write of count bytes; the count written or a negative result.
  // Stores the errno of failures other than would-block and lost peer.
  std::int64_t sendOnce(const std::uint8_t* bytes, std::size_t count);
  // Sends from the queue's read position (queueLock held); 0 when all were
  // sent or the descriptor would block, kStreamFailed on failure.
  std::int64_t sendQueued();

  UniqueFd descriptor_;
  int origin_;
  Kind kind_;
  std::mutex queueLock_;
  std::unique_ptr<InputCreditTable> queue_;  // created on first need
  std::atomic<int> lastError_{0};
  bool atEnd_ = false;
};

// write(2) that never lets SIGPIPE reach the process: the signal is blocked in
// this thread around the call and one the write raised is taken back (one
// already pending stays). For pipes, where MSG_NOSIGNAL does not exist.
ssize_t writeWithoutSigpipe(int fd, const void* bytes, std::size_t count);

}  // namespace talvenrik
