// The screen saver of private mode 97 as the loop drives it: each pass ticks
// every terminal on the loop's clock, the sleep ends when the next one is
// due to blank, a blanked screen is published to the pane's clients, and a
// client's input brings it back.

#include <gtest/gtest.h>

#include <memory>

#include "daemon/daemon.h"
#include "daemon/sessions/session.h"
#include "protocol/panes/pane_state.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;

std::uint64_t saverClockMicros = 0;
std::uint64_t saverClock() { return saverClockMicros; }

constexpr std::uint64_t kSaverStartMs = 1'000'000;
constexpr std::uint64_t kSaverBlankMs = 30 * 60 * 1000;

struct ScreenSaver : testing::Test {
  ScreenSaver() {
    daemon.loopState.monotonicClock = saverClock;
    at(kSaverStartMs);
    auto made = std::make_unique<Session>();
    made->id = 1;
    made->terminal = std::make_unique<Terminal>();
    (void)made->terminal->resize(24, 80, false);
    made->paneState = std::make_unique<PaneState>();
    made->paneState->terminal = made->terminal.get();
    session = made.get();
    daemon.sessionTable.sessions.push_back(std::move(made));
  }
  ~ScreenSaver() override { daemon.sessionTable.sessions.clear(); }

  void at(std::uint64_t ms) { saverClockMicros = ms * 1000; }
  // One pass's tick at MS; whether it marked the session changed.
  bool tickAt(std::uint64_t ms) {
    at(ms);
    session->changed = false;
    daemon.tickScreenSavers();
    return session->changed;
  }
  Terminal& terminal() { return *session->terminal; }
  bool blanked() { return terminal().screenBlanked[0] != 0; }

  Daemon daemon;
  Session* session = nullptr;
};

TEST_F(ScreenSaver, AQuietPaneBlanksOnceAfterThirtyMinutesAndBoundsTheSleepUntilThen) {
  EXPECT_FALSE(daemon.nextScreenSaverMs()) << "no terminal in mode 97";
  feed(terminal(), "\x1b[?97h");
  EXPECT_FALSE(tickAt(kSaverStartMs)) << "the first tick only starts the timer";
  ASSERT_TRUE(daemon.nextScreenSaverMs());
  EXPECT_EQ(*daemon.nextScreenSaverMs(), kSaverBlankMs);

  at(kSaverStartMs + kSaverBlankMs - 1000);
  ASSERT_TRUE(daemon.nextScreenSaverMs());
  EXPECT_EQ(*daemon.nextScreenSaverMs(), 1000u);
  const int timeout = daemon.pollTimeout();
  EXPECT_GE(timeout, 0);
  EXPECT_LE(timeout, 1000);
  EXPECT_FALSE(tickAt(kSaverStartMs + kSaverBlankMs - 1000));
  EXPECT_FALSE(blanked());

  const std::uint64_t revision = terminal().screenRevision;
  EXPECT_TRUE(tickAt(kSaverStartMs + kSaverBlankMs));
  EXPECT_TRUE(blanked());
  EXPECT_EQ(terminal().screenRevision, revision + 1);
  EXPECT_NE(terminal().grid->fullRefresh, 0);
  // Blanked, it has nothing more to wait for and does not blank again.
  EXPECT_FALSE(daemon.nextScreenSaverMs());
  EXPECT_FALSE(tickAt(kSaverStartMs + 2 * kSaverBlankMs));
}

TEST_F(ScreenSaver, ClientInputRestartsTheTimerAndUnblanksAtOnce) {
  feed(terminal(), "\x1b[?97h");
  (void)tickAt(kSaverStartMs);
  // Input twenty minutes in: the thirty minutes count from it.
  session->paneState->latestInputMicros = (kSaverStartMs + 20 * 60 * 1000) * 1000;
  EXPECT_FALSE(tickAt(kSaverStartMs + 20 * 60 * 1000)) << "nothing was blank";
  EXPECT_FALSE(tickAt(kSaverStartMs + kSaverBlankMs));
  EXPECT_FALSE(blanked());
  EXPECT_TRUE(tickAt(kSaverStartMs + 20 * 60 * 1000 + kSaverBlankMs));
  ASSERT_TRUE(blanked());

  // The next input brings the screen back in that pass, mode 97 still on.
  const std::uint64_t revision = terminal().screenRevision;
  terminal().grid->fullRefresh = 0;
  session->paneState->latestInputMicros += 1;
  EXPECT_TRUE(tickAt(kSaverStartMs + 3 * kSaverBlankMs));
  EXPECT_FALSE(blanked());
  EXPECT_EQ(terminal().screenBlanked[1], 0);
  EXPECT_EQ(terminal().screenRevision, revision + 1);
  EXPECT_NE(terminal().grid->fullRefresh, 0);
  ASSERT_TRUE(daemon.nextScreenSaverMs());
  EXPECT_EQ(*daemon.nextScreenSaverMs(), kSaverBlankMs);
}

TEST_F(ScreenSaver, ResettingTheModeShowsABlankedScreenAgain) {
  feed(terminal(), "\x1b[?97h");
  (void)tickAt(kSaverStartMs);
  ASSERT_TRUE(tickAt(kSaverStartMs + kSaverBlankMs));
  feed(terminal(), "\x1b[?97l");
  (void)tickAt(kSaverStartMs + kSaverBlankMs + 10);
  EXPECT_FALSE(blanked());
  EXPECT_FALSE(daemon.nextScreenSaverMs()) << "mode off: nothing to wait for";
}

TEST_F(ScreenSaver, ABlankingReachesThePublishedPane) {
  // A pane somebody needs (here a handover drains it) moves to a new full
  // generation in the pass that blanked it.
  feed(terminal(), "\x1b[?97h");
  (void)tickAt(kSaverStartMs);
  ASSERT_TRUE(tickAt(kSaverStartMs + kSaverBlankMs));
  daemon.handoverState.handoverActive = 1;
  const std::uint64_t generation = session->paneState->frameGeneration;
  daemon.publishChangedSessions();
  daemon.handoverState.handoverActive = 0;
  EXPECT_FALSE(session->changed);
  EXPECT_EQ(session->paneState->frameGeneration, generation + 1);
  EXPECT_EQ(session->paneState->lastFull, session->paneState->frameGeneration);
}

}  // namespace
}  // namespace talvenrik
