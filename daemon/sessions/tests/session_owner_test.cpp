// A session is its terminal's owner: what a program sets beside its screen
// asks for the pane's next frame, and requests no client can be told of
// change nothing: the pane keeps the size its viewers settled, and a font
// request leaves nothing queued that would keep the pane from a handover.

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "daemon/sessions/session.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

struct SessionAsOwner : testing::Test {
  SessionAsOwner() {
    session.terminal = std::make_unique<Terminal>();
    (void)session.terminal->resize(24, 80, false);
    session.attachHooks();
  }
  Session session;
};

TEST_F(SessionAsOwner, WhatClientsSeeAsksForAFrameAndTheRestChangesNothing) {
  struct Case {
    const char* name;
    std::string_view bytes;
    bool frame;
  };
  const Case cases[] = {
      {"progress (OSC 9;4)", "\x1b]9;4;1;42\x1b\\", true},
      {"progress (OSC 666)", "\x1b]666;vte.progress.value=50\x1b\\", true},
      {"pointer shape (OSC 22)", "\x1b]22;pointer\x1b\\", true},
      {"status indicator (OSC 21337)", "\x1b]21337;indicator=#ff0000;status=busy\x1b\\", true},
      {"badge (OSC 1337)", "\x1b]1337;SetBadgeFormat=YnVpbGQ=\x07", true},
      {"a palette colour (OSC 4)", "\x1b]4;1;rgb:12/34/56\x1b\\", true},
      {"attention (OSC 1337)", "\x1b]1337;RequestAttention=yes\x07", false},
      {"focus (OSC 1337)", "\x1b]1337;StealFocus\x07", false},
      {"a window operation (CSI 2 t)", "\x1b[2t", false},
      {"a resize (CSI 8 t)", "\x1b[8;40;100t", false},
      {"a font (OSC 50)", "\x1b]50;Monospace:size=14\x07", false},
      {"a font size (OSC 7770)", "\x1b]7770;+2\x07", false},
      {"a font size reset (OSC 7770)", "\x1b]7770;\x07", false},
  };
  for (const Case& c : cases) {
    session.frameDue = 0;
    (void)feed(*session.terminal, c.bytes);
    Terminal& t = *session.terminal;
    EXPECT_EQ(session.frameDue != 0, c.frame) << c.name;
    EXPECT_EQ(t.rows, 24) << c.name;
    EXPECT_EQ(t.columns, 80) << c.name;
    EXPECT_EQ(t.policy.fonts.requestCount, 0) << c.name;
    EXPECT_EQ(t.policy.fonts.requestPending, 0) << c.name;
  }
}

TEST_F(SessionAsOwner, TheSessionOutlivesItsTerminalsHold) {
  // A full reset builds the terminal anew and carries the owner over; the
  // session's own destruction then finds every hook let go.
  (void)feed(*session.terminal, "\x1b" "c");
  session.frameDue = 0;
  (void)feed(*session.terminal, "\x1b]22;text\x1b\\");
  EXPECT_EQ(session.frameDue, 1);
  session.terminal.reset();
  EXPECT_EQ(session.host.refCount, 0u);
}

}  // namespace
}  // namespace talvenrik
