// The pane's input writer: client and host input reaches the program through
// a queue that keeps the order and remembers which client each byte is from,
// and interrupt characters do not wait behind input the program has not read.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pty/pane_process.h"

namespace talvenrik {

namespace {

bool isControlByte(std::uint8_t byte) { return byte < 0x20 || byte == 0x7f; }

// The interrupt, quit and suspend characters of the terminal; a slot that
// holds 0 is disabled.
bool isSignalCharacter(std::uint8_t byte, const termios& settings) {
  if (byte == 0) return false;
  return byte == settings.c_cc[VINTR] || byte == settings.c_cc[VQUIT] || byte == settings.c_cc[VSUSP];
}

// If one byte fills several slots, the first match wins: interrupt before quit before suspend.
int signalOf(std::uint8_t byte, const termios& settings) {
  if (byte == settings.c_cc[VINTR]) return SIGINT;
  if (byte == settings.c_cc[VQUIT]) return SIGQUIT;
  if (byte == settings.c_cc[VSUSP]) return SIGTSTP;
  return 0;
}

}  // namespace

// Writes until the queue is empty or the terminal takes no more. True covers both, so callers that
// care must look at unsent(); false means the write failed or the master is closed. The callers
// hold inputLock_. A short write just goes round again: of 100 bytes with 60 taken, the next write
// offers 40.
bool PaneProcess::drainQueue(PendingInputQueue& queue) noexcept {
  while (queue.unsent() > 0) {
    if (!master_.valid()) return false;
    const std::int64_t written = writeMaster(queue.data.get() + queue.readOffset, queue.unsent());
    if (written > 0) {
      setLastError(0);
      queue.consume(static_cast<std::size_t>(written));
      continue;
    }
    const int error = written == 0 ? EAGAIN : errno;
    // A full terminal is no failure: the bytes stay queued for a later flushPendingInput.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return true;
    if (error == EIO || error == EPIPE) {
      reapChild();
      return false;
    }
    setLastError(error);
    return false;
  }
  queue.clear();
  return true;
}

// Tells the caller whether to write the character itself. True means pending input is gone and the
// line discipline will raise the signal when the character arrives; false means the signal was
// requested directly, and writing the character as well could raise it twice.
bool PaneProcess::interruptProgram(std::uint8_t character, const termios& settings) {
  if ((settings.c_lflag & NOFLSH) == 0) {
    // The line discipline would discard pending input on the interrupt; do
    // the same for what the host still holds, then let the character through.
    if (input_) input_->clear();
    (void)::tcflush(master_.get(), TCOFLUSH);
    char name[128];
    if (::ptsname_r(master_.get(), name, sizeof name) == 0) {
      // Input the program has not read is flushed through the slave side. O_NOCTTY keeps the
      // terminal from becoming the host's controlling terminal.
      const int slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (slave >= 0) {
        const bool flushed = ::tcflush(slave, TCIFLUSH) == 0;
        ::close(slave);
        if (flushed) return true;
      }
    }
  }
  // Reached when NOFLSH is set or the slave could not be flushed. The character might then wait
  // behind unread input, so the signal is asked for without it.
  int signal = signalOf(character, settings);
  (void)::ioctl(master_.get(), TIOCSIG, signal);
  return false;
}

std::int32_t PaneProcess::writeInput(const std::uint8_t* bytes, std::size_t length) {
  return writeInputChecked(bytes, length, 0);
}

std::optional<std::int32_t> PaneProcess::writeInputFor(std::uint64_t clientKey, const std::uint8_t* bytes,
                                                       std::size_t length) {
  // Key 0 marks host input in writeInputChecked, so no client may use it.
  if (clientKey == 0) return std::nullopt;
  return writeInputChecked(bytes, length, clientKey);
}

std::int32_t PaneProcess::writeInputChecked(const std::uint8_t* bytes, std::size_t n, std::uint64_t key) {
  if (!master_.valid()) return kInputClosed;
  if (n == 0) return kInputDone;
  reapChild();
  if (record().exited) return kInputClosed;

  termios settings{};
  bool withSignals = false;
  // The settings are fetched once, at the first control byte; input without one skips the call and
  // is never split. Without the fetch settings stays zeroed, so the flag tests below matter only
  // when withSignals is true.
  for (std::size_t i = 0; i < n; ++i) {
    if (isControlByte(bytes[i])) {
      withSignals = ::tcgetattr(master_.get(), &settings) == 0 && (settings.c_lflag & ISIG) != 0;
      break;
    }
  }
  const bool flushesOnInterrupt = (settings.c_lflag & NOFLSH) == 0;

  std::lock_guard<std::mutex> guard(inputLock_);
  if (!input_) {
    input_ = allocateInputQueue();
    // Host input can go on without a queue through the direct write below, but the client path
    // dereferences input_ and must stop here.
    if (!input_ && key != 0) return kInputFailed;
  }

  // Leaves a mark for read(), which puts a CAN in front of output that starts with the echoed
  // caret pair. Ctrl+C is 0x03, and 0x03 ^ 0x40 is C, so read() looks for ^C. The mark is atomic
  // because read() does not take inputLock_, and 0 is kept to mean no mark.
  auto setEchoMark = [&](std::uint8_t interrupt) {
    if (!withSignals || !flushesOnInterrupt) return;
    if ((settings.c_lflag & ECHO) == 0 || (settings.c_lflag & ECHOCTL) == 0) return;
    const std::uint8_t caret = interrupt == 0x7f ? static_cast<std::uint8_t>('?') : interrupt ^ 0x40;
    if (caret != 0) echoMark_.store(caret, std::memory_order_relaxed);
  };

  // Room for the client's whole input is asked for before any of it is written.
  if (key != 0 && !input_->reserve(n, key)) {
    // A full queue must not keep a client from interrupting its program.
    if (!withSignals || n != 1 || !isSignalCharacter(bytes[0], settings)) return kInputNoRoom;
    const std::uint8_t c = bytes[0];
    setEchoMark(c);
    if (!interruptProgram(c, settings)) return kInputDone;
    // Reached only after interruptProgram has cleared the queue, which is what makes room for this
    // byte.
    const std::int32_t result = input_->appendAndFlush(key, &c, 1, *this);
    if (result == kQueueNoRoom) return kInputNoRoom;
    return result < 0 ? kInputFailed : kInputDone;
  }

  if (withSignals) {
    // There is one mark, so the last signal character wins. It is set before the writing starts,
    // so that it is in place when the echo can arrive.
    for (std::size_t i = n; i > 0; --i) {
      if (isSignalCharacter(bytes[i - 1], settings)) {
        setEchoMark(bytes[i - 1]);
        break;
      }
    }
  }

  if (!input_) {
    // Host input without a queue: one direct write.  Only bytes the terminal
    // took are reported as written.
    const std::int64_t written = writeMaster(bytes, n);
    if (written == static_cast<std::int64_t>(n)) {
      setLastError(0);
      return kInputDone;
    }
    const int error = written >= 0 ? EAGAIN : errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return kInputNoRoom;
    if (error == EIO || error == EPIPE) {
      reapChild();
    } else {
      setLastError(error);
    }
    return kInputFailed;
  }

  PendingInputQueue& queue = *input_;
  auto failure = [this]() { return master_.valid() ? kInputFailed : kInputClosed; };
  std::size_t position = 0;
  // Each round sends the bytes up to the next signal character, then that character. With Ctrl+C
  // as interrupt, "ab", 0x03, "cd" gives the chunk "ab", the interrupt, then the chunk "cd". A
  // chunk is empty when the input starts with a signal character or has two in a row.
  while (true) {
    std::size_t stop = position;
    if (withSignals) {
      while (stop < n && !isSignalCharacter(bytes[stop], settings)) ++stop;
    } else {
      stop = n;
    }
    const std::uint8_t* chunk = bytes + position;
    const std::size_t chunkLength = stop - position;
    const bool toEnd = stop == n;

    bool queued = true;
    if (key != 0) {
      if (!queue.reserve(chunkLength, key) || !queue.append(chunk, chunkLength, key)) {
        queued = false;
      } else if (!drainQueue(queue)) {
        return failure();
      }
    } else {
      const std::int32_t result = queue.writeOrQueue(chunk, chunkLength, *this);
      if (result == kQueueNoRoom) {
        queued = false;
      } else if (result < 0) {
        return failure();
      }
    }

    if (toEnd) return queued ? kInputDone : kInputNoRoom;

    const std::uint8_t c = bytes[stop];
    bool writeCharacter;
    if (!queued) {
      // The chunk is dropped whole; the interrupt still counts.
      if (!interruptProgram(c, settings)) return kInputNoRoom;
      writeCharacter = true;
    } else if (queue.unsent() == 0 && !flushesOnInterrupt) {
      writeCharacter = true;  // the line discipline raises the signal itself
    } else {
      writeCharacter = interruptProgram(c, settings);
    }
    if (writeCharacter) {
      const std::int32_t result =
          key != 0 ? queue.appendAndFlush(key, &c, 1, *this) : queue.writeOrQueue(&c, 1, *this);
      if (result == kQueueNoRoom) return kInputNoRoom;
      if (result < 0) return failure();
    }
    position = stop + 1;
    if (position == n) return kInputDone;
  }
}

// True means bytes are still waiting, whether the terminal was full or the write failed, so a
// caller must not take it as a sign of progress.
bool PaneProcess::flushPendingInput() {
  std::lock_guard<std::mutex> guard(inputLock_);
  if (!input_ || input_->unsent() == 0) return false;
  reapChild();
  (void)drainQueue(*input_);
  return input_->unsent() > 0;
}

bool PaneProcess::hasQueuedInput() {
  std::lock_guard<std::mutex> guard(inputLock_);
  return input_ && input_->unsent() > 0;
}

std::uint64_t PaneProcess::queuedInputBytes() {
  std::lock_guard<std::mutex> guard(inputLock_);
  return input_ ? input_->unsent() : 0;
}

InputQueueSnapshot PaneProcess::inputQueueState() {
  if (!master_.valid() || record().exited) return InputQueueSnapshot{};
  std::lock_guard<std::mutex> guard(inputLock_);
  if (!input_) {
    // Marked valid so that a live pane with nothing queued differs from the default snapshot given
    // for a closed or ended one.
    InputQueueSnapshot empty;
    empty.valid = true;
    return empty;
  }
  return makeInputQueueSnapshot(input_->data.get() + input_->readOffset, input_->unsent(), input_->segments.data(),
                                input_->segmentCount);
}

bool PaneProcess::restoreInputQueue(InputQueueSnapshot& snapshot) {
  reapChild();
  if (record().exited) return false;
  std::lock_guard<std::mutex> guard(inputLock_);
  if (!input_) {
    if (snapshot.length == 0) return true;
    input_ = allocateInputQueue();
    if (!input_) return false;
  }
  // Restoring never mixes with newer input. Every refusal comes before the first change, so the
  // snapshot is still whole after false.
  if (input_->unsent() > 0) return false;
  // The queue takes over the snapshot's buffer, with the capacity set to exactly its length. The
  // snapshot's counts are then zeroed, so it no longer claims bytes it has given away.
  input_->data = std::move(snapshot.bytes);
  input_->size = static_cast<std::size_t>(snapshot.length);
  input_->capacity = static_cast<std::size_t>(snapshot.length);
  input_->readOffset = 0;
  input_->segments = snapshot.segments;
  input_->segmentCount = static_cast<std::size_t>(snapshot.segmentCount);
  snapshot.length = 0;
  snapshot.segmentCount = 0;
  snapshot.segments = {};
  return true;
}

std::optional<std::uint64_t> PaneProcess::withdrawInput(std::uint64_t clientKey) {
  if (clientKey == 0) return std::nullopt;
  std::lock_guard<std::mutex> guard(inputLock_);
  // No queue means nothing to withdraw, which is 0; the empty optional is kept for the invalid key
  // 0.
  if (!input_) return 0;
  return input_->withdraw(clientKey);
}

std::optional<std::uint64_t> PaneProcess::queuedInputOf(std::uint64_t clientKey) {
  if (clientKey == 0) return std::nullopt;
  std::lock_guard<std::mutex> guard(inputLock_);
  if (!input_) return 0;
  return input_->bytesOf(clientKey);
}

bool PaneProcess::replaceQueuedInput(std::uint64_t clientKey, const std::uint8_t* bytes, std::size_t length) {
  if (clientKey == 0) return false;
  std::lock_guard<std::mutex> guard(inputLock_);
  if (!input_) {
    // Replacing with nothing is already done when there is no queue, so none is allocated for it.
    if (length == 0) return true;
    input_ = allocateInputQueue();
    if (!input_) return false;
  }
  return input_->replace(clientKey, bytes, length);
}

}  // namespace talvenrik
