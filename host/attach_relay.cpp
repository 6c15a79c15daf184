#include "host/attach_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>

#include "core/host_helpers.h"

namespace talvenrik {

namespace {

constexpr int kPassMs = 1000;

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

void AttachRelay::fill(int fd, std::vector<std::uint8_t>& buffer, bool& open) {
  while (open && buffer.size() < kBufferLimit) {
    const std::size_t room = std::min(kReadPiece, kBufferLimit - buffer.size());
    const std::size_t held = buffer.size();
    buffer.resize(held + room);
    const ssize_t got = ::read(fd, buffer.data() + held, room);
    buffer.resize(held + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got > 0) continue;
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    open = false;
  }
}

bool AttachRelay::flush(int fd, std::vector<std::uint8_t>& buffer) {
  if (buffer.empty()) return true;
  const ssize_t written = ::write(fd, buffer.data(), buffer.size());
  if (written > 0) {
    buffer.erase(buffer.begin(), buffer.begin() + written);
    return true;
  }
  return written < 0 && (errno == EAGAIN || errno == EINTR);
}

void AttachRelay::run(int input, int output, UniqueFd socket) {
  ::signal(SIGPIPE, SIG_IGN);
  setNonBlocking(input);
  setNonBlocking(output);
  setNonBlocking(socket.get());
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
