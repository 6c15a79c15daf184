#include "pty/pane_process.h"

#include "core/fd_stream.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace talvenrik {

namespace {

constexpr std::uint8_t kCancel = 0x18;

bool masterIsTerminal(int fd) {
  struct stat status {};
  return fd >= 0 && ::fstat(fd, &status) == 0 && S_ISCHR(status.st_mode);
}

}  // namespace

void ChildRecord::reap() noexcept {
  if (adopted != 0 || pid <= 0 || exited) return;
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) return;
  exited = true;
  pid = -1;
  statusKnown = true;
  const int low = status & 0xffff;
  bySignal = low >= 1 && low <= 255;
  if (bySignal) {
    code = status & 0x7f;
  } else {
    code = (status & 0x7f) == 0 ? (status >> 8) & 0xff : 0;
  }
}

PaneProcess::PaneProcess(UniqueFd&& master, std::int32_t pid, ChildIdentity identity)
    : master_(master.release()), child_(std::make_shared<ChildRecord>()), identity_(identity) {
  child_->pid = pid;
  child_->adopted = identity.adopted ? 1 : 0;
  masterMaySignal_ = !masterIsTerminal(master_.get());
}

PaneProcess::PaneProcess(UniqueFd&& master) : master_(master.release()) {
  masterMaySignal_ = !masterIsTerminal(master_.get());
}

std::int64_t PaneProcess::writeMaster(const std::uint8_t* bytes, std::size_t length) noexcept {
  if (masterMaySignal_) return writeWithoutSigpipe(master_.get(), bytes, length);
  return ::write(master_.get(), bytes, length);
}

std::int64_t PaneProcess::read(std::uint8_t* buffer, std::size_t capacity) {
  if (capacity == 0 || buffer == nullptr) return kPaneFailed;
  if (!master_.valid()) return kPaneClosed;
  if (hungUp_) return kPaneEnd;

  const std::uint8_t mark = echoMark_.load(std::memory_order_relaxed);
  // Keep one byte free for the CAN that goes in front of a caret echo.
  const std::size_t wanted = mark != 0 && capacity > 2 ? capacity - 1 : capacity;
  // A child found ended on an empty read may have written its last output
  // and closed the terminal between that read and the reaping: the terminal
  // is read once more before its end is taken, or that output would be lost.
  for (bool afterReaping = false;; afterReaping = true) {
    const ssize_t got = ::read(master_.get(), buffer, wanted);
    if (got > 0) {
      setLastError(0);
      const auto n = static_cast<std::size_t>(got);
      if (mark != 0) {
        if (n > 1 && buffer[0] == '^' && buffer[1] == mark && n < capacity) {
          echoMark_.store(0, std::memory_order_relaxed);
          readsSinceMark_ = 0;
          std::memmove(buffer + 1, buffer, n);
          buffer[0] = kCancel;
          return static_cast<std::int64_t>(n + 1);
        }
        if (++readsSinceMark_ > 7) {
          echoMark_.store(0, std::memory_order_relaxed);
          readsSinceMark_ = 0;
        }
      }
      return static_cast<std::int64_t>(n);
    }
    if (got == 0 || errno == EIO) {
      hungUp_ = true;
      // An adopted program cannot be waited for: the hang-up stands for its end.
      if (isAdopted()) record().exited = true;
      setLastError(0);
      return kPaneEnd;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      // Still nothing after the child ended: another process holds the
      // terminal open, and the child's end is the pane's.
      if (afterReaping) return kPaneClosed;
      // The child is waited for on the 1st and every 64th empty read, so a
      // child that died while another process keeps the terminal open is
      // noticed without a waitpid per poll.
      if (wouldBlockReads_++ % 64 == 0) reapChild();
      if (record().exited) continue;
      setLastError(0);
      return kPaneTryLater;
    }
    if (error == EINTR) {
      setLastError(0);
      return kPaneTryLater;
    }
    setLastError(error);
    return kPaneFailed;
  }
}

std::int64_t PaneProcess::write(const std::uint8_t* bytes, std::size_t length) {
  if (!master_.valid()) return kPaneClosed;
  if (length == 0) {
    setLastError(0);
    return 0;
  }
  // A program that has ended gets nothing more. The check comes before the
  // write: bytes the master took have left the caller whatever happens to
  // the program, and answering them with kPaneClosed would have the caller
  // keep them and write them again.
  reapChild();
  if (record().exited) return kPaneClosed;
  const std::int64_t written = writeMaster(bytes, length);
  if (written > 0) {
    setLastError(0);
    return written;
  }
  const int error = errno;
  if (written == 0 || error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
    setLastError(0);
    return kPaneTryLater;
  }
  if (error == EIO || error == EPIPE) {
    reapChild();
    return kPaneClosed;
  }
  setLastError(error);
  return kPaneFailed;
}

int PaneProcess::lastError() const { return lastError_.load(); }

void PaneProcess::resize(std::int32_t columns, std::int32_t rows, std::int32_t pixelWidth, std::int32_t pixelHeight) {
  if (!master_.valid() || columns <= 0 || rows <= 0) return;
  winsize size{};
  size.ws_col = static_cast<unsigned short>(std::min(columns, 65535));
  size.ws_row = static_cast<unsigned short>(std::min(rows, 65535));
  size.ws_xpixel = static_cast<unsigned short>(std::clamp(pixelWidth, 0, 65535));
  size.ws_ypixel = static_cast<unsigned short>(std::clamp(pixelHeight, 0, 65535));
  setLastError(::ioctl(master_.get(), TIOCSWINSZ, &size) != 0 ? errno : 0);
}

std::int32_t PaneProcess::resizeAndNotify(std::int32_t columns, std::int32_t rows, std::int32_t pixelWidth,
                                          std::int32_t pixelHeight, std::int32_t expectedGroup) {
  if (!master_.valid()) return 0;
  if (columns > 0 && rows > 0) {
    resize(columns, rows, pixelWidth, pixelHeight);
    if (!master_.valid()) return 0;
  }
  const pid_t group = ::tcgetpgrp(master_.get());
  if (group > 1 && group == expectedGroup && (!isAdopted() || adoptedProcessMatches())) {
    // Sent even when the size did not change, which the kernel would not do.
    return ::killpg(group, SIGWINCH);
  }
  return 0;
}

ExitStatus PaneProcess::exitStatus() {
  const ChildRecord& child = record();
  return ExitStatus{child.statusKnown, child.bySignal, child.code};
}

void PaneProcess::setCloseMode(CloseMode mode) { closeMode_ = mode; }

int PaneProcess::masterFd() const { return master_.get(); }

PaneProcessInfo& PaneProcess::info() { return *this; }

std::optional<std::int32_t> PaneProcess::foregroundProcessGroup() {
  if (!master_.valid()) return std::nullopt;
  const pid_t group = ::tcgetpgrp(master_.get());
  if (group <= 0) return std::nullopt;
  return group;
}

void PaneProcess::runCallback(void* argument, void* context, PaneCallback callback) {
  if (callback != nullptr) callback(context, argument);
}

bool PaneProcess::isListingThrottled() { return false; }

void PaneProcess::refreshInfo() {}

std::string PaneProcess::ttyName() {
  if (!master_.valid()) return {};
  char name[128];
  if (::ptsname_r(master_.get(), name, sizeof name) != 0) return {};
  const std::string_view whole(name);
  const std::size_t slash = whole.rfind('/');
  return std::string(slash == std::string_view::npos ? whole : whole.substr(slash + 1));
}

bool PaneProcess::isChildRunning() {
  if (!master_.valid() || record().exited) return false;
  if (isAdopted() || record().pid < 1) return true;
  reapChild();
  return !record().exited;
}

std::unique_ptr<PaneMasterStream> PaneProcess::duplicateMaster() {
  if (!master_.valid()) return nullptr;
  UniqueFd copy(::fcntl(master_.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return nullptr;
  std::unique_ptr<FdStream> inner = FdStream::fromFd(std::move(copy), 0);
  if (!inner) return nullptr;
  return std::unique_ptr<PaneMasterStream>(new (std::nothrow)
                                               PaneMasterStream(std::move(inner), child_, fallbackChild_));
}

std::unique_ptr<PendingInputQueue> PaneProcess::allocateInputQueue() {
  return std::unique_ptr<PendingInputQueue>(new (std::nothrow) PendingInputQueue());
}

// --- PaneMasterStream -------------------------------------------------------

PaneMasterStream::PaneMasterStream(std::unique_ptr<FdStream> inner, std::shared_ptr<ChildRecord> shared,
                                   const ChildRecord& fallback) noexcept
    : FdStream(UniqueFd(), 0, Kind::Other), inner_(std::move(inner)), shared_(std::move(shared)), fallback_(fallback) {}

PaneMasterStream::~PaneMasterStream() = default;

std::int64_t PaneMasterStream::read(std::uint8_t* buffer, std::size_t size) {
  if (size == 0) return kStreamFailed;
  if (closed_) return kStreamEnd;
  const std::int64_t got = inner_->read(buffer, size);
  if (got == 0 || got == kStreamEnd || (got == kStreamFailed && inner_->lastError() == EIO)) {
    closed_ = true;
    if (record().adopted != 0) record().exited = true;
    return kStreamEnd;
  }
  return got;
}

bool PaneMasterStream::programEnded() noexcept {
  if (closed_) return true;
  record().reap();
  return record().exited;
}

// As with the pane's own writes, the program's end is looked for before a
// write and never reported for bytes the stream took.
std::int64_t PaneMasterStream::write(const std::uint8_t* bytes, std::size_t count) {
  if (programEnded()) return kStreamClosed;
  return inner_->write(bytes, count);
}

std::int64_t PaneMasterStream::writeOrQueue(const std::uint8_t* bytes, std::size_t count) {
  if (programEnded()) return kStreamClosed;
  return inner_->writeOrQueue(bytes, count);
}

bool PaneMasterStream::flushQueued() {
  if (closed_ || record().exited) return inner_->hasQueuedOutput();
  return inner_->flushQueued();
}

bool PaneMasterStream::hasQueuedOutput() { return inner_->hasQueuedOutput(); }

int PaneMasterStream::queuedOutputStatus() { return inner_->queuedOutputStatus(); }

int PaneMasterStream::lastError() const { return closed_ ? 0 : inner_->lastError(); }

std::unique_ptr<FdStream> PaneMasterStream::duplicate() const {
  std::unique_ptr<FdStream> copy = inner_->duplicate();
  if (!copy) return nullptr;
  return std::unique_ptr<FdStream>(new (std::nothrow) PaneMasterStream(std::move(copy), shared_, fallback_));
}

UniqueFd& PaneMasterStream::descriptor() { return inner_->descriptor(); }

int PaneMasterStream::origin() const { return inner_->origin(); }

}  // namespace talvenrik
