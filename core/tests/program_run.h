#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace talvenrik::test_support {

// How the outside tests start one of the project's executables.
struct ProgramLaunch {
  std::vector<std::string> args;
  std::string input;                                      // its whole standard input
  std::vector<std::pair<std::string, std::string>> env;  // empty value: unset
  mode_t umask = 022;
};

struct ProgramRun {
  int status = -1;  // the exit status; -1 when it did not exit on its own
  std::string out;
  std::string err;
};

// Runs the program to its end, at most a minute, feeding its input while
// collecting both of its outputs so that neither side waits on a full pipe.
inline ProgramRun runProgram(const char* path, const ProgramLaunch& launch) {
  int in[2];
  int out[2];
  int err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return {};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    for (const auto& [name, value] : launch.env) {
      if (value.empty()) {
        ::unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
    ::umask(launch.umask);
    // The tests ignore a broken pipe; the program gets its own default back.
    ::signal(SIGPIPE, SIG_DFL);
    std::vector<char*> argv{const_cast<char*>(path)};
    for (const std::string& arg : launch.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(path, argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // A program that stops reading its input must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  std::size_t written = 0;
  if (launch.input.empty()) {
    ::close(in[1]);
    in[1] = -1;
  }
  ProgramRun run;
  pollfd entries[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((entries[0].fd >= 0 || entries[1].fd >= 0) && std::chrono::steady_clock::now() < deadline) {
    if (::poll(entries, 3, 200) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (entries[i].fd < 0 || (entries[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(entries[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ::close(entries[i].fd);
        entries[i].fd = -1;
      } else {
        (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(got));
      }
    }
    if (entries[2].fd >= 0 && (entries[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t put = ::write(entries[2].fd, launch.input.data() + written, launch.input.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      // All written, or nobody reads it any more: end of input either way.
      if (written == launch.input.size() || (put < 0 && errno != EAGAIN && errno != EINTR)) {
        ::close(entries[2].fd);
        entries[2].fd = -1;
      }
    }
  }
  for (const pollfd& entry : entries) {
    if (entry.fd >= 0) ::close(entry.fd);
  }
  const bool finished = entries[0].fd < 0 && entries[1].fd < 0;
  if (!finished) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace talvenrik::test_support
