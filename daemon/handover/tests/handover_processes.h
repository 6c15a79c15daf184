#pragma once

// Two host processes of one program for the handover: a predecessor daemon
// set up as start-up sets one up, with sessions in workspaces, serving in
// its loop; and a successor that sets itself up on its own socket, sends the
// request with its listening socket and takes the sessions over. Both are
// forked children of the calling process (so they run the same executable,
// as a successor must), on a private control directory; each one's standard
// error is kept.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/control_paths.h"
#include "core/host_helpers.h"
#include "core/unique_fd.h"
#include "daemon/daemon.h"
#include "daemon/handover/handover_sides.h"
#include "daemon/loop/start_daemon.h"
#include "handover/conversation/handover_messages.h"
#include "handover/conversation/handover_routines.h"

namespace talvenrik::handover_processes {

// The predecessor's socket is a host socket name of no executable, so that
// a successor of the same program has a name of its own.
inline constexpr const char* kPredecessorSocketName = "host-00000000000000a1.sock";

// A forked child running `body`, whose result is its exit status; its
// standard error goes to a pipe the parent reads.
class Child {
 public:
  explicit Child(const std::function<int()>& body) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return;
    std::fflush(nullptr);
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Ends with the test process, even one killed before the destructor.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test) ::_exit(127);
      ::dup2(err[1], STDERR_FILENO);
      ::_exit(body());
    }
    ::close(err[1]);
    err_ = UniqueFd(err[0]);
    ::fcntl(err_.get(), F_SETFL, O_NONBLOCK);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  // The exit status once the child ended within `ms`; -1 when it did not
  // (it runs on), -2 when a signal ended it.
  int wait(int ms) {
    if (reaped_) return status_;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int raw = 0;
      rusage usage{};
      const pid_t got = ::wait4(pid_, &raw, WNOHANG, &usage);
      if (got == pid_) {
        reaped_ = true;
        peakKiB_ = usage.ru_maxrss;
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -2;
        (void)log();
        return status_;
      }
      if (std::chrono::steady_clock::now() >= until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The peak resident size of the child in KiB, once it was waited for.
  [[nodiscard]] long peakResidentKiB() const { return peakKiB_; }

  void stop() {
    if (pid_ > 0 && !reaped_) ::kill(pid_, SIGTERM);
  }

  // Standard error so far.
  const std::string& log() {
    char buffer[4096];
    for (ssize_t got; err_.valid() && (got = ::read(err_.get(), buffer, sizeof buffer)) > 0;) log_.append(buffer, got);
    return log_;
  }
  // Whether standard error holds `text`, waiting up to `ms` for it.
  bool logged(const std::string& text, int ms = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (log().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd err_;
  std::string log_;
  bool reaped_ = false;
  int status_ = -1;
  long peakKiB_ = 0;
};

// The executable both sides run.
inline const std::string& selfExecutable() {
  static const std::string path = readSelfExePath();
  return path;
}

// A daemon set up as start-up sets one up, on `home` as its control
// directory, listening at `socketName`; none when that fails.
inline std::unique_ptr<Daemon> setUpHost(const std::string& home, const std::string& socketName) {
  ::setenv("TALVENRIK_HOME", home.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("SHELL", "/bin/sh", 1);
  DaemonStart start;
  start.executablePath = selfExecutable();
  start.socketName = socketName;
  start.quicPort = -1;
  std::unique_ptr<Daemon> daemon = setUpDaemon(start);
  if (daemon) {
    daemon->loopState.monotonicClock = monotonicMicroseconds;
    daemon->loopState.wallClock = wallClockMillis;
    daemon->holdSignalsForTheWait();
  }
  return daemon;
}

// Sessions running `program`, each in a workspace of its own.
inline bool startSessions(Daemon& daemon, int count, const std::vector<std::string>& program) {
  for (int i = 0; i < count; ++i) {
    Session* session = daemon.createSession(80, 24, 0, 0, 0, program, "person");
    if (session == nullptr) return false;
    (void)daemon.workspaceOfSession(*session);
  }
  return true;
}

// The body of a predecessor: `count` sessions of `program`, then the
// service loop until it stops; `prepare` may change the daemon first. A
// byte on `readyFd` says the sessions run.
inline int runPredecessor(const std::string& home, int count, const std::vector<std::string>& program, int readyFd,
                          const std::function<void(Daemon&)>& prepare = {}) {
  std::unique_ptr<Daemon> daemon = setUpHost(home, kPredecessorSocketName);
  if (!daemon) return 90;
  if (!startSessions(*daemon, count, program)) return 91;
  if (prepare) prepare(*daemon);
  if (readyFd >= 0) {
    (void)!::write(readyFd, "R", 1);
    ::close(readyFd);
  }
  const int status = daemon->runServiceLoop();
  daemon->tearDown();
  return status;
}

// The peer's pid of a connected unix socket, 0 when unknown.
inline int32_t peerPid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return 0;
  return credentials.pid;
}

// The request as a successor sends it: the prefix as plain bytes, then the
// framed request with the listening socket riding on its length.
inline bool sendHandoverRequest(int connection, int listener, uint16_t version, U128 identity) {
  if (::send(connection, handoverRequestPrefix.data(), handoverRequestPrefix.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(handoverRequestPrefix.size())) {
    return false;
  }
  HandoverMessage request;
  request.kind = HandoverMessageKind::Request;
  request.version = version;
  request.identityLow = identity.low;
  request.identityHigh = identity.high;
  const std::vector<uint8_t> bytes = encodeHandoverMessage(request);
  return sendMessageBefore(connection, bytes.data(), bytes.size(), &listener, 1,
                           static_cast<int64_t>(monotonicNanoseconds()) + 5000000000LL);
}

// What a successor reports through its exit status.
inline constexpr int kTakenBase = 100;

// The body of a successor: set up on its own socket name (its executable's),
// connect to the predecessor, send the request and take the sessions over.
// The exit status is kTakenBase plus the sessions taken, or the refusal
// code. `afterTake` runs on the daemon that took them (its status then is
// the exit status, when not 0).
inline int runSuccessor(const std::string& home, const std::function<int(Daemon&)>& afterTake = {}) {
  std::unique_ptr<Daemon> daemon = setUpHost(home, hostSocketName(selfExecutable()));
  if (!daemon) return 80;
  const std::string predecessorSocket = home + "/" + kPredecessorSocketName;
  UniqueFd connection = connectUnixSocket(predecessorSocket);
  if (!connection.valid()) return 81;
  const int32_t pid = peerPid(connection.get());
  // The identity a fresh host gives itself, as the take-over entry does.
  if (daemon->attachmentBook.attachmentTable.hostIdentity.isZero()) {
    daemon->attachmentBook.attachmentTable.hostIdentity = {daemon->hostFacts.instanceNonce,
                                                           daemon->hostFacts.instanceId};
  }
  if (!sendHandoverRequest(connection.get(), daemon->listenSockets.listenSocket.get(), 30,
                           daemon->attachmentBook.attachmentTable.hostIdentity)) {
    return 82;
  }
  const Host::TakeOverResult result =
      Host::takeOverSessions(*daemon, std::move(connection), predecessorSocket, pid,
                             monotonicNanoseconds() + 15000000000ULL);
  int status = result.taken ? kTakenBase + static_cast<int>(result.value) : static_cast<int>(result.value);
  if (result.taken && afterTake) {
    if (const int after = afterTake(*daemon); after != 0) status = after;
  }
  daemon->tearDown();
  return status;
}

// Waits for the byte a predecessor writes once its sessions run.
inline bool awaitReady(UniqueFd& readEnd, int ms = 20000) {
  pollfd entry{readEnd.get(), POLLIN, 0};
  char byte = 0;
  return ::poll(&entry, 1, ms) == 1 && ::read(readEnd.get(), &byte, 1) == 1 && byte == 'R';
}

// The peak resident size of this process in KiB.
inline long peakResidentKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace talvenrik::handover_processes
