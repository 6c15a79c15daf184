// Starting a pane's program on a new pseudo-terminal.  Everything the child
// needs is prepared before the fork, so that between fork and exec it only
// makes system calls.
#include "pty/pane_spawn.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "pty/child_reaper.h"

// Turns an argument list and SpawnOptions into a running child on its own terminal, handed back as
// a PaneProcess. The extra environment entries are checked first; then argv, the environment and
// the search candidates are built as plain arrays, the process forks, and the child half ends in
// execve or _exit. The pointer arrays hold no copies: they point into the caller's strings, local
// strings and environ, so none of these may change or move before the fork. The parent waits on a
// close-on-exec pipe, then makes the master non-blocking and wraps it. A failed exec still yields
// a pane, whose child exits with kSpawnExecFailedStatus.
extern char** environ;

namespace talvenrik {

namespace {

constexpr std::string_view kNameCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";
constexpr std::string_view kDefaultTerm = "xterm-256color";
constexpr std::string_view kFallbackSearchPath = "/usr/bin:/bin:/usr/sbin:/sbin";
constexpr std::size_t kPathLimit = 1023;

// Names the host sets itself; an extra entry may not set them either.
constexpr std::array<std::string_view, 6> kReservedNames = {"TERM",     "COLORTERM", "TERM_PROGRAM",
                                                            "TERM_PROGRAM_VERSION", "LC_CTYPE", "LC_ALL"};

// The host's own session variables.
constexpr std::array<std::string_view, 7> kHostSessionNames = {
    "TALVENRIK_SOCKET", "TALVENRIK_SESSION",     "TALVENRIK_WINDOW", "TALVENRIK_TAB",
    "TALVENRIK_PANE",   "TALVENRIK_AGENT_TOKEN", "TVK_REMOTE_TOKEN"};

// Variables of other terminals and multiplexers, which would mislead the
// pane's programs about where they run.
constexpr std::array<std::string_view, 32> kForeignTerminalNames = {
    "TMUX",           "TMUX_PANE",           "STY",
    "ZELLIJ",         "TERMINFO",            "TERM_SESSION_ID",
    "TERM_FEATURES",  "TERMINAL_EMULATOR",   "LC_TERMINAL",
    "LC_TERMINAL_VERSION", "COLORFGBG",      "WINDOWID",
    "ITERM_SESSION_ID", "ITERM_PROFILE",     "KITTY_WINDOW_ID",
    "KITTY_PID",      "KITTY_PUBLIC_KEY",    "KITTY_LISTEN_ON",
    "KITTY_INSTALLATION_DIR", "XTERM_VERSION", "XTERM_SHELL",
    "XTERM_LOCALE",   "VTE_VERSION",         "GNOME_TERMINAL_SCREEN",
    "GNOME_TERMINAL_SERVICE", "TILIX_ID",    "TERMINATOR_UUID",
    "TERMINATOR_DBUS_NAME", "TERMINATOR_DBUS_PATH", "WT_SESSION",
    "WT_PROFILE_ID",  "SHELL_SESSION_ID"};

constexpr std::array<std::string_view, 5> kForeignTerminalPrefixes = {"ZELLIJ_", "WEZTERM_", "GHOSTTY_",
                                                                      "ALACRITTY_", "KONSOLE_"};

// The trailing '=' makes the prefix test match whole names: "NO_COLOR=1" matches, "NO_COLORS=1"
// does not. These are dropped from the host's environment only; an extra entry may still set them.
constexpr std::array<std::string_view, 4> kColourOverrides = {"NO_COLOR=", "CLICOLOR=", "CLICOLOR_FORCE=",
                                                              "FORCE_COLOR="};

constexpr std::array<std::string_view, 4> kHostSetEntries = {"TERM=", "COLORTERM=", "TERM_PROGRAM=",
                                                             "TERM_PROGRAM_VERSION="};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

template <std::size_t N>
bool startsWithAny(const std::array<std::string_view, N>& list, std::string_view entry) {
  for (const std::string_view prefix : list) {
    if (entry.starts_with(prefix)) return true;
  }
  return false;
}

// An entry without '=' is returned whole, because find gives npos and substr then runs to the end.
std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Requires '=' right after the name, so "TERM=x" sets TERM while "TERMINFO=x" does not.
bool entrySetsName(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// One bad entry refuses the whole list, and with it the spawn. An empty value such as "A=" is
// accepted; an empty name such as "=x" is not.
bool validExtraEntries(std::span<const std::string> extra) {
  if (extra.size() > kMaxSpawnExtraEnvironment) return false;
  for (std::size_t i = 0; i < extra.size(); ++i) {
    const std::string_view entry = extra[i];
    const std::size_t equals = entry.find('=');
    if (entry.empty() || equals == std::string_view::npos || equals == 0) return false;
    // The entries reach the child as C strings, which would end early at an embedded NUL.
    if (entry.find('\0') != std::string_view::npos) return false;
    const std::string_view name = entry.substr(0, equals);
    if (name.find_first_not_of(kNameCharacters) != std::string_view::npos) return false;
    if (name[0] >= '0' && name[0] <= '9') return false;
    if (contains(kReservedNames, name)) return false;
    // Compares with the earlier entries only, which is enough to find any pair: with "A=1" and
    // "A=2" the second one fails. The limit of 128 entries keeps this to 8128 comparisons at most.
    for (std::size_t j = 0; j < i; ++j) {
      if (entrySetsName(extra[j], name)) return false;
    }
  }
  return true;
}

// Whether an entry of the host's environment stays out of the program's.
bool neverInherited(std::string_view entry, std::span<const std::string> extra, bool addsLocale) {
  if (startsWithAny(kColourOverrides, entry)) return true;
  // An extra entry wins over the host's value by keeping the host's entry out, so the name does
  // not appear twice.
  for (const std::string& own : extra) {
    if (entrySetsName(entry, nameOf(own))) return true;
  }
  const std::size_t equals = entry.find('=');
  if (equals != std::string_view::npos) {
    const std::string_view name = entry.substr(0, equals);
    if (contains(kHostSessionNames, name)) return true;
    if (contains(kForeignTerminalNames, name)) return true;
    for (const std::string_view prefix : kForeignTerminalPrefixes) {
      // The name must go on past the prefix: "KONSOLE_VERSION" is dropped, a variable called just
      // "KONSOLE_" is not.
      if (name.size() > prefix.size() && name.starts_with(prefix)) return true;
    }
  }
  if (startsWithAny(kHostSetEntries, entry)) return true;
  // addsLocale is true only if no LC_CTYPE entry has a value, so what this removes is an empty
  // "LC_CTYPE=" that would duplicate the entry the host adds.
  return addsLocale && entry.starts_with("LC_CTYPE=");
}

std::string_view bounded(std::string_view text, std::size_t limit) {
  return text.substr(0, std::min(text.size(), limit));
}

// Unset and empty look alike to the caller. The view points into the environment itself, so it
// holds only while that variable is left unchanged.
std::string_view hostVariable(const char* name) {
  const char* value = ::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// The paths the child tries for a bare program name, in order.  An empty
// element of the search path is skipped: it would mean the current
// directory, which is the pane's working directory and may be chosen by a
// client, so a file planted there could run in place of the real program.
std::vector<std::string> searchCandidates(std::string_view program, std::string_view searchPath) {
  std::vector<std::string> candidates;
  std::size_t start = 0;
  // For "ls" and "/a::/b" the elements are "/a", "" and "/b", giving "/a/ls" and "/b/ls". The last
  // element has no colon, so start becomes size + 1 and the loop ends.
  while (start < searchPath.size()) {
    std::size_t colon = searchPath.find(':', start);
    if (colon == std::string_view::npos) colon = searchPath.size();
    const std::string_view element = searchPath.substr(start, colon - start);
    start = colon + 1;
    if (element.empty() || element.size() > kPathLimit) continue;
    std::string candidate;
    candidate.reserve(element.size() + 1 + program.size());
    candidate.append(element).append("/").append(program);
    if (candidate.size() > kPathLimit) candidate.resize(kPathLimit);
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

// Runs in the child and never returns. The directory change comes before the exec, so a relative
// program path containing a slash is resolved against the new working directory.
[[noreturn]] void runChild(const char* program, char* const* argv, char* const* envp,
                           const std::vector<std::string>& candidates, const char* workingDirectory,
                           const char* home, int pipeWrite, long descriptorLimit, int umaskBits) {
  // If HOME cannot be entered either, the child stays in the directory it inherited.
  if (workingDirectory[0] == '\0' || ::chdir(workingDirectory) != 0) {
    if (home[0] != '\0') (void)::chdir(home);
  }
  if (pipeWrite != 3) {
    if (::dup2(pipeWrite, 3) < 0) ::_exit(kSpawnExecFailedStatus);
  }
  // dup2 leaves the new descriptor without close-on-exec. The flag has to be set again, or the
  // running program would hold the pipe open and the parent would keep waiting.
  if (::fcntl(3, F_SETFD, FD_CLOEXEC) != 0) ::_exit(kSpawnExecFailedStatus);
  if (::syscall(436, 4U, ~0U, 0U) != 0) {
    // When the single call fails, the descriptors are closed one by one. Both ways start at 4,
    // which keeps the terminal on 0 to 2 and the exec pipe on 3.
    for (long fd = 4; fd < descriptorLimit; ++fd) ::close(static_cast<int>(fd));
  }
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  // Ignored signals stay ignored across exec, so each one is put back to its default. This
  // precedes clearing the mask below, so that a signal let through there cannot run one of the
  // host's handlers.
  for (int signal = 1; signal <= 64; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    (void)::sigaction(signal, &defaults, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  // A negative value means that no umask was requested and the inherited one stays.
  if (umaskBits >= 0) ::umask(static_cast<mode_t>(umaskBits & 0777));

  if (std::strchr(program, '/') != nullptr) {
    ::execve(program, argv, envp);
  } else {
    // execve returns only on failure, so a candidate that cannot be run leads on to the next.
    for (const std::string& candidate : candidates) {
      if (::access(candidate.c_str(), X_OK) == 0) ::execve(candidate.c_str(), argv, envp);
    }
  }
  ::_exit(kSpawnExecFailedStatus);
}

}  // namespace

void copyBounded(char* buffer, std::size_t capacity, std::string_view text) noexcept {
  if (capacity == 0) return;
  const std::size_t length = std::min(text.size(), capacity - 1);
  // The data pointer of an empty view may be null, which memcpy must not be given. With capacity
  // 4, "abcdef" becomes "abc" and a NUL.
  if (length > 0) std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}

// Reads the current status flags first, because F_SETFL replaces the whole set.
int setNonBlocking(int descriptor) noexcept {
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0) return errno;
  if (::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  return 0;
}

std::unique_ptr<PaneProcess> spawnPaneProcess(std::span<const std::string> arguments, const SpawnOptions& options) {
  if (arguments.empty() || arguments[0].empty()) return nullptr;
  if (!validExtraEntries(options.environment)) return nullptr;
  if (arguments.size() > kMaxSpawnArguments) return nullptr;

  const std::string& program = arguments[0];
  std::string loginName;
  // For a login shell only argv[0] changes: "/bin/bash" is shown as "-bash", while the path
  // executed is still the original one.
  if (options.keepArgv0 == 0) {
    const std::size_t slash = program.rfind('/');
    const std::string_view base = slash == std::string::npos ? std::string_view(program)
                                                             : std::string_view(program).substr(slash + 1);
    loginName.append("-").append(bounded(base, 254));
  }
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  if (options.keepArgv0 == 0) argv[0] = loginName.data();
  argv.push_back(nullptr);

  std::string_view term = bounded(options.term, 63);
  if (term.empty()) {
    const std::string_view fromHost = hostVariable("TALVENRIK_TERM");
    term = fromHost.empty() ? kDefaultTerm : fromHost;  // cut with the whole entry below
  }
  std::string termEntry = std::string("TERM=").append(term);
  std::string programEntry = std::string("TERM_PROGRAM=").append(bounded(options.termProgram, 63));
  std::string versionEntry = std::string("TERM_PROGRAM_VERSION=").append(bounded(options.termProgramVersion, 31));
  // "TERM=" takes 5 bytes, so a value from TALVENRIK_TERM keeps at most 122. The cuts must come
  // before envp takes the strings' data pointers.
  termEntry.resize(std::min<std::size_t>(termEntry.size(), 127));
  programEntry.resize(std::min<std::size_t>(programEntry.size(), 95));
  versionEntry.resize(std::min<std::size_t>(versionEntry.size(), 63));
  static constexpr char kColourTerm[] = "COLORTERM=truecolor";
  static constexpr char kLocale[] = "LC_CTYPE=C.UTF-8";

  bool addsLocale = true;
  if (environ != nullptr) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      for (const std::string_view name : {std::string_view("LC_ALL="), std::string_view("LC_CTYPE="),
                                          std::string_view("LANG=")}) {
        // Only a non-empty value counts as a locale choice; "LANG=" alone still gets the default
        // LC_CTYPE.
        if (text.size() > name.size() && text.starts_with(name)) addsLocale = false;
      }
    }
  }

  std::vector<char*> envp;
  // The host's own entries and the extra ones come to at most 5 + 128 = 133, so they always fit.
  // Inherited entries fill up to 1024 and the rest are left out; the added one is for the closing
  // null.
  envp.reserve(kMaxSpawnEnvironment + 1);
  envp.push_back(termEntry.data());
  envp.push_back(const_cast<char*>(kColourTerm));
  if (addsLocale) envp.push_back(const_cast<char*>(kLocale));
  envp.push_back(programEntry.data());
  envp.push_back(versionEntry.data());
  for (const std::string& entry : options.environment) envp.push_back(const_cast<char*>(entry.c_str()));
  if (environ != nullptr) {
    for (char** entry = environ; *entry != nullptr && envp.size() < kMaxSpawnEnvironment; ++entry) {
      if (!neverInherited(*entry, options.environment, addsLocale)) envp.push_back(*entry);
    }
  }
  envp.push_back(nullptr);

  std::string_view searchPath = hostVariable("PATH");
  // The program is looked up in the PATH it will itself receive, so an extra PATH entry replaces
  // the host's. An empty one leads to the fallback path.
  for (const std::string& entry : options.environment) {
    if (std::string_view(entry).starts_with("PATH=")) searchPath = std::string_view(entry).substr(5);
  }
  if (searchPath.empty()) searchPath = kFallbackSearchPath;
  const std::vector<std::string> candidates =
      program.find('/') == std::string::npos ? searchCandidates(program, searchPath) : std::vector<std::string>();

  char workingDirectory[kPathLimit + 1];
  copyBounded(workingDirectory, sizeof workingDirectory, options.workingDirectory);
  const std::string home(hostVariable("HOME"));

  long descriptorLimit = 1024;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // An unlimited or huge limit is capped, since descriptors are ints.
    descriptorLimit = limit.rlim_cur > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<long>(limit.rlim_cur);
  }
  const int umaskBits = options.umask ? (*options.umask & 0777) : -1;

  int execPipe[2];
  if (::pipe2(execPipe, O_CLOEXEC) != 0) return nullptr;
  UniqueFd pipeRead(execPipe[0]);
  UniqueFd pipeWrite(execPipe[1]);

  int masterFd = -1;
  winsize size{};
  size.ws_col = options.columns;
  size.ws_row = options.rows;
  // Both dimensions are needed; 80 columns with 0 rows passes no size at all.
  const bool sized = options.columns != 0 && options.rows != 0;
  const pid_t pid = ::forkpty(&masterFd, nullptr, nullptr, sized ? &size : nullptr);
  if (pid < 0) return nullptr;
  if (pid == 0) {
    runChild(program.c_str(), argv.data(), envp.data(), candidates, workingDirectory, home.c_str(), pipeWrite.get(),
             descriptorLimit, umaskBits);
  }

  UniqueFd master(masterFd);
  // The parent's own copy must go first, or the read below would never see end of file.
  pipeWrite.close();
  // The pipe's write end closes in the child when it executes its program
  // or exits; until then the program is not running yet.
  char byte;
  // The child writes nothing to the pipe, so a result of 0 is the expected end of the wait. An
  // interrupted read is repeated and other errors stop waiting.
  while (true) {
    const ssize_t got = ::read(pipeRead.get(), &byte, 1);
    if (got == 0) break;
    if (got < 0 && errno != EINTR) break;
  }

  if (setNonBlocking(master.get()) != 0) {
    abandonSpawnedChild(pid, master);
    return nullptr;
  }
  // When the allocation yields null the constructor does not run and nothing is moved, so master
  // still holds the descriptor for the cleanup below.
  std::unique_ptr<PaneProcess> pane(new (std::nothrow) PaneProcess(std::move(master), pid, ChildIdentity{}));
  if (!pane) {
    abandonSpawnedChild(pid, master);
    return nullptr;
  }
  return pane;
}

}  // namespace talvenrik
