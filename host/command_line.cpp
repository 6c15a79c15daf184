#include "host/command_line.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard/clipboard_environment.h"
#include "clipboard/clipboard_helper.h"
#include "core/budget_settings.h"
#include "core/control_paths.h"
#include "core/durable_file.h"
#include "core/host_helpers.h"
#include "core/standard_streams.h"
#include "core/version.h"
#include "daemon/control/running_hosts.h"
#include "daemon/loop/start_daemon.h"
#include "host/attach_relay.h"
#include "host/daemon_spawn.h"
#include "host/host_services.h"
#include "host/quic_bootstrap.h"
#include "quic/quic_listener.h"
#include "host/token_commands.h"
#include "resume/record_file_store.h"
#include "resume/resume_record_file.h"
#include "resume/resume_record_input.h"
#include "resume/resume_record_read.h"

namespace talvenrik {

namespace {

constexpr std::array<std::string_view, 4> kModes = {"--daemon", "--attach", "--ensure-daemon", "--quic-bootstrap"};
constexpr std::array<std::string_view, 3> kResumeVerbs = {"write", "read", "purge"};

void printGeneralUsage(std::FILE* err, const char* self) {
  std::fprintf(err,
               "usage: %s --daemon | --attach | --ensure-daemon [--columns N --rows N] "
               "[--quic-port N] [--socket NAME]\n"
               "  --quic-port: all-interface UDP listener; 0 = ephemeral (default when built "
               "with QUIC), -1 = disabled\n"
               "  --take-over: with --daemon or --ensure-daemon, take the sessions of the running "
               "host of an older build (an upgrade in place)\n"
               "       %s --quic-bootstrap [--socket NAME]  (starts the daemon when none runs and "
               "prints a one-time QUIC token with its port and certificate digest)\n"
               "       %s --version  (prints the version)\n"
               "       %s token <issue|list|revoke>  (agent capability tokens; run with no "
               "further arguments for usage)\n"
               "       %s resume-record <write|read|purge> PATH  (an editor client's resume "
               "record)\n"
               "       %s clipboard-env [--socket ABSOLUTE_PATH]  (prints the assignments that "
               "give an existing shell its session's clipboard tools)\n",
               self, self, self, self, self, self);
}

// Binds an ephemeral QUIC listener, says where, and tears it down.
int runQuicListen(std::FILE* out, std::FILE* err) {
  QuicListener listener;
  if (!listener.bindUdp(0)) {
    std::fprintf(err, "QUIC listen failed: %s\n", listener.lastError.c_str());
    return 1;
  }
  std::fprintf(out, "QUIC listening on UDP port %u\n", static_cast<unsigned>(listener.port));
  listener.shutdown();
  return 0;
}

template <std::size_t N>
bool isOneOf(std::string_view word, const std::array<std::string_view, N>& words) {
  for (const std::string_view candidate : words) {
    if (word == candidate) return true;
  }
  return false;
}

// -1 .. 65535: a whole decimal number with an optional "-".
std::optional<std::int32_t> parseQuicPort(std::string_view text) {
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (static_cast<std::uint32_t>(value) + 1u > 65536u) return std::nullopt;
  return value;
}

// Octal digits only (leading zeros allowed), at most 0777.
std::optional<std::uint32_t> parseUmask(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + static_cast<std::uint32_t>(c - '0');
    if (value > 0777) return std::nullopt;
  }
  return value;
}

void installMonotonicSixtieths() {
  // Terminals without a value hook of their own tick on the monotonic clock.
  static std::once_flag installed;
  std::call_once(installed, [] { hostServices.clock = monotonicTick60; });
}

int runClipboardEnv(int argc, const char* const* argv, std::FILE* err) {
  std::string_view socket;
  if (argc == 2) {
    const char* variable = std::getenv("TALVENRIK_CLIPBOARD_SOCKET");
    socket = variable != nullptr ? variable : "";
  } else if (argc == 4 && std::string_view(argv[2]) == "--socket") {
    socket = argv[3];
  } else {
    std::fprintf(err, "usage: talvenrik-host clipboard-env [--socket ABSOLUTE_PATH]\n");
    return 2;
  }
  if (!socket.starts_with('/')) {
    std::fprintf(err, "talvenrik-host: clipboard-env requires an absolute live session socket path\n");
    return 2;
  }
  // No shell: a shell the host did not start gets no zsh startup files.
  const std::string socketPath(socket);
  const std::vector<std::string> entries = buildClipboardEnvironment(socketPath, "");
  if (entries.empty() || ::setenv("TALVENRIK_CLIPBOARD_SOCKET", socketPath.c_str(), 1) != 0) {
    std::fprintf(err, "talvenrik-host: could not prepare clipboard helpers\n");
    return 1;
  }
  const char* const helperArguments[] = {"clipboard-env"};
  return runClipboardHelper(helperArguments, entries);
}

int runTokenCommand(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  const char* self = argv[0];
  const std::string_view verb = argc > 2 ? argv[2] : "";
  if (verb != "issue" && verb != "list" && verb != "revoke") {
    printTokenUsage(err, self);
    return 2;
  }
  if (verb == "revoke" && (argc < 4 || argv[3][0] == '\0')) {
    std::fprintf(err, "usage: %s token revoke <token-id>\n", self);
    return 2;
  }
  if (verb == "issue") return runTokenIssue(self, std::span(argv + 3, static_cast<std::size_t>(argc - 3)), out, err);
  if (verb == "list") return runTokenList(out);
  return runTokenRevoke(argv[3], err);
}

// A refused record, read or written, names its part and the rule it broke.
void sayResumeRecordRefused(std::FILE* err, const std::string& refusal) {
  std::fprintf(err, "talvenrik-host: resume record refused: %s\n", refusal.c_str());
}

// Standard input that could not be read leaves the record as it was; the
// line names what the input was (a file, a pipe), so that the caller can
// tell a wrong redirection from a failing device.
int sayResumeInputUnreadable(std::FILE* err, const StandardInput& input, uint64_t limit) {
  std::string named = "standard input";
  char target[4096];
  const ssize_t length = ::readlink("/proc/self/fd/0", target, sizeof target);
  if (length > 0 && static_cast<std::size_t>(length) < sizeof target) {
    named += " (" + escapeLogText(std::string_view(target, static_cast<std::size_t>(length))) + ")";
  }
  if (input.error != 0) {
    std::fprintf(err, "talvenrik-host: resume record left as it was: %s could not be read: %s\n", named.c_str(),
                 std::strerror(input.error));
  } else {
    std::fprintf(err, "talvenrik-host: resume record left as it was: %s holds more than %llu bytes\n", named.c_str(),
                 static_cast<unsigned long long>(limit));
  }
  return 2;
}

// Replaces the record with the client state on standard input; a refused
// input removes it, so that a client never finds an older record after a
// refused write. A record the file system did not take (the disk, the
// locks, the directory) leaves what was stored before in place, and says
// so in one line with the system's reason.
int runResumeRecordWrite(RecordFileStore& store, const std::string& path, std::FILE* err) {
  const BudgetSettings limits;
  const StandardInput input = readStandardInput(limits.recordByteLimit + 4096);
  if (!input.ok) return sayResumeInputUnreadable(err, input, limits.recordByteLimit + 4096);
  const ResumeRecordInput taken = resumeRecordFromInput(input.bytes, limits);
  if (taken.record && store.writeAtomically(*taken.record) == 0) return 0;
  if (taken.record && store.lastFileWrite()) {
    const int error = store.lastFileError() != 0 ? store.lastFileError() : EIO;
    const std::string shown = escapeLogText(path);
    if (*store.lastFileWrite() == DurableWrite::SavedUnconfirmed) {
      std::fprintf(err, "talvenrik-host: resume record written to %s but not confirmed on disk: %s\n", shown.c_str(),
                   std::strerror(error));
    } else {
      std::fprintf(err, "talvenrik-host: resume record not written to %s: %s; the record stored before stays\n",
                   shown.c_str(), std::strerror(error));
    }
    return 1;
  }
  const std::string& refusal = taken.record ? store.refusal() : taken.refusal;
  if (!refusal.empty()) sayResumeRecordRefused(err, refusal);
  return store.remove() == 0 ? 1 : 2;
}

int runResumeRecordCommand(int argc, const char* const* argv, std::FILE* err) {
  auto usage = [err] {
    std::fprintf(err, "usage: talvenrik-host resume-record <write|read|purge> ABSOLUTE_PATH\n");
    return 2;
  };
  if (argc != 4 || argv[3][0] != '/') return usage();
  // The directory check comes before the verb is looked at. The record is
  // the effective user's: it is that user who reads and writes it.
  const std::string path = argv[3];
  const std::string directory = path.substr(0, path.rfind('/'));
  struct stat status {};
  if (directory.empty() || ::lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
    std::fprintf(err, "talvenrik-host: a resume record lives in a directory only its owner can open\n");
    return 2;
  }
  if (!isOneOf(argv[2], kResumeVerbs)) return usage();
  const BudgetSettings limits;
  DurableFile file(path, directory);
  RecordFileStore store(file, limits.recordByteLimit, writeResumeRecordFile);
  const std::string_view verb = argv[2];
  if (verb == "write") return runResumeRecordWrite(store, path, err);
  if (verb == "purge") return store.remove() == 0 ? 0 : 2;
  const ResumeReadResult read = runResumeRecordRead(store, limits);
  if (!read.ok) {
    // A missing record is said by the exit status alone; a refused one
    // names its part and the rule it broke.
    if (!read.refusal.empty()) sayResumeRecordRefused(err, read.refusal);
    return 1;
  }
  return writeAllStdout(read.blob) ? 0 : 2;
}

// The socket name that --socket gives: a host socket's name as it is, or the
// path of one in the control directory (what a take-over prints). Empty for
// anything else.
std::string givenSocketName(std::string_view given) {
  if (isHostSocketName(given)) return std::string(given);
  const std::size_t slash = given.rfind('/');
  if (!given.starts_with('/') || slash == std::string_view::npos) return {};
  const std::string_view leaf = given.substr(slash + 1);
  char expected[kStatePathBufferSize];
  if (controlSocketPath(leaf, expected, sizeof expected) == 0) return {};
  if (given == expected) return std::string(leaf);
  // The same directory spelt another way (through a link, say).
  const std::string givenDirectory(given.substr(0, slash));
  const std::string expectedDirectory(expected, std::string_view(expected).rfind('/'));
  std::unique_ptr<char, decltype(&std::free)> left(::realpath(givenDirectory.c_str(), nullptr), &std::free);
  std::unique_ptr<char, decltype(&std::free)> right(::realpath(expectedDirectory.c_str(), nullptr), &std::free);
  if (left && right && std::string_view(left.get()) == std::string_view(right.get())) return std::string(leaf);
  return {};
}

// `named`: the person gave the socket (--socket NAME), as the refusals below
// tell them to; one that nothing serves is said to be so, rather than
// sending them to start a host of this build.
int runAttach(std::string_view socketName, bool named, std::FILE* err) {
  char socketPath[kStatePathBufferSize];
  if (controlSocketPath(socketName, socketPath, sizeof socketPath) == 0) return 1;
  UniqueFd socket = connectUnixSocket(socketPath);
  if (!socket.valid()) {
    // Another host serving means sessions: those of an older build, whose
    // upgrade was never finished, say. --ensure-daemon would start a second
    // host beside it with none of them; name the ways to them instead.
    const std::vector<ServingHost> hosts = servingHosts(socketPath);
    if (hosts.empty()) {
      if (named) {
        std::fprintf(err, "talvenrik-host: no host serves at %s\n", escapeLogText(socketPath).c_str());
      } else {
        std::fprintf(err, "talvenrik-host: no daemon to attach to (run --ensure-daemon first)\n");
      }
      return 1;
    }
    if (named) {
      std::fprintf(err, "talvenrik-host: no host serves at %s; another host serves the sessions\n",
                   escapeLogText(socketPath).c_str());
    } else {
      std::fprintf(err, "talvenrik-host: no daemon to attach to at %s; another host serves the sessions\n",
                   socketPath);
    }
    for (const ServingHost& host : hosts) {
      const std::string name = host.socketPath.substr(host.socketPath.rfind('/') + 1);
      if (host.pid > 0) {
        std::fprintf(err,
                     "talvenrik-host: the host at %s (process %d) serves its sessions; reach it with --attach "
                     "--socket %s\n",
                     host.socketPath.c_str(), static_cast<int>(host.pid), name.c_str());
      } else {
        std::fprintf(err, "talvenrik-host: the host at %s serves its sessions; reach it with --attach --socket %s\n",
                     host.socketPath.c_str(), name.c_str());
      }
    }
    std::fprintf(err,
                 "talvenrik-host: or give them to this build with --ensure-daemon --take-over (a plain --ensure-daemon "
                 "starts a second host with none of them)\n");
    return 1;
  }
  AttachRelay relay;
  relay.run(STDIN_FILENO, STDOUT_FILENO, std::move(socket));
  return 0;
}

// The stop signals the executable's entry blocked, while they are held.
sigset_t heldAtEntry;
bool stopSignalsHeld = false;

}  // namespace

void noteStopSignalsHeldAtEntry(const sigset_t& held) {
  heldAtEntry = held;
  stopSignalsHeld = true;
}

OptionScan scanDaemonOptions(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  OptionScan scan;
  DaemonOptions& options = scan.options;
  const char* self = argc > 0 && argv[0] != nullptr ? argv[0] : "talvenrik-host";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (isOneOf(arg, kModes)) {
      options.mode = arg;
    } else if ((arg == "--columns" || arg == "--rows") && hasValue) {
      (arg == "--columns" ? options.columns : options.rows) = std::atoi(argv[++i]);
    } else if (arg == "--quic-port" && hasValue) {
      const char* value = argv[++i];
      const std::optional<std::int32_t> port = parseQuicPort(value);
      if (!port) {
        std::fprintf(err,
                     "talvenrik-host: --quic-port takes -1 (disabled), 0 (ephemeral) or a port up to 65535, not "
                     "\"%s\"\n",
                     escapeLogText(value).c_str());
        scan.exitStatus = 2;
        return scan;
      }
      options.quicPort = *port;
    } else if (arg == "--socket" && hasValue) {
      options.socketName = argv[++i];
    } else if (arg == "--ready-fd" && hasValue) {
      const int fd = std::atoi(argv[++i]);
      options.readyFd = fd <= 2 ? -1 : fd;
    } else if (arg == "--session-umask" && hasValue) {
      const char* value = argv[++i];
      const std::optional<std::uint32_t> mask = parseUmask(value);
      if (!mask) {
        std::fprintf(err, "talvenrik-host: --session-umask takes an octal mask up to 0777, not \"%s\"\n",
                     escapeLogText(value).c_str());
        scan.exitStatus = 2;
        return scan;
      }
      options.sessionUmask = *mask;
      options.sessionUmaskGiven = true;
    } else if (arg == "--take-over") {
      options.takeOver = true;
    } else if (arg == "-h" || arg == "--help") {
      // Asked for, the usage is the answer: standard output.
      printGeneralUsage(out, self);
      scan.exitStatus = 0;
      return scan;
    } else if (arg == "--version") {
      const std::string_view text = versionText();
      std::fprintf(out, "%.*s\n", static_cast<int>(text.size()), text.data());
      scan.exitStatus = 0;
      return scan;
    } else if (arg == "--quic-version") {
      std::fprintf(out, "ngtcp2 %s\n", ngtcp2_version(0)->version_str);
      scan.exitStatus = 0;
      return scan;
    } else if (arg == "--quic-listen") {
      scan.exitStatus = runQuicListen(out, err);
      return scan;
    } else if (scan.firstUnknown.empty()) {
      scan.firstUnknown = arg;
    }
  }
  return scan;
}

int runMain(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  const char* self = argc > 0 && argv[0] != nullptr ? argv[0] : "talvenrik-host";
  // Started under a clipboard tool's name, the executable is that tool and
  // nothing else: no argument of it is read here.
  if (argc > 0 && clipboardToolOf(self) != ClipboardTool::None) {
    return runClipboardHelper(std::span(argv, static_cast<std::size_t>(argc)), {});
  }

  const std::string_view first = argc > 1 ? argv[1] : "";
  if (first != "clipboard-env") installMonotonicSixtieths();
  if (argc < 2) {
    std::fprintf(err, "talvenrik-host: no mode given: one of --daemon, --attach or --ensure-daemon\n");
    printGeneralUsage(err, self);
    return 2;
  }
  if (first == "clipboard-env") return runClipboardEnv(argc, argv, err);
  if (first == "token") return runTokenCommand(argc, argv, out, err);
  if (first == "resume-record") return runResumeRecordCommand(argc, argv, err);

  const OptionScan scan = scanDaemonOptions(argc, argv, out, err);
  if (scan.exitStatus) return *scan.exitStatus;
  const DaemonOptions& options = scan.options;
  // Held at entry for a foreground take-over only; startDaemon holds them
  // itself for the take-over it runs.
  if (stopSignalsHeld && (options.mode != "--daemon" || !options.takeOver)) {
    stopSignalsHeld = false;
    (void)::pthread_sigmask(SIG_UNBLOCK, &heldAtEntry, nullptr);
  }
  if (options.mode.empty()) {
    if (!scan.firstUnknown.empty()) {
      std::fprintf(err, "talvenrik-host: \"%s\" is no option, and no mode was given: one of --daemon, --attach or "
                   "--ensure-daemon\n", escapeLogText(scan.firstUnknown).c_str());
    } else {
      std::fprintf(err, "talvenrik-host: no mode given: one of --daemon, --attach or --ensure-daemon\n");
    }
    printGeneralUsage(err, self);
    return 2;
  }

  std::string executablePath = readSelfExePath();
  if (executablePath.empty()) executablePath = self;
  return startMode(options, executablePath, out, err);
}

int startMode(const DaemonOptions& options, std::string_view executablePath, std::FILE* out, std::FILE* err) {
  if (options.mode == "--quic-bootstrap") return runQuicBootstrap(options.socketName, executablePath, out, err);

  std::string socketName;
  if (options.socketName && !options.socketName->empty()) {
    socketName = givenSocketName(*options.socketName);
    if (socketName.empty()) {
      char directory[kStatePathBufferSize];
      if (controlDirectory(directory, sizeof directory) == 0) directory[0] = '\0';
      std::fprintf(err,
                   "talvenrik-host: --socket takes a host's socket name, \"host-\" followed by 16 lowercase hex digits "
                   "and \".sock\", or that socket's path in %s, as the host prints it; \"%s\" is neither\n",
                   escapeLogText(directory).c_str(), escapeLogText(*options.socketName).c_str());
      return 2;
    }
  } else {
    socketName = hostSocketName(executablePath);
  }
  if (socketName.empty()) {
    std::fprintf(err,
                 "talvenrik-host: cannot resolve this binary's identity (self-exe unresolved or unreadable); "
                 "refusing to run without a per-binary socket. Pass --socket to override.\n");
    return 2;
  }

  if (options.mode == "--daemon") {
    DaemonStart start;
    start.executablePath = executablePath;
    start.columns = options.columns;
    start.rows = options.rows;
    start.quicPort = options.quicPort;
    start.socketName = socketName;
    start.readyFd = options.readyFd;
    start.sessionUmask = options.sessionUmask;
    start.sessionUmaskGiven = options.sessionUmaskGiven;
    start.takeOver = options.takeOver;
    return startDaemon(start);
  }
  if (options.mode == "--ensure-daemon") {
    return ensureDaemon(executablePath, options.columns, options.rows, options.quicPort, socketName,
                        options.takeOver);
  }
  return runAttach(socketName, options.socketName && !options.socketName->empty(), err);
}

}  // namespace talvenrik
