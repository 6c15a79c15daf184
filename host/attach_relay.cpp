#include "host/attach_relay.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>

#include "core/host_helpers.h"

namespace talvenrik {

namespace {

constexpr int kPassMs = 1000;

// Standard input and output are shared with the program that started the
// relay (the same open file descriptions), so the relay never changes their
// flags: it polls and reads or writes only what is ready, and they stay
// blocking for everyone. Only the daemon's socket, the relay's own, is made
// non-blocking.
bool ready(int fd, short events) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int got = ::poll(&entry, 1, 0);
    if (got >= 0) return got > 0;
    if (errno != EINTR) return true;  // the read or write that follows says what is wrong
  }
}

bool isSocket(int fd) {
  struct stat status{};
  return ::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

// The most one write takes that cannot block a descriptor that polled
// writable: a pipe then has room for PIPE_BUF bytes at least.
constexpr std::size_t kReadyWrite = PIPE_BUF;

}  // namespace

void AttachRelay::fill(int fd, std::vector<std::uint8_t>& buffer, bool& open) {
  const bool socket = isSocket(fd);
  while (open && buffer.size() < kBufferLimit && ready(fd, POLLIN)) {
    const std::size_t room = std::min(kReadPiece, kBufferLimit - buffer.size());
    const std::size_t held = buffer.size();
    buffer.resize(held + room);
    const ssize_t got = socket ? ::recv(fd, buffer.data() + held, room, MSG_DONTWAIT)
                               : ::read(fd, buffer.data() + held, room);
    buffer.resize(held + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got > 0) continue;
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    open = false;
  }
}

bool AttachRelay::flush(int fd, std::vector<std::uint8_t>& buffer) {
  const bool socket = isSocket(fd);
  while (!buffer.empty() && ready(fd, POLLOUT)) {
    const ssize_t written =
        socket ? ::send(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
               : ::write(fd, buffer.data(), std::min(buffer.size(), kReadyWrite));
    if (written > 0) {
      buffer.erase(buffer.begin(), buffer.begin() + written);
      continue;
    }
    return written < 0 && (errno == EAGAIN || errno == EINTR);
  }
  return true;
}

void AttachRelay::run(int input, int output, UniqueFd socket) {
  ::signal(SIGPIPE, SIG_IGN);
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags >= 0) ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK);
  bool draining = false;
  std::uint64_t drainDeadline = 0;

  for (;;) {
    int timeout = kPassMs;
    if (draining) {
      const std::uint64_t now = monotonicMilliseconds();
      if (now >= drainDeadline) break;
      timeout = static_cast<int>(std::min<std::uint64_t>(drainDeadline - now, kPassMs));
    }
    const bool wantInput = inputOpen && towardDaemon.size() < kBufferLimit && !draining;
    const bool wantSocketData = socketOpen && towardOutput.size() < kBufferLimit;
    const bool wantSocketWrite = !towardDaemon.empty() && !draining;
    // The last of the input is read at once: it is all there already.
    if (!outputOpen && wantInput) timeout = 0;
    pollfd entries[3] = {
        {wantInput ? input : -1, POLLIN, 0},
        {wantSocketData || wantSocketWrite ? socket.get() : -1,
         static_cast<short>((wantSocketData ? POLLIN : 0) | (wantSocketWrite ? POLLOUT : 0)), 0},
        {towardOutput.empty() || !outputOpen ? -1 : output, POLLOUT, 0},
    };
    if (::poll(entries, 3, timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (wantInput) {
      fill(input, towardDaemon, inputOpen);
      // Once the client stopped reading, its input ends at the first read
      // that finds no more (one that stopped for room goes on).
      if (!outputOpen && towardDaemon.size() < kBufferLimit) inputOpen = false;
    }
    if (wantSocketData) fill(socket.get(), towardOutput, socketOpen);
    if (!outputOpen) towardOutput.clear();
    if (!draining && !flush(socket.get(), towardDaemon)) {
      towardDaemon.clear();
      draining = true;
      drainDeadline = monotonicMilliseconds() + kDrainMs;
    }
    if (outputOpen && !flush(output, towardOutput)) {
      // The client stopped reading, most often because it ended, and the
      // relay ends. What it wrote before (its last keys, a goodbye) may
      // still wait in standard input, unread in this pass: that is read
      // and reaches the daemon first. The daemon's output meanwhile has no
      // reader: it is read and dropped.
      outputOpen = false;
      towardOutput.clear();
    }
    if (!socketOpen && towardOutput.empty()) break;
    if (draining) {
      if (!outputOpen) break;
      continue;
    }
    if (!inputOpen && towardDaemon.empty()) break;
  }
  towardDaemon.clear();
  towardOutput.clear();
  socket.close();
}

}  // namespace talvenrik
