#pragma once

// The pipe through which a pane process that sees its program's output on
// another thread ends the service loop's sleep, and the per-session context
// that thread is handed.

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/unique_fd.h"

namespace talvenrik {

struct WakeNotifier {
  UniqueFd readEnd;
  UniqueFd writeEnd;
  // A byte is in the pipe and not yet drained: later notifications write
  // nothing more.
  std::atomic<uint8_t> pending{0};

  // A pipe whose ends neither block nor outlive an exec; none when it cannot
  // be made.
  [[nodiscard]] static std::shared_ptr<WakeNotifier> make();

  // Any thread, with an `ActivityContext`: marks the session active and
  // wakes the loop. Always true.
  static bool notify(void* context);

  // Loop thread: empties the pipe. The mark is cleared before reading, so a
  // notification that arrives meanwhile writes a fresh byte.
  void drain();
};

// What a pane process keeps with its activity callback: a share of the wake
// pipe and of the session's activity flag.
struct ActivityContext {
  std::shared_ptr<WakeNotifier> wake;
  std::shared_ptr<std::atomic<uint8_t>> flag;
};

// Drops the context's shares and frees it.
void releaseActivityContext(void* context);

namespace WakePipe {
// Adds O_NONBLOCK to the status flags and FD_CLOEXEC to the descriptor
// flags; false when any fcntl fails.
[[nodiscard]] bool setNonBlockingCloexec(const UniqueFd& descriptor);
}  // namespace WakePipe

}  // namespace talvenrik
