// A host that took the sessions of another spares a stop signal that comes
// within a window after the take-over. Once the window has lapsed with no
// stop signal it is gone: the waits stop reading the clock for it.

#include <csignal>

#include <gtest/gtest.h>

#include "daemon/daemon.h"

namespace talvenrik {
namespace {

std::uint64_t nowMicros = 0;
std::uint64_t testClock() { return nowMicros; }

struct SpareWindow : testing::Test {
  SpareWindow() {
    daemon.loopState.monotonicClock = testClock;
    daemon.loopState.waitMaskSet = true;
    sigemptyset(&daemon.loopState.waitMask);
  }
  ~SpareWindow() override { shutdownRequested = 0; }

  // One wait of the loop (nothing to poll, no time-out) at NOW ms.
  void waitAt(std::uint64_t nowMs) {
    nowMicros = nowMs * 1000;
    EXPECT_EQ(daemon.waitFor(0), 0);
  }

  Daemon daemon;
};

TEST_F(SpareWindow, GoesOnceItLapsedWithNoStopSignal) {
  daemon.loopState.spareStopsUntilMs = 2000;
  struct Step {
    std::uint64_t nowMs;
    std::uint64_t windowAfter;
  } const steps[] = {{1500, 2000}, {2000, 2000}, {2001, 0}, {9000, 0}};
  for (const Step& step : steps) {
    waitAt(step.nowMs);
    EXPECT_EQ(daemon.loopState.spareStopsUntilMs, step.windowAfter) << step.nowMs;
  }
}

TEST_F(SpareWindow, AStopHeldFromAPassWithinTheWindowKeepsIt) {
  // The signal came during a pass that began within the window: the wait
  // that sees it returns after the window, and the pass after it still
  // spares it.
  daemon.loopState.spareStopsUntilMs = 2000;
  daemon.loopState.waitReturnedMs = 1900;
  shutdownRequested = SIGTERM;
  waitAt(2500);
  EXPECT_EQ(daemon.loopState.spareStopsUntilMs, 2000u);
  EXPECT_EQ(daemon.loopState.stopCameAfterMs, 1900u);
}

TEST_F(SpareWindow, AStopHeldAtTheCommitKeepsItsWindow) {
  daemon.loopState.spareStopsUntilMs = UINT64_MAX;
  waitAt(1'000'000'000);
  EXPECT_EQ(daemon.loopState.spareStopsUntilMs, UINT64_MAX);
}

}  // namespace
}  // namespace talvenrik
