#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/trigger_patterns.h"
#include "core/trigger_compiler.h"
#include "terminal/parser/terminal.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

struct Call {
  uint8_t kind;
  std::string text;
  size_t matchLength;
  std::string matched;  // the row text from the start, matchLength bytes
  int32_t start;
  int32_t end;
};

// Copies both texts out of the pointers it is given, since the row text lives in a buffer on the
// stack of matchTriggers and is gone after that call returns.
class RecordingTriggers final : public TerminalTriggerHook {
 public:
  std::vector<Call> calls;
  void triggerMatched(uint8_t kind, size_t textLength, const char* text, size_t matchLength, const char* rowText,
                      int32_t startColumn, int32_t endColumn) override {
    calls.push_back({kind, std::string(text, textLength), matchLength, std::string(rowText, matchLength), startColumn,
                     endColumn});
  }
};

struct TriggerSpec {
  uint8_t kind;
  const char* pattern;
};

// The result of compiling is ignored on purpose: a pattern that fails still takes its place in the
// table, which lets a test check that it is skipped.
std::unique_ptr<TriggerTable> makeTable(std::initializer_list<TriggerSpec> specs) {
  auto table = std::make_unique<TriggerTable>();
  table->clear();
  for (const TriggerSpec& spec : specs) {
    const int32_t i = table->triggerCount++;
    table->triggers[i].kind = spec.kind;
    std::strncpy(table->triggers[i].text, spec.pattern, kTriggerTextSize - 1);
    (void)compileBytePattern(spec.pattern, &table->triggerPatterns[i]);
  }
  return table;
}

// Sets cells through the grid without moving the cursor or feeding output, so a test must call
// matchTriggers to get a report.
void writeRow(Terminal& t, int32_t row, const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    Cell cell = defaultBlankCell;
    cell.codePoint = static_cast<uint8_t>(text[i]);
    t.grid->setCell(row, static_cast<int32_t>(i), cell);
  }
}

class OutputTriggers : public ::testing::Test {
 protected:
  void SetUp() override { t.installTriggerHook(&hook); }
  // The hook is declared after the terminal and so destroyed before it; detaching it first keeps
  // the terminal from holding a dangling pointer.
  void TearDown() override { t.installTriggerHook(nullptr); }
  Terminal t;
  RecordingTriggers hook;
};

TEST_F(OutputTriggers, MatchesAreReportedInTableOrderWithTheirColumns) {
  t.triggerTable = makeTable({{1, "er+or"}, {2, "^an"}, {3, "here$"}, {1, "absent"}, {2, "z?"}});
  writeRow(t, 2, "an errror here");
  t.matchTriggers(2);
  // Five triggers give four calls because "absent" is not in the row.
  ASSERT_EQ(hook.calls.size(), 4u);
  EXPECT_EQ(hook.calls[0].text, "er+or");
  EXPECT_EQ(hook.calls[0].matched, "errror");
  EXPECT_EQ(hook.calls[0].start, 3);
  EXPECT_EQ(hook.calls[0].end, 8);
  EXPECT_EQ(hook.calls[1].matched, "an");
  EXPECT_EQ(hook.calls[2].start, 10);
  EXPECT_EQ(hook.calls[2].end, 13);
  // An empty match counts as one column wide.
  EXPECT_EQ(hook.calls[3].start, 0);
  EXPECT_EQ(hook.calls[3].end, 0);
  EXPECT_EQ(hook.calls[3].matchLength, 1u);
}

TEST_F(OutputTriggers, OneStepBudgetBoundsTheWholeRow) {
  // Nested repeats over a long row of 'a' with no 'b' take far more than the
  // budget: the walk stops, and the triggers after it are not run.
  t.resize(24, 1024, false);
  // The second trigger would match at column 0 if it ran, so an empty list of calls shows that the
  // spent budget stopped it.
  t.triggerTable = makeTable({{1, "a*a*a*a*a*a*a*a*b"}, {1, "a"}});
  writeRow(t, 0, std::string(1024, 'a'));
  const auto start = std::chrono::steady_clock::now();
  t.matchTriggers(0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(hook.calls.empty());

  // A pattern within the budget matches on the same row.
  t.triggerTable = makeTable({{1, "a+$"}});
  // The budget belongs to one call of matchTriggers, so what the last call used up does not count
  // here.
  t.matchTriggers(0);
  ASSERT_EQ(hook.calls.size(), 1u);
  EXPECT_EQ(hook.calls[0].matchLength, 1024u);
}

// A row without a written cell has length 0 and returns before matching, although both patterns
// can match empty text. One written cell is enough for both to report.
TEST_F(OutputTriggers, AnEmptyRowRunsNoTrigger) {
  t.triggerTable = makeTable({{1, ".*"}, {1, "^"}});
  t.matchTriggers(0);
  EXPECT_TRUE(hook.calls.empty());
  writeRow(t, 0, "x");
  t.matchTriggers(0);
  EXPECT_EQ(hook.calls.size(), 2u);
}

TEST_F(OutputTriggers, APatternThatFailedToCompileIsSkipped) {
  t.triggerTable = makeTable({{1, "*bad"}, {1, "[unclosed"}, {1, "ok"}});
  ASSERT_FALSE(t.triggerTable->triggerPatterns[0].valid);
  // The row holds the broken patterns literally, so they would show up in the calls if they were
  // run as plain text.
  writeRow(t, 0, "*bad [unclosed ok");
  t.matchTriggers(0);
  ASSERT_EQ(hook.calls.size(), 1u);
  EXPECT_EQ(hook.calls[0].text, "ok");
}

TEST_F(OutputTriggers, RowsOutsideTheScreenAndWideTailsAreHandled) {
  t.triggerTable = makeTable({{1, "a b"}});
  writeRow(t, 0, "a?b");
  Cell tail = defaultBlankCell;
  // The tail carries a visible code point to prove that the flag decides: the cell must read as a
  // space for "a b" to match.
  tail.codePoint = 'x';
  tail.flags = CellFlag::WideTail;
  t.grid->setCell(0, 1, tail);
  t.matchTriggers(-1);
  t.matchTriggers(t.rows);
  EXPECT_TRUE(hook.calls.empty());
  t.matchTriggers(0);
  ASSERT_EQ(hook.calls.size(), 1u);
  EXPECT_EQ(hook.calls[0].matched, "a b");
}

TEST_F(OutputTriggers, MarksKeepTheLatest64) {
  t.triggerTable = makeTable({{4, "mark"}, {1, "^"}});
  t.scrollbackCount = 100;
  writeRow(t, 1, "  mark");
  for (int i = 0; i < 70; ++i) t.matchTriggers(1);
  // Only triggers of kind 4 leave marks.
  EXPECT_EQ(t.triggerMarks.count, 64);
  // Of 70 marks the first 64 fill the ring and the next 6 overwrite slots 0 to 5, which leaves
  // slot 6 as the oldest.
  EXPECT_EQ(t.triggerMarks.oldest, 6);
  const TriggerMark& m = t.triggerMarks.marks[t.triggerMarks.oldest];
  // Row 1 plus 100 lines of scrollback; "mark" after two spaces covers columns 2 to 5.
  EXPECT_EQ(m.line, 101);
  EXPECT_EQ(m.startColumn, 2);
  EXPECT_EQ(m.endColumn, 5);
  // Without a hook the marks are still kept.
  t.installTriggerHook(nullptr);
  t.triggerMarks = TriggerMarks{};
  t.matchTriggers(1);
  EXPECT_EQ(t.triggerMarks.count, 1);
}

// Output fed as a program writes it: a row is matched when a line feed
// leaves it, or once when printing reaches its last column, and never
// while the cursor only moves about in it.
TEST_F(OutputTriggers, RowsAreMatchedWhenOutputLeavesOrFillsThem) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<int32_t> starts;  // the start column of each report, in order
  };
  // The cases with 75 dots rely on a default width of 80 columns: "error" then ends exactly in the
  // last column, and the line feed or wrap that follows must not report the row a second time.
  const Case cases[] = {
      {"a line feed leaves the row", "an error here\r\n", {3}},
      {"a row not yet left", "an error here", {}},
      {"a cursor move is no leaving", "an error\x1b[5;1Hx", {}},
      {"a full row, then its line feed", std::string(75, '.') + "error\r\n", {75}},
      {"a full row wraps", std::string(75, '.') + "errorX", {75}},
      {"every line of a scrolling screen", [] {
         std::string out;
         for (int i = 0; i < 30; ++i) out += "error\r\n";
         return out;
       }(), std::vector<int32_t>(30, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new terminal for each case keeps rows and cursor from carrying over; the hook is shared,
    // so its calls are cleared.
    Terminal term;
    term.installTriggerHook(&hook);
    term.triggerTable = makeTable({{1, "error"}});
    hook.calls.clear();
    (void)testing_support::feed(term, c.output);
    std::vector<int32_t> starts;
    for (const Call& call : hook.calls) starts.push_back(call.start);
    EXPECT_EQ(starts, c.starts);
    term.installTriggerHook(nullptr);
  }
}

class SecretPromptHost final : public TerminalHost {
 public:
  std::vector<int32_t> states;
  void secretPromptChanged(int32_t state) override { states.push_back(state); }
};

TEST(SecretPrompt, ReportedOnceAndAgainOnlyAfterAChange) {
  Terminal t;
  SecretPromptHost host;
  t.installHost(&host);
  t.secretPromptDetection = 1;
  struct Step {
    const char* output;
    std::vector<int32_t> reports;  // all reports so far
  };
  // The steps build on one another in a single terminal. After "x" the row reads "Password: x",
  // which no longer ends in a colon, so the state drops to 0; "name: " has a colon but none of the
  // words and drops it again.
  const Step steps[] = {
      {"Password:", {1}},
      {" ", {1}},  // trailing spaces are trimmed: still a prompt
      {"", {1}},
      {"x", {1, 0}},
      {"\r\n[sudo] PassPhrase for me: ", {1, 0, 1}},
      {"\r\nname: ", {1, 0, 1, 0}},
      {"\r\npasscode:", {1, 0, 1, 0, 1}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.output);
    (void)testing_support::feed(t, step.output);
    t.detectSecretPrompt();
    EXPECT_EQ(host.states, step.reports);
  }
  // Declared by the program (mode 7401): the detector stays idle.
  t.secretPromptOverride = 1;
  (void)testing_support::feed(t, "\r\nok");
  t.detectSecretPrompt();
  // The row "ok" would have reported 0 as a sixth state if the detector had run.
  EXPECT_EQ(host.states.size(), 5u);
  t.installHost(nullptr);
}

// The same text that counts as a prompt in the test above gives no report when detection has not
// been switched on.
TEST(SecretPrompt, OffByDefault) {
  Terminal t;
  SecretPromptHost host;
  t.installHost(&host);
  (void)testing_support::feed(t, "Password:");
  t.detectSecretPrompt();
  EXPECT_TRUE(host.states.empty());
  t.installHost(nullptr);
}

}  // namespace
}  // namespace talvenrik
