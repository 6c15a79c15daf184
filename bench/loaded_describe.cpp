// loaded-describe: how long a client waits for host.describe while the
// daemon is busy. PANES panes (50 unless given) each run
// `yes | head -c BYTES` (20,000,000 unless given); a control connection
// calls host.describe every 5 ms. By default the panes' clients leave once
// the command is typed and the calls go on for SECONDS (10); "watched"
// keeps them reading and acknowledging every frame until the output ended,
// and also prints how long the panes took. Prints the round trip's median,
// p99 and worst, idle and under the load.
//
//   loaded-describe [PANES] [BYTES] [unwatched|watched] [SECONDS]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/pane_stream_client.h"

namespace talvenrik::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double median = 0;
  double p99 = 0;
  double worst = 0;
  size_t count = 0;
};

Figures summarise(std::vector<double> samples) {
  Figures f;
  if (samples.empty()) return f;
  std::sort(samples.begin(), samples.end());
  f.count = samples.size();
  f.median = samples[samples.size() / 2];
  f.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  f.worst = samples.back();
  return f;
}

void print(const char* what, const Figures& f) {
  std::printf("%-26s median %7.2f ms  p99 %7.2f ms  worst %7.2f ms  (%zu calls)\n", what, f.median, f.p99, f.worst,
              f.count);
}

// Round trips of host.describe, one every 5 ms, until `stop` is set or
// `limit` calls were made; none when a call went unanswered (returning,
// rather than exiting, lets the daemon and its panes be stopped).
std::optional<std::vector<double>> describeLoop(ControlCaller& caller, const std::atomic<bool>& stop, size_t limit) {
  std::vector<double> samples;
  while (!stop.load() && samples.size() < limit) {
    const Clock::time_point start = Clock::now();
    const auto reply = caller.call("host.describe");
    if (!reply || reply->find("wireVersion") == std::string::npos) {
      std::fprintf(stderr, "loaded-describe: host.describe was not answered after %.1f ms: %s\n",
                   std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                   reply ? reply->c_str() : "the connection ended");
      return std::nullopt;
    }
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    (void)caller.acknowledge();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return samples;
}

int run(size_t panes, long bytes, bool watched, long callSeconds) {
  BenchDaemon daemon;
  std::vector<std::unique_ptr<PaneStreamClient>> clients;
  std::vector<char> done(panes, 0);
  for (size_t i = 0; i < panes; ++i) {
    auto client = std::make_unique<PaneStreamClient>(daemon.connect());
    client->onRow = [&done, i](const std::string& text, StreamClock::time_point) {
      if (text.find("yes-42-done") != std::string::npos) done[i] = 1;
    };
    if (!client->greet() || !client->run(std::chrono::milliseconds(2000), [&] { return client->checkpoints > 0; })) {
      std::fprintf(stderr, "loaded-describe: pane %zu did not start\n", i);
      return 1;
    }
    clients.push_back(std::move(client));
  }
  ControlCaller caller(daemon.connect());
  if (!caller.greet()) return 1;
  std::atomic<bool> stop{false};
  const std::optional<std::vector<double>> idle = describeLoop(caller, stop, 200);
  if (!idle) return 1;
  print("idle", summarise(*idle));

  const std::string command = "yes | head -c " + std::to_string(bytes) + "; echo yes-$((6*7))-done\n";
  const Clock::time_point start = Clock::now();
  for (auto& client : clients) (void)client->type(command);
  if (!watched) {
    // Each client stays until its command is on its way (its pane's
    // program reads it and starts), then leaves; the panes print on with
    // nobody watching, the calls going on for as long as the given time.
    for (auto& client : clients) (void)client->run(std::chrono::milliseconds(300), [] { return false; });
    clients.clear();
    // Nobody read the first caller's probes while the clients left: a new
    // connection makes the calls under load.
    ControlCaller loadedCaller(daemon.connect());
    if (!loadedCaller.greet()) return 1;
    std::thread timer([&] {
      std::this_thread::sleep_for(std::chrono::seconds(callSeconds));
      stop.store(true);
    });
    const std::optional<std::vector<double>> loaded = describeLoop(loadedCaller, stop, SIZE_MAX);
    timer.join();
    if (!loaded) return 1;
    print("under load", summarise(*loaded));
    return 0;
  }
  std::thread reader([&] {
    std::vector<pollfd> set(clients.size());
    const Clock::time_point limit = Clock::now() + std::chrono::minutes(5);
    while (!stop.load() && std::count(done.begin(), done.end(), 0) > 0 && Clock::now() < limit) {
      for (size_t i = 0; i < clients.size(); ++i) set[i] = {clients[i]->fd(), POLLIN, 0};
      if (::poll(set.data(), set.size(), 1000) < 0) break;
      for (size_t i = 0; i < clients.size(); ++i) {
        if (set[i].revents != 0 && !clients[i]->readOnce()) done[i] = 1;
      }
    }
    stop.store(true);
  });
  const std::optional<std::vector<double>> loaded = describeLoop(caller, stop, SIZE_MAX);
  stop.store(true);
  reader.join();
  if (!loaded) return 1;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  print("under load", summarise(*loaded));
  std::printf("%zu panes printed %ld bytes each in %.2f s (%.1f MB/s together)\n", panes, bytes, seconds,
              static_cast<double>(bytes) * static_cast<double>(panes) / seconds / 1e6);
  return 0;
}

}  // namespace
}  // namespace talvenrik::bench

int main(int argc, char** argv) {
  const long panes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 50;
  const long bytes = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 20000000;
  const bool watched = argc > 3 && std::string(argv[3]) == "watched";
  const long seconds = argc > 4 ? std::strtol(argv[4], nullptr, 10) : 10;
  return talvenrik::bench::run(static_cast<size_t>(std::max(panes, 1L)), std::max(bytes, 1L), watched,
                               std::max(seconds, 1L));
}
