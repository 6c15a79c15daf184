// The screen text of pane.capture: rows as a user sees them, whole characters,
// the text of placed blocks where it shows, and the cut of very large screens.

#include "rpc/pane_capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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

// A client that lays rich text out itself, with cells of 8 x 16 pixels
// (in 64ths), whose facts the terminal now holds.
void measuringClientFacts(Terminal& t) {
  auto facts = std::make_shared<TypographyFacts>();
  facts->cellWidth = 512;
  facts->cellHeight = 1024;
  facts->flag = 1;
  t.installTypographyFacts(facts);
}

std::string firstRows(const std::string& text, int n) {
  size_t at = 0;
  for (int i = 0; i < n && at != std::string::npos; ++i) at = text.find('\n', at + (i > 0 ? 1 : 0));
  return text.substr(0, at);
}

TEST(PaneCaptureLayout, PlacedBlocksShowTheirTextWhereTheirRectanglesLetIt) {
  struct Case {
    const char* name;
    const char* output;
    const char* rows;  // the first three rows
    const char* visible;
  };
  const Case cases[] = {
      {"a whole block", "\x1b]7404;a=p:i=7:w=10:h=2;{\\rtf1 Hello}\x1b\\X", "Hello\n\nX",
       "[{\"first\":0,\"end\":5,\"row\":0,\"column\":0}]"},
      // Cells outside the rectangles show the terminal's own; text that
      // falls in no rectangle is not shown.
      {"rectangles", "abcdefghij\r\x1b]7404;a=p:w=10:h=2:r=0,0,3,1,5,1,5,1;{\\rtf1 Hello world}\x1b\\",
       "Heldefghij\n\n", "[{\"first\":0,\"end\":3,\"row\":0,\"column\":0}]"},
      {"two lines", "\x1b]7404;a=p:w=5:h=2;{\\rtf1 Hello\\line World}\x1b\\", "Hello\nWorld\n",
       "[{\"first\":0,\"end\":5,\"row\":0,\"column\":0},{\"first\":6,\"end\":11,\"row\":1,\"column\":0}]"},
  };
  for (const Case& c : cases) {
    Terminal t;
    feed(t, c.output);
    pruneBlocksAfterScreenChange(t);
    const JsonValue result = buildPaneCaptureLayout(t, 1);
    EXPECT_EQ(firstRows(result.find("text")->string, 3), c.rows) << c.name;
    EXPECT_TRUE(result.find("complete")->boolean) << c.name;
    const JsonValue& blocks = result.find("richText")->find("blocks")->elements.at(0);
    EXPECT_EQ(blocks.find("visible")->toJson(), c.visible) << c.name;
    EXPECT_FALSE(blocks.find("shaped")->boolean) << c.name;
    EXPECT_EQ(blocks.find("lines")->toJson(), "[]") << c.name;
    // Text without a font table names no font.
    const JsonValue& run = blocks.find("runs")->elements.at(0);
    EXPECT_EQ(run.find("family")->string, "") << c.name;
    EXPECT_EQ(run.find("familyClass")->string, "sans-serif") << c.name;
  }
}

TEST(PaneCaptureLayout, ABlockListsItsGeometryTextAndRuns) {
  Terminal t;
  feed(t,
       "\n\x1b[3C\x1b]7404;a=p:i=9:w=6:h=2:r=0,0,6,2;{\\rtf1{\\fonttbl{\\f0\\fswiss Sans;}{\\f1\\fmodern Mono;}}"
       "{\\colortbl;\\red255\\green0\\blue0;}A{\\b\\f1\\cf1 B}\\u8232?C}\x1b\\");
  const JsonValue result = buildPaneCaptureLayout(t, 4);
  const JsonValue& richText = *result.find("richText");
  EXPECT_EQ(richText.find("layoutPending")->toJson(), "false");
  const JsonValue& block = richText.find("blocks")->elements.at(0);
  const std::string json = block.toJson();
  EXPECT_EQ(json.substr(0, json.find(",\"visible\"")),
            "{\"id\":9,\"serial\":" + std::to_string(t.placedBlocks[0][0].serial) +
                ",\"typographyEpoch\":0,\"row\":1,\"column\":3,\"width\":6,\"height\":2,\"viewportTop\":0,"
                "\"visibleRects\":[{\"x\":0,\"y\":0,\"width\":6,\"height\":2}],\"shaped\":false,\"text\":\"AB\\nC\"");
  EXPECT_EQ(block.find("colors")->toJson(),
            "[{\"red\":0,\"green\":0,\"blue\":0},{\"red\":255,\"green\":0,\"blue\":0}]");
  const std::vector<JsonValue>& runs = block.find("runs")->elements;
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].toJson(),
            "{\"first\":0,\"end\":1,\"halfPoints\":24,\"color\":0,\"background\":0,\"bold\":false,\"italic\":false,"
            "\"underline\":false,\"strikethrough\":false,\"family\":\"Sans\",\"familyClass\":\"sans-serif\"}");
  EXPECT_EQ(runs[1].find("family")->string, "Mono");
  EXPECT_EQ(runs[1].find("familyClass")->string, "monospace");
  EXPECT_TRUE(runs[1].find("bold")->boolean);
  EXPECT_EQ(runs[1].find("color")->number, 1);
  // The line separator never reaches the screen text.
  EXPECT_EQ(firstRows(result.find("text")->string, 3), "\n   AB\n   C");
}

TEST(PaneCaptureLayout, ABlockAMeasuringClientHasNotShapedYetIsPending) {
  Terminal t;
  feed(t, "\x1b]7404;a=p:i=7:w=10:h=2;{\\rtf1 Hello}\x1b\\");
  measuringClientFacts(t);
  const JsonValue result = buildPaneCaptureLayout(t, 1);
  EXPECT_FALSE(result.find("complete")->boolean);
  const JsonValue& richText = *result.find("richText");
  EXPECT_TRUE(richText.find("layoutPending")->boolean);
  EXPECT_EQ(richText.find("cellWidth")->number, 8);
  EXPECT_EQ(richText.find("cellHeight")->number, 16);
  EXPECT_EQ(richText.find("blocks")->elements.at(0).find("visible")->toJson(), "[]");
  EXPECT_EQ(richText.find("blocks")->elements.at(0).find("typographyEpoch")->number, 1);
  // The cells it covers add nothing while it waits.
  EXPECT_EQ(firstRows(result.find("text")->string, 1), "");
}

TEST(PaneCaptureLayout, ABlockCutWithAnEllipsisIsNeverPending) {
  Terminal t;
  feed(t, "\x1b]7404;a=p:i=7:w=10:h=2:o=e;{\\rtf1 Hello}\x1b\\");
  measuringClientFacts(t);
  const JsonValue result = buildPaneCaptureLayout(t, 1);
  const JsonValue& richText = *result.find("richText");
  EXPECT_FALSE(richText.find("layoutPending")->boolean);
  EXPECT_NE(richText.find("blocks")->elements.at(0).find("visible")->toJson(), "[]");
  EXPECT_EQ(firstRows(result.find("text")->string, 1), "Hello");
}

}  // namespace
}  // namespace talvenrik
