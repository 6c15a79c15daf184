// A session is its terminal's owner: what a program sets beside its screen
// asks for the pane's next frame, what it asks of the apps waits in the
// pane's request queue, and window requests change nothing: the pane keeps
// the size its viewers settled, and a font request leaves nothing queued in
// the terminal that would keep the pane from a handover.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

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

TEST_F(SessionAsOwner, WhatClientsSeeAsksForAFrameAndRequestsWaitForTheApps) {
  struct Case {
    const char* name;
    std::string_view bytes;
    bool frame;
    std::optional<PaneRequestKind> request;
  };
  const Case cases[] = {
      {"progress (OSC 9;4)", "\x1b]9;4;1;42\x1b\\", true, {}},
      {"progress (OSC 666)", "\x1b]666;vte.progress.value=50\x1b\\", true, {}},
      {"pointer shape (OSC 22)", "\x1b]22;pointer\x1b\\", true, {}},
      {"status indicator (OSC 21337)", "\x1b]21337;indicator=#ff0000;status=busy\x1b\\", true, {}},
      {"badge (OSC 1337)", "\x1b]1337;SetBadgeFormat=YnVpbGQ=\x07", true, {}},
      {"a palette colour (OSC 4)", "\x1b]4;1;rgb:12/34/56\x1b\\", true, {}},
      {"attention (OSC 1337)", "\x1b]1337;RequestAttention=yes\x07", false, PaneRequestKind::Attention},
      {"focus (OSC 1337)", "\x1b]1337;StealFocus\x07", false, PaneRequestKind::Focus},
      {"a colour preset (OSC 1337)", "\x1b]1337;SetColors=preset=Solarized\x07", false, PaneRequestKind::ColourPreset},
      {"a background fit (OSC 7402)", "\x1b]7402;fit=stretch;ar=16:9\x07", false, PaneRequestKind::BackgroundFit},
      {"a window operation (CSI 2 t)", "\x1b[2t", false, {}},
      {"a resize (CSI 8 t)", "\x1b[8;40;100t", false, {}},
      {"a font (OSC 50)", "\x1b]50;Monospace:size=14\x07", false, PaneRequestKind::Font},
      {"a font size (OSC 7770)", "\x1b]7770;+2\x07", false, PaneRequestKind::Font},
      {"a font size reset (OSC 7770)", "\x1b]7770;\x07", false, PaneRequestKind::FontSizeReset},
  };
  for (const Case& c : cases) {
    session.frameDue = 0;
    session.paneRequests.requests.clear();
    (void)feed(*session.terminal, c.bytes);
    Terminal& t = *session.terminal;
    EXPECT_EQ(session.frameDue != 0, c.frame) << c.name;
    EXPECT_EQ(t.rows, 24) << c.name;
    EXPECT_EQ(t.columns, 80) << c.name;
    // Nothing waits in the terminal itself, which would keep the pane from
    // a handover.
    EXPECT_EQ(t.policy.fonts.requestCount, 0) << c.name;
    EXPECT_EQ(t.policy.fonts.requestPending, 0) << c.name;
    if (c.request) {
      ASSERT_EQ(session.paneRequests.requests.size(), 1u) << c.name;
      EXPECT_EQ(session.paneRequests.requests[0].kind, *c.request) << c.name;
    } else {
      EXPECT_TRUE(session.paneRequests.requests.empty()) << c.name;
    }
  }
}

TEST_F(SessionAsOwner, RequestsCarryWhatTheProgramAsked) {
  (void)feed(*session.terminal,
             "\x1b]1337;RequestAttention=once\x07"
             "\x1b]7402;fit=scale;scale=200;fill=pass\x07"
             "\x1b]1337;RequestAttention=no\x07"
             "\x1b]7402;fit=contain;fill=102030\x07"
             "\x1b]1337;SetColors=preset=Dark Pastel\x07"
             "\x1b]50;#12\x07");
  // A later request of a kind replaces the one waiting; the order of the
  // rest is kept.
  const std::vector<PaneRequest>& r = session.paneRequests.requests;
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].kind, PaneRequestKind::Attention);
  EXPECT_EQ(r[0].mode, 2);
  EXPECT_EQ(r[1].kind, PaneRequestKind::BackgroundFit);
  EXPECT_EQ(r[1].fit, 0);
  EXPECT_EQ(r[1].fillPassThrough, 0);
  EXPECT_EQ(r[1].fillColour, 0x102030u);
  EXPECT_EQ(r[2].kind, PaneRequestKind::ColourPreset);
  EXPECT_EQ(r[2].name, "Dark Pastel");
  EXPECT_EQ(r[3].kind, PaneRequestKind::Font);
  EXPECT_EQ(r[3].name, "");
  EXPECT_EQ(r[3].size, 12.0);
}

TEST_F(SessionAsOwner, FontQueriesAnswerWhatTheSessionTookOn) {
  Terminal& t = *session.terminal;
  struct Step {
    const char* name;
    std::string_view bytes;
    std::string_view reply;
  };
  const Step steps[] = {
      {"no name yet", "\x1b]50;?\x07", "\x1b]50;\x07"},
      {"no size yet", "\x1b]7770;?\x07", ""},
      {"a named font at a size", "\x1b]50;Monospace:size=14\x07\x1b]50;?\x1b\\", "\x1b]50;Monospace\x1b\\"},
      {"its size", "\x1b]7777;?\x07", "\x1b]7777;14\x07"},
      {"a size change", "\x1b]7770;+1.5\x07\x1b]7770;?\x07", "\x1b]7770;15.5\x07"},
      {"a size alone keeps the name", "\x1b]50;#11\x07\x1b]50;?\x07\x1b]7777;?\x07",
       "\x1b]50;Monospace\x07\x1b]7777;11\x07"},
      {"a change past nothing", "\x1b]7770;-20\x07\x1b]7770;?\x07", ""},
      {"a size again", "\x1b]7770;9\x07\x1b]7770;?\x07", "\x1b]7770;9\x07"},
      {"a reset", "\x1b]7770;\x07\x1b]7770;?\x07", ""},
  };
  for (const Step& step : steps) EXPECT_EQ(feed(t, step.bytes), step.reply) << step.name;
  // Eight font changes wait at most; a ninth is refused and names nothing.
  session.paneRequests.requests.clear();
  for (int i = 0; i < 8; ++i) (void)feed(t, "\x1b]50;Fixed\x07");
  EXPECT_EQ(feed(t, "\x1b]50;Other\x07\x1b]50;?\x07"), "\x1b]50;Fixed\x07");
  EXPECT_EQ(session.paneRequests.requests.size(), 8u);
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
