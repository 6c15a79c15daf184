// handover-time: a whole handover between two host processes of this
// program, for 1, 8, 16 and 19 panes whose programs have each printed 10,000
// lines of 80 characters, and 64 panes of 100 lines. The predecessor is a daemon set up as start-up
// sets one up, serving in its loop; the successor asks it over its socket
// and takes every session. Printed per count: the total time from request
// to commit (the successor's "took" line), how long the predecessor held the
// panes and quiesced them (its "handed" line), the host-table (offer) bytes
// and the pane blob ("HSES") bytes per pane, mean and largest (encoded again
// from what the successor took), and both sides' peak resident size. A
// count the predecessor refuses is printed as refused with its reason, and
// the lines that name the pane and the rule.
//
//   handover-time [PANES[:LINES]...]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/tests/scratch_directory.h"
#include "daemon/handover/handover_offer.h"
#include "daemon/handover/handover_panes.h"
#include "daemon/handover/tests/handover_processes.h"

namespace talvenrik::bench {
namespace {

using handover_processes::Child;

constexpr int kLines = 10000;

// `lines` lines of exactly 80 characters, then a note that they were written.
std::vector<std::string> printer(const std::string& home, int lines) {
  return {"/bin/sh", "-c",
          "awk 'BEGIN { for (i = 1; i <= " + std::to_string(lines) +
              "; i++) printf \"%08d %071d\\n\", i, i }'; echo done >>" + home + "/printed; exec cat"};
}

int printedCount(const std::string& home) {
  std::ifstream in(home + "/printed");
  int count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

// What the successor measures on the sessions it took.
int measureTaken(Daemon& daemon, const std::string& figuresPath) {
  const long peak = handover_processes::peakResidentKiB();
  const HandoverOfferResult offer = encodeHandoverOffer(daemon, monotonicMicroseconds());
  daemon.handoverState.handoverActive = true;
  uint64_t total = 0;
  uint64_t largest = 0;
  for (const auto& session : daemon.sessionTable.sessions) {
    daemon.publishSessionState(*session, 4);
    const PaneBlob blob = encodeHandoverPane(*session, kHandoverLimits);
    total += blob.bytes.size();
    largest = std::max<uint64_t>(largest, blob.bytes.size());
  }
  daemon.handoverState.handoverActive = false;
  std::ofstream out(figuresPath);
  out << (offer.ok ? offer.size : 0) << ' ' << total << ' ' << largest << ' ' << daemon.sessionTable.sessions.size()
      << ' ' << peak << '\n';
  return 0;
}

std::string firstMatch(const std::string& text, const std::string& pattern) {
  std::smatch found;
  const std::regex expression(pattern);
  return std::regex_search(text, found, expression) && found.size() > 1 ? found[1].str() : std::string("?");
}

std::string lastMatch(const std::string& text, const std::string& pattern) {
  std::string last = "?";
  const std::regex expression(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), expression); it != std::sregex_iterator(); ++it) {
    last = it->str();
  }
  return last;
}

int runCount(int panes, int lines) {
  test_support::ScratchDirectory scratch;
  const std::string home = scratch.path();
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return 1;
  Child predecessor([&] { return handover_processes::runPredecessor(home, panes, printer(home, lines), ready[1]); });
  ::close(ready[1]);
  UniqueFd readEnd(ready[0]);
  if (!handover_processes::awaitReady(readEnd, 60000)) {
    std::printf("%3d panes: the predecessor did not start\n%s", panes, predecessor.log().c_str());
    return 1;
  }
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (printedCount(home) < panes && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The loop reads what is still in the pseudo-terminals.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const std::string figuresPath = home + "/figures";
  int status = -1;
  std::string successorLog;
  for (int attempt = 0; attempt < 20; ++attempt) {
    Child successor([&] {
      return handover_processes::runSuccessor(home, [&](Daemon& daemon) { return measureTaken(daemon, figuresPath); });
    });
    status = successor.wait(120000);
    successorLog = successor.log();
    if (status != static_cast<int>(HandoverRefusal::NotAtGround)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (status < handover_processes::kTakenBase) {
    // Why, in the words of whichever side gave up last.
    const std::string said = lastMatch(predecessor.log() + successorLog,
                                       "talvenrik-host: (handover to process [0-9]+ (refused|abandoned) \\([^)]*\\)|"
                                       "refused the handover from process [0-9]+ \\([^)]*\\))[^\n]*");
    std::printf("%3d panes of %d lines: refused: %s\n", panes, lines, said.c_str());
    for (const std::string& text : {predecessor.log(), successorLog}) {
      const std::regex named("talvenrik-host: (handover to process [0-9]+: |the handover from process)[^\n]*");
      for (auto it = std::sregex_iterator(text.begin(), text.end(), named); it != std::sregex_iterator(); ++it) {
        std::printf("  %s\n", it->str().c_str());
      }
    }
    if (said == "?") {
      std::printf("  successor status %d\n  predecessor:\n%s  successor:\n%s", status, predecessor.log().c_str(),
                  successorLog.c_str());
    }
    predecessor.stop();
    (void)predecessor.wait(15000);
    return 0;
  }
  (void)predecessor.wait(15000);
  const std::string& log = predecessor.log();
  std::ifstream in(figuresPath);
  uint64_t offer = 0;
  uint64_t total = 0;
  uint64_t largest = 0;
  uint64_t taken = 0;
  long peak = 0;
  in >> offer >> total >> largest >> taken >> peak;
  std::printf(
      "%3d panes of %d lines: total %s ms (request to commit), held %s ms, quiesce %s ms; offer %llu bytes; HSES per "
      "pane mean %.0f, max %llu bytes; peak RSS predecessor %.1f MiB, successor %.1f MiB\n",
      panes, lines, firstMatch(successorLog, "sessions? from process [0-9]+ in ([0-9]+) ms").c_str(),
      firstMatch(log, "panes were held ([0-9]+) ms").c_str(), firstMatch(log, "\\(quiesce ([0-9]+) ms\\)").c_str(),
      static_cast<unsigned long long>(offer), taken != 0 ? static_cast<double>(total) / static_cast<double>(taken) : 0.0,
      static_cast<unsigned long long>(largest), static_cast<double>(predecessor.peakResidentKiB()) / 1024.0,
      static_cast<double>(peak) / 1024.0);
  // Where the time went, as each side logs it.
  for (const std::string& text : {log, successorLog}) {
    const std::regex steps("talvenrik-host: (handover to process|the handover from process) [0-9]+ took: [^\n]*");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), steps); it != std::sregex_iterator(); ++it) {
      std::printf("  %s\n", it->str().c_str());
    }
  }
  return 0;
}

}  // namespace
}  // namespace talvenrik::bench

int main(int argc, char** argv) {
  std::vector<std::pair<int, int>> counts;
  for (int i = 1; i < argc; ++i) {
    const char* lines = std::strchr(argv[i], ':');
    counts.emplace_back(std::atoi(argv[i]), lines != nullptr ? std::atoi(lines + 1) : talvenrik::bench::kLines);
  }
  if (counts.empty()) counts = {{1, 10000}, {8, 10000}, {16, 10000}, {19, 10000}, {64, 100}};
  std::printf("handover of panes that each printed their lines of 80 characters\n");
  int status = 0;
  for (const auto& [panes, lines] : counts) {
    std::fflush(stdout);
    status |= talvenrik::bench::runCount(panes, lines);
  }
  return status;
}
