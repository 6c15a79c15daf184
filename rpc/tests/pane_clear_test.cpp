// pane.clear on a real terminal: what each command leaves on the screen and in
// the history, and what the program is sent.

#include "rpc/pane_clear.h"

#include <gtest/gtest.h>

#include "rpc/pane_range_capture.h"
#include "rpc/pane_search.h"
#include "rpc/tests/pane_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;
using testing_support::requestWith;
using testing_support::resultOf;

struct SentBytes {
  std::string bytes;
  PaneWriter writer() {
    return PaneWriter{[](void* context, const uint8_t* data, size_t length) {
                        static_cast<SentBytes*>(context)->bytes.append(reinterpret_cast<const char*>(data), length);
                      },
                      this};
  }
};

// Counts what the terminal tells its owner of clears.
struct ClearCount final : TerminalClearHook {
  void cleared() override { ++told; }
  int told = 0;
};

// Every retained row (history, then screen) as text.
std::string allRows(Terminal& t) {
  JsonValue reply;
  paneCaptureRequest(reply, t, 1, requestWith(R"({"source":"rows","start":0,"end":100000})"));
  const JsonValue* result = resultOf(reply);
  return result != nullptr ? result->find("text")->string : "error";
}

// "line 0".."line 6" in the history of a 4-row screen showing "line 7",
// "line 8", "line 9" and "$ prompt" with the cursor after the prompt.
std::unique_ptr<Terminal> shellSession() {
  auto t = std::make_unique<Terminal>();
  EXPECT_TRUE(t->resize(4, 20, false));
  for (int i = 0; i < 10; ++i) feed(*t, "line " + std::to_string(i) + "\r\n");
  feed(*t, "$ prompt");
  return t;
}

std::string clear(Terminal& t, SentBytes& sent, const char* command) {
  JsonValue reply;
  paneClear(reply, t, sent.writer(), 4, requestWith(std::string("{\"pane\":4,\"command\":\"") + command + "\"}"));
  return reply.toJson();
}

TEST(PaneClear, RepliesWithTheCommandAsGiven) {
  for (const char* command : {"buffer", "scrollback", "screen", "previous-mark"}) {
    auto t = shellSession();
    SentBytes sent;
    EXPECT_EQ(clear(*t, sent, command),
              std::string(R"({"jsonrpc":"2.0","id":7,"result":{"pane":4,"command":")") + command + "\"}}");
  }
}

TEST(PaneClear, EachCommandLeavesItsRowsAndSendsWhatItMust) {
  struct Case {
    const char* command;
    bool alternate;
    const char* rows;
    const char* sent;
    int ownerTold;  // clears of the screen or history the owner hears of
  };
  const Case cases[] = {
      // The cursor line stays at the top; the shell is asked to redraw.
      {"buffer", false, "$ prompt\n\n\n\n", "\x0c", 1},
      {"previous-mark", false, "$ prompt\n\n\n\n", "\x0c", 1},  // no committed prompt above: the same
      {"scrollback", false, "line 7\nline 8\nline 9\n$ prompt\n", "", 1},
      // The rows above the cursor go into the history.
      {"screen", false, "line 0\nline 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\n"
                        "$ prompt\n\n\n\n", "", 0},
  };
  for (const Case& c : cases) {
    ClearCount owner;
    auto t = shellSession();
    t->installClearHook(&owner);
    SentBytes sent;
    (void)clear(*t, sent, c.command);
    EXPECT_EQ(allRows(*t), c.rows) << c.command;
    EXPECT_EQ(sent.bytes, c.sent) << c.command;
    EXPECT_EQ(owner.told, c.ownerTold) << c.command;
  }
}

TEST(PaneClear, OnTheAlternateScreenOnlyTheProgramIsAsked) {
  for (const char* command : {"buffer", "screen", "previous-mark"}) {
    ClearCount owner;
    auto t = shellSession();
    t->installClearHook(&owner);
    feed(*t, "\x1b[?1049h\x1b[Hfull-screen");
    const std::string before = allRows(*t);
    SentBytes sent;
    (void)clear(*t, sent, command);
    EXPECT_EQ(allRows(*t), before) << command;
    EXPECT_EQ(sent.bytes, "\x0c") << command;
    EXPECT_EQ(owner.told, 0) << command;
  }
}

TEST(PaneClear, ScreenWithTheCursorOnTheFirstRowChangesNothing) {
  auto t = shellSession();
  feed(*t, "\x1b[H");
  const std::string before = allRows(*t);
  SentBytes sent;
  (void)clear(*t, sent, "screen");
  EXPECT_EQ(allRows(*t), before);
  EXPECT_EQ(sent.bytes, "");
}

TEST(PaneClear, ScrollbackLeavesNothingToSearch) {
  auto t = shellSession();
  JsonValue reply;
  paneSearch(reply, *t, requestWith(R"({"pattern":"line"})"));
  EXPECT_EQ(resultOf(reply)->find("matches")->elements.size(), 7u);
  SentBytes sent;
  (void)clear(*t, sent, "scrollback");
  paneSearch(reply, *t, requestWith(R"({"pattern":"line"})"));
  EXPECT_TRUE(resultOf(reply)->find("matches")->elements.empty());
}

TEST(PaneClear, ScrollbackLeavesLaterEditsOfWideCharactersAlone) {
  // The row marks that say a row holds wide characters stay: a deletion on
  // the second half of a wide character after the clear repairs it as it
  // would without the clear.
  const std::string screen = "a\xe6\xbc\xa2z\r\nb\xe6\xbc\xa2y\x1b[1;3H";
  Terminal untouched;
  feed(untouched, screen + "\x1b[P");
  Terminal cleared;
  feed(cleared, screen);
  SentBytes sent;
  (void)clear(cleared, sent, "scrollback");
  feed(cleared, "\x1b[P");
  EXPECT_EQ(allRows(cleared), allRows(untouched));
}

TEST(PaneClear, PreviousMarkRemovesTheRowsSinceTheLastCommittedPrompt) {
  // A committed prompt on history line 5: lines 5..9 (up to the cursor's row)
  // go, what stood from the cursor's row on moves up, and history lines come
  // back down onto the screen above it.
  ClearCount owner;
  auto t = shellSession();
  t->installClearHook(&owner);
  t->scrollback->lineAt(5)->promptMarks = kCommittedPromptMark;
  SentBytes sent;
  (void)clear(*t, sent, "previous-mark");
  EXPECT_EQ(owner.told, 1);
  EXPECT_EQ(allRows(*t), "line 0\nline 1\nline 2\nline 3\nline 4\n$ prompt\n");
  EXPECT_EQ(t->scrollbackCount, 2);
  EXPECT_EQ(t->activeCursor->row, 3);
  EXPECT_EQ(sent.bytes, "");
}

TEST(PaneClear, PreviousMarkOnTheScreenMovesOnlyScreenRows) {
  auto t = shellSession();
  t->grid->rowMeta(t->activeBuffer, 1)->promptMarks = kCommittedPromptMark;  // "line 8"
  SentBytes sent;
  (void)clear(*t, sent, "previous-mark");
  EXPECT_EQ(allRows(*t), "line 0\nline 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\n$ prompt\n");
  EXPECT_EQ(t->scrollbackCount, 5);
  EXPECT_EQ(t->activeCursor->row, 3);
}

TEST(PaneClear, FindPreviousMarkRowLooksAboveTheRow) {
  auto t = shellSession();
  t->scrollback->lineAt(2)->promptMarks = kCommittedPromptMark;
  t->grid->rowMeta(t->activeBuffer, 1)->promptMarks = kCommittedPromptMark;  // absolute 8
  struct Case {
    int32_t row;
    int32_t found;
  };
  for (const Case c : {Case{12, 8}, Case{9, 8}, Case{8, 2}, Case{3, 2}, Case{2, -1}, Case{0, -1}, Case{500, 8}}) {
    EXPECT_EQ(findPreviousMarkRow(t.get(), c.row), c.found) << c.row;
  }
  EXPECT_EQ(findPreviousMarkRow(nullptr, 5), -1);
}

}  // namespace
}  // namespace talvenrik
