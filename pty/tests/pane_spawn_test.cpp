/*
 * Checks what spawnPaneProcess refuses and what a started program finds around it: environment,
 * search path, argument zero, descriptors, terminal size, directory, umask and signals. Most tests
 * start a small real program that prints the state in question, read its output through the pane
 * to the end and compare the text. ScopedEnv changes the host's own environment for a block, so
 * the spawn has to happen while it is in scope. Bad arguments give a null pane, while a program
 * that cannot be executed still gives a pane and shows up only in its exit status.
 */
#include "pty/pane_spawn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/tests/scratch_directory.h"
#include "pty/tests/pane_test_support.h"

namespace talvenrik {
namespace {

using namespace pane_test;
using test_support::ScopedEnv;
using test_support::ScratchDirectory;
using test_support::writeText;

// The program's environment as `env` prints it.
std::map<std::string, std::string> environmentOf(SpawnOptions options = {}) {
  auto pane = spawn({"/usr/bin/env"}, options);
  // ASSERT_NE needs a function returning void, so the failure is recorded here and the empty map
  // is returned by hand.
  EXPECT_NE(pane, nullptr);
  if (!pane) return {};
  std::map<std::string, std::string> variables;
  std::istringstream lines(readUntilEnd(*pane));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t equals = line.find('=');
    // Splits at the first "=", so a value may contain more of them. When a name is printed twice,
    // the later line wins.
    if (equals != std::string::npos) variables[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return variables;
}

// The mode is set by chmod after the write, so the umask of this process cannot take the execute
// bits away.
std::string makeExecutable(const ScratchDirectory& directory, const std::string& name, const std::string& script) {
  const std::string path = directory.file(name);
  writeText(path, script);
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(SpawnPaneProcessTest, RefusesBadArgumentsAndExtraEnvironment) {
  const std::vector<std::string> cat = {"/bin/cat"};
  // An empty argument list, an empty program name and a list of 257 arguments are each refused
  // before there is a pane.
  EXPECT_EQ(spawnPaneProcess({}, SpawnOptions{}), nullptr);
  EXPECT_EQ(spawnPaneProcess(std::vector<std::string>{""}, SpawnOptions{}), nullptr);
  EXPECT_EQ(spawnPaneProcess(std::vector<std::string>(257, "/bin/true"), SpawnOptions{}), nullptr);

  // Each row is refused for one reason: a name the session may not set, a name that is malformed
  // or empty, an entry without "=", an embedded null byte, or the same name twice. The explicit
  // length 5 keeps the "\0c" that a plain literal would lose.
  const std::vector<std::vector<std::string>> refused = {
      {"TERM=vt100"},
      {"LC_ALL=C"},
      {"COLORTERM=no"},
      {"1ABC=x"},
      {"MY-VAR=x"},
      {"=x"},
      {"NOEQUALS"},
      {""},
      {std::string("A=b\0c", 5)},
      {"ONE=1", "ONE=2"},
  };
  for (const auto& environment : refused) {
    SpawnOptions options;
    options.environment = environment;
    EXPECT_EQ(spawnPaneProcess(cat, options), nullptr) << environment.front();
  }
  std::vector<std::string> many;
  // V0=x to V128=x are all valid and distinct, so only their number, 129, can cause the refusal.
  for (int i = 0; i < 129; ++i) {
    // Appended, not `"V" + std::to_string(i)`: that draws a false -Wrestrict
    // from GCC 12 at -O2 and -O3.
    std::string entry = "V";
    entry += std::to_string(i);
    entry += "=x";
    many.push_back(entry);
  }
  SpawnOptions options;
  options.environment = many;
  EXPECT_EQ(spawnPaneProcess(cat, options), nullptr);
  many.pop_back();  // 128 are fine
  options.environment = many;
  EXPECT_NE(spawnPaneProcess(cat, options), nullptr);
}

TEST(SpawnPaneProcessTest, AMissingProgramExits127) {
  // The first name has a slash and is used as a path, the second goes through the search. Both
  // fail in the child, so the spawn itself succeeds and the failure arrives as status 127.
  for (const char* program : {"/nonexistent/tvk-missing", "tvk-missing-program-name"}) {
    auto pane = spawn({program});
    ASSERT_NE(pane, nullptr) << program;
    (void)readUntilEnd(*pane);
    ASSERT_TRUE(waitForExit(*pane));
    const ExitStatus status = pane->exitStatus();
    EXPECT_TRUE(status.known);
    EXPECT_FALSE(status.bySignal);
    EXPECT_EQ(status.code, kSpawnExecFailedStatus) << program;
  }
}

TEST(SpawnPaneProcessTest, TheProgramGetsTheHostsTermColourAndLocaleEntries) {
  // These four would otherwise leak in from whoever runs the tests and change the defaults checked
  // below.
  ScopedEnv noTerm("TALVENRIK_TERM", nullptr);
  ScopedEnv lang("LANG", nullptr);
  ScopedEnv allLocale("LC_ALL", nullptr);
  ScopedEnv ctype("LC_CTYPE", nullptr);
  SpawnOptions options;
  options.termProgram = "Talvenrik";
  std::map<std::string, std::string> seen = environmentOf(options);
  EXPECT_EQ(seen["TERM"], "xterm-256color");
  EXPECT_EQ(seen["COLORTERM"], "truecolor");
  EXPECT_EQ(seen["LC_CTYPE"], "C.UTF-8");
  EXPECT_EQ(seen["TERM_PROGRAM"], "Talvenrik");
  // Must come before the lookup by [] on this name, which would insert an empty entry and hide
  // that it was absent.
  ASSERT_EQ(seen.count("TERM_PROGRAM_VERSION"), 1u);  // present even when empty
  EXPECT_EQ(seen["TERM_PROGRAM_VERSION"], "");

  {
    ScopedEnv fromHost("TALVENRIK_TERM", "tvk-test-term");
    EXPECT_EQ(environmentOf()["TERM"], "tvk-test-term");
    // A term in the options wins over the host's TALVENRIK_TERM, which in turn wins over the
    // default xterm-256color.
    options.term = "vt220";
    EXPECT_EQ(environmentOf(options)["TERM"], "vt220");
  }
  {
    // The host's value is cut only with the whole entry, at 127 bytes.
    const std::string longTerm(200, 't');
    ScopedEnv fromHost("TALVENRIK_TERM", longTerm.c_str());
    // "TERM=" takes 5 of the 127 bytes, which leaves 122 for the value.
    EXPECT_EQ(environmentOf()["TERM"], std::string(122, 't'));
  }
  {
    // An empty host value counts as none, so the default returns.
    ScopedEnv emptyTerm("TALVENRIK_TERM", "");
    EXPECT_EQ(environmentOf()["TERM"], "xterm-256color");
  }
  SpawnOptions longNames;
  // Values from the options have tighter limits than the host's: of 100 characters, 63 are kept
  // for the term and 31 for the version.
  const std::string longText(100, 'x');
  longNames.term = longText;
  longNames.termProgramVersion = longText;
  seen = environmentOf(longNames);
  EXPECT_EQ(seen["TERM"], std::string(63, 'x'));
  EXPECT_EQ(seen["TERM_PROGRAM_VERSION"], std::string(31, 'x'));
}

TEST(SpawnPaneProcessTest, TheLocaleIsAddedOnlyWhenTheHostHasNone) {
  ScopedEnv allLocale("LC_ALL", nullptr);
  {
    // A LANG with a value is enough of a locale, so no LC_CTYPE is added beside it.
    ScopedEnv lang("LANG", "C.UTF-8");
    ScopedEnv ctype("LC_CTYPE", nullptr);
    EXPECT_EQ(environmentOf().count("LC_CTYPE"), 0u);
  }
  {
    // Set but empty counts as no locale at all, so the default is added just as if both were
    // unset.
    ScopedEnv lang("LANG", "");
    ScopedEnv ctype("LC_CTYPE", "");
    std::map<std::string, std::string> seen = environmentOf();
    EXPECT_EQ(seen["LC_CTYPE"], "C.UTF-8");  // the inherited empty one is dropped
    EXPECT_EQ(seen["LANG"], "");
  }
  {
    ScopedEnv lang("LANG", nullptr);
    // The host's own LC_CTYPE passes through unchanged and is not replaced by the default.
    ScopedEnv ctype("LC_CTYPE", "en_US.UTF-8");
    EXPECT_EQ(environmentOf()["LC_CTYPE"], "en_US.UTF-8");
  }
}

TEST(SpawnPaneProcessTest, VariablesOfOtherTerminalsAndOfTheHostStayBehind) {
  // The flag tells whether the variable reaches the program. The kept rows guard against dropping
  // too much: a bare "WEZTERM_", another name that merely starts with TVK_, and "KONSOLE" all
  // stay.
  const std::vector<std::pair<const char*, bool>> variables = {
      {"TMUX", false},           {"KITTY_WINDOW_ID", false}, {"ZELLIJ_SESSION_NAME", false},
      {"WEZTERM_PANE", false},   {"NO_COLOR", false},        {"FORCE_COLOR", false},
      {"TALVENRIK_PANE", false}, {"TVK_REMOTE_TOKEN", false}, {"VTE_VERSION", false},
      {"WEZTERM_", true},        {"TVK_KEPT_VARIABLE", true}, {"KONSOLE", true},
  };
  // The overrides are held here until the test ends; each must still be in force when
  // environmentOf spawns.
  std::vector<std::unique_ptr<ScopedEnv>> set;
  for (const auto& [name, kept] : variables) set.push_back(std::make_unique<ScopedEnv>(name, "1"));
  const std::map<std::string, std::string> seen = environmentOf();
  for (const auto& [name, kept] : variables) EXPECT_EQ(seen.count(name), kept ? 1u : 0u) << name;
}

TEST(SpawnPaneProcessTest, ExtraEntriesComeFirstAndHideTheHostsOwn) {
  ScopedEnv hostValue("TVK_SHARED", "host");
  const std::vector<std::string> extra = {"TVK_SHARED=session", "TALVENRIK_PANE=7"};
  SpawnOptions options;
  options.environment = extra;
  const std::map<std::string, std::string> seen = environmentOf(options);
  // environmentOf keeps the last line for a name, so the host's value would win here if its entry
  // were still passed after the session's.
  EXPECT_EQ(seen.at("TVK_SHARED"), "session");
  // The same name set in the host's environment is filtered out; only the session's entry gets
  // through.
  EXPECT_EQ(seen.at("TALVENRIK_PANE"), "7");  // the session's own value passes
}

TEST(SpawnPaneProcessTest, AnExtraPathReachesTheProgramAndDirectsTheSearch) {
  ScratchDirectory directory;
  makeExecutable(directory, "tvk-probe", "#!/bin/sh\necho \"probe ran PATH=$PATH\"\n");
  // The scratch directory is the whole PATH. The script still runs because it names /bin/sh in
  // full and echo is built into the shell.
  const std::vector<std::string> extra = {"PATH=" + directory.path()};
  SpawnOptions options;
  options.environment = extra;
  // The name has no slash, so it can be found only by searching the PATH given to the program, not
  // the host's.
  auto pane = spawn({"tvk-probe"}, options);
  ASSERT_NE(pane, nullptr);
  EXPECT_EQ(readUntilEnd(*pane), "probe ran PATH=" + directory.path() + "\n");
}

TEST(SpawnPaneProcessTest, AnEmptyPathElementNeverMeansTheWorkingDirectory) {
  // A program planted in the pane's working directory must not run in place
  // of a real one because the search path has an empty element.
  ScratchDirectory directory;
  makeExecutable(directory, "tvk-planted", "#!/bin/sh\necho planted\n");
  // Covers empty elements at the front, at the end and with nothing else in the path.
  for (const char* searchPath : {"PATH=::/nonexistent", "PATH=/nonexistent:", "PATH=:"}) {
    const std::vector<std::string> extra = {searchPath};
    SpawnOptions options;
    options.environment = extra;
    options.workingDirectory = directory.path();
    auto pane = spawn({"tvk-planted"}, options);
    ASSERT_NE(pane, nullptr);
    EXPECT_EQ(readUntilEnd(*pane).find("planted"), std::string::npos) << searchPath;
    ASSERT_TRUE(waitForExit(*pane));
    // The planted program is not found, so the result is the same 127 as for any name the search
    // cannot resolve.
    EXPECT_EQ(pane->exitStatus().code, kSpawnExecFailedStatus) << searchPath;
  }
}

TEST(SpawnPaneProcessTest, TheSearchTriesEachElementInOrder) {
  ScratchDirectory first;
  ScratchDirectory second;
  makeExecutable(first, "tvk-which", "#!/bin/sh\necho first\n");
  makeExecutable(second, "tvk-which", "#!/bin/sh\necho second\n");
  ::chmod(first.file("tvk-which").c_str(), 0644);  // not executable: skipped
  // The first element does not exist, the second holds a file without execute permission and the
  // third a usable one. Neither failure may stop the search, so "second" is printed.
  const std::vector<std::string> extra = {"PATH=/nonexistent:" + first.path() + ":" + second.path()};
  SpawnOptions options;
  options.environment = extra;
  auto pane = spawn({"tvk-which"}, options);
  ASSERT_NE(pane, nullptr);
  EXPECT_EQ(readUntilEnd(*pane), "second\n");
}

TEST(SpawnPaneProcessTest, ALoginShellSeesADashedArgumentZero) {
  SpawnOptions options;
  // Turns "/bin/sh" into "-sh" as argument zero: the directory goes and a dash is put in front,
  // while the file that runs stays /bin/sh. The spawn with default options below keeps the name as
  // given.
  options.keepArgv0 = 0;
  auto login = spawn({"/bin/sh", "-c", "echo \"<$0>\""}, options);
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(readUntilEnd(*login), "<-sh>\n");
  auto kept = spawn({"/bin/sh", "-c", "echo \"<$0>\""});
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(readUntilEnd(*kept), "</bin/sh>\n");
}

TEST(SpawnPaneProcessTest, OnlyTheTerminalReachesTheProgram) {
  // A descriptor this process leaves open across exec must not reach the
  // program.
  const int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  // F_DUPFD takes the lowest free number from 50 up, well clear of the standard three, and the
  // duplicate does not inherit a close-on-exec flag.
  const int leaked = ::fcntl(opened, F_DUPFD, 50);  // not close-on-exec
  ::close(opened);
  ASSERT_GE(leaked, 50);
  // The leaked descriptor has to be open during this spawn. Both cd and echo are built into the
  // shell, so the listing shows the shell's own descriptors.
  auto pane = spawnShell("cd /proc/self/fd && echo *");
  ::close(leaked);
  ASSERT_NE(pane, nullptr);
  // The shell's listing shows 0 1 2 and the directory it reads (which the
  // glob opens itself, above 2).
  const std::string output = readUntilEnd(*pane);
  std::istringstream words(output);
  std::vector<int> descriptors;
  for (int fd; words >> fd;) descriptors.push_back(fd);
  ASSERT_GE(descriptors.size(), 3u) << output;
  EXPECT_EQ(descriptors[0], 0);
  EXPECT_EQ(descriptors[1], 1);
  EXPECT_EQ(descriptors[2], 2);
  // Three standard descriptors and at most one opened by the glob; a fifth would be one that
  // leaked through.
  EXPECT_LE(descriptors.size(), 4u) << output;
}

TEST(SpawnPaneProcessTest, TheTerminalIsControllingAndTakesItsSize) {
  // The shell waits in read until the line below arrives, so stty runs only after the resize.
  auto pane = spawnShell("read go; stty size; tty; exit 0");
  ASSERT_NE(pane, nullptr);
  pane->resize(132, 43, 0, 0);
  // The bytes reach the program either way; a program that read them,
  // answered and ended before the write's reaping (a busy machine can hold
  // this process that long) makes the write answer closed.
  const std::int64_t written = pane->write(reinterpret_cast<const std::uint8_t*>("go\n"), 3);
  ASSERT_TRUE(written == 3 || written == kPaneClosed) << written;
  const std::string output = readUntilEnd(*pane);
  // stty prints rows before columns, so 132 columns by 43 rows reads "43 132". The newline in
  // front keeps the match to a line of its own.
  EXPECT_NE(output.find("\n43 132\n"), std::string::npos) << output;
  // tty names a terminal only when standard input is one, and the number must match the pane's.
  EXPECT_NE(output.find("/dev/pts/" + pane->ttyName()), std::string::npos) << output;
}

TEST(SpawnPaneProcessTest, AGivenSizeIsThereBeforeTheProgramRuns) {
  // No resize after the spawn: the program reads the size the spawn set.
  SpawnOptions options;
  options.columns = 100;
  options.rows = 30;
  auto pane = spawnShell("stty size; exit 0", options);
  ASSERT_NE(pane, nullptr);
  const std::string output = readUntilEnd(*pane);
  // Rows come first again: 100 columns and 30 rows are printed as "30 100".
  EXPECT_NE(output.find("30 100\n"), std::string::npos) << output;
}

TEST(SpawnPaneProcessTest, WorkingDirectoryUmaskAndSignalsAreSet) {
  ScratchDirectory directory;
  SpawnOptions options;
  options.workingDirectory = directory.path();
  options.umask = 027;
  // SIGINT is ignored in this process; the program gets the default back.
  struct sigaction ignore {};
  // An ignored signal stays ignored across exec, unlike a handler, so the program would inherit
  // this unless the spawn resets it.
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &previous), 0);
  auto pane = spawnShell("pwd; umask; grep SigIgn /proc/self/status", options);
  ::sigaction(SIGINT, &previous, nullptr);
  // Checked only after the old SIGINT action is back, so a failed spawn does not leave it ignored
  // for later tests.
  ASSERT_NE(pane, nullptr);
  const std::string output = readUntilEnd(*pane);
  char resolved[PATH_MAX];
  // The shell may print the directory with its symbolic links resolved, so the expected path is
  // resolved too.
  ASSERT_NE(::realpath(directory.path().c_str(), resolved), nullptr);
  EXPECT_NE(output.find(std::string(resolved) + "\n0027\n"), std::string::npos) << output;
  // The field is a bit mask of ignored signals. grep reads its own, but it inherits ignored
  // signals from the shell, so all zeros speaks for both.
  EXPECT_NE(output.find("SigIgn:\t0000000000000000"), std::string::npos) << output;
}

TEST(SpawnPaneProcessTest, AMissingWorkingDirectoryFallsBackToHome) {
  ScratchDirectory home;
  // The fallback is taken from HOME, which must point at the scratch directory before the spawn.
  ScopedEnv homeVariable("HOME", home.path().c_str());
  SpawnOptions options;
  options.workingDirectory = "/nonexistent/tvk-directory";
  auto pane = spawn({"/bin/pwd"}, options);
  ASSERT_NE(pane, nullptr);
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath(home.path().c_str(), resolved), nullptr);
  EXPECT_EQ(readUntilEnd(*pane), std::string(resolved) + "\n");
}

TEST(SpawnPaneProcessTest, CopyBoundedCutsAndTerminates) {
  // Room for three characters and the terminator, so "abcdef" is cut to "abc".
  char buffer[4];
  copyBounded(buffer, sizeof buffer, "abcdef");
  EXPECT_STREQ(buffer, "abc");
  // An empty text must still write the terminator, or the "abc" from the call before would remain.
  copyBounded(buffer, sizeof buffer, "");
  EXPECT_STREQ(buffer, "");
}

}  // namespace
}  // namespace talvenrik
