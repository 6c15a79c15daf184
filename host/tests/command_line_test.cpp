/*
 * Checks the host's command line at two depths. Cases that need only parsing, messages and exit
 * statuses call runMain, scanDaemonOptions or startMode inside the test process, with temporary
 * files taking the place of standard output and standard error. The take-over case forks and
 * executes the real program against a private control directory and collects its standard error,
 * ready bytes and exit status through pipes. The in-process calls share the test's environment, so
 * a case that changes a variable puts it back before it ends.
 */
#include "host/command_line.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/control_paths.h"
#include "core/tests/scratch_directory.h"
#include "core/version.h"

namespace talvenrik {
namespace {

// What one in-process run left behind: the value runMain returned, and the full text of both
// streams.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Reads a stream from its start, whatever its position. The rewind is needed because runMain
// leaves a temporary file positioned at the end of what it wrote, and a stream open for both has
// to be repositioned between writing and reading. The caller still owns the stream and closes it.
std::string readAll(std::FILE* f) {
  std::rewind(f);
  std::string text;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

// Puts the program name in front, since runMain expects argv[0] there and the usage text repeats
// it. The array has no null pointer after its last entry, so argc alone bounds it. The call runs
// in this process, with its environment.
Outcome runCommandLine(std::vector<const char*> args) {
  args.insert(args.begin(), "talvenrik-host");
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Outcome r{runMain(static_cast<int>(args.size()), args.data(), out, err), "", ""};
  // The texts are read only after runMain has returned, and before the closes, because a temporary
  // file is deleted when it is closed.
  r.out = readAll(out);
  r.err = readAll(err);
  std::fclose(out);
  std::fclose(err);
  return r;
}

TEST(CommandLine, VersionPrintsVersionTextAndStopsTheScan) {
  Outcome r = runCommandLine({"--version", "--daemon"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(versionText()) + "\n");
  EXPECT_TRUE(r.err.empty());
}

TEST(CommandLine, VersionTextShape) {
  std::string text(versionText());
  // 16 is the 7 characters of "0.2.0 (", 8 hexadecimal digits and the closing parenthesis. The
  // assertion stops the test here on a shorter text, for which the substr calls below could throw.
  ASSERT_EQ(text.size(), 16u);
  EXPECT_EQ(text.substr(0, 7), "0.2.0 (");
  EXPECT_EQ(text.back(), ')');
  for (char c : text.substr(7, 8)) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c)) << text;
}

TEST(CommandLine, HelpGoesToStandardOutputAndAUsageErrorSaysWhatWasWrong) {
  // A known option without a mode, such as --columns 80, gets the same message as no arguments at
  // all. Of two unknown options the first is the one quoted.
  struct Case {
    std::vector<const char*> args;
    int status;
    const char* said;  // the line before the usage on standard error; none for help
  } cases[] = {
      {{}, 2, "talvenrik-host: no mode given: one of --daemon, --attach or --ensure-daemon\n"},
      {{"--help"}, 0, nullptr},
      {{"-h"}, 0, nullptr},
      {{"--columns", "80"}, 2, "talvenrik-host: no mode given: one of --daemon, --attach or --ensure-daemon\n"},
      {{"--bogus", "--other"}, 2,
       "talvenrik-host: \"--bogus\" is no option, and no mode was given: one of --daemon, --attach or "
       "--ensure-daemon\n"},
  };
  const std::string usage = "usage: talvenrik-host --daemon | --attach | --ensure-daemon";
  for (const Case& c : cases) {
    Outcome r = runCommandLine(c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.said == nullptr) {
      EXPECT_TRUE(r.err.empty()) << r.err;
      // rfind with position 0 can match only at the very start, so a result of 0 means "begins
      // with" and the rest of the usage stays free to change.
      EXPECT_EQ(r.out.rfind(usage, 0), 0u) << r.out;
    } else {
      EXPECT_TRUE(r.out.empty()) << r.out;
      // The message and the usage are compared as one string, which also proves that nothing
      // stands between them.
      EXPECT_EQ(r.err.rfind(std::string(c.said) + usage, 0), 0u) << r.err;
    }
  }
}

// Each option a person may give is named in the usage, in the line of the
// form it belongs to.
TEST(CommandLine, UsageNamesEveryOption) {
  const Outcome r = runCommandLine({"--help"});
  // A leading line feed in a searched string ties it to the start of a usage line, so a mention of
  // the option inside another line does not count.
  for (const char* shown :
       {"--daemon | --attach | --ensure-daemon [--columns N --rows N] [--quic-port N] [--socket NAME]\n",
        "\n  --quic-port: ", "\n  --take-over: with --daemon or --ensure-daemon, ",
        "\n       talvenrik-host --quic-bootstrap [--socket NAME]  (", "\n       talvenrik-host --version  (",
        "\n       talvenrik-host token <issue|list|revoke>  (", "\n       talvenrik-host resume-record ",
        "\n       talvenrik-host clipboard-env "}) {
    EXPECT_NE(r.out.find(shown), std::string::npos) << shown << " in\n" << r.out;
  }
}

// Parses without running any mode, and throws away what the scan printed. The argument vector is
// gone when this returns, but the texts its pointers led to are string literals of the callers, so
// a result that refers to them stays valid.
OptionScan scan(std::vector<const char*> args) {
  args.insert(args.begin(), "talvenrik-host");
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  OptionScan result = scanDaemonOptions(static_cast<int>(args.size()), args.data(), out, err);
  std::fclose(out);
  std::fclose(err);
  return result;
}

TEST(CommandLine, QuicPortValues) {
  // The values sit on both sides of each limit. 4294967295 would become -1 if it were cut down to
  // 32 bits, and so pass for "disabled"; it has to be refused instead. A plus sign, a leading
  // space and trailing letters are refused too, although common number parsers let them through.
  struct Case {
    const char* value;
    std::optional<int> port;  // none: refused with status 2
  } cases[] = {{"-1", -1}, {"0", 0}, {"65535", 65535}, {"443", 443},    {"-2", std::nullopt},
               {"65536", std::nullopt}, {"12x", std::nullopt}, {"", std::nullopt}, {"+5", std::nullopt},
               {"4294967295", std::nullopt}, {" 1", std::nullopt}};
  for (const Case& c : cases) {
    const OptionScan result = scan({"--daemon", "--quic-port", c.value});
    if (c.port) {
      // An unset exitStatus means the scan found nothing to stop for and the options can be used.
      EXPECT_FALSE(result.exitStatus) << c.value;
      EXPECT_EQ(result.options.quicPort, *c.port) << c.value;
    } else {
      EXPECT_EQ(result.exitStatus, 2) << c.value;
    }
  }
  // scan() drops the error text, so the wording is checked by a second run through runMain.
  const Outcome refused = runCommandLine({"--daemon", "--quic-port", "12x"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err,
            "talvenrik-host: --quic-port takes -1 (disabled), 0 (ephemeral) or a port up to 65535, not \"12x\"\n");
}

TEST(CommandLine, SessionUmaskValues) {
  // The digits are read as octal with or without a leading zero: "022" is 18 in decimal. "1000" is
  // 512, one above the limit of 0777, which is 511, while "0778" and "8" contain a digit octal
  // does not have.
  struct Case {
    const char* value;
    std::optional<unsigned> mask;
  } cases[] = {{"0", 0u},           {"0777", 0777u},        {"022", 022u},          {"0000022", 022u},
               {"0778", std::nullopt}, {"1000", std::nullopt}, {"8", std::nullopt}, {"", std::nullopt},
               {"-1", std::nullopt}};
  for (const Case& c : cases) {
    const OptionScan result = scan({"--daemon", "--session-umask", c.value});
    if (c.mask) {
      EXPECT_FALSE(result.exitStatus) << c.value;
      EXPECT_EQ(result.options.sessionUmask, *c.mask) << c.value;
      // The flag is separate because 0 is a valid mask, so the value alone cannot tell whether the
      // option was given.
      EXPECT_TRUE(result.options.sessionUmaskGiven) << c.value;
    } else {
      EXPECT_EQ(result.exitStatus, 2) << c.value;
    }
  }
  EXPECT_EQ(runCommandLine({"--daemon", "--session-umask", "8"}).err,
            "talvenrik-host: --session-umask takes an octal mask up to 0777, not \"8\"\n");
}

TEST(CommandLine, OtherOptions) {
  // Descriptor 2 is standard error, so it is not taken as a ready descriptor and the field reads
  // -1. 3 is the first number after the three standard streams.
  EXPECT_EQ(scan({"--ready-fd", "2"}).options.readyFd, -1);
  EXPECT_EQ(scan({"--ready-fd", "3"}).options.readyFd, 3);
  EXPECT_EQ(scan({"--columns"}).options.columns, 80);  // a name in last place is skipped
  EXPECT_EQ(scan({"--columns", "132", "--rows", "50"}).options.rows, 50);
  EXPECT_EQ(scan({"--attach", "--daemon"}).options.mode, "--daemon");  // the last mode wins
  EXPECT_EQ(scan({"--socket", ""}).options.socketName, std::optional<std::string_view>(""));
  EXPECT_FALSE(scan({"--daemon"}).options.socketName);
  const std::string version = runCommandLine({"--quic-version"}).out;
  EXPECT_TRUE(version.starts_with("ngtcp2 0.") && version.ends_with("\n") && version.find("unknown") == std::string::npos)
      << version;
}

TEST(CommandLine, QuicListenBindsAnEphemeralPort) {
  // A writable array, not a pointer to a literal, because mkdtemp writes the name it chose over
  // the X characters.
  char pattern[] = "/tmp/talvenrik-listen-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const char* previous = std::getenv("TALVENRIK_HOME");
  // Copied before the variable is changed, since setenv may invalidate the pointer getenv
  // returned.
  const std::string kept = previous != nullptr ? previous : "";
  ::setenv("TALVENRIK_HOME", pattern, 1);
  const Outcome r = runCommandLine({"--quic-listen"});
  if (previous != nullptr) {
    ::setenv("TALVENRIK_HOME", kept.c_str(), 1);
  } else {
    ::unsetenv("TALVENRIK_HOME");
  }
  EXPECT_EQ(r.status, 0) << r.err;
  unsigned port = 0;
  // sscanf returns 1 once the number has been converted, which requires the text before it to
  // match exactly.
  EXPECT_EQ(std::sscanf(r.out.c_str(), "QUIC listening on UDP port %u\n", &port), 1) << r.out;
  EXPECT_GT(port, 0u);
  const std::string remove = std::string("rm -rf '") + pattern + "'";
  EXPECT_EQ(std::system(remove.c_str()), 0);
}

TEST(CommandLine, ModeArgumentsAreCheckedBeforeAnythingRuns) {
  // Status 2 goes with arguments that are wrong in themselves, status 1 with a well-formed request
  // that could not be carried out: nobody can create a directory under /proc for the first case.
  // /tmp is open to other users, so a record directly in it is refused. Messages are compared
  // whole.
  struct Case {
    std::vector<const char*> args;
    int status;
    const char* err;
  } cases[] = {
      {{"clipboard-env", "--socket", "/proc/self/no-such/s"}, 1, "talvenrik-host: could not prepare clipboard helpers\n"},
      {{"clipboard-env", "--socket", "relative"}, 2,
       "talvenrik-host: clipboard-env requires an absolute live session socket path\n"},
      {{"clipboard-env", "--sock", "/run/s"}, 2, "usage: talvenrik-host clipboard-env [--socket ABSOLUTE_PATH]\n"},
      {{"token", "revoke"}, 2, "usage: talvenrik-host token revoke <token-id>\n"},
      {{"resume-record", "write"}, 2, "usage: talvenrik-host resume-record <write|read|purge> ABSOLUTE_PATH\n"},
      {{"resume-record", "read", "relative/path"}, 2,
       "usage: talvenrik-host resume-record <write|read|purge> ABSOLUTE_PATH\n"},
      {{"resume-record", "read", "/tmp/record"}, 2,
       "talvenrik-host: a resume record lives in a directory only its owner can open\n"},
  };
  for (const Case& c : cases) {
    const Outcome r = runCommandLine(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  const Outcome token = runCommandLine({"token"});
  EXPECT_EQ(token.status, 2);
  EXPECT_EQ(token.err.rfind("usage: talvenrik-host token <issue|list|revoke>\n", 0), 0u);

  // Under a tool's name the executable is the clipboard helper, which
  // without its session's socket has nobody to ask.
  const char* tool[] = {"/usr/local/bin/wl-copy", "--daemon"};
  // The test may itself run inside a session that sets this variable. It is copied, removed for
  // the call and put back at the end, so that the helper has no socket to reach.
  const char* socket = std::getenv("TALVENRIK_CLIPBOARD_SOCKET");
  const std::string saved = socket != nullptr ? socket : "";
  ::unsetenv("TALVENRIK_CLIPBOARD_SOCKET");
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  // The name in argv[0] decides before the options do: --daemon is present here, yet no daemon
  // starts.
  EXPECT_EQ(runMain(2, tool, out, err), 1);
  EXPECT_EQ(readAll(out), "");
  std::fclose(out);
  std::fclose(err);
  if (socket != nullptr) ::setenv("TALVENRIK_CLIPBOARD_SOCKET", saved.c_str(), 1);
}

TEST(CommandLine, AnExecutableWithoutIdentityIsRefused) {
  test_support::ScratchDirectory scratch;
  test_support::writeText(scratch.file("empty"), "");
  for (const char* mode : {"--daemon", "--ensure-daemon", "--attach"}) {
    DaemonOptions options;
    options.mode = mode;
    std::FILE* err = std::tmpfile();
    // startMode takes the executable's path as an argument, which lets a scratch file stand in for
    // the running program. No socket name is set in the options, so the name would have to come
    // from that file.
    EXPECT_EQ(startMode(options, scratch.file("empty"), stdout, err), 2) << mode;
    EXPECT_EQ(readAll(err),
              "talvenrik-host: cannot resolve this binary's identity (self-exe unresolved or unreadable); refusing "
              "to run without a per-binary socket. Pass --socket to override.\n")
        << mode;
    std::fclose(err);
  }
}

// The real executable started in a private control directory: its exit
// status, what it wrote to standard error, and the bytes that came on its
// ready descriptor.
struct Started {
  // The exit code, or -1 when the process was ended by a signal. 127 means that the executable
  // could not be started.
  int status = -1;
  std::string err;
  std::string ready;
};

// Reads until end of file, which a pipe reports only once every copy of its write end is closed.
// An interrupted read is retried; any other error ends the text with what had come so far.
std::string drain(int fd) {
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// Runs the program to its end. An argument spelled READY is replaced by the number of the ready
// pipe's write end, which is not known before the pipe exists. The parent closes its own copies of
// both write ends after the fork, or drain would never see the end.
Started startHost(const std::string& home, std::vector<std::string> args) {
  int errPipe[2];
  // Made without close-on-exec, so the write end stays open in the new program under the same
  // number.
  int readyPipe[2];
  EXPECT_EQ(::pipe(errPipe), 0);
  EXPECT_EQ(::pipe(readyPipe), 0);
  // Empties the stdio buffers before the fork, so the child holds no second copy of output still
  // waiting to be written.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("TALVENRIK_HOME", home.c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
    ::dup2(errPipe[1], STDERR_FILENO);
    ::close(errPipe[1]);
    ::close(errPipe[0]);
    ::close(readyPipe[0]);
    const std::string ready = std::to_string(readyPipe[1]);
    std::vector<const char*> argv = {"talvenrik-host"};
    // The pointers lead into ready and args, both of which live until execv replaces the process.
    for (const std::string& arg : args) argv.push_back(arg == "READY" ? ready.c_str() : arg.c_str());
    argv.push_back(nullptr);
    ::execv(TALVENRIK_HOST_PATH, const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ::close(errPipe[1]);
  ::close(readyPipe[1]);
  Started started;
  // The pipes are drained one after the other. That works while the ready bytes fit in the pipe's
  // own buffer; a child blocked on a full ready pipe would keep standard error open and hang this
  // read.
  started.err = drain(errPipe[0]);
  started.ready = drain(readyPipe[0]);
  ::close(errPipe[0]);
  ::close(readyPipe[0]);
  int status = 0;
  // Waits only after draining, since a child blocked on a full pipe would never exit.
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  started.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return started;
}

TEST(CommandLine, TakeOverIsAnOptionOfTheDaemonModes) {
  EXPECT_TRUE(scan({"--daemon", "--take-over"}).options.takeOver);
  EXPECT_TRUE(scan({"--take-over", "--ensure-daemon"}).options.takeOver);
  EXPECT_FALSE(scan({"--daemon"}).options.takeOver);
  // The usage names it (UsageNamesEveryOption says where).
  EXPECT_NE(runCommandLine({"--help"}).out.find("--take-over"), std::string::npos);
}

TEST(CommandLine, ADaemonToTakeOverWithNoHostToAskExitsWithoutGettingReady) {
  test_support::ScratchDirectory home;
  // A host socket nobody listens on any more is passed over.
  const std::string stale = home.path() + "/host-0000000000000001.sock";
  {
    // Binding creates the socket file, and closing the descriptor does not remove it. What remains
    // is a path that refuses connections, as a killed host leaves.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero comes from the zeroed address, so the path has to be shorter than
    // sun_path.
    std::memcpy(address.sun_path, stale.data(), stale.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  const Started started = startHost(home.path(), {"--daemon", "--take-over", "--quic-port", "-1", "--ready-fd", "READY"});
  EXPECT_EQ(started.status, 1);
  EXPECT_TRUE(started.err.ends_with("talvenrik-host: no host handed its sessions over; this host exits\n"))
      << started.err;
  // Never ready: it says to the process that spawned it that it took nothing.
  EXPECT_EQ(started.ready, "N");
  // It tore down: its own socket and pid file are gone, the stale socket
  // is left alone.
  struct stat status {};
  EXPECT_EQ(::lstat(stale.c_str(), &status), 0);
  // The name is "host-", 16 hexadecimal digits and ".sock". Its first 21 characters are therefore
  // the stem that the pid and log files share, while the lock file adds its suffix to the whole
  // name.
  const std::string name = hostSocketName(TALVENRIK_HOST_PATH);
  ASSERT_FALSE(name.empty());
  EXPECT_NE(::lstat((home.path() + "/" + name).c_str(), &status), 0);
  EXPECT_NE(::lstat((home.path() + "/" + name.substr(0, 21) + ".pid").c_str(), &status), 0);

  // Nor its lock file: a take-over that took nothing leaves nothing.
  EXPECT_NE(::lstat((home.path() + "/" + name + ".lock").c_str(), &status), 0);

  // Spawned by --ensure-daemon, the daemon gets the option and says so in
  // its log, which the spawning process shows; the log, made for it, goes.
  const Started ensured = startHost(home.path(), {"--ensure-daemon", "--take-over", "--quic-port", "-1"});
  EXPECT_EQ(ensured.status, 1);
  // Only the end is compared, because other lines of the daemon's log may come first. No log path
  // is named here, as the file is removed.
  EXPECT_TRUE(ensured.err.ends_with("talvenrik-host: no host handed its sessions over; this host exits\n"
                                    "talvenrik-host: the new daemon took no session and exited\n"))
      << ensured.err;
  EXPECT_NE(::lstat((home.path() + "/" + name.substr(0, 21) + ".log").c_str(), &status), 0);
  EXPECT_NE(::lstat((home.path() + "/" + name + ".lock").c_str(), &status), 0);

  // A log that held an earlier daemon's lines keeps them, and what this one
  // said after them, and is named.
  const std::string logPath = home.path() + "/" + name.substr(0, 21) + ".log";
  {
    std::FILE* earlier = std::fopen(logPath.c_str(), "w");
    ASSERT_NE(earlier, nullptr);
    std::fputs("an earlier line\n", earlier);
    std::fclose(earlier);
    // fopen creates the file with permissions that depend on the umask; this makes it readable and
    // writable by its owner alone in any case.
    ASSERT_EQ(::chmod(logPath.c_str(), 0600), 0);
  }
  const Started again = startHost(home.path(), {"--ensure-daemon", "--take-over", "--quic-port", "-1"});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(again.err.ends_with("talvenrik-host: the new daemon took no session and exited (see " + logPath + ")\n"))
      << again.err;
  // Only what this daemon added may be shown, or old lines would pass for the reason of this exit.
  EXPECT_EQ(again.err.find("an earlier line"), std::string::npos) << again.err;
  std::FILE* log = std::fopen(logPath.c_str(), "r");
  ASSERT_NE(log, nullptr);
  const std::string logged = readAll(log);
  std::fclose(log);
  // The old line has to come first: the new daemon appends to the log and does not truncate it.
  EXPECT_TRUE(logged.starts_with("an earlier line\n")) << logged;
  EXPECT_NE(logged.find("talvenrik-host: no host handed its sessions over; this host exits\n"), std::string::npos)
      << logged;
}

// A name of no host socket's form is a usage error that says what --socket
// takes (it used to end with status 1 and no word).
TEST(CommandLine, AForeignSocketNameIsRefusedSayingWhatSocketTakes) {
  // The shape is right except for the capital letters; the digits in a host socket name are lower
  // case. The message ends by quoting the name as it was given.
  const Outcome r = runCommandLine({"--attach", "--socket", "host-0123456789ABCDEF.sock"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("talvenrik-host: --socket takes a host's socket name, ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\"host-0123456789ABCDEF.sock\" is neither\n")) << r.err;
}

}  // namespace
}  // namespace talvenrik
