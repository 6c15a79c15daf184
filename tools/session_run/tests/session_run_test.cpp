// End-to-end: session-run makes one session in a daemon set up as start-up
// sets it up, on a private TALVENRIK_HOME, and the program's end is reaped.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/test_support/tool_run.h"

namespace {

using tool_test::slurp;

// Runs the session-run program as a child process and judges it by what it leaves behind: its exit
// status, its log on standard error and the files a script writes in the run's home. sessionRun
// collects these in a RunOutcome, keeping the home path so that a test can read those files after
// the tool has ended. The tests then match log lines and statuses, and expectCleanEnd reads the
// tool's closing report.
struct RunOutcome {
  int status = -1;  // exit status, -1 when it timed out
  std::string err;
  std::string home;
};

// Runs session-run in a fresh TALVENRIK_HOME with the given standard input
// and extra environment entries.
RunOutcome sessionRun(const std::vector<std::string>& arguments, const std::string& input = "",
                      const std::vector<std::string>& extraEnvironment = {}) {
  char directory[] = "/tmp/session-run-test-XXXXXX";
  RunOutcome run;
  if (::mkdtemp(directory) == nullptr) return run;
  run.home = directory;
  std::vector<std::string> environment{"TALVENRIK_HOME=" + run.home, "PATH=/usr/bin:/bin", "HOME=" + run.home};
  environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
  std::vector<char*> envp;
  // These pointers lead into the strings of environment, so that vector must stay unchanged until
  // runTool returns.
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const tool_test::ToolRun ran = tool_test::runTool(SESSION_RUN_PATH, arguments, input, envp.data(), run.home, 30);
  run.status = ran.status;
  run.err = ran.err;
  return run;
}

// Each run leaves as many descriptors open as it found, and no child.
void expectCleanEnd(const RunOutcome& run) {
  // The daemon logs to the same stream, so the report is searched for rather than expected at the
  // start.
  const std::size_t at = run.err.find("session-run: descriptors open before ");
  ASSERT_NE(at, std::string::npos) << run.err;
  unsigned before = 0, after = 0, children = 0;
  ASSERT_EQ(std::sscanf(run.err.c_str() + at, "session-run: descriptors open before %u, after %u; children left %u",
                        &before, &after, &children),
            3)
      << run.err;
  EXPECT_EQ(before, after) << run.err;
  EXPECT_EQ(children, 0u) << run.err;
}

TEST(SessionRun, TheProgramsEndIsReapedWithItsStatus) {
  struct Case {
    std::vector<std::string> arguments;
    std::string input;
    std::string reaped;
    int status;  // the program's, as a shell gives it
  };
  // A signal's status is 128 plus its number, so TERM, 15, gives 143. In the last case session-run
  // types Ctrl-D after "true\n"; the shell meets end of file at a line start and exits with the
  // last command's 0.
  const Case cases[] = {
      {{"--", "/bin/sh"}, "exit 3\n", "pty read end of file, child exited 3", 3},
      {{}, "exit 5\n", "pty read end of file, child exited 5", 5},  // the SHELL
      {{"--", "/bin/sh", "-c", "kill -TERM $$"}, "", "pty read end of file, child killed by signal 15", 143},
      // The input's end ends a shell that reads it.
      {{"--", "/bin/sh"}, "true\n", "pty read end of file, child exited 0", 0},
  };
  for (const Case& c : cases) {
    const RunOutcome run = sessionRun(c.arguments, c.input, {"SHELL=/bin/sh"});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find("daemon: session 1 reaped \u2014 " + c.reaped + "; every client on it is sent an exit\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("daemon: session 1 published "), std::string::npos) << run.err;
    expectCleanEnd(run);
  }
}

TEST(SessionRun, TheProgramSeesItsPlaceAndItsTerminal) {
  // Raw mode comes before the cursor query because the reply has no line feed, and a terminal in
  // line mode would hold it back from dd. No input is given, so session-run types nothing that
  // could mix with the reply.
  const std::string script =
      "env | grep -E '^(TALVENRIK_(SESSION|WINDOW|TAB|PANE|SOCKET)|TERM_PROGRAM)=' | sort > \"$TALVENRIK_HOME/env\"; "
      "stty raw -echo; printf 'abc\\033[6n'; dd bs=1 count=6 2>/dev/null > \"$TALVENRIK_HOME/reply\"";
  const RunOutcome run = sessionRun({"--cols", "40", "--rows", "10", "--", "/bin/sh", "-c", script});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string environment = slurp(run.home + "/env");
  const std::string head = "TALVENRIK_PANE=pane:1\nTALVENRIK_SESSION=session:1\nTALVENRIK_SOCKET=" + run.home + "/host-";
  const std::string tail = ".sock\nTALVENRIK_TAB=tab:1\nTALVENRIK_WINDOW=window:1\nTERM_PROGRAM=Talvenrik\n";
  ASSERT_EQ(environment.rfind(head, 0), 0u) << environment;
  // Being longer than both parts together keeps the subtraction below from wrapping and the middle
  // part from being empty.
  ASSERT_GT(environment.size(), head.size() + tail.size()) << environment;
  const std::string hex = environment.substr(head.size(), environment.size() - head.size() - tail.size());
  EXPECT_EQ(environment.substr(head.size() + hex.size()), tail) << environment;
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << environment;
  // Three letters from column 1 leave the cursor at row 1, column 4; this reply is exactly the six
  // bytes dd waits for.
  EXPECT_EQ(slurp(run.home + "/reply"), "\x1b[1;4R");
  expectCleanEnd(run);
}

TEST(SessionRun, AProgramThatCannotStartIsStillReaped) {
  const RunOutcome run = sessionRun({"--", "/nonexistent/program"});
  // 127 is a shell's status for a command not found. It also shows that the session was made,
  // since session-run returns 1 otherwise.
  EXPECT_EQ(run.status, 127) << run.err;
  EXPECT_NE(run.err.find("child exited 127"), std::string::npos) << run.err;
  expectCleanEnd(run);
}

}  // namespace
