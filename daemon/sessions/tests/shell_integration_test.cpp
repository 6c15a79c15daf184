/*
 * Tests the shell scripts that writeShellIntegration puts on disk, first as files and then as code
 * running in a live bash. Each test points TALVENRIK_HOME at its own scratch directory before the
 * first call, so the folder lands there and the order of those lines matters. The last test feeds
 * typed lines to bash through a pseudo-terminal and looks for the escape sequences in the raw
 * bytes that come back.
 */
#include "daemon/sessions/shell_integration.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "core/tests/scratch_directory.h"

namespace talvenrik {
namespace {

using test_support::permissionsOf;
using test_support::readText;
using test_support::ScopedEnv;
using test_support::ScratchDirectory;
using test_support::writeText;

// Gives 0 when stat fails. Comparing the number before and after a call tells a file left alone
// from one replaced by a new file, which the contents could not show.
ino_t inodeOf(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

TEST(ShellIntegration, WritesTheScriptsOnceAndRepairsChangedOnes) {
  ScratchDirectory scratch;
  ScopedEnv home("TALVENRIK_HOME", scratch.path().c_str());
  const std::string folder = writeShellIntegration();
  ASSERT_EQ(folder, scratch.file("shell-integration"));
  EXPECT_EQ(permissionsOf(folder), 0700u);
  ASSERT_EQ(shellIntegrationScripts().size(), 3u);
  for (const ShellIntegrationScript& script : shellIntegrationScripts()) {
    EXPECT_EQ(readText(folder + "/" + std::string(script.name)), std::string(script.text)) << script.name;
  }
  const std::string bash = folder + "/bash.sh";
  const std::string zsh = folder + "/zsh.sh";
  const ino_t bashInode = inodeOf(bash);
  writeText(zsh, "# edited\n");
  // Taken after the edit, so a difference later on comes from the repair and not from writeText.
  const ino_t editedInode = inodeOf(zsh);

  EXPECT_EQ(writeShellIntegration(), folder);
  EXPECT_EQ(inodeOf(bash), bashInode);  // identical: not rewritten
  EXPECT_NE(inodeOf(zsh), editedInode);
  // Index 1 ties this test to the order of the list: zsh.sh has to stay the second script.
  EXPECT_EQ(readText(zsh), std::string(shellIntegrationScripts()[1].text));
}

TEST(ShellIntegration, RefusesAFolderThatIsALink) {
  ScratchDirectory scratch;
  ScopedEnv home("TALVENRIK_HOME", scratch.path().c_str());
  // The target is a real directory with mode 0700, so the link itself is what the call has to
  // refuse.
  ASSERT_EQ(::mkdir(scratch.file("elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(scratch.file("elsewhere").c_str(), scratch.file("shell-integration").c_str()), 0);
  EXPECT_EQ(writeShellIntegration(), "");
  EXPECT_FALSE(test_support::exists(scratch.file("elsewhere/bash.sh")));
}

// Runs an interactive bash on a real pseudo-terminal, feeds it the lines and
// returns everything it wrote until it exited (bounded to 20 seconds).
std::string runInteractiveBash(const std::string& input) {
  int master = -1;
  // The child gets the other end as its controlling terminal and standard streams, which an
  // interactive bash needs for prompts and echo.
  const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (child < 0) return {};
  if (child == 0) {
    ::setenv("TERM", "dumb", 1);
    ::setenv("HOSTNAME", "testhost", 1);
    ::setenv("USER", "tester", 1);
    ::setenv("PS1", "$ ", 1);
    ::unsetenv("PROMPT_COMMAND");
    ::unsetenv("TALVENRIK_SHELL_INTEGRATION_DONE");
    ::execl("/bin/bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string output;
  std::size_t written = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The deadline ends the loop even if bash hangs; the kill that follows it keeps waitpid from
  // blocking on a shell still running.
  while (std::chrono::steady_clock::now() < deadline) {
    // POLLOUT is asked for only while input remains. A terminal is nearly always writable, so
    // asking longer would make poll return at once and spin.
    pollfd entry{master, static_cast<short>(POLLIN | (written < input.size() ? POLLOUT : 0)), 0};
    if (::poll(&entry, 1, 100) < 0) break;
    if ((entry.revents & POLLOUT) != 0 && written < input.size()) {
      // One line at a time, so that each is read at its own prompt.
      const std::size_t end = input.find('\n', written) + 1;
      // The end comes from the next newline, so the last line of the input needs one too. A short
      // write advances by what was taken, and the next round sends the rest of that line.
      const ssize_t put = ::write(master, input.data() + written, end - written);
      if (put > 0) written += static_cast<std::size_t>(put);
    }
    if ((entry.revents & (POLLIN | POLLHUP)) != 0) {
      char buffer[4096];
      const ssize_t got = ::read(master, buffer, sizeof buffer);
      // Once bash has exited and its side is closed, Linux reports an error here instead of end of
      // file; both end the loop normally.
      if (got <= 0) break;
      output.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(master);
  return output;
}

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // Searching on from the next byte counts overlapping matches as well: "aa" is found twice in
  // "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(ShellIntegration, BashMarksPromptsAndCommandsOnARealTerminal) {
  ScratchDirectory scratch;
  ScopedEnv home("TALVENRIK_HOME", scratch.path().c_str());
  const std::string folder = writeShellIntegration();
  ASSERT_FALSE(folder.empty());
  // The space makes the reported folder differ from its plain path, so the test sees whether the
  // script percent-encodes it.
  const std::string spaced = scratch.file("a b");
  ASSERT_EQ(::mkdir(spaced.c_str(), 0700), 0);

  const std::string output = runInteractiveBash("source " + folder + "/bash.sh\n" + "cd '" + spaced + "'\n" +
                                                "false\n" + "\n" + "exit\n");
  std::string encoded = spaced;
  // Replaces the first space alone, which relies on the scratch path having none of its own.
  encoded.replace(encoded.find(' '), 1, "%20");
  // The D mark carries the status of the command before it, 1 for false. Host and user are the
  // values runInteractiveBash sets in the child's environment.
  const std::string afterFalse = "\x1b]133;D;1\a\x1b[7 q\x1b]133;A\a\x1b]7;file://testhost" + encoded + "\a" +
                                 "\x1b]1337;RemoteHost=tester@testhost\a";
  EXPECT_NE(output.find(afterFalse), std::string::npos) << output;
  EXPECT_NE(output.find("\x1b]133;D;0\a\x1b[7 q\x1b]133;A\a"), std::string::npos) << output;
  // cd, false and exit each get one C mark; the empty line gets none.
  EXPECT_EQ(countOf(output, "\x1b]133;C\a"), 3u) << output;
  const std::size_t mark = output.find("\x1b]133;C\a", output.find("false"));
  // A missing mark is npos, the largest value, so the comparison fails then too.
  EXPECT_LT(mark, output.find(afterFalse));
}

}  // namespace
}  // namespace talvenrik
