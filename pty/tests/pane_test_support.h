#pragma once

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "pty/pane_process.h"
#include "pty/pane_spawn.h"

namespace talvenrik {

// Reaches the pane process's private state for tests.
class PaneProcessTestAccess {
 public:
  static void setEchoMark(PaneProcess& pane, std::uint8_t mark) { pane.echoMark_.store(mark); }
  static std::uint8_t readsSinceMark(const PaneProcess& pane) { return pane.readsSinceMark_; }
  static std::int32_t childPid(PaneProcess& pane) { return pane.record().pid; }
  static std::int32_t loginShellPid(const PaneProcess& pane) { return pane.loginShellPid_; }
  static const ChildRecord& record(PaneProcess& pane) { return pane.record(); }
};

namespace pane_test {

using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(10);

inline std::unique_ptr<PaneProcess> spawn(std::vector<std::string> arguments, SpawnOptions options = {}) {
  return spawnPaneProcess(arguments, options);
}

inline std::unique_ptr<PaneProcess> spawnShell(const std::string& script, SpawnOptions options = {}) {
  return spawn({"/bin/sh", "-c", script}, options);
}

// Reads the pane's output until it ends (or the wait runs out), with
// carriage returns removed.  A read may answer "closed" once the child is
// reaped while its last output is still on its way to the master, so the
// reader goes on until the terminal hangs up or stays quiet for a while.
inline std::string readUntilEnd(PaneProcess& pane, std::int64_t* finalCode = nullptr) {
  std::string output;
  const auto deadline = Clock::now() + kWait;
  std::optional<Clock::time_point> closedSince;
  std::int64_t last = 0;
  std::uint8_t buffer[4096];
  while (Clock::now() < deadline) {
    const std::int64_t got = pane.read(buffer, sizeof buffer);
    if (got > 0) {
      for (std::int64_t i = 0; i < got; ++i) {
        if (buffer[i] != '\r') output.push_back(static_cast<char>(buffer[i]));
      }
      continue;
    }
    last = got;
    if (got == kPaneClosed) {
      if (!closedSince) closedSince = Clock::now();
      if (Clock::now() - *closedSince > std::chrono::milliseconds(300)) break;
    } else if (got != kPaneTryLater) {
      break;
    }
    pollfd waiting{pane.masterFd(), POLLIN, 0};
    (void)::poll(&waiting, 1, 20);
  }
  if (finalCode != nullptr) *finalCode = last;
  return output;
}

// Reads until the output holds the text (or the wait runs out).
inline std::string readUntil(PaneProcess& pane, const std::string& wanted, bool keepCarriageReturns = false) {
  std::string output;
  const auto deadline = Clock::now() + kWait;
  std::uint8_t buffer[4096];
  while (Clock::now() < deadline && output.find(wanted) == std::string::npos) {
    const std::int64_t got = pane.read(buffer, sizeof buffer);
    if (got > 0) {
      for (std::int64_t i = 0; i < got; ++i) {
        if (keepCarriageReturns || buffer[i] != '\r') output.push_back(static_cast<char>(buffer[i]));
      }
      continue;
    }
    if (got != kPaneTryLater && got != kPaneClosed) break;  // closed: output may still be on its way
    pollfd waiting{pane.masterFd(), POLLIN, 0};
    (void)::poll(&waiting, 1, 20);
  }
  return output;
}

// Waits until the child has been reaped through the pane (bounded).
inline bool waitForExit(PaneProcess& pane) {
  const auto deadline = Clock::now() + kWait;
  while (Clock::now() < deadline) {
    if (!pane.isChildRunning()) return true;
    ::usleep(2000);
  }
  return false;
}

// Polls a condition every 2 ms until it holds or the wait runs out.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    ::usleep(2000);
  }
  return condition();
}

// Whether the process exists and is not a zombie.
inline bool processAlive(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) return false;
  char line[512] = {};
  const std::size_t got = std::fread(line, 1, sizeof line - 1, file);
  std::fclose(file);
  const std::string text(line, got);
  const std::size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z' && text[paren + 2] != 'X';
}

// A pseudo-terminal pair made by the test, for pane processes over a
// terminal the test controls from the other side.
struct TerminalPair {
  UniqueFd master;
  UniqueFd slave;
  static TerminalPair open() {
    int master = -1;
    int slave = -1;
    TerminalPair pair;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
      pair.master = UniqueFd(master);
      pair.slave = UniqueFd(slave);
      (void)setNonBlocking(master);
    }
    return pair;
  }
};

}  // namespace pane_test
}  // namespace talvenrik
