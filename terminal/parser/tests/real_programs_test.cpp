#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "terminal/parser/tests/screen_text.h"
#include "terminal/parser/tests/terminal_fixture.h"

// Output recorded from real full-screen programs (tools/record_fixture.py: an
// 80x24 pseudo-terminal, TERM=xterm-256color, a 40-line file "lines.txt" whose
// line N reads "line NN of the fixture file") replayed into a fresh terminal.
// The screen must read as the person at the program saw it.

namespace talvenrik {
namespace {

using testing_support::feed;
using testing_support::rowText;

std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(TALVENRIK_SOURCE_DIR) + "/terminal/parser/tests/data/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string fileLine(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "line %02d of the fixture file", n);
  return text;
}

// The whole screen, one row a line, so a mismatch shows as a readable diff.
std::string screenText(const Terminal& t) {
  std::string text;
  for (int32_t row = 0; row < t.rows; ++row) text += rowText(t, row) + "\n";
  return text;
}

// Rows 0..22 showing file lines first..first+22, then the bottom row.
std::string pagerScreen(int first, const std::string& bottom) {
  std::string text;
  for (int i = 0; i < 23; ++i) text += fileLine(first + i) + "\n";
  return text + bottom + "\n";
}

std::string blankScreen() { return std::string(24, '\n'); }

struct Case {
  const char* fixture;
  std::string screen;
  uint8_t activeBuffer;
  int32_t cursorRow;
  int32_t cursorColumn;
};

TEST(RealPrograms, ReplayedOutputShowsWhatThePersonSaw) {
  const Case cases[] = {
      // vi has drawn the file and reports its name, lines and bytes.
      {"vi_open.bin", pagerScreen(1, "\"lines.txt\" 40L, 1120B"), 1, 0, 0},
      // 30j scrolled the view by deleting lines in a region; Ctrl-G shows where we are.
      {"vi_scroll.bin", pagerScreen(9, "\"lines.txt\" line 31 of 40 --77%-- col 1"), 1, 22, 0},
      // :q leaves the alternate screen; the main one was empty.
      {"vi_quit.bin", blankScreen(), 0, 0, 0},
      // less shows the first page and the file name as its prompt.
      {"less_open.bin", pagerScreen(1, "lines.txt"), 1, 23, 9},
      // A space pages on by scrolling the bottom; the last page ends in (END).
      {"less_page.bin", pagerScreen(18, "(END)"), 1, 23, 5},
      {"less_quit.bin", blankScreen(), 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string bytes = readFixture(c.fixture);
    ASSERT_FALSE(bytes.empty()) << "missing fixture";
    Terminal t;
    ASSERT_EQ(t.rows, 24);
    ASSERT_EQ(t.columns, 80);
    feed(t, bytes);
    EXPECT_EQ(screenText(t), c.screen);
    EXPECT_EQ(t.activeBuffer, c.activeBuffer);
    EXPECT_EQ(t.activeCursor->row, c.cursorRow);
    EXPECT_EQ(t.activeCursor->column, c.cursorColumn);
  }
}

// less draws its prompt in reverse video and turns it off right after.
TEST(RealPrograms, LessPromptIsReverseVideoAndOnlyThePrompt) {
  Terminal t;
  feed(t, readFixture("less_page.bin"));
  for (int32_t column = 0; column < 5; ++column) {
    EXPECT_TRUE(t.grid->readCell(23, column).cell.flags & CellFlag::Inverse) << column;
  }
  EXPECT_FALSE(t.grid->readCell(23, 5).cell.flags & CellFlag::Inverse);
  EXPECT_FALSE(t.grid->readCell(22, 0).cell.flags & CellFlag::Inverse);
}

// vi probes the terminal while it starts: where the cursor lands after a
// possibly-wide character, after strings it may not know, and which terminal
// and colours it talks to. Each question gets exactly its answer, in order.
TEST(RealPrograms, ViStartupQueriesAreAnswered) {
  Terminal t;
  const std::string replies = feed(t, readFixture("vi_open.bin"));
  // The probe character is one column wide; the unknown DCS and CSI strings
  // are swallowed without moving the cursor; then the secondary attributes.
  // Answers to the colour questions, when given, follow these.
  const std::string expected = "\x1b[2;2R\x1b[3;1R\x1b[>64;387;0c";
  EXPECT_EQ(replies.substr(0, expected.size()), expected);
}

// The pane reader hands over whatever one read returned, so sequences and
// characters arrive split anywhere; the screen must not depend on where.
TEST(RealPrograms, SplitReadsGiveTheSameScreen) {
  for (const char* fixture : {"vi_scroll.bin", "vi_quit.bin", "less_page.bin"}) {
    const std::string bytes = readFixture(fixture);
    Terminal whole;
    const std::string wholeReplies = feed(whole, bytes);
    for (size_t chunk : {size_t{1}, size_t{7}}) {
      SCOPED_TRACE(std::string(fixture) + " in chunks of " + std::to_string(chunk));
      Terminal split;
      std::string replies;
      for (size_t offset = 0; offset < bytes.size(); offset += chunk) {
        replies += feed(split, std::string_view(bytes).substr(offset, chunk));
      }
      EXPECT_EQ(screenText(split), screenText(whole));
      EXPECT_EQ(split.activeBuffer, whole.activeBuffer);
      EXPECT_EQ(split.activeCursor->row, whole.activeCursor->row);
      EXPECT_EQ(split.activeCursor->column, whole.activeCursor->column);
      EXPECT_EQ(replies, wholeReplies);
    }
  }
}

}  // namespace
}  // namespace talvenrik
