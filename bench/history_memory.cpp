// history-memory: what a pane's history costs the real daemon, measured from
// outside. One pane's program prints 300,000 lines of about 70 bytes (the
// scrollback keeps 10,000); the daemon's resident size is read before, when
// the output ended, and one and three seconds later. Then 64 panes each
// print 12,000 lines; the time that took, the resident size 12 s later and
// the time of one pane.search over every pane's history are reported.
//
//   history-memory [LINES] [PANES]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
// marker row, or two minutes passed.
bool serveUntilDone(std::vector<std::unique_ptr<PaneStreamClient>>& clients, std::vector<bool>& done) {
  const Clock::time_point limit = Clock::now() + std::chrono::minutes(2);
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

std::vector<std::unique_ptr<PaneStreamClient>> startPanes(const BenchDaemon& daemon, size_t count,
                                                          std::vector<bool>& done) {
  std::vector<std::unique_ptr<PaneStreamClient>> clients;
  done.assign(count, false);
  for (size_t i = 0; i < count; ++i) {
    auto client = std::make_unique<PaneStreamClient>(daemon.connect());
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

int run(long lines, size_t panes) {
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
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t oneLater = daemon.residentBytes();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const uint64_t threeLater = daemon.residentBytes();
    std::printf("one pane, %ld lines in %.2f s: resident %.2f MiB before; grown by %.2f MiB at the end, %.2f MiB 1 s "
                "later, %.2f MiB 3 s later\n",
                lines, seconds, mib(before), mib(atEnd - before), mib(oneLater - before), mib(threeLater - before));
  }
  if (panes == 0) return 0;
  BenchDaemon daemon;
  std::vector<bool> done;
  auto clients = startPanes(daemon, panes, done);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint64_t before = daemon.residentBytes();
  const Clock::time_point printed = Clock::now();
  const double cpuBefore = daemon.cpuSeconds();
  for (auto& client : clients) (void)client->type(printer(12000));
  if (!serveUntilDone(clients, done)) return 1;
  const double printSeconds = std::chrono::duration<double>(Clock::now() - printed).count();
  const double printCpu = daemon.cpuSeconds() - cpuBefore;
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
  std::printf("%zu panes of 10,000 history lines (12,000 printed in %.2f s, %.2f s of the daemon's processor time): "
              "resident %.2f MiB (%.2f MiB grown); one search over all of them %.1f ms (%zu panes answered with "
              "matches)\n",
              panes, printSeconds, printCpu, mib(after), mib(after - before), ms, answered);
  return 0;
}

}  // namespace
}  // namespace talvenrik::bench

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 300000;
  const long panes = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 64;
  return talvenrik::bench::run(lines, static_cast<size_t>(std::max(panes, 0L)));
}
