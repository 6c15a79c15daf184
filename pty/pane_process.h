#pragma once

#include <termios.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/fd_stream.h"
#include "core/unique_fd.h"
#include "pty/pending_input_queue.h"
#include "pty/process_record.h"

namespace talvenrik {

// Results of reads and writes on a pane's master below zero.
inline constexpr std::int64_t kPaneFailed = -1;    // lastError() holds the errno
inline constexpr std::int64_t kPaneTryLater = -2;  // nothing now
inline constexpr std::int64_t kPaneEnd = -3;       // end of output (the terminal hung up)
inline constexpr std::int64_t kPaneClosed = -4;    // master closed, or the child has ended

// Results of the input writer.
inline constexpr std::int32_t kInputDone = 0;      // written or queued
inline constexpr std::int32_t kInputFailed = -1;   // write failure, or the program's side is gone
inline constexpr std::int32_t kInputNoRoom = -2;   // over the byte or run limit; nothing queued
inline constexpr std::int32_t kInputClosed = -4;   // master closed or child exited

// The pane's child as the pane process and its duplicate streams see it.
struct ChildRecord {
  std::int32_t pid = -1;      // -1 once reaped or released, and for a bare terminal
  std::int32_t adopted = 0;   // 1: taken over from a previous host process, never waited for
  bool exited = false;
  bool statusKnown = false;
  bool bySignal = false;
  std::int32_t code = 0;      // signal number when bySignal, else the exit code

  // Waits for a spawned child without blocking and records its status.
  void reap() noexcept;
};

// Who the adopted program is, so that a recycled pid is never mistaken for
// it.  Zeros and not adopted for a spawned child.
struct ChildIdentity {
  std::uint64_t startTime = 0;  // clock ticks after boot
  std::uint64_t reserved = 0;
  bool adopted = false;
};

struct ExitStatus {
  bool known = false;
  bool bySignal = false;
  std::int32_t code = 0;
};

enum class CloseMode : std::int32_t {
  terminate = 0,    // closing ends the program
  keepRunning = 1,  // closing leaves the program running (handover)
};

// A terminal's line-discipline settings as a status query reports them.
struct TerminalModes {
  bool echo = false;
  bool canonical = false;
  bool signals = false;
  bool flushOnInterrupt = false;
  std::uint8_t interruptChar = 0;
  bool hasInterrupt = false;
  std::uint8_t quitChar = 0;
  bool hasQuit = false;
  std::uint8_t suspendChar = 0;
  bool hasSuspend = false;
  std::uint8_t eraseChar = 0;
  bool hasErase = false;
  bool valid = false;
};

using PaneCallback = void (*)(void* context, void* argument);
// Told, from whatever thread the program's output is seen on, that the pane
// was active; and the release of its context once the callback is dropped.
using ActivityNotify = bool (*)(void* context);
using ActivityRelease = void (*)(void* context);

// The questions about a pane's processes and terminal, as status writers and
// handlers ask them.
class PaneProcessInfo {
 public:
  virtual ~PaneProcessInfo() = default;
  [[nodiscard]] virtual std::string foregroundProcessName() = 0;
  [[nodiscard]] virtual bool isForegroundIdle() = 0;
  // Whether a program other than the pane's shell holds the foreground (a
  // login leader is looked through to its shell).
  [[nodiscard]] bool hasForegroundProgram() { return !isForegroundIdle(); }
  [[nodiscard]] virtual std::optional<std::int32_t> foregroundProcessGroup() = 0;
  virtual void runCallback(void* argument, void* context, PaneCallback callback) = 0;
  [[nodiscard]] virtual bool isListingThrottled() = 0;
  [[nodiscard]] virtual bool hasDeferredWork() { return false; }
  [[nodiscard]] virtual TerminalModes terminalModes() = 0;
  virtual void refreshInfo() = 0;
  [[nodiscard]] virtual std::string foregroundWorkingDirectory() = 0;
  [[nodiscard]] virtual std::string ttyName() = 0;
  [[nodiscard]] virtual bool isChildRunning() = 0;
  [[nodiscard]] virtual std::int32_t listProcesses(ProcessEntry* entries, std::size_t capacity) = 0;
  [[nodiscard]] virtual bool signalProcessGroup(std::int32_t group, std::int32_t signal) = 0;
  // Whether output activity is reported through a callback. A terminal's
  // reader on the loop thread has no such thread: it says no.
  [[nodiscard]] virtual bool takesActivityCallback() { return false; }
  // Keeps the callback and its context until it is dropped, then releases
  // the context; one that keeps no callback releases it at once.
  virtual void setActivityCallback(ActivityNotify notify, void* context, ActivityRelease release) {
    (void)notify;
    release(context);
  }
};

// A second reader or writer of a pane's terminal over a duplicate of its
// master, sharing the pane's child record.
class PaneMasterStream final : public FdStream {
 public:
  PaneMasterStream(std::unique_ptr<FdStream> inner, std::shared_ptr<ChildRecord> shared,
                   const ChildRecord& fallback) noexcept;
  ~PaneMasterStream() override;

  [[nodiscard]] std::int64_t read(std::uint8_t* buffer, std::size_t size) override;
  [[nodiscard]] std::int64_t write(const std::uint8_t* bytes, std::size_t count) override;
  [[nodiscard]] std::int64_t writeOrQueue(const std::uint8_t* bytes, std::size_t count) override;
  bool flushQueued() override;
  [[nodiscard]] bool hasQueuedOutput() override;
  [[nodiscard]] int queuedOutputStatus() override;
  [[nodiscard]] int lastError() const override;
  [[nodiscard]] std::unique_ptr<FdStream> duplicate() const override;
  [[nodiscard]] UniqueFd& descriptor() override;
  [[nodiscard]] int origin() const override;

 private:
  ChildRecord& record() noexcept { return shared_ ? *shared_ : fallback_; }
  // Whether the stream or the program behind it has ended (reaping a
  // spawned child that has).
  bool programEnded() noexcept;

  std::unique_ptr<FdStream> inner_;
  std::shared_ptr<ChildRecord> shared_;
  ChildRecord fallback_;
  bool closed_ = false;
};

// The program of one pane: the master side of its pseudo-terminal, the child
// behind it, the input not yet written to it, and the answers about the
// processes on its terminal.  Belongs to the service-loop thread, except the
// input writer, which other threads may call (the queue has its own lock).
class PaneProcess : public PaneProcessInfo {
 public:
  // A spawned or adopted program: takes the master out of the holder.
  PaneProcess(UniqueFd&& master, std::int32_t pid, ChildIdentity identity);
  // A bare terminal handed over by a client: no child record, pid -1.
  explicit PaneProcess(UniqueFd&& master);
  ~PaneProcess() override;

  PaneProcess(const PaneProcess&) = delete;
  PaneProcess& operator=(const PaneProcess&) = delete;

  // Program output: bytes read, or kPaneFailed, kPaneTryLater, kPaneEnd,
  // kPaneClosed.
  [[nodiscard]] virtual std::int64_t read(std::uint8_t* buffer, std::size_t capacity);
  // One write straight to the master, bypassing the queue.
  [[nodiscard]] virtual std::int64_t write(const std::uint8_t* bytes, std::size_t length);

  // The input writer for the host's own input (key 0).
  [[nodiscard]] virtual std::int32_t writeInput(const std::uint8_t* bytes, std::size_t length);
  // The input writer: kInputDone, kInputFailed, kInputNoRoom or kInputClosed.
  [[nodiscard]] virtual std::int32_t writeInputChecked(const std::uint8_t* bytes, std::size_t length,
                                                       std::uint64_t clientKey);
  // Writes queued input until the master stops taking it; true while bytes
  // remain queued.
  virtual bool flushPendingInput();
  [[nodiscard]] virtual bool hasQueuedInput();
  [[nodiscard]] virtual std::uint64_t queuedInputBytes();
  [[nodiscard]] virtual int lastError() const;
  [[nodiscard]] virtual InputQueueSnapshot inputQueueState();
  [[nodiscard]] virtual bool restoreInputQueue(InputQueueSnapshot& snapshot);
  // Empty for key 0.
  [[nodiscard]] virtual std::optional<std::int32_t> writeInputFor(std::uint64_t clientKey, const std::uint8_t* bytes,
                                                                  std::size_t length);
  [[nodiscard]] virtual std::optional<std::uint64_t> withdrawInput(std::uint64_t clientKey);
  [[nodiscard]] virtual std::optional<std::uint64_t> queuedInputOf(std::uint64_t clientKey);
  [[nodiscard]] virtual bool replaceQueuedInput(std::uint64_t clientKey, const std::uint8_t* bytes,
                                                std::size_t length);

  virtual void resize(std::int32_t columns, std::int32_t rows, std::int32_t pixelWidth, std::int32_t pixelHeight);
  // Resizes and sends SIGWINCH to the foreground group when it is the
  // expected one; the result of killpg, or 0.
  virtual std::int32_t resizeAndNotify(std::int32_t columns, std::int32_t rows, std::int32_t pixelWidth,
                                       std::int32_t pixelHeight, std::int32_t expectedGroup);
  [[nodiscard]] virtual ExitStatus exitStatus();
  virtual void setCloseMode(CloseMode mode);
  [[nodiscard]] virtual int masterFd() const;
  [[nodiscard]] virtual std::unique_ptr<PaneMasterStream> duplicateMaster();
  [[nodiscard]] virtual PaneProcessInfo& info();

  // PaneProcessInfo.
  [[nodiscard]] std::string foregroundProcessName() override;
  [[nodiscard]] bool isForegroundIdle() override;
  [[nodiscard]] std::optional<std::int32_t> foregroundProcessGroup() override;
  void runCallback(void* argument, void* context, PaneCallback callback) override;
  [[nodiscard]] bool isListingThrottled() override;
  [[nodiscard]] TerminalModes terminalModes() override;
  void refreshInfo() override;
  [[nodiscard]] std::string foregroundWorkingDirectory() override;
  [[nodiscard]] std::string ttyName() override;
  [[nodiscard]] bool isChildRunning() override;
  [[nodiscard]] std::int32_t listProcesses(ProcessEntry* entries, std::size_t capacity) override;
  [[nodiscard]] bool signalProcessGroup(std::int32_t group, std::int32_t signal) override;

  // Sends the program the hang-up that closing the pane sends, so that a
  // shell can pass it on to its jobs; the master stays open. The terminal
  // session hung up (the program leads it, so its pid names it), or 0 when
  // there was nobody to hang up or the program is to be left running.
  [[nodiscard]] std::int32_t hangUp();
  // Whether the program has ended (reaping a spawned child that has).
  [[nodiscard]] bool hasEnded();

  // Whether the process behind an adopted terminal is still the one that
  // was handed over.
  [[nodiscard]] bool adoptedProcessMatches();

  // Gives an interrupt, quit or suspend character its meaning ahead of the
  // queue.  True when pending input was discarded and the caller must now
  // write the character; false when the signal was raised directly.  Takes
  // the input lock's place: call with the lock held.
  [[nodiscard]] bool interruptProgram(std::uint8_t character, const termios& settings);

  // The echo mark the output reader protects (0 when none).
  [[nodiscard]] std::uint8_t echoMark() const noexcept { return echoMark_.load(std::memory_order_relaxed); }

 protected:
  // Creates the input queue; null when memory is refused.
  [[nodiscard]] virtual std::unique_ptr<PendingInputQueue> allocateInputQueue();

 private:
  friend struct PendingInputQueue;
  friend class PaneProcessTestAccess;  // tests reach the echo mark and the record

  ChildRecord& record() noexcept { return child_ ? *child_ : fallbackChild_; }
  void reapChild() noexcept { record().reap(); }
  bool isAdopted() noexcept { return record().adopted != 0; }
  // One write(2) of the bytes to the master, with SIGPIPE kept away when the
  // master is no terminal.
  std::int64_t writeMaster(const std::uint8_t* bytes, std::size_t length) noexcept;
  // Writes the queue out (input lock held): true when everything was
  // written or the master stopped taking bytes for now, false on a failure.
  bool drainQueue(PendingInputQueue& queue) noexcept;
  void setLastError(int error) noexcept { lastError_.exchange(error); }
  void closePaneProcess() noexcept;

  UniqueFd master_;
  std::shared_ptr<ChildRecord> child_;
  ChildRecord fallbackChild_;
  ChildIdentity identity_;
  CloseMode closeMode_ = CloseMode::terminate;
  std::int32_t loginShellPid_ = 0;
  std::atomic<int> lastError_{0};
  bool hungUp_ = false;
  std::int32_t wouldBlockReads_ = 0;
  std::atomic<std::uint8_t> echoMark_{0};  // set by the writer, read by the reader
  std::uint8_t readsSinceMark_ = 0;
  bool masterMaySignal_ = false;  // the master is a pipe or socket, not a terminal
  std::mutex inputLock_;
  std::unique_ptr<PendingInputQueue> input_;
};

}  // namespace talvenrik
