// A program in a real pane writes OSC 72 commands in raw mode and records
// the replies it reads; pane-run's terminal has no owner hook, so only the
// program's side of the stream shows.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/test_support/tool_run.h"

namespace {

// Runs a Python client under pane-run with a list of commands and compares the reply lines it
// records with expected ones. runEffects makes a temporary directory, passes the reply file's path
// and the commands as arguments, then reads the file back one reply per line. The status of -1
// remains when no directory could be made.
struct EffectRun {
  int status = -1;
  std::string err;
  std::vector<std::string> replies;
};

EffectRun runEffects(const std::vector<std::string>& commands) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char directory[] = "/tmp/pane-run-effects-XXXXXX";
  if (::mkdtemp(directory) == nullptr) return {};
  const std::string path = std::string(directory) + "/replies";
  std::vector<std::string> arguments = {"--", "python3", std::string(PANE_RUN_DATA) + "/effect_client.py", path};
  arguments.insert(arguments.end(), commands.begin(), commands.end());
  const tool_test::ToolRun ran = tool_test::runTool(PANE_RUN_PATH, arguments, "", environ, directory, 25);
  EffectRun out{ran.status, ran.err, {}};
  // If the file can't be opened, replies stays empty and the caller's size check reports it along
  // with err.
  if (std::FILE* file = std::fopen(path.c_str(), "r")) {
    char line[16384];
    while (std::fgets(line, sizeof line, file) != nullptr) {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      out.replies.push_back(text);
    }
    std::fclose(file);
  }
  ::unlink(path.c_str());
  ::rmdir(directory);
  return out;
}

// The repr python prints for ESC ] 72 ; BODY ESC \.
std::string reply(const std::string& body) { return "b'\\x1b]72;" + body + "\\x1b\\\\'"; }

TEST(PaneRunEffects, ProgramsReadExactRepliesAndErrors) {
  struct Case {
    std::string command;
    std::string expected;
  };
  // All commands go to one run in this order, so cases can depend on earlier ones: "t=z" expects a
  // plain EINVAL at first, but i=5 in the reply once "t=o:o=1:i=5" has been sent. A "-" stands
  // where no reply is expected.
  const std::vector<Case> cases = {
      {"t=q:i=7", reply("t=q:i=7;")},
      {"t=q;abc", "-"},
      {"t=Q:m=1", "-"},
      {"x=1:x=2", reply("t=E;EINVAL")},
      {"x=-2147483649", reply("t=E;EINVAL")},
      {"t=z", reply("t=E;EINVAL")},
      {"t=a;text", reply("t=E;EINVAL")},
      {std::string(257, 'k'), reply("t=E;EFBIG")},
      {"t=a;" + std::string(4097, 'a'), reply("t=E;EFBIG")},
      {"t=a:m=1;text/pl", "-"},
      {"t=a;ain", reply("t=E;EINVAL")},
      {"t=m:x=4294967295", "-"},
      {"", "-"},
      {"t=a;text/plain", "-"},
      {"t=r:x=1:i=4", reply("t=R:x=1:i=4;EPERM")},
      {"t=o:o=1:i=5;text/plain", reply("t=E:i=5;EPERM")},
      {"t=z", reply("t=E:i=5;EINVAL")},
      {"t=p;AAAA", reply("t=E:i=5;EPERM")},
  };
  std::vector<std::string> commands;
  for (const Case& c : cases) commands.push_back(c.command);
  const EffectRun run = runEffects(commands);
  ASSERT_EQ(run.status, 0) << run.err;
  // This must stop the test on a mismatch, as the loop below indexes replies by case number.
  ASSERT_EQ(run.replies.size(), cases.size()) << run.err;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(run.replies[i], cases[i].expected) << cases[i].command.substr(0, 40);
  }
}

}  // namespace
