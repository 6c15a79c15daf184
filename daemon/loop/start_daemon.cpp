#include "daemon/loop/start_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/builtin_themes.h"
#include "config/config_file.h"
#include "config/config_reader.h"
#include "config/setting_diagnostics.h"
#include "core/control_paths.h"
#include "core/host_helpers.h"
#include "core/text_helpers.h"
#include "config/user_theme_list.h"
#include "core/version.h"
#include "daemon/daemon.h"
#include "daemon/control/control_scan.h"
#include "daemon/control/control_tidy.h"
#include "daemon/control/listener_file.h"
#include "daemon/control/running_hosts.h"
#include "daemon/handover/handover_successor.h"
#include "daemon/sessions/shell_integration.h"
#include "daemon/clients/trusted_peers.h"

namespace talvenrik {

namespace {

constexpr std::size_t kPendingRequestSlots = 64;
constexpr std::size_t kPendingOperationSlots = 4096;
constexpr std::size_t kShellPathBuffer = 1024;
// How long after a take-over's commit a stop signal still means "don't"
// rather than "stop": the person saw the took line as the Ctrl-C went.
constexpr std::uint64_t kSpareStopsAfterTakeOverMs = 1000;

// Indexed by SetUpResult.
constexpr std::string_view kSetUpFailures[] = {
    "no failure",
    "socket path is longer than this platform can bind",
    "another daemon is starting on this socket path",
    "could not create the socket",
    "another daemon is already listening on this socket",
    "could not bind the socket",
    "could not listen on the socket",
};

// Read once per process; a later start-up in the same process reuses it.
const Settings& processSettings() {
  static const Settings settings = [] {
    Settings read;
    const std::int32_t size = readConfigFile(nullptr, 0);
    if (size < 0) {
      // A missing or unreadable file is the defaults without a word; one
      // that is no file at all (a FIFO, a device) is named.
      const std::string refusal = configFileRefusal();
      if (!refusal.empty()) std::fprintf(stderr, "%s\n", refusal.c_str());
      return read;
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    const std::int32_t got = size == 0 ? 0 : readConfigFile(text.data(), static_cast<std::uint32_t>(size));
    if (got < 0) return read;
    text.resize(static_cast<std::size_t>(got));
    std::istringstream input(text);
    readConfigToml(input, read);
    reportSettingDiagnostics("config", read);
    return read;
  }();
  return settings;
}

// Policy entries of one client class: the three the settings can give, in
// the order of the capability classes they rule (0: actions that reach past
// the terminal, such as clipboard writes; 1: reads of what the person sees,
// such as clipboard reads; 2: what a program may set about itself), before
// the two the settings never fill.
struct ClassPolicies {
  const std::optional<std::uint8_t>& hostEscaping;
  const std::optional<std::uint8_t>& readExfiltration;
  const std::optional<std::uint8_t>& informational;
};

void fillSessionDefaults(Daemon& daemon, const Settings& settings) {
  const ClassPolicies classes[] = {
      {settings.capabilities_local_host_escaping, settings.capabilities_local_read_exfiltration,
       settings.capabilities_local_informational},
      {settings.capabilities_agent_host_escaping, settings.capabilities_agent_read_exfiltration,
       settings.capabilities_agent_informational},
      {settings.capabilities_remote_host_escaping, settings.capabilities_remote_read_exfiltration,
       settings.capabilities_remote_informational},
  };
  daemon.newSessions.sessionDefaults.fill(0);
  for (std::size_t c = 0; c < 3; ++c) {
    const std::optional<std::uint8_t>* policies[] = {&classes[c].hostEscaping, &classes[c].readExfiltration,
                                                     &classes[c].informational};
    for (std::size_t p = 0; p < 3; ++p) {
      if (!policies[p]->has_value()) continue;
      daemon.newSessions.sessionDefaults[c * 10 + p * 2] = **policies[p];
      daemon.newSessions.sessionDefaults[c * 10 + p * 2 + 1] = 1;
    }
  }
}

ColorSlot slotOf(const PaletteColor& color) { return {color[0], color[1], color[2], color[3], true}; }

std::string hostNameText() {
  char name[256];
  if (::gethostname(name, sizeof name) != 0) return {};
  const void* end = std::memchr(name, '\0', sizeof name);
  return end == nullptr ? std::string() : std::string(name);
}

std::uint64_t realtimeMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

// Says what set-up has to tell though the daemon serves, where whoever
// started it looks: on standard error (the terminal in the foreground, the
// log when detached) and, detached, to the process that spawned it, before
// the ready byte and in the same write ('W', the line, a line feed).
void signalReady(int readyFd, const std::string& note) {
  if (!note.empty()) {
    std::fprintf(stderr, "%s\n", note.c_str());
    std::fflush(stderr);
  }
  if (readyFd < 0) return;
  std::string message;
  if (!note.empty()) message = "W" + note.substr(0, kStartFailureMost) + "\n";
  message += 'R';
  while (::write(readyFd, message.data(), message.size()) < 0 && errno == EINTR) {
  }
  ::close(readyFd);
}

// Says why the start failed, in the log; where the log cannot take it (its
// file system is full), through the ready descriptor as 'F' and the line,
// for the process that spawned the daemon to show in its stead. One write,
// whole in the pipe at once.
void sayStartFailure(int readyFd, const std::string& line) {
  const bool logged =
      std::fprintf(stderr, "%s\n", line.c_str()) >= 0 && std::fflush(stderr) == 0 && !std::ferror(stderr);
  if (logged || readyFd < 0) return;
  const std::string message = "F" + line.substr(0, kStartFailureMost) + "\n";
  while (::write(readyFd, message.data(), message.size()) < 0 && errno == EINTR) {
  }
}

// A take-over that took nothing tells the process that spawned it so, in
// place of the ready byte: it did listen, and exits now. When its log
// could not take why (its file system is full), the line that said it goes
// before, as a 'W' line, in the same write.
void signalTookNothing(int readyFd, const std::string& outcome) {
  if (readyFd < 0) return;
  std::string message;
  if (!outcome.empty() && std::ferror(stderr) != 0) message = "W" + outcome.substr(0, kStartFailureMost) + "\n";
  message += 'N';
  while (::write(readyFd, message.data(), message.size()) < 0 && errno == EINTR) {
  }
}

void logStartLine() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char started[32];
  std::strftime(started, sizeof started, "%FT%TZ", &utc);
  const std::string_view version = versionText();
  std::fprintf(stderr, "talvenrik-host: daemon %.*s serving protocol 1, process %ld, started %s\n",
               static_cast<int>(version.size()), version.data(), static_cast<long>(::getpid()), started);
}

// True when the descriptor writes to the file the path names.
bool writesTo(int fd, const char* path) {
  struct stat written {};
  struct stat named {};
  return ::fstat(fd, &written) == 0 && ::stat(path, &named) == 0 && written.st_dev == named.st_dev &&
         written.st_ino == named.st_ino;
}

// A detached daemon opens its log before it holds its lock, and a host
// tidying the control directory meanwhile may have taken the log for that
// of a host that is gone. Holding the lock now, the daemon writes to the
// log at its path again when the file it writes to was removed.
void reopenRemovedLog(const char* logPath) {
  struct stat written {};
  if (::fstat(STDERR_FILENO, &written) != 0 || !S_ISREG(written.st_mode) || written.st_nlink != 0) return;
  const UniqueFd log = openPrivateDescriptor(logPath, O_APPEND);
  if (!log.valid()) return;
  (void)::dup2(log.get(), STDOUT_FILENO);
  (void)::dup2(log.get(), STDERR_FILENO);
}

// A host that took nothing goes as if it had never started: what earlier
// hosts left is tidied as any start does, its socket and pid file go with
// its tear-down, and its lock file is removed while it still holds the
// lock (a host starting on this name meanwhile waits, then makes it anew).
// The log of the detached form is left to the process that spawned it,
// which shows what it says.
void tearDownWithLockFile(Daemon& daemon, const std::string& lockPath) {
  const UniqueFd lock = std::move(daemon.listenSockets.socketLock);
  daemon.tearDown();
  struct stat held {};
  struct stat named {};
  if (lock.valid() && ::fstat(lock.get(), &held) == 0 && ::lstat(lockPath.c_str(), &named) == 0 &&
      named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
    (void)::unlink(lockPath.c_str());
  }
}

void leaveNothingBehind(Daemon& daemon) {
  tidyControlDirectory(daemon.listenSockets.socketPath);
  tearDownWithLockFile(daemon, daemon.listenSockets.socketPath + ".lock");
}

}  // namespace

std::optional<long> socketlessDaemon(const char* socketPath, const char* pidPath) {
  struct stat status {};
  if (::lstat(socketPath, &status) == 0) return std::nullopt;
  const std::optional<long> read = readPidFile(pidPath);
  if (!read || *read <= 0) return std::nullopt;
  const long pid = *read;
  const std::optional<SocketFile> lock = fileAtPath(std::string(socketPath) + ".lock");
  if (!lock || !processHoldsFile(static_cast<std::int32_t>(pid), *lock)) return std::nullopt;
  return pid;
}

std::string lostSocketText(long pid, std::string_view socketPath) {
  char text[96];
  std::snprintf(text, sizeof text, "talvenrik-host: the running daemon (process %ld) lost its socket ", pid);
  std::string line = text;
  line += socketPath;
  std::snprintf(text, sizeof text, "; send it SIGHUP (kill -HUP %ld) to make it listen there again", pid);
  line += text;
  return line;
}

std::uint64_t readUrandom64() {
  UniqueFd file(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return 0;
  std::uint8_t bytes[8];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = ::read(file.get(), bytes + filled, sizeof bytes - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 0;
    filled += static_cast<std::size_t>(got);
  }
  std::uint64_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

std::string setUpFailureText(std::uint8_t result, std::string_view socketPath) {
  const std::string_view reason =
      result < std::size(kSetUpFailures) ? kSetUpFailures[result] : std::string_view("unknown failure");
  std::string text = "talvenrik-host: daemon start failed: ";
  text += reason;
  if (result == static_cast<std::uint8_t>(SetUpResult::PathTooLong)) {
    char detail[96];
    std::snprintf(detail, sizeof detail, " is %zu bytes, the maximum is %zu (set TALVENRIK_HOME to a shorter path)",
                  socketPath.size(), kMaxSocketPathLength);
    text += " \u2014 \"";
    text += socketPath;
    text += '"';
    text += detail;
  }
  return text;
}

std::string passwordEntryShell() {
  std::vector<char> scratch(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, scratch.data(), scratch.size(), &found) != 0 || found == nullptr ||
      found->pw_shell == nullptr) {
    return {};
  }
  const std::size_t length = std::strlen(found->pw_shell);
  return length == 0 || length + 1 > kShellPathBuffer ? std::string() : std::string(found->pw_shell);
}

std::string defaultShell() {
  std::string shell;
  if (const char* variable = std::getenv("SHELL"); variable != nullptr && variable[0] != '\0') {
    shell = variable;
  } else {
    shell = passwordEntryShell();
  }
  if (shell.empty()) shell = "/bin/zsh";
  // zsh is no part of a plain system: a session must not start a shell that
  // cannot run and exit with 127 at once.
  if (::access(shell.c_str(), X_OK) != 0) shell = "/bin/sh";
  return shell;
}

void rebuildCustomThemes(const Settings& settings) {
  UserThemeList& list = userThemeList();
  list.clear();
  static const BuiltinThemeSet builtins = builtinThemes();
  const ThemePalette* base = builtins.palettes.empty() ? nullptr : &builtins.palettes.front();
  for (const ThemeEntry& theme : settings.themes) {
    if (theme.name.empty()) continue;
    ThemeEntry filled = theme;
    if (base != nullptr) {
      for (std::size_t i = 0; i < filled.ansi.size(); ++i) {
        if (!filled.ansi[i].set) filled.ansi[i] = slotOf(base->ansi[i]);
      }
      if (!filled.fg.set) filled.fg = slotOf(base->fg);
      if (!filled.bg.set) filled.bg = slotOf(base->bg);
      if (!filled.cursor.set && base->cursor >= 0) {
        const auto cursor = static_cast<std::uint32_t>(base->cursor);
        filled.cursor = slotOf({static_cast<std::uint8_t>(cursor), static_cast<std::uint8_t>(cursor >> 8),
                                static_cast<std::uint8_t>(cursor >> 16), static_cast<std::uint8_t>(cursor >> 24)});
      }
    }
    (void)addUserTheme(list, theme.name, buildThemePalette(filled, nullptr));
  }
}

std::unique_ptr<Daemon> setUpDaemon(const DaemonStart& start) {
  if (!ensureStateDirectory()) {
    std::fprintf(stderr, "%s\n", stateDirectoryFailureText().c_str());
    return nullptr;
  }
  char socketPath[kStatePathBufferSize];
  char pidPath[kStatePathBufferSize];
  if (controlSocketPath(start.socketName, socketPath, sizeof socketPath) == 0 ||
      controlSiblingPath(start.socketName, ".pid", pidPath, sizeof pidPath) == 0) {
    std::fprintf(stderr, "talvenrik-host: cannot resolve control paths\n");
    return nullptr;
  }

  // The daemon lives on this call's frame and is torn down exactly once.
  auto daemon = std::make_unique<Daemon>();
  daemon->clientTable.trustedAppBinaries = trustedPeerBinaries(readSelfExePath());
  daemon->hostFacts.instanceId = readUrandom64();
  daemon->hostFacts.instanceNonce = readUrandom64();
  daemon->hostFacts.startedMicros = realtimeMicros();
  daemon->hostFacts.hostName = hostNameText();
  if (const char* home = std::getenv("HOME")) daemon->hostFacts.homeDirectory = home;
  daemon->eventRecords.eventJournal.epoch = daemon->hostFacts.instanceId;
  if (daemon->hostFacts.instanceId != 0) {
    daemon->clientTable.pendingOps =
        PendingOpTable::create(daemon->hostFacts.instanceId, kPendingRequestSlots, kPendingOperationSlots);
  }
  if (daemon->hostFacts.executablePath.empty() && start.executablePath.starts_with('/')) {
    daemon->hostFacts.executablePath = stripDeletedSuffix(start.executablePath);
  }

  const Settings& settings = processSettings();
  daemon->newSessions.settings = settings;
  fillSessionDefaults(*daemon, settings);
  rebuildCustomThemes(settings);
  if (start.sessionUmaskGiven) {
    daemon->newSessions.sessionUmask = start.sessionUmask & 0777;
    daemon->newSessions.sessionUmaskGiven = true;
  }

  if (const char* given = std::getenv("TALVENRIK_INTEGRATION_DIR"); given == nullptr || given[0] == '\0') {
    daemon->newSessions.integrationDirectory = writeShellIntegration();
    if (daemon->newSessions.integrationDirectory.empty()) {
      std::fprintf(stderr,
                   "talvenrik-host: shell integration scripts could not be written; shells start without "
                   "TALVENRIK_INTEGRATION_DIR\n");
    }
  }

  const std::string shell = defaultShell();
  daemon->stateFile.othersTakenInLater = start.takeOver;
  if (!daemon->setUp(socketPath, pidPath, shell.c_str(), start.columns, start.rows)) {
    sayStartFailure(start.readyFd,
                    setUpFailureText(static_cast<std::uint8_t>(daemon->loopState.setUpResult), socketPath));
    if (daemon->loopState.setUpResult == SetUpResult::LockBusy) {
      if (const std::optional<long> holder = socketlessDaemon(socketPath, pidPath)) {
        std::fprintf(stderr, "%s\n", lostSocketText(*holder, socketPath).c_str());
      }
    }
    // A start that failed holding the lock leaves its lock file no more
    // than a socket: removed while still held, as a take-over that took
    // nothing does. A lock held by another daemon is that daemon's.
    tearDownWithLockFile(*daemon, std::string(socketPath) + ".lock");
    return nullptr;
  }
  char logPath[kStatePathBufferSize];
  if (controlSiblingPath(start.socketName, ".log", logPath, sizeof logPath) != 0) {
    if (start.readyFd >= 0) reopenRemovedLog(logPath);
    if (writesTo(STDERR_FILENO, logPath)) daemon->loopState.logPath = logPath;
  }
  return daemon;
}

int startDaemon(const DaemonStart& start) {
  // A take-over holds the stop signals from the first: one that comes
  // before the sessions are taken is seen by the take-over, which gives up.
  if (start.takeOver) {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    (void)::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  }
  std::unique_ptr<Daemon> daemon = setUpDaemon(start);
  if (!daemon) return 1;
  daemon->loopState.monotonicClock = monotonicMicroseconds;
  daemon->loopState.wallClock = wallClockMillis;
  daemon->holdSignalsForTheWait();
  // Listening, nothing accepted yet: the sessions of a running host come
  // first, and QUIC then starts on the socket it released.
  if (start.takeOver && !takeOverRunningHost(*daemon)) {
    if (const int stop = heldStopSignal(); stop != 0) {
      std::fprintf(stderr, "talvenrik-host: stopped by %s before it took any session; this host exits\n",
                   stopSignalName(stop));
    } else {
      std::fprintf(stderr, "talvenrik-host: no host handed its sessions over; this host exits\n");
    }
    nameHostsKeepingSessions(daemon->listenSockets.socketPath);
    const std::string outcome = daemon->handoverState.takeOverOutcome;
    leaveNothingBehind(*daemon);
    signalTookNothing(start.readyFd, outcome);
    return 1;
  }
  if (start.takeOver) {
    // New sessions follow the settings the sessions came with, and the
    // themes those settings name are the ones they carry, not those of the
    // file this process read at its start.
    rebuildCustomThemes(daemon->newSessions.settings);
    // A stop signal held since the take-over came while it ran, however
    // long the set-up below takes to let the loop see it.
    const std::uint64_t committed = daemon->loopState.monotonicMs();
    daemon->loopState.spareStopsUntilMs =
        heldStopSignal() != 0 ? UINT64_MAX : committed + kSpareStopsAfterTakeOverMs;
    daemon->loopState.waitReturnedMs = committed;
    daemon->loopState.stopCameAfterMs = committed;
  }
  // Before the probe of the host sockets (whose connection the loop then
  // serves at once, not after a key generation) and before the ready
  // signal, so that a bootstrap right after it finds the listener.
  daemon->startQuic(start.quicPort);
  if (daemon->listenSockets.listenSocket.valid() && !daemon->hostFacts.executablePath.empty() &&
      (daemon->hostFacts.instanceNonce != 0 || daemon->hostFacts.startedMicros != 0)) {
    probeHostSockets(*daemon);
  }
  // Before the ready signal: whoever started it finds the directory tidied.
  tidyControlDirectory(daemon->listenSockets.socketPath);
  signalReady(start.readyFd, daemon->loopState.startNote);
  logStartLine();

  const int status = daemon->runServiceLoop();
  daemon->tearDown();
  return status;
}

}  // namespace talvenrik
