// Quiescing the panes before a handover: a drain per session turns ready
// only once its pane is read out, published quiet and its terminal at rest,
// and the host gives the handover up at the first sign that it cannot be.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "daemon/handover/handover_drain.h"
#include "daemon/handover/pane_holds.h"
#include "terminal/osc/terminal_capability.h"
#include "terminal/parser/terminal.h"
#include "terminal/parser/tests/screen_text.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

constexpr uint16_t kPublishedSettled = 0x0101;

HandoverDrain drainFrom(uint64_t start, uint64_t interval, uint64_t limit) {
  HandoverDrain drain;
  drain.sessionId = 1;
  drain.start = start;
  drain.last = start;
  drain.interval = interval;
  drain.limit = limit;
  return drain;
}

TEST(HandoverDrainStep, StatesAndReasons) {
  Terminal atRest;
  Terminal inSequence;
  (void)testing_support::feed(inSequence, "\x1b[");
  ASSERT_EQ(atRest.stateFeatureMask(), 0u);
  ASSERT_NE(inSequence.stateFeatureMask(), 0u);
  // What no more time ends.
  Terminal placed;
  placed.placedBlocks[0].records.emplace_back();
  Terminal printing;
  (void)testing_support::feed(printing, "\x1b[5i");
  Terminal controlMode;
  controlMode.controlModeParser.recognizeStart = 1;
  controlMode.controlModeParser.recognizeStartAllowed = 1;
  (void)testing_support::feed(controlMode, "\033P1000p");
  // tmux -CC as the parser sees it, no reader recognising it: inside a
  // DCS it never ends.
  Terminal tmuxDcs;
  (void)testing_support::feed(tmuxDcs, "\033P1000p%begin 1 2 0\r\n%end 1 2 0\r\n");
  // A full-screen program that placed a block and left: at rest.
  Terminal leftFullScreen;
  leftFullScreen.resize(24, 80, false);
  (void)testing_support::feed(leftFullScreen, "\x1b[?1049h\x1b]7404;a=p:i=7:w=10:h=2;{\\rtf1 x}\x1b\\\x1b[?1049l");
  leftFullScreen.flushPendingDamage();
  // What the records keep: at rest.
  Terminal logging;
  (void)testing_support::feed(logging, "\x1b[?46h\x1b[?5i");

  struct Case {
    const char* name;
    const Terminal* terminal;
    uint16_t decision;
    uint64_t at;
    bool probing;
    uint8_t state;
    uint8_t reason;
    const char* hold = nullptr;  // the key of the row that held it
  };
  const Case cases[] = {
      {"published settled at rest", &atRest, kPublishedSettled, 1050, false, HandoverDrain::Ready, 0},
      {"boundary class counts too", &atRest, 0x0100, 1050, false, HandoverDrain::Ready, 0},
      {"a flood frame does not", &atRest, 0x0102, 1050, false, HandoverDrain::Draining, 0},
      {"no frame published", &atRest, 0x0001, 1050, false, HandoverDrain::Draining, 0},
      {"a sequence half read", &inSequence, kPublishedSettled, 1050, false, HandoverDrain::Draining, 0},
      {"settling after the interval", &atRest, 0, 1120, false, HandoverDrain::Settling, 0},
      {"past the limit", &atRest, kPublishedSettled, 1000 + 100 + 50, false, HandoverDrain::Failed,
       HandoverDrain::TimeLimit},
      {"clock went back", &atRest, kPublishedSettled, 999, false, HandoverDrain::Failed, HandoverDrain::ClockBack},
      {"a probe under way", &atRest, kPublishedSettled, 1050, true, HandoverDrain::Failed,
       HandoverDrain::ProbeFailed},
      {"a placed block while read out", &placed, kPublishedSettled, 1050, false, HandoverDrain::Draining, 0},
      {"a placed block once read out", &placed, 0, 1100, false, HandoverDrain::Failed,
       HandoverDrain::HeldBeyondWaiting, "placed-block"},
      {"printer controller once read out", &printing, 0, 1120, false, HandoverDrain::Failed,
       HandoverDrain::HeldBeyondWaiting, "printer-controller"},
      {"tmux control mode once read out", &controlMode, 0, 1120, false, HandoverDrain::Failed,
       HandoverDrain::HeldBeyondWaiting, "tmux-control-mode"},
      {"tmux -CC once read out", &tmuxDcs, 0, 1120, false, HandoverDrain::Failed, HandoverDrain::HeldBeyondWaiting,
       "tmux-control-mode"},
      {"a full-screen program's block, the program gone", &leftFullScreen, kPublishedSettled, 1050, false,
       HandoverDrain::Ready, 0},
      {"a sequence half read waits on", &inSequence, 0, 1120, false, HandoverDrain::Settling, 0},
      {"logging and auto print are at rest", &logging, kPublishedSettled, 1050, false, HandoverDrain::Ready, 0},
  };
  for (const Case& c : cases) {
    HandoverDrain drain = drainFrom(1000, 100, 50);
    drain.probing = c.probing ? 1 : 0;
    drain.step(*c.terminal, c.decision, c.at);
    EXPECT_EQ(drain.state, c.state) << c.name;
    EXPECT_EQ(drain.reason, c.reason) << c.name;
    EXPECT_STREQ(drain.hold != nullptr ? drain.hold->key : nullptr, c.hold) << c.name;
    if (drain.state == HandoverDrain::Failed) {
      EXPECT_EQ(drain.probing, 0) << c.name;
    }
  }
  // A finished drain does not change, whatever comes.
  HandoverDrain done = drainFrom(1000, 100, 50);
  done.step(atRest, kPublishedSettled, 1010);
  ASSERT_EQ(done.state, HandoverDrain::Ready);
  done.step(atRest, 0, 5);
  EXPECT_EQ(done.state, HandoverDrain::Ready);
}

class HandoverQuiesce : public testing::Test {
 protected:
  Session* start(const std::string& script) {
    const std::vector<std::string> program = {"/bin/sh", "-c", script};
    Session* session = daemon.createSession(80, 24, 0, 0, 0, program, {});
    return session;
  }

  void begin(uint64_t expected) {
    daemon.handoverState.handoverActive = true;
    const uint64_t now = monotonicMicroseconds();
    for (const auto& session : daemon.sessionTable.sessions) {
      HandoverDrain drain = drainFrom(now, kHandoverDrainIntervalMicros, kHandoverDrainLimitMicros);
      drain.sessionId = session->id;
      drain.expected = expected;
      daemon.handoverState.handoverDrains.push_back(drain);
    }
  }

  // Passes until the host is ready or gave up, at most five seconds.
  void run() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (daemon.handoverState.handoverActive && !daemon.readyForHandover() &&
           std::chrono::steady_clock::now() < until) {
      daemon.advanceHandover(monotonicMicroseconds());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Until the program's output waits to be read, under one generous
  // deadline; a program that printed nothing fails the test here.
  void waitForOutput(Session& session) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!daemon.ptyOutputWaiting(session) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(daemon.ptyOutputWaiting(session)) << "the program's output never came";
  }

  Daemon daemon;
};

TEST_F(HandoverQuiesce, QuietPanesBecomeReadyWithTheirOutputRead) {
  Session* one = start("printf 'first pane'; exec sleep 30");
  Session* two = start("printf 'second pane'; exec sleep 30");
  // Font requests no client can take do not hold a pane off rest.
  Session* fonts = start(
      "printf '\\033]50;Mono:size=14\\007\\033]7777;+2\\007\\033]7770;\\007font pane'; exec sleep 30");
  ASSERT_TRUE(one && two && fonts);
  waitForOutput(*one);
  waitForOutput(*two);
  waitForOutput(*fonts);
  begin(kHandoverDrainExpectedBytes);
  run();
  ASSERT_TRUE(daemon.readyForHandover()) << "session " << daemon.handoverState.handoverStopSession << " refused by "
                                         << daemon.handoverState.handoverStopRule;
  EXPECT_FALSE(daemon.handoverState.handoverAbandoned);
  EXPECT_EQ(one->terminal->stateFeatureMask(), 0u);
  EXPECT_NE(testing_support::rowText(*one->terminal, 0).find("first pane"), std::string::npos);
  EXPECT_EQ(fonts->terminal->stateFeatureMask(), 0u);
  EXPECT_NE(testing_support::rowText(*fonts->terminal, 0).find("font pane"), std::string::npos);
  for (const HandoverDrain& drain : daemon.handoverState.handoverDrains) {
    const Session* session = daemon.findSession(drain.sessionId);
    EXPECT_EQ(drain.generation, session->paneState->frameGeneration);
  }
  // Output after the pane became ready gives the handover up.
  one->frameDue = 1;
  daemon.advanceHandover(monotonicMicroseconds());
  EXPECT_FALSE(daemon.handoverState.handoverActive);
  EXPECT_TRUE(daemon.handoverState.handoverAbandoned);
  EXPECT_TRUE(daemon.handoverState.handoverDrains.empty());
  EXPECT_EQ(two->frameDue, 1);
}

TEST_F(HandoverQuiesce, APaneStuckInASequenceIsGivenUp) {
  // With no bytes expected, the half-read sequence fails the drain as soon
  // as it settles; with bytes expected it is probed until its time is up.
  for (const uint64_t expected : {uint64_t{0}, uint64_t{65536}}) {
    SCOPED_TRACE(expected);
    daemon.sessionTable.sessions.clear();
    Session* stuck = start("printf 'x\\033['; exec sleep 30");
    ASSERT_TRUE(stuck);
    waitForOutput(*stuck);
    const uint64_t began = monotonicMicroseconds();  // before the drains take their start time
    begin(expected);
    run();
    EXPECT_FALSE(daemon.handoverState.handoverActive);
    EXPECT_TRUE(daemon.handoverState.handoverAbandoned);
    EXPECT_FALSE(daemon.readyForHandover());
    EXPECT_GE(monotonicMicroseconds() - began, 100000u);
    EXPECT_LT(monotonicMicroseconds() - began, 3000000u);
    daemon.handoverState.handoverAbandoned = false;
  }
}

// A pane whose output stopped inside a sequence, or holding an image sent
// in pieces, and stays quiet is given up saying what it stopped inside or
// what holds it; one that goes on printing is busy. The test waits for each
// program's output itself; the programs' `exec sleep 30` is no wait of the
// test's but what keeps them quiet, which is the state the drain must judge.
TEST_F(HandoverQuiesce, APaneQuietInsideASequenceSaysWhatItStoppedInside) {
  struct Case {
    const char* name;
    const char* script;
    const char* inside;  // none: not stopped inside a sequence
    const char* hold;    // the key of the row that holds it; none: given up as busy
  };
  const Case cases[] = {
      {"ESC", "printf 'x\\033'; exec sleep 30", "an unfinished control sequence (an escape sequence)", nullptr},
      {"CSI", "printf 'x\\033[1;'; exec sleep 30", "an unfinished control sequence (a CSI sequence)", nullptr},
      {"OSC", "printf 'x\\033]2;title'; exec sleep 30", "an unfinished control sequence (an OSC string)", nullptr},
      {"DCS", "printf 'x\\033Pq#0;2;0;0;0'; exec sleep 30", "an unfinished control sequence (a DCS string)",
       nullptr},
      {"APC", "printf 'x\\033_Ga=T;'; exec sleep 30", "an unfinished control sequence (an APC string)", nullptr},
      {"UTF-8", "printf 'x\\342\\202'; exec sleep 30", "an unfinished character (UTF-8)", nullptr},
      // Whole strings, the first of an image in chunks: more follow (m=1).
      {"image chunk", "printf 'x\\033_Ga=T,f=24,s=1,v=1,m=1;AAAA\\033\\\\'; exec sleep 30", nullptr,
       "image-in-pieces"},
      {"image chunks", "printf 'x\\033_Gm=1,a=T,f=24,s=2,v=1;AAAA\\033\\\\\\033_Gm=1;\\033\\\\'; exec sleep 30",
       nullptr, "image-in-pieces"},
      {"printing on", "printf 'x\\033['; while :; do sleep 0.02; printf '0mx\\033['; done", nullptr, nullptr},
      {"printing chunks", "while :; do sleep 0.02; printf '\\033_Gm=1,a=T,f=24,s=1,v=1;AAAA\\033\\\\'; done",
       nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon.sessionTable.sessions.clear();
    daemon.handoverState.handoverDrains.clear();
    daemon.handoverState.handoverAbandoned = false;
    Session* pane = start(c.script);
    ASSERT_TRUE(pane);
    waitForOutput(*pane);
    begin(kHandoverDrainExpectedBytes);
    run();
    EXPECT_TRUE(daemon.handoverState.handoverAbandoned);
    EXPECT_EQ(daemon.handoverState.handoverStopSession, pane->id);
    if (c.inside == nullptr) {
      EXPECT_EQ(daemon.handoverState.handoverStopInside, nullptr) << daemon.handoverState.handoverStopRule;
    } else {
      ASSERT_NE(daemon.handoverState.handoverStopInside, nullptr) << daemon.handoverState.handoverStopRule;
      EXPECT_STREQ(daemon.handoverState.handoverStopInside, c.inside);
    }
    const PaneHold* hold = daemon.handoverState.handoverStopHold;
    EXPECT_STREQ(hold != nullptr ? hold->key : nullptr, c.hold) << daemon.handoverState.handoverStopRule;
  }
}

// A program that left a synchronized update on and went quiet does not hold
// the quiesce: the update is ended so that the pane can travel, and turned
// back on when the handover ends without taking the pane.
TEST_F(HandoverQuiesce, ASynchronizedUpdateIsEndedForTheHandoverAndTurnedBackOn) {
  Session* pane = start("printf '\\033[?2026hdrawn'; exec sleep 30");
  ASSERT_TRUE(pane);
  waitForOutput(*pane);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pane->terminal->modes.synchronizedOutput == 0 && std::chrono::steady_clock::now() < until) {
    daemon.readPty(*pane, 1 << 16);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(pane->terminal->modes.synchronizedOutput, 1);
  const uint32_t ended = pane->terminal->modes.syncFrameCount;
  begin(kHandoverDrainExpectedBytes);
  run();
  ASSERT_TRUE(daemon.readyForHandover()) << daemon.handoverState.handoverStopRule;
  EXPECT_EQ(pane->terminal->modes.synchronizedOutput, 0);
  EXPECT_NE(testing_support::rowText(*pane->terminal, 0).find("drawn"), std::string::npos);
  daemon.endHandover();
  EXPECT_EQ(pane->terminal->modes.synchronizedOutput, 1);
  EXPECT_EQ(pane->terminal->modes.syncFrameCount, ended);
  // A program that ended its update meanwhile keeps it ended.
  begin(kHandoverDrainExpectedBytes);
  run();
  ASSERT_TRUE(daemon.readyForHandover()) << daemon.handoverState.handoverStopRule;
  (void)testing_support::feed(*pane->terminal, "\x1b[?2026h\x1b[?2026l");
  daemon.endHandover();
  EXPECT_EQ(pane->terminal->modes.synchronizedOutput, 0);
}

TEST_F(HandoverQuiesce, WorkInFlightGivesTheHandoverUpAtOnce) {
  Session* pane = start("exec sleep 30");
  ASSERT_TRUE(pane);
  // A question put to a person on whether the pane's program may use a
  // capability.
  static constexpr auto asked = [](Daemon& d, Session& s, TerminalCapability kind) {
    CapabilityQuestion question;
    question.code = capabilityKind(kind);
    question.session = s.id;
    d.questionTables.capabilityQuestions[1] = question;
  };
  const struct {
    const char* name;
    void (*block)(Daemon&, Session&);
    const char* question;  // the row naming the question the pane waits on; none
  } blockers[] = {
      {"a session start pending", [](Daemon& d, Session&) { d.sessionTable.pendingStart = true; }, nullptr},
      {"a capability question open", [](Daemon&, Session& s) { s.capabilityRequests.list.push_back({}); }, nullptr},
      {"a drain for a session that is gone",
       [](Daemon& d, Session&) { d.handoverState.handoverDrains[0].sessionId = 999; }, nullptr},
      {"a clipboard read asked of a person",
       [](Daemon& d, Session& s) { asked(d, s, TerminalCapability::ReadClipboard); },
       "clipboard-question"},
      {"another capability asked of a person",
       [](Daemon& d, Session& s) { asked(d, s, TerminalCapability::SetTitle); },
       "question"},
  };
  for (const auto& blocker : blockers) {
    SCOPED_TRACE(blocker.name);
    daemon.handoverState.handoverDrains.clear();
    daemon.handoverState.handoverAbandoned = false;
    daemon.sessionTable.pendingStart = false;
    daemon.questionTables.capabilityQuestions.clear();
    pane->capabilityRequests.list.clear();
    begin(kHandoverDrainExpectedBytes);
    blocker.block(daemon, *pane);
    daemon.advanceHandover(monotonicMicroseconds());
    EXPECT_FALSE(daemon.handoverState.handoverActive);
    EXPECT_TRUE(daemon.handoverState.handoverAbandoned);
    EXPECT_EQ(pane->frameDue, 1);
    const PaneHold* hold = daemon.handoverState.handoverStopHold;
    EXPECT_STREQ(hold != nullptr ? hold->key : nullptr, blocker.question);
    if (blocker.question != nullptr) {
      EXPECT_EQ(daemon.handoverState.handoverStopSession, pane->id);
      EXPECT_EQ(waitingQuestion(daemon).hold, hold);
    }
  }
  daemon.questionTables.capabilityQuestions.clear();
  // Not active: nothing happens.
  daemon.handoverState.handoverAbandoned = false;
  daemon.advanceHandover(monotonicMicroseconds());
  EXPECT_FALSE(daemon.handoverState.handoverAbandoned);
  EXPECT_FALSE(daemon.readyForHandover());
}

}  // namespace
}  // namespace talvenrik
