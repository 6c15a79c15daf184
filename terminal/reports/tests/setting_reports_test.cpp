/*
 * Checks the replies that describe current settings: DECRQSS first, then mode, keyboard, graphics,
 * cursor and tab stop reports. The tables run through expectReplies, which feeds a setup, drops
 * its output and compares the reply to the query. Two kinds of negative result are kept apart: an
 * explicit invalid answer, and silence for requests that are not handled at all. One test calls
 * the SGR writer directly to reach its overflow case.
 */
#include <gtest/gtest.h>

#include <string>

#include "terminal/rendition/sgr_report.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;

struct ReplyCase {
  const char* name;
  std::string setup;  // fed first, its replies ignored
  std::string query;
  std::string reply;
};

// Each row gets its own Terminal, so rows can be added or reordered freely. The row's name is
// printed on failure because the loop shares one source line among all of them.
void expectReplies(const ReplyCase* cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const ReplyCase& c = cases[i];
    Terminal t;
    (void)feed(t, c.setup);
    EXPECT_EQ(feed(t, c.query), c.reply) << c.name;
  }
}

std::string decrqss(const std::string& request) { return "\x1bP$q" + request + "\x1b\\"; }
std::string valid(const std::string& answer) { return "\x1bP1$r" + answer + "\x1b\\"; }
// Sent for a request that is unknown or out of range. A level below 62 or an empty request makes
// decrqss() return earlier, and those rows expect "" instead.
const std::string kInvalid = "\x1bP0$r\x1b\\";

TEST(Decrqss, AnswersTheParametersThatSetTheValue) {
  // Styles come back in the writer's fixed order, not the order they were set, and 48;5;200
  // returns in colon form as 48:5:200. The default cursor style is 1: style 0 falls back to the
  // block's 2, less one for blinking. In ">02m" the number is read as 2 and printed without its
  // zero, while the three digits of ">001m" are refused. DECATC fails because no colour table has
  // been allocated.
  const ReplyCase cases[] = {
      {"default pen", "", decrqss("m"), valid("0m")},
      {"bold red on rgb", "\x1b[1;31;48:2::10:20:30m", decrqss("m"), valid("0;1;31;48:2::10:20:30m")},
      {"bright and indexed", "\x1b[93;48;5;200m", decrqss("m"), valid("0;93;48:5:200m")},
      {"styles in order", "\x1b[2;3;4:3;5;7;8;9m", decrqss("m"), valid("0;4:3;5;7;8;2;3;9m")},
      {"double underline last", "\x1b[21;1;38;5;100m", decrqss("m"), valid("0;1;21;38:5:100m")},
      {"rapid blink", "\x1b[6m", decrqss("m"), valid("0;6m")},
      {"margins", "", decrqss("r"), valid("1;24r")},
      {"set margins", "\x1b[3;10r", decrqss("r"), valid("3;10r")},
      {"columns without DECLRMM", "", decrqss("s"), valid("1;80s")},
      {"left and right margins", "\x1b[?69h\x1b[5;20s", decrqss("s"), valid("5;20s")},
      {"page length", "", decrqss("t"), valid("24t")},
      {"cursor style default", "", decrqss(" q"), valid("1 q")},
      {"cursor style after DECSCUSR 5", "\x1b[5 q", decrqss(" q"), valid("5 q")},
      {"protection", "\x1b[1\"q", decrqss("\"q"), valid("1\"q")},
      {"conformance", "", decrqss("\"p"), valid("65;1\"p")},
      {"columns per page", "", decrqss("$|"), valid("80$|")},
      {"lines per screen", "", decrqss("*|"), valid("24*|")},
      {"status line", "", decrqss("$}"), valid("0$}")},
      {"status display type", "", decrqss("$~"), valid("0$~")},
      {"attribute change extent", "", decrqss("*x"), valid("0*x")},
      {"bell volumes", "", decrqss(",~"),
       valid("7:8:6:48:5000:5000:7:5000:20000:20000:7:64;255:255:255:255;49:7:15:255;25:10,~")},
      {"title modes", "", decrqss(">t"), valid(">0;0;0;0t")},
      {"one title mode", "", decrqss(">1t"), valid(">0t")},
      {"modify keys", "", decrqss(">1m"), valid(">1;2m")},
      {"modify keys two digits", "", decrqss(">02m"), valid(">2;2m")},
      {"format keys", "", decrqss(">4f"), valid(">4;0f")},
      {"modify keys out of range", "", decrqss(">9m"), kInvalid},
      {"modify keys three digits", "", decrqss(">001m"), kInvalid},
      {"title mode out of range", "", decrqss(">4t"), kInvalid},
      {"unassigned DECAC colours", "", decrqss("1,|"), kInvalid},
      {"DECAC item 3", "", decrqss("3,|"), kInvalid},
      {"DECATC without a table", "", decrqss("0,}"), kInvalid},
      {"unknown", "", decrqss("xx"), kInvalid},
      {"parameters are refused", "", "\x1bP1$qm\x1b\\", ""},
      {"nothing below level 62", "\x1b[61\"p", decrqss("m"), ""},
      {"empty request", "", "\x1bP$q\x1b\\", ""},
  };
  expectReplies(cases, std::size(cases));
}

TEST(Decrqss, EightBitRepliesAfterDecscl) {
  Terminal t;
  (void)feed(t, "\x1b[63;2\"p");
  // The second DECSCL parameter selected 8-bit controls, so the answer both says ";2" and is
  // framed by 0x90 and 0x9C. The literal is split to keep the digit 1 out of the hex escape.
  EXPECT_EQ(feed(t, decrqss("\"p")), "\x90" "1$r63;2\"p\x9c");
}

TEST(SgrReport, OverflowLeavesTheFlagSet) {
  Cell pen = defaultBlankCell;
  // Eight styles and two direct colours make a long report, and the filler below uses up 60 bytes
  // first, so the two together exceed the buffer.
  pen.flags = CellFlag::Bold | CellFlag::Underline | CellFlag::Blink | CellFlag::Inverse | CellFlag::Invisible |
              CellFlag::Faint | CellFlag::Italic | CellFlag::Strike;
  pen.foreground = ColorDirect;
  pen.background = ColorDirect;
  ReplyBuffer reply;
  const std::string fill(60, 'x');
  reply.appendBytes(fill.size(), fill.data());
  writeSgrReport(pen, reply);
  // The flag has to survive to the end of the writer, since decrqss() looks at it once afterwards
  // and then sends the invalid answer in place of a truncated one.
  EXPECT_EQ(reply.overflow, 1);
}

}  // namespace
}  // namespace talvenrik

namespace talvenrik {
namespace {

// ReplyCase and expectReplies come from the first block: an unnamed namespace reopened in the same
// source file is the same namespace.
TEST(ModeReports, AnswerTheStateInForce) {
  // In the mode replies 1 is set, 2 reset, 3 permanently set, 4 permanently reset and 0 unknown.
  // In DECCIR, flags are added to 0x40: bold 1, underline 2 and inverse 8 give 0x4B, "K". In the
  // row with shifts, SO and ESC ~ map G1 into both halves, and the pending ESC N shows as "B". In
  // the key lists, 65535 marks an item with no value, and an empty item counts as one.
  const ReplyCase cases[] = {
      {"DEC mode permanently set", "", "\x1b[?2027$p", "\x1b[?2027;3$y"},
      {"DEC mode permanently reset", "", "\x1b[?10$p", "\x1b[?10;4$y"},
      {"DEC mode unknown", "", "\x1b[?9999$p", "\x1b[?9999;0$y"},
      {"DEC mode set", "\x1b[?7h", "\x1b[?7$p", "\x1b[?7;1$y"},
      {"DEC mode reset", "\x1b[?1l", "\x1b[?1$p", "\x1b[?1;2$y"},
      {"IRM set", "\x1b[4h", "\x1b[4$p", "\x1b[4;1$y"},
      {"IRM reset", "", "\x1b[4$p", "\x1b[4;2$y"},
      {"ANSI 3", "", "\x1b[3$p", "\x1b[3;2$y"},
      {"ANSI 6", "", "\x1b[6$p", "\x1b[6;0$y"},
      {"ANSI 13", "", "\x1b[13$p", "\x1b[13;4$y"},
      {"ANSI none", "", "\x1b[$p", "\x1b[0;0$y"},
      {"no DECRQM below level 63", "\x1b[62\"p", "\x1b[?7$p\x1b[4$p", ""},
      {"DECRQUPSS", "", "\x1b[&u", "\x1bP1!uA\x1b\\"},
      {"keyboard flags", "", "\x1b[?u", "\x1b[?0u"},
      {"XTQMODKEYS bare", "", "\x1b[?m", "\x1b[>65535;65535m"},
      {"XTQMODKEYS 1", "", "\x1b[?1m", "\x1b[>1;2m"},
      {"XTQMODKEYS 5", "", "\x1b[?5m", "\x1b[>5;0m"},
      {"XTQMODKEYS 9", "", "\x1b[?9m", "\x1b[>9;65535m"},
      {"XTQMODKEYS list", "", "\x1b[?0;;2m", "\x1b[>0;0m\x1b[>65535;65535m\x1b[>2;2m"},
      {"key format bare", "", "\x1b[?g", ""},
      {"key format", "", "\x1b[>4;9g", "\x1b[>4;0f\x1b[>9;65535f"},
      {"colour stack", "", "\x1b[#R", "\x1b[?0;0#Q"},
      {"DECRQDE", "", "\x1b[\"v", "\x1b[24;80;1;1;1\"w"},
      {"DECRQTSR", "", "\x1b[1$u", "\x1bP1$s1;65;1;16496;1;24;1;80\x1b\\"},
      {"DECRQTSR other", "", "\x1b[2$u", ""},
      {"XTSMGRAPHICS two parameters", "", "\x1b[?1;1S", ""},
      {"XTSMGRAPHICS colours", "", "\x1b[?1;1;0S", "\x1b[?1;0;256S"},
      {"XTSMGRAPHICS geometry", "", "\x1b[?2;1;0S", "\x1b[?2;0;1000;1000S"},
      {"XTSMGRAPHICS set geometry", "", "\x1b[?2;3;0S", "\x1b[?2;3S"},
      {"XTSMGRAPHICS bad action", "", "\x1b[?1;0;0S", "\x1b[?1;2S"},
      {"XTSMGRAPHICS item 0", "", "\x1b[?0;1;0S", "\x1b[?0;1S"},
      {"XTSMGRAPHICS unknown item", "", "\x1b[?3;1;0S", "\x1b[?3;1S"},
      {"DECCIR home", "", "\x1b[1$w", "\x1bP1$u1;1;1;@;@;@;0;2;@;BBBB\x1b\\"},
      {"DECCIR G1 graphics", "\x1b)0\x1b[5;7H\x1b[1;4;7m", "\x1b[1$w", "\x1bP1$u5;7;1;K;@;@;0;2;@;B0BB\x1b\\"},
      {"DECCIR 96 set and shifts", "\x1b-A\x0e\x1b~\x1bN", "\x1b[1$w", "\x1bP1$u1;1;1;@;@;B;1;1;B;BABB\x1b\\"},
      {"DECTABSR default stops", "\x1b[8;1;20t", "\x1b[2$w", "\x1bP2$u9/17\x1b\\"},
  };
  expectReplies(cases, std::size(cases));
}

TEST(ModeReports, TabStopReportListsEveryStop) {
  Terminal t;
  t.tabStops.clearAll();
  // With no stops left the report is still sent, with an empty list, so a program waiting for it
  // is not left hanging.
  EXPECT_EQ(feed(t, "\x1b[2$w"), "\x1bP2$u\x1b\\");
  t.tabStops.set(8);
  t.tabStops.set(16);
  t.tabStops.set(24);
  // Stops are stored as zero-based columns and reported one-based: 8, 16 and 24 read as 9, 17 and
  // 25.
  EXPECT_EQ(feed(t, "\x1b[2$w"), "\x1bP2$u9/17/25\x1b\\");
}

}  // namespace
}  // namespace talvenrik
