// End-to-end: pane-run starts a real program on a real pseudo-terminal.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tools/test_support/tool_run.h"

namespace {

struct RunOutcome {
  int status = -1;  // exit status, -1 when it timed out
  std::string out;
  std::string err;
};

// Runs pane-run with the arguments, standard input from `input` (a file's
// content), and a time limit.
RunOutcome paneRun(const std::vector<std::string>& arguments, const std::string& input = "") {
  char directory[] = "/tmp/pane-run-test-XXXXXX";
  if (::mkdtemp(directory) == nullptr) return {};
  const tool_test::ToolRun ran = tool_test::runTool(PANE_RUN_PATH, arguments, input, environ, directory, 20);
  ::rmdir(directory);
  return RunOutcome{ran.status, ran.out, ran.err};
}

// The printed screen without the blank rows below the text.
std::string trimmedScreen(const std::string& out) {
  std::string s = out;
  while (s.size() >= 2 && s[s.size() - 1] == '\n' && s[s.size() - 2] == '\n') s.pop_back();
  return s;
}

TEST(PaneRun, PrintsTheScreenAndExitsWithTheProgramsStatus) {
  const RunOutcome run = paneRun({"--", "sh", "-c", "printf hi; exit 3"});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(trimmedScreen(run.out), "hi\n");
}

TEST(PaneRun, PrintsOneLinePerRow) {
  const RunOutcome run = paneRun({"--rows", "5", "--cols", "20", "--", "sh", "-c", "true"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "\n\n\n\n\n");
}

TEST(PaneRun, AMissingProgramExits127WithAMessage) {
  const RunOutcome run = paneRun({"--", "/nonexistent/talvenrik-no-such-program"});
  EXPECT_EQ(run.status, 127);
  EXPECT_NE(run.err.find("/nonexistent/talvenrik-no-such-program: cannot be executed"), std::string::npos)
      << run.err;
}

TEST(PaneRun, TheProgramSeesTheRequestedSize) {
  const RunOutcome run = paneRun({"--cols", "100", "--rows", "30", "--", "stty", "size"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(trimmedScreen(run.out).substr(0, 7), "30 100\n");
}

TEST(PaneRun, StandardInputReachesTheProgram) {
  const RunOutcome run = paneRun({"--", "sh", "-c", "read line; printf '[%s]' \"$line\""}, "typed\n");
  EXPECT_EQ(run.status, 0);
  // The terminal echoes the typed line before the program prints it.
  EXPECT_NE(run.out.find("[typed]"), std::string::npos) << run.out;
}

TEST(PaneRun, RepliesReachTheProgram) {
  // The program asks for the terminal's status and reads the answer raw.
  const RunOutcome run = paneRun(
      {"--", "sh", "-c", "stty raw -echo; printf '\\033[5n'; r=$(dd bs=4 count=1 2>/dev/null | od -An -c | tr -d ' '); "
                         "stty sane; printf '<%s>' \"$r\""});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("<033[0n>"), std::string::npos) << run.out;
}

TEST(PaneRun, TheScrollbackComesBeforeTheScreen) {
  const RunOutcome run = paneRun({"--rows", "5", "--cols", "20", "--scrollback", "--", "seq", "1", "12"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n\n");
  // Without the option only the screen.
  const RunOutcome screen = paneRun({"--rows", "5", "--cols", "20", "--", "seq", "1", "12"});
  EXPECT_EQ(screen.out, "9\n10\n11\n12\n\n");
}

TEST(PaneRun, WideCharactersAndStylesPrintAsText) {
  const RunOutcome run = paneRun({"--", "printf", "\\033[1;31m\xe4\xb8\xad\xe6\x96\x87\\033[m ok  "});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(trimmedScreen(run.out), "\xe4\xb8\xad\xe6\x96\x87 ok\n");
}

// A soft set the program loads shows its glyphs (as their private code
// points) wherever the set is designated; a byte without a glyph prints as
// itself.
TEST(PaneRun, SoftSetGlyphsPrintWhereTheSetIsDesignated) {
  const RunOutcome run = paneRun(
      {"--", "printf", "\\033P1;1;1;8;0;2;12;0{ @??~^^~??;~~~~~~~~\\033\\\\\\033( @!\"#\\033(B!"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(trimmedScreen(run.out), "\xf3\xb5\x80\x81\xf3\xb5\x80\x82#!\n");
}

TEST(PaneRun, BadUsageIsRefused) {
  EXPECT_EQ(paneRun({"--cols"}).status, 2);
  EXPECT_EQ(paneRun({"--cols", "1", "--", "true"}).status, 2);
  EXPECT_EQ(paneRun({"--"}).status, 2);
  for (const char* bad : {"40x10", "40x10@", "40@500", "x10@5", "40x10@-1", "1x10@5", "40x10@5ms", "10@40x5"}) {
    const RunOutcome run = paneRun({"--resize", bad, "--", "true"});
    EXPECT_EQ(run.status, 2) << bad;
    EXPECT_NE(run.err.find("usage:"), std::string::npos) << bad;
  }
}

// A line of 100 digits, then a pause long enough for the resizes.
const char* const kDigitsThenSleep =
    "printf '0123456789%.0s' 1 2 3 4 5 6 7 8 9 10; sleep 1.2";

TEST(PaneRunResize, TheLineRewrapsToTheNewWidth) {
  const RunOutcome run = paneRun({"--cols", "80", "--rows", "10", "--resize", "40x10@500", "--", "sh", "-c", kDigitsThenSleep});
  EXPECT_EQ(run.status, 0);
  std::string row;
  for (int i = 0; i < 4; ++i) row += "0123456789";
  EXPECT_EQ(trimmedScreen(run.out), row + "\n" + row + "\n" + row.substr(0, 20) + "\n");
}

TEST(PaneRunResize, NarrowAndBackShowsTheScreenOfARunWithoutResizes) {
  const RunOutcome plain = paneRun({"--cols", "80", "--rows", "10", "--", "sh", "-c", kDigitsThenSleep});
  const RunOutcome resized = paneRun({"--cols", "80", "--rows", "10", "--resize", "33x10@400", "--resize",
                                      "80x10@800", "--", "sh", "-c", kDigitsThenSleep});
  EXPECT_EQ(resized.status, 0);
  EXPECT_EQ(resized.out, plain.out);
  std::string row;
  for (int i = 0; i < 8; ++i) row += "0123456789";
  EXPECT_EQ(resized.out.substr(0, 81), row + "\n");
}

TEST(PaneRunResize, TheProgramSeesTheNewSize) {
  const RunOutcome run =
      paneRun({"--cols", "80", "--rows", "10", "--resize", "40x10@200", "--", "sh", "-c", "sleep 0.6; stty size"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(trimmedScreen(run.out).substr(0, 6), "10 40\n");
}

}  // namespace

namespace {

// The probe's answers, one screen line each, for queries run in pane-run.
std::vector<std::string> probeAnswers(const std::vector<std::string>& queries, int count) {
  std::vector<std::string> arguments{"--", QUERY_PROBE_PATH};
  arguments.insert(arguments.end(), queries.begin(), queries.end());
  const RunOutcome run = paneRun(arguments);
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines;
  size_t at = 0;
  while (static_cast<int>(lines.size()) < count && at < run.out.size()) {
    const size_t end = run.out.find('\n', at);
    lines.push_back(run.out.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

TEST(PaneRunQueries, ReportsAnswerByteExact) {
  const std::vector<std::string> answers = probeAnswers(
      {"\\eP$qm\\e\\\\", "\\e[?2027$p", "\\eP+q436F\\e\\\\", "\\e[18t", "\\e[14t", "\\e[22t\\e[#S", "\\e[2$w"}, 7);
  const std::vector<std::string> expected = {
      "^[P1$r0m^[\\",     "^[[?2027;3$y", "^[P1+r436F=323536^[\\", "^[[8;24;80t",
      "^[[4;384;640t",    "^[[1;10#S",    "^[P2$u9/17/25/33/41/49/57/65/73^[\\",
  };
  EXPECT_EQ(answers, expected);
}

TEST(PaneRunQueries, OscCommandsAnswerByteExact) {
  std::vector<std::string> answers = probeAnswers(
      {
          "\\e]4;1;#ff0000\\e\\\\\\e]4;1;?\\e\\\\",
          "\\e]10;#00ff00\\e\\\\\\e]10;?\\e\\\\",
          "\\e]21;2=blue;2=?;bogus=?\\e\\\\",
          "\\e]P3ffff00\\e]4;3;?\\e\\\\",
          "\\e]60\\e\\\\",
          "\\e]66;p=1:q=1:i=7;abc\\e\\\\",
          "\\e]5522;type=read:id=q;\\e\\\\",
          // The title report stays silent by default: the next answer is
          // the size report's.
          "\\e]2;hello\\e\\\\\\e[21t\\e[18t",
      },
      9);
  // The OSC 60 answer is wider than the screen and wraps onto a second row.
  if (answers.size() == 9) {
    answers[4] += answers[5];
    answers.erase(answers.begin() + 5);
  }
  const std::vector<std::string> expected = {
      "^[]4;1;rgb:ffff/0000/0000^[\\",
      "^[]10;rgb:0000/ffff/0000^[\\",
      "^[]21;2=rgb:00/00/ff;unknown=Ym9ndXM^[\\",
      "^[]4;3;rgb:ffff/ffff/0000^[\\",
      "^[]60;allowColorOps,allowFontOps,allowMouseOps,allowTcapOps,allowTitleOps,allowWindowOps^[\\",
      "^[]66;i=7:c=3^[\\",
      "^[]5522;type=read:status=ENOSYS:id=q^[\\",
      "^[[8;24;80t",
  };
  EXPECT_EQ(answers, expected);
}

TEST(PaneRunQueries, AConformanceLoopNeverHangsThePane) {
  // Queries the terminal does not answer cost the program its own timeout;
  // DA1 after them still answers.
  const std::vector<std::string> answers =
      probeAnswers({"\\e[?1;1S", "\\e[5n", "\\e[2$u", "\\eP$qxx\\e\\\\", "\\e[c"}, 5);
  const std::vector<std::string> expected = {
      "(none)", "^[[0n", "(none)", "^[P0$r^[\\", "^[[?65;1;2;4;6;7;8;9;15;16;17;18;21;22;28;29c",
  };
  EXPECT_EQ(answers, expected);
}

// The scrollback through its checkpoint encoders and back leaves every
// printed byte as it was: text, styles, links, wrap flags, the other screen,
// the cursor, the titles and the colours.
TEST(PaneRunCheckpoint, TheRoundTripKeepsEveryCell) {
  const std::string script = std::string(PANE_RUN_DATA) + "/checkpoint_mixed.sh";
  const std::vector<std::string> common = {"--cols", "20", "--rows", "5", "--scrollback", "--cells"};
  std::vector<std::string> plain = common;
  plain.insert(plain.end(), {"--", "sh", script});
  std::vector<std::string> roundTrip = common;
  roundTrip.insert(roundTrip.end(), {"--checkpoint-roundtrip", "--", "sh", script});
  const RunOutcome before = paneRun(plain);
  const RunOutcome after = paneRun(roundTrip);
  ASSERT_EQ(before.status, 0) << before.err;
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, before.out);
  // Something was there to lose: sized text, a link, a wide character.
  EXPECT_NE(before.out.find("sized abc defgh end"), std::string::npos) << before.out;
  EXPECT_NE(before.out.find("<x|https://example.com/b>:6"), std::string::npos) << before.out;
  EXPECT_NE(before.out.find("\u6f22tail"), std::string::npos) << before.out;

  unsigned long long lines = 0;
  unsigned long long bytes = 0;
  ASSERT_EQ(std::sscanf(after.err.c_str(), "pane-run: checkpoint %llu lines in %llu bytes", &lines, &bytes), 2)
      << after.err;
  // Fourteen ended logical lines and the unfinished one.
  EXPECT_EQ(lines, 15u);
  EXPECT_GE(bytes, 19 * lines);
}

TEST(PaneRunCheckpoint, AnEmptyScrollbackPutsBackNothing) {
  const RunOutcome run = paneRun({"--checkpoint-roundtrip", "--cells", "--", "sh", "-c", "printf hi"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "pane-run: checkpoint 0 lines in 0 bytes\n");
  EXPECT_EQ(run.out.substr(0, 3), "hi\n");
}

}  // namespace

// A program in raw mode writes OSC 7404 commands and records each reply in
// a file; pane-run --blocks then shows the blocks with the cursor.
namespace blocks {

// The python program: one command per argument after the first, each reply
// (or "(none)" after a second) written as its repr, one a line, to the file
// the first argument names (the pane starts in the home directory).
constexpr const char* kBlockProgram = R"(
import os, select, sys, termios, tty
old = termios.tcgetattr(0)
tty.setraw(0)
answers = []
for command in sys.argv[2:]:
    os.write(1, command.encode().decode('unicode_escape').encode('latin-1'))
    got = b''
    while not (got.endswith(b'\x1b\\') or got.endswith(b'\x07')):
        ready, _, _ = select.select([0], [], [], 1.0)
        if not ready:
            break
        got += os.read(0, 4096)
    answers.append(repr(got) if got else '(none)')
termios.tcsetattr(0, termios.TCSADRAIN, old)
with open(sys.argv[1], 'w') as f:
    f.write('\n'.join(answers) + '\n')
)";

struct BlockRun {
  RunOutcome run;
  std::string replies;
};

BlockRun runBlocks(const std::vector<std::string>& commands) {
  char directory[] = "/tmp/pane-run-blocks-XXXXXX";
  if (::mkdtemp(directory) == nullptr) return {};
  const std::string path = std::string(directory) + "/replies";
  std::vector<std::string> arguments = {"--blocks", "--", "python3", "-c", kBlockProgram, path};
  arguments.insert(arguments.end(), commands.begin(), commands.end());
  const tool_test::ToolRun ran = tool_test::runTool(PANE_RUN_PATH, arguments, "", environ, directory, 20);
  BlockRun out{{ran.status, ran.out, ran.err}, {}};
  if (std::FILE* file = std::fopen(path.c_str(), "r")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.replies.append(buffer, n);
    std::fclose(file);
  }
  ::unlink(path.c_str());
  ::rmdir(directory);
  return out;
}

std::string tailAfterScreen(const std::string& out) {
  const size_t at = out.find("cursor ");
  return at == std::string::npos ? out : out.substr(at);
}

TEST(PaneRunBlocks, AProgramPlacesMeasuresAndDeletesBlocks) {
  const BlockRun b = runBlocks({
      "\\x1b]7404;a=p:i=7:w=10:h=2:e=1;{\\\\rtf1 Hello}\\x1b\\\\",
      "\\x1b]7404;a=p:i=8:w=4:h=1:e=1;{\\\\rtf1 A{\\\\b B}\\\\u8364?C}\\x07",
      "\\x1b]7404;a=p:i=9:w=4:h=1:Z=1:e=1;{\\\\rtf1 x}\\x1b\\\\",
      "\\x1b]7404;a=q:i=3:w=0:h=0;{\\\\rtf1 Hello}\\x1b\\\\",
      "\\x1b]7404;a=s:i=9:N=1:e=1\\x1b\\\\",
      "\\x1b]7404;a=p:i=10:w=4:h=1;{\\\\rtf1 gone}\\x1b\\\\",
      "\\x1b]7404;a=d:i=10:e=1\\x1b\\\\",
  });
  ASSERT_EQ(b.run.status, 0) << b.run.err;
  EXPECT_EQ(b.replies,
            "b'\\x1b]7404;a=e:i=7:v=3:s=ok\\x1b\\\\'\n"
            "b'\\x1b]7404;a=e:i=8:v=3:s=ok\\x07'\n"
            "b'\\x1b]7404;a=e:i=9:v=3:s=unsupported\\x1b\\\\'\n"
            "b'\\x1b]7404;a=r:i=3:f=1:w=5:h=1:n=5:c=4096:l=1:m=5:x=0:v=3:W=0:H=0:B=0:S=0:E=0:L=64:A=51:Q=0:V=1:N=0:"
            "Z=16384,4096,512,256,16384,32,32,128:R=0\\x1b\\\\'\n"
            "b'\\x1b]7404;a=n:i=9:v=3:E=0:W=0:H=0:B=0:S=0:Q=0\\x1b\\\\\\x1b]7404;a=e:i=9:v=3:s=ok\\x1b\\\\'\n"
            "(none)\n"
            "b'\\x1b]7404;a=e:i=10:v=3:s=ok\\x1b\\\\'\n");
  EXPECT_EQ(tailAfterScreen(b.run.out),
            "cursor 0,4\n"
            "block screen=0 serial=1 id=7 at 0,0 size 10x2 runs=1 text=Hello\n"
            "block screen=0 serial=2 id=8 at 0,2 size 4x1 runs=3 text=AB\u20ACC\n");
}

TEST(PaneRunBlocks, OutputOverACoveredCellRemovesTheBlock) {
  const BlockRun b = runBlocks({
      "\\x1b]7404;a=p:i=1:w=4:h=1;{\\\\rtf1 a}\\x1b\\\\",
      "\\x1b]7404;a=p:i=2:w=4:h=1:P=1;{\\\\rtf1 b}\\x1b\\\\",
      "\\x1b]7404;a=p:i=3:w=4:h=1;{\\\\rtf1 c}\\x1b\\\\",
      "\\x1b[1;2Hx\\x1b[2;2Hy\\x1b[4;1H",
  });
  ASSERT_EQ(b.run.status, 0) << b.run.err;
  EXPECT_EQ(tailAfterScreen(b.run.out),
            "cursor 0,3\n"
            "block screen=0 serial=2 id=2 at 0,1 size 4x1 runs=1 text=b\n"
            "block screen=0 serial=3 id=3 at 0,2 size 4x1 runs=1 text=c\n");
}

}  // namespace blocks
