#pragma once

// `talvenrik-host --daemon` in the foreground on a temporary control
// directory, and the raw socket helpers the cases that talk to it use.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/control_paths.h"
#include "core/unique_fd.h"
#include "daemon/clients/local_request.h"

namespace talvenrik::test_support {

// How long any one wait of a test for a condition may take: it ends as soon
// as the condition holds, and only bounds how long a test takes to fail on
// a busy machine.
inline constexpr std::chrono::seconds kWaitDeadline{60};

// Runs `holds` every 10 ms until it is true (true) or the deadline passed
// (false).
template <typename Condition>
bool waitUntil(Condition holds, std::chrono::milliseconds deadline = kWaitDeadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// One daemon in the foreground, its standard error kept; stopped and reaped
// by the destructor, and told to end when the test process ends without it
// (killed before the destructor ran).
class ForegroundDaemon {
 public:
  // `environment` is set in the daemon's environment after the control
  // directory and the partial-frame deadline.
  explicit ForegroundDaemon(const std::string& home, const std::string& partialDeadline = "1500",
                            const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    socket_ = home + "/" + hostSocketName(TALVENRIK_HOST_PATH);
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return;
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != test) ::_exit(127);
      ::dup2(err[1], STDERR_FILENO);
      if (const int null = ::open("/dev/null", O_RDWR); null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
      }
      ::setenv("TALVENRIK_HOME", home.c_str(), 1);
      ::setenv("TALVENRIK_PARTIAL_FRAME_DEADLINE_MS", partialDeadline.c_str(), 1);
      for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
      ::execl(TALVENRIK_HOST_PATH, TALVENRIK_HOST_PATH, "--daemon", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(err[1]);
    err_ = UniqueFd(err[0]);
    ::fcntl(err_.get(), F_SETFL, O_NONBLOCK);
    // The start line comes once start-up is over (the socket answers
    // before that, while the QUIC key is still being made): waiting for it
    // leaves no connection of the test's own in the daemon's table.
    started_ = waitForLog("talvenrik-host: daemon ");
  }
  ~ForegroundDaemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  [[nodiscard]] UniqueFd connect() const { return connectUnixSocket(socket_); }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Whether the daemon said it started, within the deadline.
  [[nodiscard]] bool started() const { return started_; }

  // Standard error written since the last call.
  std::string takeLog() {
    readLog();
    std::string taken = log_.substr(taken_);
    taken_ = log_.size();
    return taken;
  }

  // Waits until standard error not yet taken holds `text` (false when it
  // did not within the deadline); nothing is taken.
  bool waitForLog(const std::string& text) {
    return waitUntil([&] {
      readLog();
      return log_.find(text, taken_) != std::string::npos;
    });
  }

 private:
  void readLog() {
    char buffer[4096];
    for (ssize_t got; (got = ::read(err_.get(), buffer, sizeof buffer)) > 0;) log_.append(buffer, got);
  }

  std::string socket_;
  pid_t pid_ = -1;
  bool started_ = false;
  UniqueFd err_;
  std::string log_;
  std::size_t taken_ = 0;
};

struct Received {
  std::vector<uint8_t> bytes;
  bool endOfFile = false;
};

// Reads until end of file or the time runs out.
inline Received receiveUntilEnd(int fd, std::chrono::milliseconds limit) {
  Received received;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (::poll(&entry, 1, static_cast<int>(std::max<long>(left, 0))) <= 0) break;
    uint8_t buffer[4096];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      received.endOfFile = got == 0 || errno == ECONNRESET;
      break;
    }
    received.bytes.insert(received.bytes.end(), buffer, buffer + got);
  }
  return received;
}

inline bool sendAll(int fd, const std::vector<uint8_t>& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

}  // namespace talvenrik::test_support
