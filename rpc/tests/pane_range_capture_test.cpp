// pane.capture by rows, tail and last command: absolute rows over the
// scrollback and the screen, whole characters, refusals that change nothing.

#include "rpc/pane_range_capture.h"

#include <gtest/gtest.h>

#include "rpc/pane_capture.h"
#include "rpc/tests/pane_fixture.h"

namespace talvenrik {
namespace {

using testing_support::errorOf;
using testing_support::feed;
using testing_support::requestWith;
using testing_support::resultOf;

// Ten scrollback lines "line 0".."line 9" over a 4-row screen showing
// "line 10".."line 12" and the cursor on the last row.
std::unique_ptr<Terminal> tenLinesBack() {
  auto t = std::make_unique<Terminal>();
  EXPECT_TRUE(t->resize(4, 20, false));
  for (int i = 0; i < 13; ++i) feed(*t, "line " + std::to_string(i) + "\r\n");
  return t;
}

std::string summary(const JsonValue& reply) {
  const JsonValue* result = resultOf(reply);
  if (result == nullptr) return errorOf(reply);
  return std::to_string(static_cast<int>(result->find("first")->number)) + ".." +
         std::to_string(static_cast<int>(result->find("last")->number)) + "/" +
         std::to_string(static_cast<int>(result->find("totalRows")->number)) +
         (result->find("complete")->boolean ? " complete " : " cut ") + result->find("text")->string;
}

TEST(PaneRangeCapture, ReadsAbsoluteRowsBySource) {
  struct Case {
    const char* params;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"source":"rows","start":-5,"end":2})", "0..2/14 complete line 0\nline 1\nline 2\n"},
      {R"({"source":"rows","start":9,"end":11})", "9..11/14 complete line 9\nline 10\nline 11\n"},
      {R"({"source":"rows","start":12,"end":99})", "12..13/14 complete line 12\n\n"},
      {R"({"source":"rows","start":2.9,"end":3.9})", "2..3/14 complete line 2\nline 3\n"},
      {R"({"source":"tail","lines":2})", "12..13/14 complete line 12\n\n"},
      {R"({"source":"tail","lines":500})",
       "0..13/14 complete line 0\nline 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\n"
       "line 10\nline 11\nline 12\n\n"},
      {R"({"source":"rows","start":14,"end":20})", "-32003 the requested rows are outside the retained buffer"},
      {R"({"source":"rows","start":5,"end":4})", "-32003 the requested rows are outside the retained buffer"},
      {R"({"source":"screen","lines":3})", "-32602 source requires only its own range parameters"},
      {R"({"source":"rows","start":1})", "-32602 source requires only its own range parameters"},
      {R"({"source":"rows","start":1,"end":2,"lines":1})", "-32602 source requires only its own range parameters"},
      {R"({"source":"tail","lines":1,"end":2})", "-32602 source requires only its own range parameters"},
      {R"({"source":"last-command","lines":1})", "-32602 source requires only its own range parameters"},
      {R"({"source":"everything"})", "-32602 source requires only its own range parameters"},
      {R"({"source":"last-command"})", "-32003 the session has no command output marked with OSC 133"},
  };
  for (const Case& c : cases) {
    auto t = tenLinesBack();
    JsonValue reply;
    paneCaptureRequest(reply, *t, 5, requestWith(c.params));
    EXPECT_EQ(summary(reply), c.expected) << c.params;
  }
}

TEST(PaneRangeCapture, ScreenWithoutRangeIsTheScreenLayout) {
  auto t = tenLinesBack();
  JsonValue reply;
  paneCaptureRequest(reply, *t, 5, requestWith(R"({"pane":5})"));
  const JsonValue* result = resultOf(reply);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->toJson(), buildPaneCaptureLayout(*t, 5).toJson());
  EXPECT_EQ(result->find("text")->string, "line 10\nline 11\nline 12\n\n");
}

TEST(PaneRangeCapture, WritesEachCellsWholeText) {
  // Combining marks and clusters come out whole, from the history and from
  // the screen alike; a wide character once.
  auto t = std::make_unique<Terminal>();
  ASSERT_TRUE(t->resize(3, 20, false));
  const std::string row = "e\xcc\x81 a\xcc\x81\xcc\x82 \xe6\xbc\xa2x";
  feed(*t, row + "\r\n\r\n\r\n" + row);
  JsonValue reply;
  paneCaptureRequest(reply, *t, 1, requestWith(R"({"source":"tail","lines":4})"));
  EXPECT_EQ(summary(reply), "0..3/4 complete " + row + "\n\n\n" + row + "\n");
}

TEST(PaneRangeCapture, LastCommandReadsFromTheOutputMarkToTheNextPrompt) {
  auto t = tenLinesBack();
  // Output began on history line 8; a prompt starts on screen row 1 (line 11).
  t->scrollback->lineAt(8)->promptMarks = 0x4;
  t->grid->rowMeta(t->activeBuffer, 1)->promptMarks = 0x1;
  JsonValue reply;
  paneCaptureRequest(reply, *t, 1, requestWith(R"({"source":"last-command"})"));
  EXPECT_EQ(summary(reply), "8..10/14 complete line 8\nline 9\nline 10\n");
}

TEST(PaneRangeCapture, StopsAfterTheRowThatPassesTheLimit) {
  // 1000 columns of three-byte characters: each row is 3001 bytes with its
  // line feed, and row 349 is the first to take the text past 1048575.
  auto t = testing_support::fullScreen(400, 1000);
  JsonValue reply;
  paneCaptureRequest(reply, *t, 1, requestWith(R"({"source":"rows","start":0,"end":399})"));
  const JsonValue* result = resultOf(reply);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->find("last")->number, 349);
  EXPECT_FALSE(result->find("complete")->boolean);
  EXPECT_EQ(result->find("text")->string.size(), 350u * 3001);
}

}  // namespace
}  // namespace talvenrik
