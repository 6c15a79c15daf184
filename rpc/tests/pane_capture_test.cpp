// The screen text of pane.capture: rows as a user sees them, whole characters,
// and the cut of very large screens.

#include "rpc/pane_capture.h"

#include <gtest/gtest.h>

#include "rpc/tests/pane_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;
using testing_support::fullScreen;

TEST(PaneCaptureLayout, BlankScreenIsOneNewlinePerRowAndComplete) {
  Terminal t;
  const JsonValue result = buildPaneCaptureLayout(t, 3);
  EXPECT_EQ(result.toJson(),
            "{\"pane\":3,\"rows\":24,\"columns\":80,\"complete\":true,\"text\":\"" + [] {
              std::string s;
              for (int i = 0; i < 24; ++i) s += "\\n";
              return s;
            }() + "\",\"richText\":{\"offsetUnit\":\"unicode-scalar\",\"coordinateUnit\":\"point\","
                  "\"layoutPending\":false,\"cellWidth\":0,\"cellHeight\":0,\"blocks\":[]}}");
}

TEST(PaneCaptureLayout, RowsKeepWholeCharactersAndDropTrailingBlanks) {
  struct Case {
    const char* output;
    const char* firstRow;
  };
  const Case cases[] = {
      {"ab\x1b[1;10Hc", "ab       c"},                      // empty cells inside a row are spaces
      {"\xe6\xbc\xa2x", "\xe6\xbc\xa2x"},                    // a wide character once, from its lead
      {"e\xcc\x81!", "e\xcc\x81!"},                          // a combining mark follows its base
      {"a\xcc\x81\xcc\x82z", "a\xcc\x81\xcc\x82z"},          // a cluster with all its code points
      {"x   \x1b[K", "x"},                                   // trailing blanks go
  };
  for (const Case& c : cases) {
    Terminal t;
    feed(t, c.output);
    const PaneCapture capture = capturePane(t);
    const std::string first = capture.text.substr(0, capture.text.find('\n'));
    EXPECT_EQ(first, c.firstRow) << c.output;
    EXPECT_EQ(capture.rowEnds.size(), 24u);
    EXPECT_EQ(capture.rowEnds[0], first.size());
  }
}

TEST(PaneCaptureLayout, TextIsCutAfterTheRowThatReachesTheLimit) {
  // 1000 columns of 3 bytes: row r ends at 3001 r + 3000, and row 349 is the
  // first to reach 1048575.
  struct Case {
    int32_t rows;
    bool complete;
    size_t length;
  };
  const Case cases[] = {
      {400, false, 349 * 3001 + 3000 + 1},  // cut inside the screen
      {350, true, 350 * 3001},              // only the last row passes: whole
  };
  for (const Case& c : cases) {
    auto t = fullScreen(c.rows, 1000);
    const JsonValue result = buildPaneCaptureLayout(*t, 1);
    EXPECT_EQ(result.find("complete")->boolean, c.complete) << c.rows;
    const std::string& text = result.find("text")->string;
    EXPECT_EQ(text.size(), c.length) << c.rows;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.substr(text.size() - 4), "\xe2\x82\xac\n");
  }
}

}  // namespace
}  // namespace talvenrik
