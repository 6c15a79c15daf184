// history-memory: what a pane's history costs the real daemon, measured from
// outside. One pane's program prints 300,000 lines of about 70 bytes (the
// scrollback keeps 10,000); the daemon's resident size is read before, when
// the output ended, and one and three seconds later. Then 64 panes each
// print 12,000 lines; the time that took, the resident size 12 s later and
// the time of one pane.search over every pane's history are reported.
//
//   history-memory [LINES] [PANES] [PANE_LINES]
//
// PANE_LINES (12,000 when not given) is what each of the panes prints. When
// tmux is on the machine, the same panes run in a private tmux server
// (history-limit 10000) after, as an outside reference: its server's peak
// resident size beside the daemon's.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/pane_stream_client.h"

namespace talvenrik::bench {
namespace {

using Clock = std::chrono::steady_clock;

double mib(uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

std::string printer(long lines) {
  return "awk 'BEGIN { for (i = 1; i <= " + std::to_string(lines) +
         "; i++) printf \"%08d 2026-12-14T17:05:57Z host daemon[42]: request served in 0.42 ms ok\\n\", i }'; "
         "echo all-$((6*7))-done\n";
}

// Serves the clients (reading and acknowledging) until every one saw its
// marker row, or ten minutes passed (a loaded machine).
bool serveUntilDone(std::vector<std::unique_ptr<PaneStreamClient>>& clients, std::vector<bool>& done) {
  const Clock::time_point limit = Clock::now() + std::chrono::minutes(10);
  std::vector<pollfd> set(clients.size());
  while (std::count(done.begin(), done.end(), false) > 0) {
    if (Clock::now() > limit) return false;
    for (size_t i = 0; i < clients.size(); ++i) set[i] = {clients[i]->fd(), POLLIN, 0};
    if (::poll(set.data(), set.size(), 1000) < 0) return false;
    for (size_t i = 0; i < clients.size(); ++i) {
      if (set[i].revents != 0 && !clients[i]->readOnce()) return false;
    }
  }
  return true;
}

// One client a pane, each on a new session of its own. They connect as the
// person's app does: past 60 connections the host admits only the app.
std::vector<std::unique_ptr<PaneStreamClient>> startPanes(BenchDaemon& daemon, size_t count, std::vector<bool>& done) {
  std::vector<std::unique_ptr<PaneStreamClient>> clients;
  done.assign(count, false);
  for (size_t i = 0; i < count; ++i) {
    auto client = std::make_unique<PaneStreamClient>(daemon.connectAsApp());
    client->onRow = [&done, i](const std::string& text, StreamClock::time_point) {
      if (text.find("all-42-done") != std::string::npos) done[i] = true;
    };
    if (!client->greet() || !client->run(std::chrono::milliseconds(2000), [&] { return client->checkpoints > 0; })) {
      std::fprintf(stderr, "history-memory: pane %zu did not start\n", i);
      std::exit(1);
    }
    clients.push_back(std::move(client));
  }
  return clients;
}

// The same burst in a private tmux server: each of `panes` windows prints
// `paneLines` lines, then signals its own channel. The server's peak
// resident size, or 0 when tmux is not there or did not finish.
uint64_t tmuxPeak(size_t panes, long paneLines, double& seconds) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) return 0;
  const std::string tmux = "tmux -f /dev/null -L talvenrik-bench-" + std::to_string(::getpid());
  const auto quiet = [](const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  };
  if (!quiet(tmux + " new-session -d -x 80 -y 24 'sleep 600'") || !quiet(tmux + " set -g history-limit 10000")) {
    (void)quiet(tmux + " kill-server");
    return 0;
  }
  std::FILE* pid = ::popen((tmux + " display -p '#{pid}'").c_str(), "r");
  long server = 0;
  if (pid != nullptr) {
    if (std::fscanf(pid, "%ld", &server) != 1) server = 0;
    ::pclose(pid);
  }
  // Each window runs a script, which spares quoting the printer twice.
  const std::string script = "/tmp/talvenrik-bench-tmux-" + std::to_string(::getpid()) + ".sh";
  if (std::FILE* file = std::fopen(script.c_str(), "w"); file != nullptr) {
    std::string text = printer(paneLines) + tmux + " wait-for -S done$1\nsleep 600\n";
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
  const Clock::time_point start = Clock::now();
  bool ok = server > 0;
  for (size_t i = 0; i < panes && ok; ++i) {
    ok = quiet(tmux + " new-window -d 'sh " + script + " " + std::to_string(i) + "'");
  }
  for (size_t i = 0; i < panes && ok; ++i) ok = quiet(tmux + " wait-for done" + std::to_string(i));
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const uint64_t peak = ok ? processStatusBytes(server, "VmHWM:") : 0;
  (void)quiet(tmux + " kill-server");
  (void)std::remove(script.c_str());
  return peak;
}

int run(long lines, size_t panes, long paneLines) {
  {
    BenchDaemon daemon;
    std::vector<bool> done;
    auto clients = startPanes(daemon, 1, done);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint64_t before = daemon.residentBytes();
    const Clock::time_point start = Clock::now();
    (void)clients[0]->type(printer(lines));
    if (!serveUntilDone(clients, done)) return 1;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t atEnd = daemon.residentBytes();
    const uint64_t onePeak = daemon.peakResidentBytes();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t oneLater = daemon.residentBytes();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const uint64_t threeLater = daemon.residentBytes();
    std::printf("one pane, %ld lines in %.2f s: resident %.2f MiB before; grown by %.2f MiB at the end (peak "
                "%.2f MiB), %.2f MiB 1 s later, %.2f MiB 3 s later\n",
                lines, seconds, mib(before), mib(atEnd - before), mib(onePeak), mib(oneLater - before),
                mib(threeLater - before));
  }
  if (panes == 0) return 0;
  BenchDaemon daemon;
  std::vector<bool> done;
  auto clients = startPanes(daemon, panes, done);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint64_t before = daemon.residentBytes();
  const Clock::time_point printed = Clock::now();
  const double cpuBefore = daemon.cpuSeconds();
  for (auto& client : clients) (void)client->type(printer(paneLines));
  if (!serveUntilDone(clients, done)) return 1;
  const double printSeconds = std::chrono::duration<double>(Clock::now() - printed).count();
  const double printCpu = daemon.cpuSeconds() - cpuBefore;
  const uint64_t atEnd = daemon.residentBytes();
  const uint64_t peak = daemon.peakResidentBytes();
  // One block a millisecond: 64 histories of some hundred blocks each
  // take several seconds to compact.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  const uint64_t after = daemon.residentBytes();
  // Each pane is handle 1 of its own connection.
  const Clock::time_point start = Clock::now();
  size_t answered = 0;
  for (auto& client : clients) {
    const auto reply = client->call("pane.search", "{\"pane\":1,\"pattern\":\"^00005[0-9]{3} \"}");
    if (reply && reply->find("\"matches\":[{") != std::string::npos) ++answered;
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("%zu panes of 10,000 history lines (%ld printed in %.2f s, %.2f s of the daemon's processor time): "
              "peak resident %.2f MiB, %.2f MiB when the output ended, %.2f MiB (%.2f MiB grown) 12 s later; one "
              "search over all of them %.1f ms (%zu panes answered with matches)\n",
              panes, paneLines, printSeconds, printCpu, mib(peak), mib(atEnd), mib(after), mib(after - before), ms,
              answered);
  double tmuxSeconds = 0;
  if (const uint64_t tmux = tmuxPeak(panes, paneLines, tmuxSeconds); tmux != 0) {
    std::printf("tmux (history-limit 10000), the same %zu panes: printed in %.2f s, server peak resident %.2f MiB "
                "(the daemon's peak %.2f MiB)\n",
                panes, tmuxSeconds, mib(tmux), mib(peak));
  }
  return 0;
}

}  // namespace
}  // namespace talvenrik::bench

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 300000;
  const long panes = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 64;
  const long paneLines = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 12000;
  return talvenrik::bench::run(lines, static_cast<size_t>(std::max(panes, 0L)), std::max(paneLines, 1L));
}
