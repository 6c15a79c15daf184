#pragma once

// Moving a pane's program output from its pseudo-terminal into its terminal,
// and the terminal's replies back to the program. The daemon owns the
// descriptor; the terminal only parses what it is fed.

#include <cstdint>

namespace talvenrik {

class PaneProcess;
class Terminal;

// Why a read call returned (bits 32-39 of the first result word).
inline constexpr uint8_t kPtyReadNoData = 0;    // the source gave 0 bytes or an unlisted code
inline constexpr uint8_t kPtyReadDrained = 1;   // nothing more to read now
inline constexpr uint8_t kPtyReadBudget = 2;    // the byte budget (or the per-call cap) was reached
inline constexpr uint8_t kPtyReadDeadline = 3;  // the deadline passed
inline constexpr uint8_t kPtyReadEnded = 5;     // the source ended or failed

// One read of the master takes at most this much, fed in slices so that the
// owner sees progress while a burst is parsed.
inline constexpr int32_t kPtyReadChunk = 65536;
// More than this many bytes in one call ends it, whatever the budget.
inline constexpr uint32_t kPtyReadCallCap = 0xFFFFF;
inline constexpr int32_t kPtyReadDefaultSlice = 4096;

// Two 64-bit words, as the daemon's pty reader reads them.
struct PtyReadResult {
  uint64_t first = 0;   // total, stop reason, drained, ended, failed
  uint64_t second = 0;  // source error code, the read result that ended the loop

  [[nodiscard]] uint32_t total() const noexcept { return static_cast<uint32_t>(first); }
  [[nodiscard]] uint8_t reason() const noexcept { return static_cast<uint8_t>(first >> 32); }
  [[nodiscard]] bool drained() const noexcept { return ((first >> 40) & 1) != 0; }
  [[nodiscard]] bool ended() const noexcept { return ((first >> 48) & 1) != 0; }
  [[nodiscard]] bool failed() const noexcept { return ((first >> 56) & 1) != 0; }
  [[nodiscard]] int32_t errorCode() const noexcept { return static_cast<int32_t>(static_cast<uint32_t>(second)); }
  [[nodiscard]] int32_t readCode() const noexcept { return static_cast<int32_t>(static_cast<uint32_t>(second >> 32)); }
};

struct PtyReadLimits {
  int32_t slice = kPtyReadDefaultSlice;  // below 1 counts as 1
  int32_t budget = 0;                    // bytes; 0 or less reads nothing
  uint32_t deadline = 0;                 // monotonic microseconds, truncated to 32 bits; 0 none
};

// The owner side of a read: the daemon's clock, the session's bookkeeping and
// what a service point does. The daemon implements it for a session; tools
// and tests implement it for themselves. Everything runs on the loop thread.
class PtyReadContext {
 public:
  virtual ~PtyReadContext() = default;

  // The clock reading taken before the latest read, for the caller.
  uint64_t time = 0;

  // The daemon's monotonic clock, in microseconds.
  [[nodiscard]] virtual uint64_t clock() = 0;
  // The session's output tick (sixtieths of a second), after each read.
  virtual void setOutputTick(uint32_t tick) = 0;
  // Service point, in this order: expired credentials, due timers, replies.
  virtual void expireCredentials() = 0;
  virtual void fireDueTimers(uint64_t nowMicroseconds) = 0;
  // Set once the session's pseudo-terminal is marked gone: replies are then
  // not written.
  [[nodiscard]] virtual bool ptyGone() = 0;
  // Writes the terminal's queued replies to the program.
  virtual void flushReplies(Terminal& terminal) = 0;
};

// Writes the terminal's short reply buffer and then its long one to the
// pane's program. What a write takes leaves the buffer; what it does not take
// stays queued, in order, for the next call while the program is not reading
// now (-2). Replies the program can no longer read (it has ended, or its
// terminal failed) are dropped, and the write's negative result is the
// answer. Answers 0 when both buffers were emptied.
[[nodiscard]] int64_t writeTerminalReplies(Terminal& terminal, PaneProcess& pane);

// Reads the program's output from its pane process and feeds it to the
// terminal's parser, publishing after every slice.
[[nodiscard]] PtyReadResult readFromPty(Terminal& terminal, PaneProcess& source, PtyReadContext& context,
                                        const PtyReadLimits& limits);

}  // namespace talvenrik
