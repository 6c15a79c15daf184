#include "host/daemon_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "core/control_paths.h"
#include "core/host_helpers.h"
#include "daemon/loop/start_daemon.h"

namespace talvenrik {

namespace {

// The standard streams of the detached daemon: input from /dev/null, output
// and errors appended to the log (or /dev/null when the log cannot be used).
void redirectStandardStreams(const char* logPath) {
  if (const int null = ::open("/dev/null", O_RDWR); null >= 0) {
    ::dup2(null, STDIN_FILENO);
    if (null != STDIN_FILENO) ::close(null);
  }
  // Not through a link, and only into a file of the user's.
  int log = openPrivateDescriptor(logPath, O_APPEND).release();
  // Written now, as far as a host tidying the control directory can tell:
  // it leaves a log alone that changed since it looked.
  if (log >= 0) (void)::futimens(log, nullptr);
  if (log < 0) log = ::open("/dev/null", O_WRONLY);
  if (log < 0) return;
  ::dup2(log, STDOUT_FILENO);
  ::dup2(log, STDERR_FILENO);
  if (log > STDERR_FILENO) ::close(log);
}

[[noreturn]] void runDetachedDaemon(std::string_view executablePath, std::int32_t columns, std::int32_t rows,
                                    std::int32_t quicPort, std::string_view socketName, int readyFd,
                                    const char* logPath, bool takeOver) {
  if (::setsid() < 0) ::_exit(127);
  const pid_t second = ::fork();
  if (second < 0) ::_exit(127);
  if (second > 0) ::_exit(0);  // the daemon is no child of the caller

  if (::chdir("/") != 0) {
    // The daemon keeps whatever directory it has; nothing depends on it.
  }
  const mode_t previous = ::umask(077);
  redirectStandardStreams(logPath);

  const std::string program(executablePath);
  const std::string name(socketName);
  char columnsText[16], rowsText[16], portText[16], readyText[16], umaskText[16];
  std::snprintf(columnsText, sizeof columnsText, "%d", columns);
  std::snprintf(rowsText, sizeof rowsText, "%d", rows);
  std::snprintf(portText, sizeof portText, "%d", quicPort);
  std::snprintf(readyText, sizeof readyText, "%d", readyFd);
  std::snprintf(umaskText, sizeof umaskText, "%04o", static_cast<unsigned>(previous & 0777));
  const char* argv[16];
  int count = 0;
  for (const char* word : {program.c_str(), "--daemon", "--columns", static_cast<const char*>(columnsText), "--rows",
                           static_cast<const char*>(rowsText), "--quic-port", static_cast<const char*>(portText)}) {
    argv[count++] = word;
  }
  if (!name.empty()) {
    argv[count++] = "--socket";
    argv[count++] = name.c_str();
  }
  argv[count++] = "--ready-fd";
  argv[count++] = readyText;
  argv[count++] = "--session-umask";
  argv[count++] = umaskText;
  if (takeOver) argv[count++] = "--take-over";
  argv[count] = nullptr;
  ::execv(program.c_str(), const_cast<char* const*>(argv));

  // The program could not be executed again: be the daemon in this process.
  DaemonStart start;
  start.executablePath = executablePath;
  start.columns = columns;
  start.rows = rows;
  start.quicPort = quicPort;
  start.socketName = socketName;
  start.readyFd = readyFd;
  start.sessionUmask = previous & 0777;
  start.sessionUmaskGiven = true;
  start.takeOver = takeOver;
  std::exit(startDaemon(start));
}

// How much of what a daemon that gave up wrote to its log is shown.
constexpr std::size_t kMostShownLogBytes = 16384;

// The length of the log now, where what the daemon about to start writes
// will begin; 0 when there is none yet.
off_t logLength(const char* logPath) {
  struct stat status {};
  if (logPath[0] == '\0' || ::lstat(logPath, &status) != 0 || !S_ISREG(status.st_mode)) return 0;
  return status.st_size;
}

// What the daemon wrote to its log from `from` on (its end, when that was
// more than is shown).
std::string logTextSince(const char* logPath, off_t from) {
  if (logPath[0] == '\0') return {};
  const UniqueFd log(::open(logPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return log.valid() ? readLogText(log.get(), from, kMostShownLogBytes) : std::string();
}

// Shows on standard error the text of the daemon's log, as it would have
// shown in the foreground: the reason it gave up and the hosts that kept
// their sessions.
void showLogText(const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stderr);
  if (text.back() != '\n') std::fputc('\n', stderr);
}

// Shows what the daemon wrote to its log from `from` on.
void showLogSince(const char* logPath, off_t from) { showLogText(logTextSince(logPath, from)); }

// The log, opened to read before the daemon that writes it starts (and
// made, private, when there is none yet): what a daemon that took nothing
// wrote is read through it whatever happens to the path.
UniqueFd openLogToRead(const char* logPath) {
  if (logPath[0] == '\0') return {};
  const UniqueFd writer = openPrivateDescriptor(logPath, O_APPEND);
  if (!writer.valid()) return {};
  UniqueFd reader(::open(logPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat written {};
  struct stat read {};
  if (!reader.valid() || ::fstat(writer.get(), &written) != 0 || ::fstat(reader.get(), &read) != 0 ||
      written.st_dev != read.st_dev || written.st_ino != read.st_ino) {
    return {};
  }
  return reader;
}

// A take-over that took nothing leaves no log of its own behind: what it
// said was shown, and a log that held nothing before it started is
// removed (one that did keeps it all). True when it was removed.
bool removeOwnLog(const char* logPath, int reader, off_t from) {
  struct stat read {};
  struct stat named {};
  if (from != 0 || reader < 0 || ::fstat(reader, &read) != 0 || ::lstat(logPath, &named) != 0 ||
      read.st_dev != named.st_dev || read.st_ino != named.st_ino) {
    return false;
  }
  return ::unlink(logPath) == 0;
}

// " (see LOG)" when the daemon wrote to its log (read through `reader`)
// past `from`; empty when there is no log or it holds nothing new.
std::string seeLog(const char* logPath, int reader, off_t from) {
  struct stat read {};
  if (logPath[0] == '\0' || reader < 0 || ::fstat(reader, &read) != 0 || read.st_size <= from) return {};
  return std::string(" (see ") + logPath + ")";
}

// A take-over that took the sessions says so, as the foreground form does,
// and where they are served now: its "took" line from the log (written
// before it said it was ready) and the new daemon's socket and process.
void showTakenSessions(const char* logPath, off_t from, const char* socketPath, std::string_view socketName) {
  const std::string text = "\n" + logTextSince(logPath, from);
  if (const std::size_t at = text.find("\ntalvenrik-host: took "); at != std::string::npos) {
    const std::size_t end = std::min(text.find('\n', at + 1), text.size());
    std::fprintf(stderr, "%.*s\n", static_cast<int>(end - at - 1), text.data() + at + 1);
  }
  long pid = 0;
  char pidPath[kStatePathBufferSize];
  if (controlSiblingPath(socketName, ".pid", pidPath, sizeof pidPath) != 0) {
    pid = readPidFile(pidPath).value_or(0);
  }
  if (pid > 0) {
    std::fprintf(stderr, "talvenrik-host: process %ld serves them at %s\n", pid, socketPath);
  } else {
    std::fprintf(stderr, "talvenrik-host: they are served at %s\n", socketPath);
  }
}

enum class ReadyStatus : std::uint8_t { Ended, TimedOut, Ready, TookNothing, Failed };

// What a spawned daemon said on its ready descriptor, its lines shown as
// one log line each.
struct ReadyWord {
  ReadyStatus status = ReadyStatus::Ended;
  std::string note;     // 'W': it serves, and says this
  std::string failure;  // 'F': why its start failed, where its log could not take it
};

// Reads the ready descriptor until the daemon's word is complete, it closes
// the descriptor, or the deadline passes. Each of its lines comes whole in
// one write with the byte before it, but a reader may see a write in parts.
ReadyWord awaitReadyWord(int readEnd, std::uint64_t deadline) {
  ReadyWord word;
  std::string said;
  for (;;) {
    // Complete records first: 'W' and 'F' lines, then the final byte.
    while (!said.empty()) {
      const char kind = said[0];
      if (kind == 'W' || kind == 'F') {
        const std::size_t end = said.find('\n');
        if (end == std::string::npos) break;
        std::string& line = kind == 'W' ? word.note : word.failure;
        line.clear();
        appendMaskedText(line, std::string_view(said).substr(1, end - 1), ControlMask::Replaced);
        said.erase(0, end + 1);
        if (kind == 'F') {
          word.status = ReadyStatus::Failed;
          return word;
        }
        continue;
      }
      word.status = kind == 'R' ? ReadyStatus::Ready : kind == 'N' ? ReadyStatus::TookNothing : ReadyStatus::Ended;
      return word;
    }
    const std::uint64_t now = monotonicMilliseconds();
    pollfd entry{readEnd, POLLIN, 0};
    const int polled = ::poll(&entry, 1, now < deadline ? static_cast<int>(deadline - now) : 0);
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) {
      word.status = ReadyStatus::TimedOut;
      return word;
    }
    if (polled < 0) return word;
    char bytes[kStartFailureMost + 2];
    ssize_t got;
    while ((got = ::read(readEnd, bytes, sizeof bytes)) < 0 && errno == EINTR) {
    }
    if (got <= 0) return word;  // gone without its word
    said.append(bytes, static_cast<std::size_t>(got));
    if (said.size() > 4 * (kStartFailureMost + 2)) return word;
  }
}

}  // namespace

int ensureDaemon(std::string_view executablePath, std::int32_t columns, std::int32_t rows, std::int32_t quicPort,
                 std::string_view socketName, bool takeOver) {
  if (!ensureStateDirectory()) {
    std::fprintf(stderr, "%s\n", stateDirectoryFailureText().c_str());
    return 1;
  }
  char socketPath[kStatePathBufferSize];
  const std::size_t length = controlSocketPath(socketName, socketPath, sizeof socketPath);
  if (length == 0) return 1;
  if (length > kMaxSocketPathLength) {
    std::fprintf(stderr,
                 "talvenrik-host: cannot start daemon: %s \u2014 \"%s\" is %zu bytes, the maximum is %zu (set "
                 "TALVENRIK_HOME to a shorter path)\n",
                 "socket path is longer than this platform can bind", socketPath, length, kMaxSocketPathLength);
    return 1;
  }
  if (connectUnixSocket(socketPath).valid()) {
    if (!takeOver) return 0;
    // A take-over starts a new daemon on this socket name; one already
    // answers there, so nothing can be taken and none was.
    std::fprintf(stderr,
                 "talvenrik-host: nothing was taken over: another daemon is already listening on this socket (%s)\n",
                 socketPath);
    return 1;
  }

  char logPath[kStatePathBufferSize];
  if (controlSiblingPath(socketName, ".log", logPath, sizeof logPath) == 0) logPath[0] = '\0';
  // Something other than a file under the log's name (a FIFO would hold
  // every open of it until a reader came) is left alone: the daemon writes
  // no log, and says so here, where the person looks.
  if (const std::string_view kind = nonRegularFileKind(logPath); logPath[0] != '\0' && !kind.empty()) {
    std::fprintf(stderr, "talvenrik-host: the log %s is %.*s, not a regular file; it is left as it is and the daemon "
                 "writes no log\n", escapeLogText(logPath).c_str(), static_cast<int>(kind.size()), kind.data());
    logPath[0] = '\0';
  }
  const off_t logStart = logLength(logPath);
  UniqueFd logReader = openLogToRead(logPath);

  int ends[2];
  if (::pipe(ends) != 0) {
    std::fprintf(stderr, "talvenrik-host: failed to spawn daemon\n");
    return 1;
  }
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  ::fcntl(readEnd.get(), F_SETFD, FD_CLOEXEC);  // the write end is the daemon's --ready-fd

  const pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "talvenrik-host: failed to spawn daemon\n");
    return 1;
  }
  if (child == 0) {
    readEnd.close();
    logReader.close();
    int ready = writeEnd.release();
    if (ready < 3) {
      const int moved = ::fcntl(ready, F_DUPFD, 3);
      ::close(ready);
      ready = moved;
    }
    runDetachedDaemon(executablePath, columns, rows, quicPort, socketName, ready, logPath, takeOver);
  }

  writeEnd.close();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }

  const std::uint64_t deadline = monotonicMilliseconds() + std::uint64_t{kDaemonReadySeconds} * 1000;
  const ReadyWord word = awaitReadyWord(readEnd.get(), deadline);
  const bool timedOut = word.status == ReadyStatus::TimedOut;
  const bool ready = word.status == ReadyStatus::Ready;
  const bool tookNothing = word.status == ReadyStatus::TookNothing;
  // Why the daemon gave up, when its log could not take the line.
  const std::string& failure = word.failure;
  // What the daemon has to say though it serves.
  if (!word.note.empty()) std::fprintf(stderr, "%s\n", word.note.c_str());
  readEnd.close();
  if (tookNothing) {
    // It listened, asked and was handed nothing (and is gone, its socket,
    // pid file and lock file with it): why, and where the sessions are, is
    // in what it logged.
    showLogText(logReader.valid() ? readLogText(logReader.get(), logStart, kMostShownLogBytes)
                                  : logTextSince(logPath, logStart));
    const bool removed = removeOwnLog(logPath, logReader.get(), logStart);
    std::fprintf(stderr, "talvenrik-host: the new daemon took no session and exited%s\n",
                 removed ? "" : seeLog(logPath, logReader.get(), 0).c_str());
    return 1;
  }
  // A daemon that said it failed may still be tearing its socket down.
  if (ready || (failure.empty() && connectUnixSocket(socketPath).valid())) {
    if (takeOver) showTakenSessions(logPath, logStart, socketPath, socketName);
    return 0;
  }
  // The lock was held and nothing listens: a daemon that lost its socket.
  char pidPath[kStatePathBufferSize];
  if (controlSiblingPath(socketName, ".pid", pidPath, sizeof pidPath) != 0) {
    if (const std::optional<long> holder = socketlessDaemon(socketPath, pidPath)) {
      std::fprintf(stderr, "%s\n", lostSocketText(*holder, socketPath).c_str());
      return 1;
    }
  }
  if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
  if (timedOut) {
    std::fprintf(stderr, "talvenrik-host: daemon did not listen within %d s%s\n", kDaemonReadySeconds,
                 seeLog(logPath, logReader.get(), logStart).c_str());
  } else {
    // A take-over that took nothing says why, and where the sessions are.
    if (takeOver) showLogSince(logPath, logStart);
    // A log the daemon wrote nothing to is no place to look, and one made
    // for this start goes with it.
    const std::string see = seeLog(logPath, logReader.get(), logStart);
    if (see.empty()) (void)removeOwnLog(logPath, logReader.get(), logStart);
    std::fprintf(stderr, "talvenrik-host: daemon exited before it listened%s\n", see.c_str());
  }
  return 1;
}

}  // namespace talvenrik
