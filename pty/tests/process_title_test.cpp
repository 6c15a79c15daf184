/*
 * Checks how a pane's title is worked out from a list of process records, without starting any
 * process. The lower tests cover the pieces: the command tables, describeCommand for scripts run
 * by interpreters, and parseOption for options that take values. The later ones build small
 * process trees with process and paneRunning and pass them to describeForegroundProcess, which
 * picks the foreground program and may add a remote target, a parent or a child to its name. The
 * trees are linked only by pid and ppid, so those numbers have to agree within a list.
 */
#include "pty/process_title.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvenrik {
namespace {

// Builds one row of a process tree. The last argument marks the row as the pane's root, which need
// not be a shell: the login test sets it for login.
ProcessRecord process(std::int32_t pid, std::int32_t parent, std::string name, std::string commandLine,
                      bool foreground, bool shell = false) {
  ProcessRecord record;
  record.pid = pid;
  record.ppid = parent;
  record.name = std::move(name);
  record.commandLine = std::move(commandLine);
  record.foreground = foreground;
  record.isRoot = shell;
  return record;
}

// A pane whose shell (pid 100) started one foreground command (pid 200).
std::vector<ProcessRecord> paneRunning(const std::string& commandLine) {
  // The name is the last path part of the first word, so "sudo -u root" gives sudo. Without a
  // space find returns npos, and substr then takes the whole string.
  const std::string name(baseName(commandLine.substr(0, commandLine.find(' '))));
  return {process(100, 1, "zsh", "-zsh", false, true), process(200, 100, name, commandLine, true)};
}

TEST(ProcessTitleTest, TablesHoldEveryRow) {
  // The exact sizes make a row lost or added in a table show up here, and the first and last
  // interpreter pin the two ends of the order.
  EXPECT_EQ(wrapperCommands().size(), 11u);
  EXPECT_EQ(remoteCommands().size(), 31u);
  EXPECT_EQ(interpreters().size(), 39u);
  EXPECT_EQ(interpreters().front().name, "python");
  EXPECT_EQ(interpreters().back().name, "powershell");
}

TEST(ProcessTitleTest, DescribeCommandNamesTheScriptOrModule) {
  struct Case {
    const char* name;
    const char* commandLine;
    const char* expected;
  };
  // Options that carry inline code, such as -c, -e and -E, leave no script to name, so the
  // interpreter's own name stands. Values of other options must be skipped: in "-W ignore -X dev
  // ./serve" neither ignore nor dev is the script, and serve is shown without its directory. The
  // bare word in "bash script" is not taken for a script, whereas deploy.sh is. A version suffix
  // still matches its interpreter, as in python3.12, but "3.11" alone matches none.
  const Case cases[] = {
      {"python3", "python3 -m mypkg.tool 8000", "mypkg.tool"},
      {"python3.12", "python3.12 manage.py runserver", "manage.py"},
      {"node", "node -e x", "node"},
      {"bash", "bash -c x", "bash"},
      {"zsh", "", "zsh"},
      {"zsh", "   ", "zsh"},
      {"vim", "/usr/bin/vim notes.txt", "vim"},
      {"python3", "/usr/bin/python3 -W ignore -X dev ./serve", "serve"},
      {"python", "python -", "python"},
      {"python", "python -m", "python"},
      {"Python3.11", "Python3.11 tool.py", "tool.py"},
      {"ruby", "ruby -I lib bin/rake", "rake"},
      {"node", "node --require ts-node/register --inspect app.js", "app.js"},
      {"node", "node --title=x --print 1", "node"},
      {"bash", "bash --rcfile my.rc deploy.sh", "deploy.sh"},
      {"bash", "bash script", "bash"},
      {"perl", "perl -E say", "perl"},
      {"pwsh", "pwsh -Command Get-Item", "pwsh"},
      {"3.11", "3.11 tool.py", "3.11"},
      {"lua5.4", "lua5.4 game.lua", "game.lua"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describeCommand(c.name, c.commandLine), c.expected) << c.commandLine;
  }
}

TEST(ProcessTitleTest, ParseOptionTakesValuesFromTheWordOrTheNext) {
  // One list serves all cases, each starting at its own index. It ends in a lone "-u" to cover an
  // option whose value is absent: one word is consumed and the value stays empty.
  const std::vector<std::string_view> words{"-it", "-uroot", "-u", "root", "--user=me", "--env", "A=1", "--rm", "-u"};
  struct Case {
    std::size_t index;
    std::size_t consumed;
    std::string_view value;
    char shortLetter;
    std::string_view longName;
  };
  const Case cases[] = {
      {0, 1, "", 0, ""},      {1, 1, "root", 'u', ""}, {2, 2, "root", 'u', ""}, {4, 1, "me", 0, "user"},
      {5, 2, "A=1", 0, "env"}, {7, 1, "", 0, ""},       {8, 1, "", 'u', ""},
  };
  for (const Case& c : cases) {
    // Only the letters u and e and the three long names take a value. So "-uroot" finds it in the
    // same word and consumes 1, "-u" followed by "root" consumes 2, and "-it" and "--rm" report
    // neither a letter nor a name.
    const ParsedOption option = parseOption(words, c.index, "ue", "user env workdir");
    EXPECT_EQ(option.consumed, c.consumed) << words[c.index];
    EXPECT_EQ(option.value, c.value) << words[c.index];
    EXPECT_EQ(option.shortLetter, c.shortLetter) << words[c.index];
    EXPECT_EQ(option.longName, c.longName) << words[c.index];
  }
}

TEST(ProcessTitleTest, ShortFormNamesTheRemoteTarget) {
  struct Case {
    const char* commandLine;
    const char* expected;
  };
  // The first case goes through several steps: sudo and its "-u root" are peeled off, "-p 2222" is
  // skipped as an option with its value, and "u@[::1]:22" loses user, brackets and port, leaving
  // "ssh ::1". A port is cut from "build:2200", but "fe80::1" has more than one colon and stays
  // whole. When only a wrapper remains, as in "sudo -u root", the wrapper itself is named.
  const Case cases[] = {
      {"sudo -u root ssh -p 2222 u@[::1]:22", "ssh ::1"},
      {"ssh deploy@build:2200", "ssh build"},
      {"ssh fe80::1", "ssh fe80::1"},
      {"ssh -o ProxyJump=bastion ssh://admin@db.example:22", "ssh db.example"},
      {"env TERM=xterm LANG=C nice -n 5 mosh --ssh=ssh -p 60001 me@box", "mosh box"},
      {"docker exec -it -u root web sh", "docker exec web"},
      {"docker attach --detach-keys ctrl-x app", "docker attach app"},
      {"kubectl exec -n prod api -- sh", "kubectl exec api"},
      {"kubectl exec -it -- sh", "kubectl exec sh"},
      {"gcloud compute ssh vm1 --zone z", "gcloud compute ssh vm1"},
      {"distrobox enter -n devbox", "distrobox enter devbox"},
      {"toolbox enter --container=f39", "toolbox enter f39"},
      {"minicom -D /dev/ttyUSB0", "minicom /dev/ttyUSB0"},
      {"cu -l/dev/ttyS0", "cu /dev/ttyS0"},
      {"picocom -b 115200 /dev/ttyACM0", "picocom /dev/ttyACM0"},
      {"talvenrik-host --socket s --attach work", "talvenrik-host --attach work"},
      // No target, or not a device: the plain form.
      {"screen -r", "screen"},
      {"minicom setup", "minicom"},
      {"docker ps", "docker"},
      {"ssh", "ssh"},
      {"sudo -u root", "sudo"},
      {"ssh user@", "ssh"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describeForegroundProcess(paneRunning(c.commandLine), kTitleShort), c.expected) << c.commandLine;
  }
}

TEST(ProcessTitleTest, FormWithArgumentsAppendsTheCommandLineTail) {
  EXPECT_EQ(describeForegroundProcess(paneRunning("vim notes.txt"), kTitleShort), "vim");
  EXPECT_EQ(describeForegroundProcess(paneRunning("vim notes.txt"), kTitleWithArguments), "vim notes.txt");
  // The short form already ends in the host, which must not appear a second time when the
  // arguments are added.
  EXPECT_EQ(describeForegroundProcess(paneRunning("ssh host"), kTitleWithArguments), "ssh host");
  // The space after the command leaves an empty tail, so no trailing space may remain.
  EXPECT_EQ(describeForegroundProcess(paneRunning("top "), kTitleWithArguments), "top");
}

TEST(ProcessTitleTest, OnlyTheShellGivesItsCommandLine) {
  const std::vector<ProcessRecord> shellOnly{process(100, 1, "zsh", "-zsh", true, true)};
  // The command line is shown rather than the name: "-zsh", with the dash of a login shell, and
  // not "zsh".
  EXPECT_EQ(describeForegroundProcess(shellOnly, kTitleShort), "-zsh");
  EXPECT_EQ(describeForegroundProcess(shellOnly, kTitleWithArguments), "-zsh");
  EXPECT_EQ(describeForegroundProcess({}, kTitleShort), "");
  EXPECT_EQ(describeForegroundProcess(std::vector<ProcessRecord>{process(5, 1, "bg", "bg job", false)}, kTitleShort),
            "");
}

TEST(ProcessTitleTest, LoginIsReplacedByItsLoginShell) {
  const std::vector<ProcessRecord> records{process(50, 1, "login", "login -p", false, true),
                                           process(60, 50, "bash", "bash", false),
                                           process(70, 50, "-bash", "-bash", true)};
  // Pids 60 and 70 are both children of login. The earlier row is passed over for 70, which has
  // the leading dash and is in the foreground.
  const ProcessRecord* shell = findShellProcess(records);
  ASSERT_NE(shell, nullptr);
  EXPECT_EQ(shell->pid, 70);
  EXPECT_EQ(describeForegroundProcess(records, kTitleShort), "-bash");
}

TEST(ProcessTitleTest, RelativesAreNamed) {
  // make runs cc in the foreground: the innermost foreground process is cc.
  const std::vector<ProcessRecord> build{process(100, 1, "zsh", "-zsh", false, true),
                                         process(200, 100, "make", "make -j8", true),
                                         process(300, 200, "cc", "cc -c main.c", true)};
  // The left-pointing triangle puts the innermost program first and its parent after it.
  EXPECT_EQ(describeForegroundProcess(build, kTitleShort), "cc \u25C2 make");

  const std::vector<ProcessRecord> commit{process(100, 1, "zsh", "-zsh", false, true),
                                          process(200, 100, "git", "git commit", true),
                                          process(300, 200, "vim", "vim .git/COMMIT_EDITMSG", true)};
  EXPECT_EQ(describeForegroundProcess(commit, kTitleShort), "vim \u25C2 git");

  // A single child outside the foreground group under another name.
  const std::vector<ProcessRecord> handOff{process(100, 1, "zsh", "-zsh", false, true),
                                           process(200, 100, "npm", "npm run dev", true),
                                           process(300, 200, "node", "node server.js", false)};
  // The right-pointing triangle leads from the foreground program to its child. The child is
  // described like any command, so node running server.js appears as server.js.
  EXPECT_EQ(describeForegroundProcess(handOff, kTitleShort), "npm \u25B8 server.js");

  // The shell is never named as the parent, and a like-named parent neither.
  EXPECT_EQ(describeForegroundProcess(paneRunning("htop"), kTitleShort), "htop");
  const std::vector<ProcessRecord> same{process(100, 1, "zsh", "-zsh", false, true),
                                        process(200, 100, "make", "make", true),
                                        process(300, 200, "make", "make -C sub", true)};
  // Parent and child would read "make" twice, so the name is given once.
  EXPECT_EQ(describeForegroundProcess(same, kTitleShort), "make");
}

TEST(ProcessTitleTest, ChildChainsStopAfterEightSteps) {
  std::vector<ProcessRecord> chain{process(100, 1, "zsh", "-zsh", false, true),
                                   process(200, 100, "runner", "runner", true)};
  // Links nine processes in a row, pid 201 under 200 up to 209 under 208. The walk ends at the
  // eighth, pid 208, so step9 is never reached. The empty command lines make the description fall
  // back to the name.
  for (int i = 1; i <= 9; ++i) chain.push_back(process(200 + i, 199 + i, "step" + std::to_string(i), "", false));
  EXPECT_EQ(describeForegroundProcess(chain, kTitleShort), "runner \u25B8 step8");

  // Two children: no single line of descent.
  std::vector<ProcessRecord> fork{process(100, 1, "zsh", "-zsh", false, true),
                                  process(200, 100, "runner", "runner", true), process(201, 200, "a", "a", false),
                                  process(202, 200, "b", "b", false)};
  EXPECT_EQ(describeForegroundProcess(fork, kTitleShort), "runner");
}

}  // namespace
}  // namespace talvenrik
