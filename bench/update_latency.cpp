// update-latency: the pane's program writes a line stamped with the wall
// clock every 10 ms, 1000 lines; one acknowledging socket client notes
// when a frame first shows each stamp. Prints
//
//   median M ms p99 P ms
//
//   update-latency

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "bench/pane_stream_client.h"

namespace talvenrik::bench {
namespace {

// This sets both the loop count in the typed shell program and the number of samples that ends the
// wait early.
constexpr int kLines = 1000;

// Returns 0 once the figures are printed, and 1 if the session does not start, the program cannot
// be typed or no stamp is seen.
int run() {
  BenchDaemon daemon;
  PaneStreamClient client(daemon.connect());
  std::set<uint64_t> seen;
  std::vector<double> latencies;
  client.onRow = [&](const std::string& text, StreamClock::time_point) {
    const size_t at = text.find("stamp ");
    if (at == std::string::npos) return;
    const size_t digits = text.find_first_not_of("0123456789", at + 6);
    // An echo of the typed program has "%s" after "stamp ", so no digit follows and the row is
    // passed over. A number broken off by other text before 16 digits is passed over too: ten
    // digits of seconds and six of microseconds make 16.
    if (digits == at + 6 || (digits != std::string::npos && digits - at - 6 < 16)) return;
    const uint64_t stamp = std::stoull(text.substr(at + 6, digits == std::string::npos ? std::string::npos : digits - at - 6));
    // Later frames can show the same row again, and only the first sighting counts.
    if (!seen.insert(stamp).second) return;
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Signed arithmetic keeps a clock that was set back from wrapping to a huge value. A
    // difference of 12500 microseconds is stored as 12.5 ms.
    latencies.push_back(static_cast<double>(now - static_cast<int64_t>(stamp)) / 1000.0);
  };
  if (!client.greet() || !client.run(std::chrono::milliseconds(500), [&] { return client.checkpoints > 0; })) {
    std::fprintf(stderr, "update-latency: the session did not start\n");
    return 1;
  }
  const std::string program = "i=0; while [ $i -lt " + std::to_string(kLines) +
                              " ]; do printf 'stamp %s\\n' \"$(date +%s%6N)\"; sleep 0.01; i=$((i+1)); done\n";
  if (!client.type(program)) return 1;
  (void)client.run(std::chrono::seconds(3), [&] { return latencies.size() >= kLines; });
  // The percentile lookup below needs at least one sample, as it would index an empty vector
  // otherwise.
  if (latencies.empty()) {
    std::fprintf(stderr, "update-latency: no stamped line was seen\n");
    return 1;
  }
  std::sort(latencies.begin(), latencies.end());
  // The index is q times the count, rounded down and held to the last element: 1000 samples give
  // index 500 for the median and 990 for p99.
  const auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, static_cast<size_t>(q * static_cast<double>(latencies.size())))]; };
  std::printf("median %.2f ms p99 %.2f ms (%zu lines seen)\n", at(0.5), at(0.99), latencies.size());
  return 0;
}

}  // namespace
}  // namespace talvenrik::bench

int main() { return talvenrik::bench::run(); }
