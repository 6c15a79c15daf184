// The tmux control-mode reader on a terminal whose enable flags a test sets,
// with a resolver that knows two further terminals and hooks that record.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "terminal/parser/terminal.h"
#include "terminal/parser/tests/screen_text.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;

// The hooks and the resolver are lambdas without captures, so they reach this object only through
// the user pointer handed back to them.
struct Recorder {
  std::vector<std::string> calls;
  int resolverAsks = 0;
  Terminal* panes[2] = {nullptr, nullptr};  // tmux panes 3 and 4
};

struct ControlModeFixture : ::testing::Test {
  Recorder record;
  Terminal pane3;
  Terminal pane4;
  Terminal t;

  void SetUp() override {
    record.panes[0] = &pane3;
    record.panes[1] = &pane4;
    // Both flags have to be set: feedByte passes bytes straight through in state 0 when either is
    // clear.
    t.controlModeParser.recognizeStart = 1;
    t.controlModeParser.recognizeStartAllowed = 1;
    t.ownerUserData = &record;
    // The resolver only names a terminal and ignores the bytes it is offered; delivering them
    // stays with the asking terminal, so text is not written twice.
    t.paneResolver = [](void* user, uint32_t pane, const uint8_t*, size_t, uint8_t) -> Terminal* {
      auto* r = static_cast<Recorder*>(user);
      ++r->resolverAsks;
      if (pane == 3) return r->panes[0];
      if (pane == 4) return r->panes[1];
      return nullptr;
    };
    TmuxControlHooks& h = t.controlModeParser.hooks;
    // The start hook gets startUser and the other hooks get user; pointing both at one record
    // keeps the order of all calls visible in a single list.
    h.startUser = &record;
    h.user = &record;
    h.onControlModeStart = [](void* u) { static_cast<Recorder*>(u)->calls.push_back("start"); };
    h.onControlModeExit = [](void* u) { static_cast<Recorder*>(u)->calls.push_back("exit"); };
    h.onBlockEnd = [](void* u) { static_cast<Recorder*>(u)->calls.push_back("block end"); };
    h.onBlockLine = [](void* u, size_t n, const char* line) {
      // The full length is recorded but at most 20 bytes of text, which keeps the entry for a line
      // of thousands of bytes short.
      static_cast<Recorder*>(u)->calls.push_back("line " + std::to_string(n) + " " + std::string(line, std::min<size_t>(n, 20)));
    };
    h.onWindowAdd = [](void* u, uint32_t w) { static_cast<Recorder*>(u)->calls.push_back("add " + std::to_string(w)); };
    h.onWindowClose = [](void* u, uint32_t w) { static_cast<Recorder*>(u)->calls.push_back("close " + std::to_string(w)); };
    h.onWindowRenamed = [](void* u, uint32_t w, size_t n, const char* s) {
      static_cast<Recorder*>(u)->calls.push_back("renamed " + std::to_string(w) + " " + std::string(s, n));
    };
    h.onSessionRenamed = [](void* u, size_t n, const char* s) {
      static_cast<Recorder*>(u)->calls.push_back("session " + std::string(s, n));
    };
    h.onLayoutChange = [](void* u, uint32_t w, size_t n, const char* s) {
      static_cast<Recorder*>(u)->calls.push_back("layout " + std::to_string(w) + " " + std::string(s, n));
    };
    h.onPause = [](void* u, uint32_t p) { static_cast<Recorder*>(u)->calls.push_back("pause " + std::to_string(p)); };
  }

  std::string row(Terminal& term, int r) { return testing_support::rowText(term, r); }
};

TEST_F(ControlModeFixture, TheDcsEntryIsTakenAndAFalseOnePassesThrough) {
  feed(t, "\033P1000p");
  EXPECT_EQ(t.controlModeParser.controlState, 1u);
  EXPECT_EQ(t.controlModeParser.enteredByDcs, 1);
  EXPECT_EQ(record.calls, std::vector<std::string>{"start"});
  // The seven entry bytes are consumed by the match, so the terminal's own parser has not moved.
  EXPECT_EQ(t.sequence.parserState, kStateGround);
  feed(t, "\033\\");
  EXPECT_EQ(t.controlModeParser.controlState, 0u);

  // ESC P1000x is a DCS of its own: all seven bytes reach the parser, which
  // then takes the string up to ST; the text after it prints.
  feed(t, "\033P1000xabc\033\\ok");
  EXPECT_EQ(t.controlModeParser.controlState, 0u);
  EXPECT_EQ(row(t, 0), "ok");
}

TEST_F(ControlModeFixture, OutputLinesReachTheirPanesDecoded) {
  // Pane 4 gets what is not a three-digit octal escape: a backslash before 9, one octal digit
  // before x, and two before the newline. Each comes out as it was written, and the newline still
  // ends the line.
  feed(t, "\033P1000p%output %3 a\\033[1mb\\\\c\r\n%output %4 \\9\\0x\\12\n");
  EXPECT_EQ(row(pane3, 0), "ab\\c");
  EXPECT_NE(CellStyle::of(pane3.activeCursor->pen).flags(), 0) << "the decoded ESC [ 1 m set a rendition";
  EXPECT_EQ(row(pane4, 0), "\\9\\0x\\12");
  EXPECT_EQ(row(t, 0), "");
}

TEST_F(ControlModeFixture, UnknownPanesAreDroppedAndAnswersCached) {
  feed(t, "\033P1000p%output %9 lost\n");
  EXPECT_EQ(row(t, 0), "");
  // The unknown pane above was asked about too, and a null answer is not cached, so the count
  // starts again here.
  record.resolverAsks = 0;
  // Two notifications for pane 3 in one chunk: one question.
  feed(t, "%output %3 one\n%output %3 two\n");
  EXPECT_EQ(record.resolverAsks, 1);
  EXPECT_EQ(row(pane3, 0), "onetwo");
  // The owner's output callback clears the cache: the next byte asks again.
  t.resolvedTerminal = nullptr;  // what the read loop does before the callback
  t.resolvedPaneNumber = 0;
  // The reader is still in control mode from the first feed, so the line needs no new entry; only
  // the cached terminal is gone.
  feed(t, "%output %3 x\n");
  EXPECT_EQ(record.resolverAsks, 2);
}

TEST_F(ControlModeFixture, BlocksNestAndExitEndsOnlyABeginEntry) {
  // Without a DCS the seven matched bytes are put back into the line buffer, so this one line both
  // starts control mode and opens a block: the state goes from 0 through 1 to 2.
  feed(t, "%begin 1 2 3\n");
  EXPECT_EQ(t.controlModeParser.controlState, 2u);
  EXPECT_EQ(t.controlModeParser.enteredByDcs, 0);
  // The inner %begin raises the depth to 2 and its %end, whose pair is not the block's own, lowers
  // it to 1. Neither is reported as a line; only "listed" is.
  feed(t, "%begin 4 5 6\nlisted\n%end 4 5 6\n");
  EXPECT_EQ(t.controlModeParser.controlState, 2u);
  feed(t, "%end 1 2 3\n");
  EXPECT_EQ(t.controlModeParser.controlState, 1u);
  feed(t, "%exit\n");
  EXPECT_EQ(t.controlModeParser.controlState, 0u);
  EXPECT_EQ(record.calls, (std::vector<std::string>{"start", "line 6 listed", "block end", "exit"}));
  EXPECT_EQ(row(t, 0), "");

  record.calls.clear();
  feed(t, "\033P1000p%exit\n");
  // After a DCS entry %exit calls the hook but leaves the state at 1, because only ESC backslash
  // closes that kind of entry.
  EXPECT_EQ(t.controlModeParser.controlState, 1u);
  EXPECT_EQ(record.calls, (std::vector<std::string>{"start", "exit"}));
}

// A block ends at the %end or %error of its own "time number" pair: output
// lines that look like block lines cannot hold it open, and the nesting they
// count stops at a bound instead of overflowing.
TEST_F(ControlModeFixture, ABlockEndsAtItsOwnEndLine) {
  const struct {
    const char* name;
    std::string stream;
    uint32_t state;
    std::vector<std::string> calls;
  } cases[] = {
      {"output opening a block", "%begin 1 1 1\n%begin 9 9 9\n%end 1 1 1\n%exit\n", 0,
       {"start", "block end", "exit"}},
      {"an error line of its own", "%begin 5 6 1\n%begin 9 9 9\n%begin 8 8 8\n%error 5 6 1\n", 1,
       {"start", "block end"}},
      {"another block's end is output", "%begin 1 1 1\n%end 2 2 2\n", 2, {"start", "line 10 %end 2 2 2"}},
      {"an inner block ends first", "%begin 1 2 3\n%begin 4 5 6\n%end 4 5 6\nkept\n%end 1 2 3\n", 1,
       {"start", "line 4 kept", "block end"}},
  };
  // The copy carries the flags and hooks from SetUp. Cases may finish inside control mode or
  // inside a block, so each one starts from this copy.
  const TmuxControlParser start = t.controlModeParser;
  for (const auto& c : cases) {
    t.controlModeParser = start;
    record.calls.clear();
    feed(t, c.stream);
    EXPECT_EQ(t.controlModeParser.controlState, c.state) << c.name;
    EXPECT_EQ(record.calls, c.calls) << c.name;
  }
}

TEST_F(ControlModeFixture, BlockNestingIsBounded) {
  std::string stream = "%begin 1 1 1\n";
  // Counted without a bound, these lines would bring the depth to 3001.
  for (int i = 0; i < 3000; ++i) stream += "%begin 9 9 9\n";
  feed(t, stream);
  EXPECT_EQ(t.controlModeParser.blockDepth, kTmuxBlockDepthLimit);
  // The matching pair closes the block at once, whatever the depth, so a single %end is enough
  // before %exit.
  feed(t, "%end 1 1 1\n%exit\n");
  EXPECT_EQ(t.controlModeParser.controlState, 0u);
}

TEST_F(ControlModeFixture, ALongLineReachesTheNotificationCut) {
  // The newline finds no room in the full buffer but still ends the line, so the hook gets the
  // first 8191 bytes and the rest are dropped.
  feed(t, "%begin 1 1 1\n" + std::string(9000, 'x') + "\n");
  ASSERT_EQ(record.calls.size(), 2u);
  EXPECT_EQ(record.calls[1].substr(0, 10), "line 8191 ");
}

TEST_F(ControlModeFixture, Notifications) {
  feed(t, "\033P1000p");
  record.calls.clear();
  // The rows cover a missing number, a missing marker, and a number above the limit: 99999999 is
  // reported as 16777216.
  struct Case {
    const char* line;
    const char* call;  // null: none
  } cases[] = {
      {"%window-add @7", "add 7"},
      {"%window-add @", nullptr},
      {"%window-add 7", nullptr},
      {"%window-close @99999999", "close 16777216"},
      {"%unlinked-window-close @2", "close 2"},
      {"%window-renamed @3 new name", "renamed 3 new name"},
      {"%session-renamed $1 work", "session work"},
      {"%session-renamed  other", "session other"},
      {"%layout-change @1 b25d,80x24,0,0 b25d,80x24,0,0 *", "layout 1 b25d,80x24,0,0"},
      {"%pause %12", "pause 12"},
      {"%pause %", nullptr},
      {"%unknown thing", nullptr},
  };
  for (const Case& c : cases) {
    record.calls.clear();
    // The carriage return is stripped with the newline; otherwise it would show up at the end of
    // the renamed and session texts.
    feed(t, std::string(c.line) + "\r\n");
    if (c.call == nullptr) {
      EXPECT_TRUE(record.calls.empty()) << c.line;
    } else {
      EXPECT_EQ(record.calls, std::vector<std::string>{c.call}) << c.line;
    }
  }
  // This notification has no hook; its effect is the pane that later output is delivered to.
  feed(t, "%window-pane-changed @1 %4\n");
  EXPECT_EQ(t.controlModeParser.outputPane, 4u);
}

TEST_F(ControlModeFixture, AFullResetKeepsTheReader) {
  feed(t, "\033P1000p");
  feed(t, "%output %3 \033c\n");  // a raw ESC is held; the reset here is tmux's own data
  // The reset must not touch the reader, or the rest of the tmux stream would print as plain text
  // on this terminal.
  t.fullReset();
  EXPECT_EQ(t.controlModeParser.controlState, 1u);
  EXPECT_EQ(t.controlModeParser.recognizeStart, 1);
}

TEST(ControlModeBypassed, WithTheFlagsClearTheLinesShowVerbatim) {
  Terminal t;
  // Here the line ends reach the screen as well, so each needs its carriage return for the next
  // row to start at column 0.
  feed(t, "%begin 1 2 3\r\n%output %3 hi\r\n%exit\r\n");
  EXPECT_EQ(testing_support::rowText(t, 0), "%begin 1 2 3");
  EXPECT_EQ(testing_support::rowText(t, 1), "%output %3 hi");
  EXPECT_EQ(testing_support::rowText(t, 2), "%exit");
  EXPECT_EQ(t.controlModeParser.controlState, 0u);
}

}  // namespace
}  // namespace talvenrik
