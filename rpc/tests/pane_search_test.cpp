// pane.search over real scrollback: what matches where, counted in cells.

#include "rpc/pane_search.h"

#include <gtest/gtest.h>

#include "rpc/tests/pane_fixture.h"

namespace talvenrik {
namespace {

using testing_support::errorOf;
using testing_support::feed;
using testing_support::requestWith;
using testing_support::resultOf;
using testing_support::terminalWithHistory;

// "line:start-end" per match, then "+" when truncated.
std::string matchesOf(const JsonValue& reply) {
  const JsonValue* result = resultOf(reply);
  // A refused search comes out as "error" with its code and message, so a wrong refusal shows up
  // in the text comparison and the lines below never read through a null result.
  if (result == nullptr) return "error " + errorOf(reply);
  std::string out;
  for (const JsonValue& m : result->find("matches")->elements) {
    // Each match ends in a space, the last one included, so expected texts need it as well: two
    // matches read "1:0-1 2:0-1 ". An empty text therefore means a result with no matches that was
    // not truncated.
    out += std::to_string(static_cast<int64_t>(m.find("line")->number)) + ":" +
           std::to_string(static_cast<int64_t>(m.find("startCell")->number)) + "-" +
           std::to_string(static_cast<int64_t>(m.find("endCell")->number)) + " ";
  }
  if (result->find("truncated")->boolean) out += "+";
  return out;
}

// Builds a new terminal of the default 80 columns for each call, with the lines already pushed off
// the screen into the scrollback. Line numbers in the answer are thus indexes into `lines`, as
// long as no line is wider than 80 cells or holds a line break.
std::string search(const std::vector<std::string>& lines, std::string_view params) {
  auto t = terminalWithHistory(lines);
  JsonValue reply;
  paneSearch(reply, *t, requestWith(params));
  return matchesOf(reply);
}

// The end cell is one past the cell where the last matched character starts. "marker-42" after the
// seven cells of "$ echo " gives 7-16. A lone wide character gives 0-1, although the character
// after it starts at cell 2.
TEST(PaneSearch, FindsMatchesInCellsOfLogicalLines) {
  struct Case {
    std::vector<std::string> lines;
    const char* params;
    const char* matches;
  };
  const std::string longLine = std::string(79, 'a') + "XYZ";
  const Case cases[] = {
      {{"$ echo marker-42", "marker-42", "1 2 3"}, R"({"pattern":"marker-4[0-9]"})", "0:7-16 1:0-9 "},
      {{"marker-42"}, R"({"pattern":"MARKER-42"})", "0:0-9 "},
      {{"marker-42"}, R"({"pattern":"MARKER-42","caseSensitive":true})", ""},
      {{"marker-42"}, R"({"pattern":"MARKER-42","caseSensitive":"yes"})", "0:0-9 "},
      // Precomposed and combining spellings find each other.
      {{"caf\xc3\xa9!"}, "{\"pattern\":\"fe\xcc\x81!\"}", "0:2-5 "},
      {{"cafe\xcc\x81!"}, "{\"pattern\":\"f\xc3\xa9!\"}", "0:2-5 "},
      // A wide character uses up two cell numbers.
      {{"\xe6\xbc\xa2x"}, R"({"pattern":"x"})", "0:2-3 "},
      {{"\xe6\xbc\xa2x"}, "{\"pattern\":\"\xe6\xbc\xa2\"}", "0:0-1 "},
      // Empty cells inside a line read as spaces.
      {{"a\x1b[3Cb"}, R"({"pattern":"a   b"})", "0:0-5 "},
      // Empty matches record nothing.
      {{"abc"}, R"({"pattern":"x*"})", ""},
      // A wrapped line is one logical line numbered across its rows.
      {{longLine, "next"}, R"({"pattern":"XYZ"})", "0:79-82 "},
      {{longLine, "next"}, R"({"pattern":"next"})", "1:0-4 "},
      // The range.
      {{"x", "x", "x", "x"}, R"({"pattern":"x","from":1,"to":3})", "1:0-1 2:0-1 "},
      {{"x", "x"}, R"({"pattern":"x","from":1,"to":1})", ""},
      {{"x"}, R"({"pattern":"x","from":5000,"to":6000})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(search(c.lines, c.params), c.matches) << c.params;
}

TEST(PaneSearch, StopsAtTheMatchLimit) {
  struct Case {
    size_t count;
    size_t recorded;
    bool truncated;
  };
  // `truncated` says that a further match existed, not that the limit was reached: with 257
  // matches the last is dropped and the flag is set, while exactly 256 fit and leave it false.
  for (const Case& c : {Case{257, 256, true}, Case{256, 256, false}}) {
    auto t = terminalWithHistory({std::string(c.count, 'x')});
    JsonValue reply;
    paneSearch(reply, *t, requestWith(R"({"pattern":"x"})"));
    const JsonValue* result = resultOf(reply);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->find("matches")->elements.size(), c.recorded);
    EXPECT_EQ(result->find("truncated")->boolean, c.truncated);
    // The last one recorded is cell 255, on the fourth row of the wrapped line.
    EXPECT_EQ(result->find("matches")->elements.back().find("startCell")->number, 255);
  }
}

// The pattern's type and length are checked first, then the range, and only then is the pattern
// compiled. A request with several mistakes gets the error of the earliest check.
TEST(PaneSearch, RefusesBadParametersInOrder) {
  const std::string patternError = "-32602 pattern is a regular expression of 1 to 127 bytes";
  const std::string rangeError = "-32602 from and to are line numbers, from at most to";
  const std::string compileError = "-32602 pattern does not compile";
  struct Case {
    std::string params;
    std::string error;
  };
  const Case cases[] = {
      {R"({})", patternError},
      {R"({"pattern":""})", patternError},
      {R"({"pattern":7})", patternError},
      {"{\"pattern\":\"" + std::string(128, 'a') + "\"}", patternError},
      {"{\"pattern\":\"" + std::string(127, 'a') + "\"}", ""},
      {R"({"pattern":"(","from":-1})", rangeError},  // the range is checked before the pattern compiles
      {R"({"pattern":"x","from":5.5})", rangeError},
      {R"({"pattern":"x","from":"3"})", rangeError},
      {R"({"pattern":"x","to":9000000000000001})", rangeError},
      {R"({"pattern":"x","from":10,"to":9})", rangeError},
      {R"({"pattern":"("})", compileError},
      {R"({"pattern":"a{1001}"})", compileError},
      {R"({"pattern":"x","from":9000000000000000,"to":9e15})", ""},
      {R"({"pattern":"x","from":5})", rangeError},  // "to" defaults to the next line number
  };
  // One short history serves the whole table. The last case depends on that: `from` is 5, while
  // the default `to` lies just after the few retained lines, so the range runs backwards.
  auto t = terminalWithHistory({"x"});
  for (const Case& c : cases) {
    JsonValue reply;
    paneSearch(reply, *t, requestWith(c.params));
    EXPECT_EQ(errorOf(reply), c.error) << c.params;
    // An empty expected error stands for an accepted request, whose reply has no "error" member to
    // look into.
    if (!c.error.empty()) {
      EXPECT_EQ(reply.find("error")->find("data")->toJson(), "{\"kind\":\"bad_request\"}");
    }
  }
}

// The text never leaves the screen, so a search that also read the screen would find it. Comparing
// the whole reply also fixes the order of its members and the starting epoch of 0.
TEST(PaneSearch, ReadsTheScrollbackOnlyAndReportsTheEpoch) {
  Terminal t;
  feed(t, "on-screen-only");
  JsonValue reply;
  paneSearch(reply, t, requestWith(R"({"pattern":"on-screen"})"));
  EXPECT_EQ(reply.toJson(), R"({"jsonrpc":"2.0","id":7,"result":{"epoch":0,"matches":[],"truncated":false}})");
}

}  // namespace
}  // namespace talvenrik
